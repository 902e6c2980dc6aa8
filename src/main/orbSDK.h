// The SDK container on a core and the container images it runs, driven by
// docker commands over SSH with root rights from sudo.
//
// Images reach devices from this server only: each is downloaded once into an
// archive in the share root, uploaded to the cores that lack it and loaded
// there. Every value that goes into a command line is checked first.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "eventMutex.h"
#include "imageStore.h"
#include "ssh.h"

namespace korven {

// Put in front of every device command. sudo reads the device password from
// the command's standard input (written by the caller, never placed in the
// command line, which the device's process list would show) and prompts for
// nothing, so the output holds only the command's own.
inline const std::string CMD_PRE = "sudo -S -p '' ";

// The SDK container found on a core.
struct CoreEnv {
  std::string ContainerId;
  std::string ImageUrl;
};

// registry host[:port] "/" repository [":" tag], in the restricted alphabet
// that can go into a shell command unquoted.
bool ValidImageReference(const std::string& ref);
// Dotted-decimal IPv4 address.
bool ValidIPv4(const std::string& ip);

// Splits a tag at its last "_" into name and version parts ("orb_sdk_1.2"
// gives "orb_sdk" and "1.2"); without "_" both are the whole tag.
std::pair<std::string, std::string> SplitSdkTag(const std::string& tag);

// DownloadImg2Tar with its default limits.
ImageDownloader RegistryDownloader();

// How the devices are reached and where the archives live. Start-up fills it
// once from the settings; nothing here reads a setting itself.
struct OrbSdkOptions {
  std::string user = "user";  // device account for SSH
  std::string password;       // its password, also given to sudo
  std::string ssh_port = "22";
  // Only looked at to tell the operator that an archive found there is not
  // used; with the trailing "/".
  std::string share_root = "share/";
  // Staged archives and their records live in ImageStoreDir(cache_root);
  // with the trailing "/".
  std::string cache_root = "cache/";
  std::string container_name = "orb_sdk";
  std::string sdk_port = "81";  // the SDK's HTTP port on a core
  // The image the SDK container must run. Asked at every check: it may be
  // replaced while the server runs.
  std::function<std::string()> sdk_image;
  // File of the host keys pinned on first contact; empty: kept in memory.
  std::string known_hosts;
};

// Thread-safe: operations for different cores run in parallel. Finding or
// downloading an image archive is serialised per reference, and installing an
// image or creating the container per core (their steps share the device's
// archive path and the container name), both through the event locks.
//
// Images are installed only from archives in the image store that match the
// record korven wrote when it staged them (see imageStore.h); an archive in
// the share root, where uploads land, is never used.
class OrbSDK {
 public:
  // Over SSH, with the host keys in `options.known_hosts`. `locks` must
  // outlive the result.
  static std::unique_ptr<OrbSDK> Open(OrbSdkOptions options, EventMutexManager& locks);
  // Over `runner` (a fake or simulated device in tests). `runner` and `locks`
  // must outlive this object.
  OrbSDK(OrbSdkOptions options, CommandRunner& runner, EventMutexManager& locks,
         ImageDownloader download = nullptr);
  ~OrbSDK();

  const OrbSdkOptions& options() const { return options_; }

  // Nothing (and no error) when the core has no such container.
  Result<std::optional<CoreEnv>> Get_container_image(const std::string& ip,
                                                     const std::string& containerName);
  Error Stop_container(const std::string& ip, const std::string& containerID);
  Error Start_container(const std::string& ip, const std::string& containerID);
  Error Remove_container(const std::string& ip, const std::string& containerID);
  Error Create_sdk_container(const std::string& ip, const std::string& imgUrl);
  Result<bool> Get_image(const std::string& ip, const std::string& imgUrl);
  Error Remove_image(const std::string& ip, const std::string& imgageID);
  Error Install_image(const std::string& ip, const std::string& imgUrl);
  // Brings the core's SDK container to the wanted SDK image, installed and
  // running. Holds the core's lock throughout, so a second check of the same
  // core waits and then finds what the first one made. On failure `step`,
  // when given, names the step that failed: "SSH", "environment", "image
  // download", "image install" or "container".
  Error Check_core_env(const std::string& ip, std::string* step = nullptr);

 private:
  OrbSDK(OrbSdkOptions options, std::unique_ptr<KnownHostsStore> known_hosts,
         EventMutexManager& locks);
  // The event lock of one core's installs and container creation.
  std::mutex& CoreLock(const std::string& ip);
  Error CreateContainerLocked(const std::string& ip, const std::string& imgUrl);
  Error InstallImageLocked(const std::string& ip, const std::string& imgUrl,
                           std::string* step = nullptr);

  // Runs CMD_PRE + command on the device with the password on standard input.
  Result<std::string> Run(const std::string& ip, const std::string& command);
  // Run with the command logged first ("IP:[ip]" + `gap` + "执行命令:") and a
  // failure logged after; the gap differs between operations.
  Result<std::string> RunLogged(const std::string& ip, const std::string& command,
                                const char* gap = " ");
  // The path of a staged archive of `imgUrl` that matches its record,
  // downloading it when there is none. REQUIRES: the event lock of `imgUrl`
  // is held.
  Result<std::string> EnsureArchive(const std::string& ip, const std::string& imgUrl);
  std::string Addr(const std::string& ip) const { return ip + ":" + options_.ssh_port; }

  const OrbSdkOptions options_;
  // Set only by Open: the SSH client this object owns.
  std::unique_ptr<KnownHostsStore> known_hosts_;
  std::unique_ptr<CommandRunner> ssh_;
  CommandRunner& runner_;
  EventMutexManager& locks_;
  ImageDownloader download_;
  ImageStore store_;
};

}  // namespace korven
