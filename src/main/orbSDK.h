// The SDK container on a core and the container images it runs, driven by
// docker commands over SSH with root rights from sudo.
//
// Images reach devices from this server only: each is downloaded once into an
// archive in SHARE_ROOT, uploaded to the cores that lack it and loaded there.
// Every value that goes into a command line is checked first.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "error.h"
#include "eventMutex.h"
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

// Writes the image archive for a reference (DownloadImg2Tar by default).
using ImageDownloader =
    std::function<Error(const std::string& image, const std::string& outputTar)>;

// Thread-safe: operations for different cores run in parallel; the only
// shared step, finding or downloading an image archive, is serialised per
// reference through the event locks.
class OrbSDK {
 public:
  // `runner` and `locks` must outlive this object. Devices are reached on
  // `ssh_port` (22; simulated fleets may use another).
  OrbSDK(CommandRunner& runner, EventMutexManager& locks, ImageDownloader download = nullptr,
         std::string ssh_port = "22");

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
  // Brings the core's SDK container to ORB_SDK_IMAGE, installed and running.
  Error Check_core_env(const std::string& ip);

 private:
  // Runs CMD_PRE + command on the device with the password on standard input.
  Result<std::string> Run(const std::string& ip, const std::string& command);
  // Run with the command logged first ("IP:[ip]" + `gap` + "执行命令:") and a
  // failure logged after; the gap differs between operations.
  Result<std::string> RunLogged(const std::string& ip, const std::string& command,
                                const char* gap = " ");
  // Makes sure SHARE_ROOT holds the archive of `imgUrl`. REQUIRES: the event
  // lock of `imgUrl` is held.
  Error EnsureArchive(const std::string& ip, const std::string& imgUrl,
                      const std::string& archiveName);

  CommandRunner& runner_;
  EventMutexManager& locks_;
  ImageDownloader download_;
  const std::string ssh_port_;
};

}  // namespace korven
