// The SSH side of cores and single boards: password login for the fleet's
// account, command execution through the simulated shell, and SFTP below the
// account's home directory. Each connection runs on its own thread with
// libssh in blocking mode; a device's host key is created on first use and
// kept in the state directory, so it survives restarts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fleet.h"

namespace korven::devsim {

class SshServer {
 public:
  // `on_docker_changed` is called after each shell command that may have
  // changed the device's containers.
  SshServer(Fleet& fleet, std::function<void(Device&)> on_docker_changed);
  ~SshServer();

  // Takes ownership of `fd` and serves it on a new thread.
  void Serve(Device& device, int fd);
  // Waits up to `seconds` for running sessions to end.
  void Drain(int seconds);

 private:
  struct Bind;
  Bind* BindFor(Device& device, std::string* error);
  void Session(Device& device, int fd);

  Fleet& fleet_;
  std::function<void(Device&)> on_docker_changed_;
  std::mutex binds_mu_;
  std::map<std::string, std::unique_ptr<Bind>> binds_;  // GUARDED_BY(binds_mu_)
  std::mutex sessions_mu_;
  std::condition_variable sessions_cv_;
  int sessions_ = 0;  // GUARDED_BY(sessions_mu_)
};

}  // namespace korven::devsim
