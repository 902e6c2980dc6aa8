// The simulated fleet: cluster boards with their cores, single boards, and the
// Android instances that the SDK of each core or single board runs. Every
// board, core and instance has its own loopback address.
//
// Thread-safety: the fleet's device list is fixed after Build(); each Device
// guards its SDK state, switches and request log with `mu`, and its docker
// model with `docker_mu` (held for a whole shell command). Instance counters
// are atomics. The change hooks are set before any I/O starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "docker_shell.h"

namespace korven::devsim {

// One line on standard error, with the time. Thread-safe.
void Log(const std::string& line);

enum class DeviceKind { kCluster, kCore, kSingle };

// Per-device switches that tests turn on through the control API.
struct Faults {
  bool sdk_down = false;  // SDK port closed even while its container runs
  int sdk_status = 0;     // non-zero: every SDK request answers this HTTP status
  bool ssh_refuse_password = false;
  bool load_fail = false;       // "docker load" fails
  int slow_ms = 0;              // delay before every HTTP answer and shell command
  bool board_api_down = false;  // board information API port closed
  bool down = false;            // the whole device gone: every port closed
};

struct Instance {
  std::string id;  // 64 hexadecimal digits, like a container identifier
  std::string name;
  std::string ip;
  std::string state = "running";
  std::string image;
  int index = 0;
  int webrtc = 0;
  int webrtc2 = 0;
  int api_port = 0;
  int ctr_port = 0;
  int adb = 0;

  std::atomic<uint64_t> datagrams{0};
  std::atomic<uint64_t> datagram_bytes{0};
  std::mutex last_mu;
  std::string last_datagram;  // first bytes of the latest datagram
};

struct RequestRecord {
  int64_t time_ms = 0;
  std::string kind;     // "board", "sdk", "ssh", "sftp"
  std::string method;   // HTTP method, or the SFTP operation
  std::string target;   // HTTP target, shell command line or device path
  std::string body;     // request body (truncated); bytes moved for SFTP
  int status = 0;       // HTTP status or exit status
  std::string headers;  // HTTP request header lines
};

class Device {
 public:
  DeviceKind kind = DeviceKind::kCore;
  std::string ip;
  std::string device_id;
  std::string version = "1.0.0";
  int position = 0;            // slot on its cluster board
  std::string parent_ip;       // cores: the cluster board
  std::vector<Device*> cores;  // cluster boards: their cores

  mutable std::mutex mu;
  Faults faults;                                     // GUARDED_BY(mu)
  int power = 1;                                     // GUARDED_BY(mu)
  std::vector<std::shared_ptr<Instance>> instances;  // GUARDED_BY(mu)
  std::deque<RequestRecord> requests;                // GUARDED_BY(mu)
  uint64_t requests_dropped = 0;                     // GUARDED_BY(mu)

  std::mutex docker_mu;
  DockerState docker;       // GUARDED_BY(docker_mu)
  std::string docker_json;  // GUARDED_BY(mu): the docker model as of the last command
  // Host port of the running SDK container's API, 0 if none; written after
  // every shell command so the I/O thread never waits for docker_mu.
  std::atomic<int> sdk_port{0};

  void Record(RequestRecord r);
  Faults GetFaults() const;
  // Host port of the SDK's HTTP API according to the docker model, 0 when
  // the SDK container does not run. REQUIRES: docker_mu held.
  int ComputeSdkPort() const;
  // Publishes the docker model after a command: the SDK port and the view
  // the control API shows (so it never waits for a running command).
  // REQUIRES: docker_mu held.
  void DockerChanged();
  // A command line as it may be shown: the device password masked.
  std::string Redact(const std::string& text, const std::string& password) const;
};

struct FleetOptions {
  int clusters = 0;
  int cores = 4;  // per cluster board
  int singles = 0;
  int instances = 0;  // per core and single board
  std::string net = "127.20";
  std::string user = "user";
  std::string password;
  int ssh_port = 22;
  int board_port = 80;
  int sdk_port = 81;
  int ctr_port = 10001;
  std::string sdk_name = "orb_sdk";
  std::string sdk_image;  // non-empty: every core starts with the SDK running it
  std::string state_dir = "devsim-state";
};

class Fleet {
 public:
  explicit Fleet(FleetOptions options);

  // Creates every device and instance; false with a message on bad options.
  bool Build(std::string* error);

  const FleetOptions& options() const { return options_; }
  const std::vector<std::unique_ptr<Device>>& devices() const { return devices_; }
  Device* FindDevice(const std::string& ip) const;
  std::shared_ptr<Instance> FindInstance(const std::string& ip) const;
  std::vector<std::shared_ptr<Instance>> AllInstances() const;

  // The addresses to register in the management server: cluster boards,
  // then single boards.
  std::vector<std::string> BoardAddresses() const;
  nlohmann::json Summary() const;
  nlohmann::json DeviceDetail(Device& d) const;

  // Local path for a device path below the login's home directory.
  std::optional<std::string> MapDevicePath(const Device& d, const std::string& path) const;
  // Lexically normalised absolute device path ("." is the home directory).
  std::string NormaliseDevicePath(const std::string& path) const;
  std::string HostKeyPath(const Device& d) const;

  // Adds `count` instances to a core or single board (caller holds d.mu).
  std::vector<std::shared_ptr<Instance>> AddInstancesLocked(Device& d, int count,
                                                            const std::string& prefix,
                                                            const std::string& image);
  // Removes the instance (caller holds d.mu).
  void RemoveInstanceLocked(Device& d, const std::shared_ptr<Instance>& inst);

  // Hooks to the network layer.
  std::function<void(const std::shared_ptr<Instance>&, bool added)> on_instance;
  std::function<void(Device&)> on_device_changed;

 private:
  std::string DeviceAddress(int n) const;
  std::string InstanceAddress(int n) const;

  FleetOptions options_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::map<std::string, Device*> by_ip_;
  mutable std::mutex instances_mu_;
  std::map<std::string, std::shared_ptr<Instance>> instances_by_ip_;  // GUARDED_BY(instances_mu_)
  std::atomic<int> next_instance_{0};
};

}  // namespace korven::devsim
