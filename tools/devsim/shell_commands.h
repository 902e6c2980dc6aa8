// The commands the device's shell knows, each a function behind a table by
// name, and the streams they read and write.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "docker_shell.h"

namespace korven::devsim {

// Where a stream goes after redirections and pipes.
enum class Dest { kOut, kErr, kNull, kPipe };

class Input {
 public:
  virtual ~Input() = default;
  // Next line without its line feed; nothing at end of input.
  virtual std::optional<std::string> ReadLine() = 0;
};

struct Io {
  ShellResult* result = nullptr;
  std::string* pipe = nullptr;
  Dest out = Dest::kOut;
  Dest err = Dest::kErr;
  Input* in = nullptr;

  void Write(Dest d, const std::string& text);
  void Out(const std::string& text) { Write(out, text); }
  void Err(const std::string& text) { Write(err, text); }
};

// What a command sees: the docker model, the device around it, its streams,
// and whether it runs as root (under sudo).
struct CommandEnv {
  DockerState& docker;
  ShellHost& host;
  Io& io;
  bool root = false;
};

// Runs one simple command; its exit status, 127 for an unknown command.
int RunCommand(const std::vector<std::string>& argv, CommandEnv& env);

std::string Join(const std::vector<std::string>& v, const std::string& sep);

}  // namespace korven::devsim
