// The device's login shell as far as the management server uses it: a small
// command-line interpreter (quotes, pipes, lists, the usual redirections)
// with sudo, rm, echo and a simulated docker over an in-memory model.
//
// RunShell is a pure function of its inputs: the docker model it may change
// and a ShellHost that supplies standard input, the file system mapping and
// the device's switches. Not thread-safe: the caller serialises commands per
// device (a real docker daemon serialises most of them as well).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korven::devsim {

struct PortMap {
  int host_port = 0;       // first port of the host range
  int host_port_last = 0;  // last port of the host range
  int container_port = 0;  // first port inside the container
  std::string proto = "tcp";
};

struct Container {
  std::string id;     // 64 hexadecimal digits
  std::string name;   // without the leading "/"
  std::string image;  // the reference as given to "docker run" (Config.Image)
  std::string image_id;
  std::map<std::string, std::string> labels;
  std::vector<PortMap> ports;
  std::vector<std::string> volumes;
  std::string restart;
  std::string network;
  bool privileged = false;
  bool running = false;
  int64_t created = 0;  // order of creation
};

struct Image {
  std::string id;                 // 64 hexadecimal digits (sha256 of its config)
  std::vector<std::string> refs;  // normalised references ("host/repo:tag")
  int64_t size = 0;
  int64_t created = 0;
};

struct DockerState {
  std::vector<Container> containers;
  std::vector<Image> images;
  std::string seed;  // makes generated identifiers differ between devices
  int64_t counter = 0;

  Container* FindContainer(const std::string& name_or_id, std::string* error);
  Image* FindImage(const std::string& ref_or_id);
  // Adds (or re-tags onto) an image; a reference moves from any older image.
  Image& AddImage(const std::string& id, const std::vector<std::string>& refs, int64_t size,
                  std::vector<std::string>* renamed = nullptr);
  std::string NewId();
};

// Adds ":latest" when the reference carries neither a tag nor a digest.
std::string NormaliseRef(const std::string& ref);

// What the shell needs from the device around it.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Next line of the command's standard input without its line feed;
  // nothing at end of input.
  virtual std::optional<std::string> ReadStdinLine() = 0;
  virtual std::string User() const = 0;
  virtual std::string Password() const = 0;
  // Local path backing the device path `device_path` (absolute or relative to
  // the home directory); nothing when the path lies outside what the device
  // exposes.
  virtual std::optional<std::string> MapPath(const std::string& device_path) const = 0;
  // Switch: every "docker load" fails.
  virtual bool LoadFails() const { return false; }
};

struct ShellChunk {
  bool is_stderr = false;
  std::string text;
};

struct ShellResult {
  int status = 0;
  std::vector<ShellChunk> output;  // in the order the command wrote it

  std::string Stdout() const;
  std::string Stderr() const;
  std::string Combined() const;
};

ShellResult RunShell(DockerState& docker, ShellHost& host, const std::string& line);

}  // namespace korven::devsim
