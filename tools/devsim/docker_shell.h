// The device's login shell as far as the management server uses it: a small
// command-line interpreter (quotes, pipes, lists, the usual redirections)
// with sudo, rm, echo and a simulated docker over an in-memory model.
//
// RunShell is a pure function of its inputs: the docker model it may change
// and a ShellHost that supplies standard input, the file system mapping and
// the device's switches. Not thread-safe: the caller serialises commands per
// device (a real docker daemon serialises most of them as well).
//
// Here lists, pipelines and redirections are run; the words come from
// shell_parser.h, the commands from shell_commands.h and docker_commands.h,
// the containers and images from docker_model.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "docker_model.h"

namespace korven::devsim {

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
