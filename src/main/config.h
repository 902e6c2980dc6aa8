// Process-wide settings, the main configuration file and the installation
// settings.
//
// Plain settings are written during start-up only and read freely afterwards.
// Settings that change while requests run (the SDK image, the local versions)
// are GuardedSetting values.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "error.h"
#include "guardedSetting.h"

namespace korven {

#ifndef KORVEN_RUN_LEVEL
#define KORVEN_RUN_LEVEL "pub"
#endif

inline const std::string RunLevel = KORVEN_RUN_LEVEL;
inline const std::string MinVersion = "1.1.4";
inline const std::string PublishDate = "2025-05-07 14:16:23";
inline GuardedSetting LocalVersion{"1.0.0"};
inline GuardedSetting LocalResVersion{"1.1.0"};

inline std::string CONFIG_PATH = "config/";
inline std::string CACHE_PATH = "cache/";
inline std::string SHARE_ROOT = "share/";
inline std::string VESTRAL_ROOT = "html/";
inline std::string PROXY_HTTP_PORT = "80";
inline int64_t LOGIN_EXPIRE_TIME = 7200;
inline std::string PROXY_WS_PORT = "8801";
inline std::string PROXY_WS_PORT_SINGLE = "8802";
inline std::string ORB_SDK_HTTP_PORT = "81";
inline std::string ORB_SDK_CONTAINER_NAME = "orb_sdk";
inline std::string ORB_SYS_USER = "user";
inline std::string HOST_ID;
inline int PPID = 0;
inline std::string Local_ip;
inline std::string Internet_ip;
// The address under which the console is reached, with the port served.
// Written once by start-up after the server listens, while handlers may
// already read it: handlers read it through WetUrl().
inline std::string WET_URL;
void SetWetUrl(std::string url);
std::string WetUrl();

// Installation settings: main.yaml keys under Main, each overridden by the
// environment variable KORVEN_<KEY>.
inline constexpr const char* kDefaultPwdSalt = "k0rv3n-s4lt-2025";
inline constexpr const char* kDefaultSdkImage = "registry.example.com/korven/orb_sdk:orb_sdk_1.0.0";
inline constexpr const char* kDefaultVersionInfoUrl =
    "https://updates.example.com/api/api.php?type=vestral_info";

inline std::optional<std::string> INIT_ADMIN_PWD;  // none: a random one is generated
inline std::string PWD_SALT = kDefaultPwdSalt;
inline std::string ORB_SYS_PWD;
inline GuardedSetting ORB_SDK_IMAGE{kDefaultSdkImage};
inline std::string VERSION_INFO_URL = kDefaultVersionInfoUrl;
// Client connections, shared by the HTTP and the group-control ports: other
// than long-lived ones, long-lived ones (event streams, group-control
// sockets) beyond those, and the share of one address.
inline int64_t MAX_CONNECTIONS = 4096;
inline int64_t MAX_STREAMS = 16384;
inline int64_t MAX_CONNECTIONS_PER_ADDRESS = 512;
// Seconds a group-control client has from connecting to its upgrade.
inline int64_t WS_HANDSHAKE_TIMEOUT = 5;
// Frames the event hub keeps for browsers that reconnect: at most this many,
// none older than this many seconds. With 0 frames, a browser that missed
// anything is told to read again.
inline int64_t EVENT_REPLAY_FRAMES = 1024;
inline int64_t EVENT_REPLAY_SECONDS = 300;
// Seconds between liveness probes of every board and core (a TCP connection
// to its SSH port); 0 turns them off.
inline int64_t PROBE_INTERVAL = 15;
// Days the audit trail keeps its day files, today included; 0 keeps them all.
inline int64_t AUDIT_RETENTION_DAYS = 180;
// The longest life an API token may be given, in days (also what a token
// made without an expiry gets).
inline int64_t API_TOKEN_MAX_DAYS = 365;
// Whether korven keeps an audit trail at all (operators who keep their own
// turn it off).
inline bool AUDIT_ENABLED = true;

// A switch setting: true/false, yes/no, on/off or 1/0, in any case.
std::optional<bool> ParseSwitch(std::string_view text);

// The free space that uploads leave on the share's file system: the smaller
// of `bytes` and `fraction` of the file system's size. A fixed amount alone
// would keep most of a small disk from the share, a share alone would lock
// away hundreds of gigabytes of a large one; what the rest of the system
// needs (logs, stores, staged archives) is the same on both.
struct DiskReserve {
  uint64_t bytes = uint64_t{1} << 30;
  double fraction = 0.05;
  bool operator==(const DiskReserve&) const = default;
};
inline DiskReserve UPLOAD_MIN_FREE;
// The file data that uploads whose login token has not been seen yet may
// spool, per client address and all of them together: the token may follow
// the file in the form, and until it comes the upload may be anybody's.
inline constexpr uint64_t kDefaultUploadUnauthPerAddress = uint64_t{64} << 20;
inline constexpr uint64_t kDefaultUploadUnauthTotal = uint64_t{256} << 20;
inline uint64_t UPLOAD_UNAUTH_PER_ADDRESS = kDefaultUploadUnauthPerAddress;
inline uint64_t UPLOAD_UNAUTH_TOTAL = kDefaultUploadUnauthTotal;

// A size setting: a number of bytes, optionally followed by K, M, G or T
// (powers of 1024; "MiB" and "MB" alike).
Result<uint64_t> ParseByteSize(std::string_view text);
// UPLOAD_MIN_FREE: a size, or a percentage of the file system ("10%");
// either one alone replaces the built-in rule.
Result<DiskReserve> ParseDiskReserve(std::string_view text);

// A keyed configuration store over one YAML file: keys are dotted paths
// ("main.proxy_http_port") matched without regard to case.
class ConfigStore {
 public:
  // Reads `file`; on failure nothing in the store changes.
  Error Load(const std::string& file);
  void SetDefault(const std::string& key, const std::string& value);
  bool Has(const std::string& key) const;
  std::string GetString(const std::string& key) const;
  // A value that is not a decimal integer gives 0.
  int64_t GetInt64(const std::string& key) const;
  const std::string& File() const { return file_; }
  void SetFile(std::string file) { file_ = std::move(file); }

 private:
  std::string file_;
  std::map<std::string, std::string> values_;
  std::map<std::string, std::string> defaults_;
};

// Reads `path`main.yaml when it exists and creates the working directories.
void Init_Config(const std::string& path);
// Applies the four main settings from `config`'s file; returns whether the file
// was read.
bool Load_MainConfig(ConfigStore& config, Error* err = nullptr);

// Reads the installation settings from `config_dir`main.yaml and the
// environment. Called before the managers are created.
void LoadInstallSettings(const std::string& config_dir);

// Takes the group's and others' permissions away from everything in the
// configuration directory (the directory itself, the data files and their
// copies, the account directories, the host keys, the initial password),
// since earlier versions made them readable by every local user. main.yaml is
// the operator's file and is left as it is. Logs one Info line when anything
// changed; returns how many entries did.
int TightenConfigDir(const std::string& config_dir);

}  // namespace korven
