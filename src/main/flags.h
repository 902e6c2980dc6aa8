// Command-line flags in the usual "-name", "--name", "-name=value" and
// "-name value" forms. Boolean flags take no separate value ("-v=false" sets
// false). Parsing stops at the first non-flag argument or after "--".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korven {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Bool(const std::string& name, bool* target, bool def, const std::string& usage);
  void String(const std::string& name, std::string* target, const std::string& def,
              const std::string& usage);
  void Int(const std::string& name, int* target, int def, const std::string& usage);

  // Parses `args` (without the program name). On kError, `error()` holds the
  // one-line complaint; callers print it and Usage() and exit with status 2.
  // On kHelp they print Usage() and exit with status 0.
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& error() const { return error_; }
  const std::vector<std::string>& rest() const { return rest_; }
  std::string Usage() const;

 private:
  enum class Kind { kBool, kString, kInt };
  struct Flag {
    Kind kind;
    void* target;
    std::string def_text;
    std::string usage;
  };
  bool Set(const std::string& name, Flag& flag, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted, as the usage lists them
  std::string error_;
  std::vector<std::string> rest_;
};

}  // namespace korven
