/*
 * Binds command-line options to variables owned by the caller. Registration writes the default
 * through the target pointer and keeps that pointer, so targets must outlive parsing. Parse then
 * walks the arguments from left to right and hands each value to Set, which converts it by the
 * flag's kind and stores it. Options ahead of a bad one have already been stored when parsing
 * fails.
 */
#include "flags.h"

#include <charconv>

#include <fmt/format.h>

namespace korven {

void FlagSet::Bool(const std::string& name, bool* target, bool def, const std::string& usage) {
  *target = def;
  flags_[name] = Flag{Kind::kBool, target, def ? "true" : "false", usage};
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& def,
                     const std::string& usage) {
  *target = def;
  flags_[name] = Flag{Kind::kString, target, def, usage};
}

void FlagSet::Int(const std::string& name, int* target, int def, const std::string& usage) {
  *target = def;
  flags_[name] = Flag{Kind::kInt, target, std::to_string(def), usage};
}

// Writes the target only once the whole value has converted, so a rejected value leaves the
// previous one in place.
bool FlagSet::Set(const std::string& name, Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case Kind::kBool: {
      static const std::map<std::string, bool> kWords = {
          {"1", true},     {"t", true},      {"T", true},     {"true", true},  {"TRUE", true},
          {"True", true},  {"0", false},     {"f", false},    {"F", false},    {"false", false},
          {"FALSE", false}, {"False", false}};
      auto it = kWords.find(value);
      if (it == kWords.end()) {
        error_ = fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name);
        return false;
      }
      *static_cast<bool*>(flag.target) = it->second;
      return true;
    }
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = value;
      return true;
    case Kind::kInt: {
      int v = 0;
      const char* b = value.data();
      const char* e = b + value.size();
      // from_chars accepts no leading plus, so "+5" is read from the 5.
      if (b != e && *b == '+') ++b;
      auto [p, ec] = std::from_chars(b, e, v);
      // Requiring p to reach the end rejects trailing text: "12x" stops at the x and is a parse
      // error.
      if (b == e || ec != std::errc() || p != e) {
        error_ = fmt::format("invalid value \"{}\" for flag -{}: {}", value, name,
                             ec == std::errc::result_out_of_range ? "value out of range"
                                                                  : "parse error");
        return false;
      }
      *static_cast<int*>(flag.target) = v;
      return true;
    }
  }
  return false;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as a plain argument and stays in the rest.
    if (arg.size() < 2 || arg[0] != '-') {
      rest_.assign(args.begin() + static_cast<long>(i), args.end());
      return Outcome::kOk;
    }
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
      rest_.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      return Outcome::kOk;
    }
    std::string name = arg.substr(dashes);
    // Catches "---x", whose name would be "-x", and "-=x", which has none.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = fmt::format("bad flag syntax: {}", arg);
      return Outcome::kError;
    }
    bool has_value = false;
    std::string value;
    // Only the first "=" splits, so "-a=b=c" gives a the value "b=c".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the program registered no such flag itself; its own "h" or "help" wins.
      if (name == "help" || name == "h") return Outcome::kHelp;
      error_ = fmt::format("flag provided but not defined: -{}", name);
      return Outcome::kError;
    }
    Flag& flag = it->second;
    // The next argument is never consumed here: "-v false" sets v to true, then "false" ends
    // parsing as the first plain argument.
    if (flag.kind == Kind::kBool) {
      if (!Set(name, flag, has_value ? value : "true")) return Outcome::kError;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error_ = fmt::format("flag needs an argument: -{}", name);
        return Outcome::kError;
      }
      // Taken as it stands, even with a leading dash: "-o -v" gives o the value "-v".
      value = args[++i];
    }
    if (!Set(name, flag, value)) return Outcome::kError;
  }
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    const char* type = flag.kind == Kind::kString ? "string" : flag.kind == Kind::kInt ? "int" : "";
    if (*type) line += std::string(" ") + type;
    // Short lines keep the help on the same line.
    if (line.size() <= 4) {
      // "  -v" is exactly four characters, while "  -n int" has eight and moves its help to the
      // next line.
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += flag.usage;
    // Defaults of false, 0 or empty text are left out of the help.
    bool zero = flag.kind == Kind::kBool ? flag.def_text == "false"
                : flag.kind == Kind::kInt ? flag.def_text == "0"
                                          : flag.def_text.empty();
    if (!zero) {
      line += flag.kind == Kind::kString ? fmt::format(" (default \"{}\")", flag.def_text)
                                         : fmt::format(" (default {})", flag.def_text);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace korven
