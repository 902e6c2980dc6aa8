// Command lines as the device's shell reads them: words with quotes and
// variables, pipes, lists and the usual redirections; and the flags of
// docker's commands.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace korven::devsim {

enum class Op { kNone, kSemi, kAnd, kOr, kPipe };

struct Redirect {
  int fd = 1;      // -1: both streams ("&>")
  std::string op;  // ">", ">>", "<", ">&"
  std::string target;
};

struct SimpleCommand {
  std::vector<std::string> argv;
  std::vector<Redirect> redirects;
};

struct Pipeline {
  std::vector<SimpleCommand> commands;
  Op next = Op::kNone;  // operator joining it to the following pipeline
};

// Splits `line` the way bash does for the constructs above; `user` fills
// $HOME, $USER and $LOGNAME. False with bash's message on a syntax error.
bool ParseCommandLine(const std::string& line, const std::string& user, std::vector<Pipeline>* out,
                      std::string* error);

// Docker's command-line flags: short letters may be grouped ("-aqf name=x").
struct FlagSpec {
  char short_name;
  const char* long_name;
  bool takes_value;
};

struct Flags {
  std::map<std::string, std::vector<std::string>> values;  // by long name
  std::vector<std::string> args;

  bool Has(const std::string& name) const { return values.count(name) > 0; }
  std::string Last(const std::string& name) const;
  const std::vector<std::string>& All(const std::string& name) const;
};

// Parses `argv` from `start`. `interspersed` false stops at the first
// positional argument (docker run: the rest belongs to the container).
bool ParseFlags(const std::vector<std::string>& argv, size_t start,
                const std::vector<FlagSpec>& spec, bool interspersed, Flags* flags,
                std::string* error);

}  // namespace korven::devsim
