// The vendor's version information and the self-update: reading the installed
// versions, fetching the information (with an offline cache file), publishing
// the SDK image and the Android image list, downloading and installing newer
// web resources by itself and a newer program on request.
//
// Thread-safety: every method may be called from any thread. The information
// and the versions are published as one immutable snapshot, so a reader sees
// either the previous or the new values, never a mixture. Update runs of one
// kind (program, web resources) are serialised by their event locks; runs of
// different kinds proceed side by side.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "threadSafety.h"

namespace korven {

class AuditLog;
class EventMutexManager;
class GuardedSetting;

struct VersionInfo {
  std::string Version;      // "ver": newest program version
  std::string DownloadURL;  // "url": the program package
  int64_t Size = 0;         // "size": the package's length in bytes
  std::string Hash;         // "hash": the package's SHA-256, hex
  std::string Resversion;   // "resver": newest web-resource version
  std::string Resurl;       // "resurl": the resource package
};

struct OrbSDKImageVersion {
  std::string ImageUrl;  // "image"
  std::string Name;      // "name"
  std::string Id;        // "id"
};

struct AndroidImageVersion {
  std::string Name;                // "name"
  std::string ImageUrl;            // "image"
  std::vector<std::string> Ttype;  // "ttype"
  std::string OsVer;               // "os_ver"
};

struct SysConfig {
  VersionInfo VerInfo;
  OrbSDKImageVersion OrbSDK;
  // None when the answer named no list ("android_img" null or absent).
  std::optional<std::vector<AndroidImageVersion>> AndroidImg;
};

// The vendor information together with the installed versions it was read
// with.
struct SysSnapshot {
  std::string local_version;
  std::string local_res_version;
  SysConfig config;
  // Why the last check could not fetch or decode the service's answer (the
  // cached information is used then); empty when it could.
  std::string check_error;
  // When the information in use was last fetched (Unix seconds); 0: never.
  int64_t checked_at = 0;
};

// The Android image list as the console receives it: an array, or null.
nlohmann::ordered_json AndroidImagesJson(const SysConfig& config);

// Decodes the version service's answer `text` into `config`: the Android
// image list is replaced, "orb_sdk" and "ver_info" replace their parts only
// when they decode as objects (failures logged). Error: the answer is no
// information at all (not JSON, nested too deep, a list of the wrong shape);
// `config` is then unchanged.
Error DecodeSysInfo(const std::string& text, SysConfig& config);

// The content of `vfile` without blanks, carriage returns and line feeds at
// either end; `defval` when the file does not exist. An unreadable file gives
// the empty text and the error (logged).
Result<std::string> ReadVersion(const std::string& vfile, const std::string& defval);

// What the updater needs from the process around it.
struct SysUpdateOptions {
  std::string version_file = "ver.txt";  // the installed program's version
  std::string web_root = "html/";        // its "ver.txt" is the resources' version
  std::string cache_path = "cache/";     // ends with "/"
  std::string info_url;                  // the vendor's version endpoint
  int64_t info_timeout_seconds = 10;
  // The running program file; empty: the path of this process's program.
  std::string program_path;
  EventMutexManager* locks = nullptr;  // required
  // Published besides the snapshot, for readers elsewhere (may be null).
  GuardedSetting* local_version = nullptr;
  GuardedSetting* local_res_version = nullptr;
  GuardedSetting* sdk_image = nullptr;
  // The running program's own version, for the log.
  std::string program_version;
  // The built-in versions, used while no version file exists.
  std::string default_version = "1.0.0";
  std::string default_res_version = "1.1.0";
  // Called before the process ends for a program update: saves every store.
  std::function<void()> save_stores;
  // Starts the new program ("sh -c <path>"); the default spawns it with the
  // standard streams shared and every other descriptor closed.
  std::function<Error(const std::string& program)> start_program;
  // Ends the process with status 0. In the server it does not return.
  std::function<void()> end_process;
  // Where installations are recorded (versions, package digest, outcome),
  // before the process ends for one; null: nowhere.
  AuditLog* audit = nullptr;
};

class SysUpdater {
 public:
  explicit SysUpdater(SysUpdateOptions options);
  // Waits for the background update runs.
  ~SysUpdater();
  SysUpdater(const SysUpdater&) = delete;
  SysUpdater& operator=(const SysUpdater&) = delete;

  // Reads the installed versions and the vendor information (fetched within
  // the time limit, else from the cache file), publishes them and starts a
  // background update run without installation of a program.
  Error Init_system_config();
  // One update run. `install` allows installing a newer program, which ends
  // the process.
  Error UpdateSys(bool install);
  // Installs the package `newFilePath`; a package carrying the program file
  // replaces the program and restarts. `resource`: the package may not carry
  // the program file.
  Error ReplaceAndRestart(const std::string& newFilePath, bool resource = false);

  std::shared_ptr<const SysSnapshot> Snapshot() const;
  // Waits until the background runs started so far have finished.
  void WaitForRuns();

 private:
  struct Run {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Result<std::string> ProgramPath() const;
  void Publish(std::shared_ptr<const SysSnapshot> snapshot);
  // Reads and decodes the cache file into `config`. Error: logged already.
  Error ReadInfo(const std::string& path, SysConfig& config) const;
  Error FetchPackage(const std::string& url, const std::string& path, const char* fail_format);
  Error UpdateProgram(const SysSnapshot& snap, bool install);
  Error UpdateResources(const SysSnapshot& snap);
  // ReplaceAndRestart; `restarted` tells that a successor was started,
  // `refused` that a resource package carried the program file.
  // `before_end` runs when the successor has started, before the process
  // ends.
  Error Install(const std::string& package, bool resource, bool* restarted,
                bool* refused = nullptr, const std::function<void()>& before_end = {});
  // The audit record of an installation of `kind` ("program", "resources").
  void RecordInstall(const char* kind, const std::string& from, const std::string& to,
                     const std::string& package, const Error& outcome) const;
  void StartRun();

  const SysUpdateOptions options_;
  Mutex refresh_mu_;  // held for a whole Init_system_config
  mutable Mutex mu_;
  std::shared_ptr<const SysSnapshot> snapshot_ GUARDED_BY(mu_);
  Mutex runs_mu_;
  std::list<Run> runs_ GUARDED_BY(runs_mu_);
  bool stopping_ GUARDED_BY(runs_mu_) = false;
};

// Whether `package` (a file) has `size` bytes and the SHA-256 `hash` (hex,
// either case). Error: names the mismatch.
Error VerifyPackage(const std::string& package, int64_t size, const std::string& hash);

// The process-wide updater; null until StartSysUpdate made it.
SysUpdater* SysUpdate();
// Makes the process-wide updater from the settings and runs the start-up
// information step. REQUIRES: the main configuration has been applied.
Error StartSysUpdate(std::function<void()> save_stores, std::function<void()> end_process);

// The process-wide operations; errors when no updater exists.
Error Init_system_config();
Error UpdateSys(bool install);
Error ReplaceAndRestart(const std::string& newFilePath);
// The current information; an empty snapshot when no updater exists.
std::shared_ptr<const SysSnapshot> gSysConfig();

}  // namespace korven
