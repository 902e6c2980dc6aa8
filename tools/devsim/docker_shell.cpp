#include "docker_shell.h"

#include <fnmatch.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "image_archive.h"

namespace korven::devsim {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Model

namespace {

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string Short(const std::string& id) { return id.substr(0, 12); }

}  // namespace

std::string NormaliseRef(const std::string& ref) {
  if (ref.find('@') != std::string::npos) return ref;
  size_t slash = ref.rfind('/');
  size_t colon = ref.rfind(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) return ref;
  return ref + ":latest";
}

std::string DockerState::NewId() { return Sha256Hex(seed + "/" + std::to_string(++counter)); }

Container* DockerState::FindContainer(const std::string& key, std::string* error) {
  std::string name = key.starts_with("/") ? key.substr(1) : key;
  for (auto& c : containers) {
    if (c.name == name) return &c;
  }
  for (auto& c : containers) {
    if (c.id == key) return &c;
  }
  Container* found = nullptr;
  if (!key.empty()) {
    for (auto& c : containers) {
      if (c.id.starts_with(key)) {
        if (found) {
          if (error)
            *error = "Error response from daemon: multiple IDs found with provided prefix: " + key;
          return nullptr;
        }
        found = &c;
      }
    }
  }
  if (!found && error) *error = "Error response from daemon: No such container: " + key;
  return found;
}

Image* DockerState::FindImage(const std::string& key) {
  std::string ref = NormaliseRef(key);
  for (auto& img : images) {
    if (std::find(img.refs.begin(), img.refs.end(), ref) != img.refs.end()) return &img;
  }
  std::string id = key.starts_with("sha256:") ? key.substr(7) : key;
  if (id.size() < 4) return nullptr;
  for (auto& img : images) {
    if (img.id.starts_with(id)) return &img;
  }
  return nullptr;
}

Image& DockerState::AddImage(const std::string& id, const std::vector<std::string>& refs,
                             int64_t size, std::vector<std::string>* renamed) {
  for (const auto& ref : refs) {
    for (auto& img : images) {
      if (img.id == id) continue;
      auto it = std::find(img.refs.begin(), img.refs.end(), ref);
      if (it != img.refs.end()) {
        img.refs.erase(it);
        if (renamed) renamed->push_back(ref + "\n" + img.id);
      }
    }
  }
  auto it = std::find_if(images.begin(), images.end(), [&](const Image& i) { return i.id == id; });
  if (it == images.end()) {
    images.push_back(Image{id, {}, size, ++counter});
    it = images.end() - 1;
  }
  for (const auto& ref : refs) {
    if (std::find(it->refs.begin(), it->refs.end(), ref) == it->refs.end()) it->refs.push_back(ref);
  }
  return *it;
}

std::string ShellResult::Stdout() const {
  std::string s;
  for (const auto& c : output)
    if (!c.is_stderr) s += c.text;
  return s;
}
std::string ShellResult::Stderr() const {
  std::string s;
  for (const auto& c : output)
    if (c.is_stderr) s += c.text;
  return s;
}
std::string ShellResult::Combined() const {
  std::string s;
  for (const auto& c : output) s += c.text;
  return s;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

enum class Op { kNone, kSemi, kAnd, kOr, kPipe };

struct Redirect {
  int fd = 1;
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

struct ParseError {
  std::string message;
};

// Splits a command line the way bash does for the constructs we support.
class Parser {
 public:
  Parser(const std::string& line, const std::string& user) : s_(line), user_(user) {}

  bool Parse(std::vector<Pipeline>* out, ParseError* err) {
    Pipeline pipe;
    SimpleCommand cmd;
    auto finish_command = [&](const std::string& token) -> bool {
      if (cmd.argv.empty() && cmd.redirects.empty()) {
        err->message = "bash: -c: line 1: syntax error near unexpected token `" + token + "'";
        return false;
      }
      pipe.commands.push_back(std::move(cmd));
      cmd = {};
      return true;
    };
    while (true) {
      SkipBlanks();
      if (pos_ >= s_.size()) break;
      char c = s_[pos_];
      if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
        continue;
      }
      Op op = Op::kNone;
      std::string token;
      if (c == '\n' || c == ';') {
        op = Op::kSemi, token = std::string(1, c), ++pos_;
      } else if (s_.compare(pos_, 2, "&&") == 0) {
        op = Op::kAnd, token = "&&", pos_ += 2;
      } else if (s_.compare(pos_, 2, "||") == 0) {
        op = Op::kOr, token = "||", pos_ += 2;
      } else if (c == '|') {
        op = Op::kPipe, token = "|", ++pos_;
      } else if (c == '&' && s_.compare(pos_, 2, "&>") != 0) {
        op = Op::kSemi, token = "&", ++pos_;  // no job control: run in order
      }
      if (op != Op::kNone) {
        if (op == Op::kSemi && token == "\n" && cmd.argv.empty() && cmd.redirects.empty() &&
            pipe.commands.empty()) {
          continue;  // blank line
        }
        if (!finish_command(token == "\n" ? "newline" : token)) return false;
        if (op != Op::kPipe) {
          pipe.next = op;
          out->push_back(std::move(pipe));
          pipe = {};
        }
        continue;
      }
      Redirect r;
      if (ParseRedirect(&r)) {
        SkipBlanks();
        if (r.op != ">&" || r.target.empty()) {
          std::string word;
          if (!ParseWord(&word, err)) return false;
          if (word.empty() && !quoted_) {
            err->message = "bash: -c: line 1: syntax error near unexpected token `newline'";
            return false;
          }
          r.target = word;
        }
        cmd.redirects.push_back(r);
        continue;
      }
      std::string word;
      if (!ParseWord(&word, err)) return false;
      cmd.argv.push_back(word);
    }
    if (!cmd.argv.empty() || !cmd.redirects.empty()) {
      pipe.commands.push_back(std::move(cmd));
    } else if (!pipe.commands.empty()) {
      err->message = "bash: -c: line 1: syntax error: unexpected end of file";
      return false;
    } else if (!out->empty() && (out->back().next == Op::kAnd || out->back().next == Op::kOr)) {
      err->message = "bash: -c: line 1: syntax error: unexpected end of file";
      return false;
    }
    if (!pipe.commands.empty()) out->push_back(std::move(pipe));
    return true;
  }

 private:
  void SkipBlanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    // A backslash before a line feed joins the lines.
    if (s_.compare(pos_, 2, "\\\n") == 0) {
      pos_ += 2;
      SkipBlanks();
    }
  }

  // Recognises "[n]>", "[n]>>", "[n]<", "&>", "[n]>&m" at the current position.
  bool ParseRedirect(Redirect* r) {
    size_t p = pos_;
    int fd = -1;
    if (s_.compare(p, 2, "&>") == 0) {
      r->fd = -1;  // both streams
      r->op = ">";
      pos_ = p + 2;
      return true;
    }
    if (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p])) && p + 1 < s_.size() &&
        (s_[p + 1] == '>' || s_[p + 1] == '<')) {
      fd = s_[p] - '0';
      ++p;
    }
    if (p >= s_.size() || (s_[p] != '>' && s_[p] != '<')) return false;
    if (s_[p] == '<') {
      r->fd = fd < 0 ? 0 : fd;
      r->op = "<";
      pos_ = p + 1;
      return true;
    }
    r->fd = fd < 0 ? 1 : fd;
    if (s_.compare(p, 2, ">>") == 0) {
      r->op = ">>";
      pos_ = p + 2;
    } else if (s_.compare(p, 2, ">&") == 0 && p + 2 < s_.size() &&
               std::isdigit(static_cast<unsigned char>(s_[p + 2]))) {
      r->op = ">&";
      r->target = std::string(1, s_[p + 2]);
      pos_ = p + 3;
    } else {
      r->op = ">";
      pos_ = p + 1;
    }
    return true;
  }

  void Expand(std::string* out) {
    // $NAME or ${NAME}; only the login's own variables are set.
    size_t p = pos_ + 1;
    std::string name;
    bool braces = p < s_.size() && s_[p] == '{';
    if (braces) ++p;
    while (p < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[p])) || s_[p] == '_')) {
      name += s_[p++];
    }
    if (name.empty() || (braces && (p >= s_.size() || s_[p] != '}'))) {
      *out += '$';
      ++pos_;
      return;
    }
    if (braces) ++p;
    pos_ = p;
    if (name == "HOME") *out += "/home/" + user_;
    if (name == "USER" || name == "LOGNAME") *out += user_;
  }

  bool ParseWord(std::string* word, ParseError* err) {
    quoted_ = false;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '|' || c == '&' || c == '>' ||
          c == '<') {
        break;
      }
      if (c == '\'') {
        quoted_ = true;
        size_t end = s_.find('\'', pos_ + 1);
        if (end == std::string::npos) {
          err->message = "bash: -c: line 1: unexpected EOF while looking for matching `''";
          return false;
        }
        *word += s_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
      } else if (c == '"') {
        quoted_ = true;
        ++pos_;
        bool closed = false;
        while (pos_ < s_.size()) {
          char d = s_[pos_];
          if (d == '"') {
            closed = true;
            ++pos_;
            break;
          }
          if (d == '\\' && pos_ + 1 < s_.size() &&
              std::string("\"\\$`\n").find(s_[pos_ + 1]) != std::string::npos) {
            if (s_[pos_ + 1] != '\n') *word += s_[pos_ + 1];
            pos_ += 2;
          } else if (d == '$') {
            Expand(word);
          } else {
            *word += d;
            ++pos_;
          }
        }
        if (!closed) {
          err->message = "bash: -c: line 1: unexpected EOF while looking for matching `\"'";
          return false;
        }
      } else if (c == '\\') {
        if (pos_ + 1 < s_.size()) {
          if (s_[pos_ + 1] != '\n') *word += s_[pos_ + 1];
          pos_ += 2;
        } else {
          ++pos_;
        }
      } else if (c == '$') {
        Expand(word);
      } else {
        *word += c;
        ++pos_;
      }
    }
    return true;
  }

  const std::string& s_;
  std::string user_;
  size_t pos_ = 0;
  bool quoted_ = false;
};

// ---------------------------------------------------------------------------
// Execution

enum class Dest { kOut, kErr, kNull, kPipe };

class Input {
 public:
  virtual ~Input() = default;
  virtual std::optional<std::string> ReadLine() = 0;
};

class HostInput : public Input {
 public:
  explicit HostInput(ShellHost& host) : host_(host) {}
  std::optional<std::string> ReadLine() override { return host_.ReadStdinLine(); }

 private:
  ShellHost& host_;
};

class StringInput : public Input {
 public:
  explicit StringInput(std::string s) : s_(std::move(s)) {}
  std::optional<std::string> ReadLine() override {
    if (pos_ >= s_.size()) return std::nullopt;
    size_t nl = s_.find('\n', pos_);
    std::string line = s_.substr(pos_, nl == std::string::npos ? std::string::npos : nl - pos_);
    pos_ = nl == std::string::npos ? s_.size() : nl + 1;
    return line;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

struct Io {
  ShellResult* result = nullptr;
  std::string* pipe = nullptr;
  Dest out = Dest::kOut;
  Dest err = Dest::kErr;
  Input* in = nullptr;

  void Write(Dest d, const std::string& text) {
    if (text.empty()) return;
    switch (d) {
      case Dest::kOut:
      case Dest::kErr: {
        bool is_err = d == Dest::kErr;
        if (!result->output.empty() && result->output.back().is_stderr == is_err) {
          result->output.back().text += text;
        } else {
          result->output.push_back({is_err, text});
        }
        break;
      }
      case Dest::kPipe:
        *pipe += text;
        break;
      case Dest::kNull:
        break;
    }
  }
  void Out(const std::string& text) { Write(out, text); }
  void Err(const std::string& text) { Write(err, text); }
};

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
  std::string Last(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() || it->second.empty() ? "" : it->second.back();
  }
  const std::vector<std::string>& All(const std::string& name) const {
    static const std::vector<std::string> kNone;
    auto it = values.find(name);
    return it == values.end() ? kNone : it->second;
  }
};

// Parses `argv` from `start`. `interspersed` false stops at the first
// positional argument (docker run: the rest belongs to the container).
bool ParseFlags(const std::vector<std::string>& argv, size_t start,
                const std::vector<FlagSpec>& spec, bool interspersed, Flags* flags,
                std::string* error) {
  auto by_long = [&](const std::string& n) -> const FlagSpec* {
    for (const auto& f : spec)
      if (n == f.long_name) return &f;
    return nullptr;
  };
  auto by_short = [&](char c) -> const FlagSpec* {
    for (const auto& f : spec)
      if (f.short_name == c) return &f;
    return nullptr;
  };
  for (size_t i = start; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") {
      flags->args.insert(flags->args.end(), argv.begin() + i + 1, argv.end());
      return true;
    }
    if (a.starts_with("--")) {
      std::string name = a.substr(2), value;
      size_t eq = name.find('=');
      bool has_value = eq != std::string::npos;
      if (has_value) value = name.substr(eq + 1), name = name.substr(0, eq);
      const FlagSpec* f = by_long(name);
      if (!f) {
        *error = "unknown flag: --" + name;
        return false;
      }
      if (f->takes_value && !has_value) {
        if (i + 1 >= argv.size()) {
          *error = "flag needs an argument: --" + name;
          return false;
        }
        value = argv[++i];
      }
      flags->values[f->long_name].push_back(f->takes_value || has_value ? value : "true");
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      for (size_t j = 1; j < a.size(); ++j) {
        const FlagSpec* f = by_short(a[j]);
        if (!f) {
          *error = std::string("unknown shorthand flag: '") + a[j] + "' in " + a;
          return false;
        }
        if (!f->takes_value) {
          flags->values[f->long_name].push_back("true");
          continue;
        }
        std::string value;
        if (j + 1 < a.size()) {
          value = a.substr(j + 1);
          if (value.starts_with("=")) value.erase(0, 1);
        } else if (i + 1 < argv.size()) {
          value = argv[++i];
        } else {
          *error = std::string("flag needs an argument: '") + a[j] + "' in -" + a[j];
          return false;
        }
        flags->values[f->long_name].push_back(value);
        break;
      }
      continue;
    }
    if (!interspersed) {
      flags->args.insert(flags->args.end(), argv.begin() + i, argv.end());
      return true;
    }
    flags->args.push_back(a);
  }
  return true;
}

std::string Join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

std::string RegistryHost(const std::string& ref) {
  size_t slash = ref.find('/');
  if (slash != std::string::npos) {
    std::string first = ref.substr(0, slash);
    if (first.find('.') != std::string::npos || first.find(':') != std::string::npos ||
        first == "localhost") {
      return first;
    }
  }
  return "registry-1.docker.io";
}

bool ParsePortRange(const std::string& s, int* first, int* last) {
  static const std::regex kRange(R"((\d{1,5})(?:-(\d{1,5}))?)");
  std::smatch m;
  if (!std::regex_match(s, m, kRange)) return false;
  *first = std::stoi(m[1]);
  *last = m[2].matched ? std::stoi(m[2]) : *first;
  return *first <= *last && *last <= 65535;
}

// "[ip:][host[-host]:]container[-container][/proto]"
bool ParsePublish(const std::string& spec, PortMap* pm, std::string* error) {
  std::string s = spec;
  size_t slash = s.rfind('/');
  if (slash != std::string::npos) {
    pm->proto = s.substr(slash + 1);
    s = s.substr(0, slash);
    if (pm->proto != "tcp" && pm->proto != "udp" && pm->proto != "sctp") {
      *error = "docker: Invalid proto: " + pm->proto + ".";
      return false;
    }
  }
  std::vector<std::string> parts;
  size_t p = 0;
  while (true) {
    size_t c = s.find(':', p);
    parts.push_back(s.substr(p, c == std::string::npos ? std::string::npos : c - p));
    if (c == std::string::npos) break;
    p = c + 1;
  }
  if (parts.size() > 3) {
    *error = "docker: Invalid hostPort: " + spec + ".";
    return false;
  }
  int c_first = 0, c_last = 0;
  if (!ParsePortRange(parts.back(), &c_first, &c_last)) {
    *error = "docker: Invalid containerPort: " + parts.back() + ".";
    return false;
  }
  pm->container_port = c_first;
  if (parts.size() >= 2 && !parts[parts.size() - 2].empty()) {
    int h_first = 0, h_last = 0;
    if (!ParsePortRange(parts[parts.size() - 2], &h_first, &h_last)) {
      *error = "docker: Invalid hostPort: " + parts[parts.size() - 2] + ".";
      return false;
    }
    if (h_last - h_first != c_last - c_first) {
      *error = "docker: Invalid ranges specified for container and host Ports: " + spec + ".";
      return false;
    }
    pm->host_port = h_first;
    pm->host_port_last = h_last;
  }
  return true;
}

// A running container other than `self` that already publishes one of
// `ports` on the host; empty when none.
std::string PortTaken(const DockerState& d, const Container& self) {
  for (const auto& pm : self.ports) {
    if (pm.host_port == 0) continue;
    for (const auto& c : d.containers) {
      if (!c.running || c.id == self.id) continue;
      for (const auto& o : c.ports) {
        if (o.proto == pm.proto && o.host_port != 0 && o.host_port <= pm.host_port_last &&
            pm.host_port <= o.host_port_last) {
          return std::to_string(std::max(o.host_port, pm.host_port));
        }
      }
    }
  }
  return "";
}

std::string PortTakenMessage(const Container& c, const std::string& port) {
  return "driver failed programming external connectivity on endpoint " + c.name + " (" + c.id +
         "): Bind for 0.0.0.0:" + port + " failed: port is already allocated";
}

bool RefMatches(const std::string& pattern, const std::string& ref) {
  std::string name = ref;
  size_t slash = ref.rfind('/');
  size_t colon = ref.rfind(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    name = ref.substr(0, colon);
  }
  return fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME) == 0 ||
         fnmatch(pattern.c_str(), ref.c_str(), FNM_PATHNAME) == 0;
}

class Shell {
 public:
  Shell(DockerState& docker, ShellHost& host) : d_(docker), host_(host) {}

  int Run(const std::vector<std::string>& argv, Io& io, bool root) {
    const std::string& cmd = argv[0];
    if (cmd == "sudo") return Sudo(argv, io);
    if (cmd == "docker") return Docker(argv, io, root);
    if (cmd == "rm") return Rm(argv, io, root);
    if (cmd == "echo") return Echo(argv, io);
    if (cmd == "true" || cmd == ":") return 0;
    if (cmd == "false") return 1;
    if (cmd == "whoami") {
      io.Out((root ? std::string("root") : host_.User()) + "\n");
      return 0;
    }
    io.Err("bash: line 1: " + cmd + ": command not found\n");
    return 127;
  }

 private:
  int Echo(const std::vector<std::string>& argv, Io& io) {
    size_t i = 1;
    bool newline = true;
    while (i < argv.size() && argv[i] == "-n") newline = false, ++i;
    io.Out(Join({argv.begin() + i, argv.end()}, " ") + (newline ? "\n" : ""));
    return 0;
  }

  int Sudo(const std::vector<std::string>& argv, Io& io) {
    bool stdin_password = false, non_interactive = false;
    std::string prompt = "[sudo] password for " + host_.User() + ": ";
    size_t i = 1;
    for (; i < argv.size(); ++i) {
      const std::string& a = argv[i];
      if (a == "--") {
        ++i;
        break;
      }
      if (a.size() < 2 || a[0] != '-') break;
      if (a == "--stdin") {
        stdin_password = true;
        continue;
      }
      if (a.starts_with("--prompt=")) {
        prompt = a.substr(9);
        continue;
      }
      if (a == "--non-interactive") {
        non_interactive = true;
        continue;
      }
      for (size_t j = 1; j < a.size(); ++j) {
        char c = a[j];
        if (c == 'S') {
          stdin_password = true;
        } else if (c == 'n') {
          non_interactive = true;
        } else if (c == 'k' || c == 'E' || c == 'H') {
        } else if (c == 'p' || c == 'u') {
          std::string value = a.substr(j + 1);
          if (value.empty()) {
            if (i + 1 >= argv.size()) {
              io.Err(std::string("sudo: option requires an argument -- '") + c + "'\n");
              return 1;
            }
            value = argv[++i];
          }
          if (c == 'p') prompt = value;
          if (c == 'u' && value != "root" && value != "0") {
            io.Err("sudo: unknown user " + value + "\n");
            return 1;
          }
          break;
        } else {
          io.Err(std::string("sudo: invalid option -- '") + c + "'\n");
          return 1;
        }
      }
    }
    if (i >= argv.size()) {
      io.Err(
          "usage: sudo -h | -K | -k | -V\nusage: sudo [-AbEHknPS] [-p prompt] [-u user] "
          "[command [arg ...]]\n");
      return 1;
    }
    if (non_interactive) {
      io.Err("sudo: a password is required\n");
      return 1;
    }
    if (!stdin_password) {
      io.Err(
          "sudo: a terminal is required to read the password; either use the -S option to "
          "read from standard input or configure an askpass helper\nsudo: a password is "
          "required\n");
      return 1;
    }
    int failures = 0;
    for (;;) {
      io.Err(prompt);
      std::optional<std::string> line = io.in->ReadLine();
      if (!line) {
        if (failures == 0) {
          io.Err("sudo: no password was provided\nsudo: a password is required\n");
        } else {
          io.Err("sudo: " + std::to_string(failures) + " incorrect password attempt" +
                 (failures > 1 ? "s" : "") + "\n");
        }
        return 1;
      }
      if (*line == host_.Password()) break;
      ++failures;
      if (failures == 3) {
        io.Err("sudo: 3 incorrect password attempts\n");
        return 1;
      }
      io.Err("Sorry, try again.\n");
    }
    return Run({argv.begin() + i, argv.end()}, io, /*root=*/true);
  }

  int Rm(const std::vector<std::string>& argv, Io& io, bool root) {
    bool recursive = false, force = false;
    std::vector<std::string> paths;
    bool options = true;
    for (size_t i = 1; i < argv.size(); ++i) {
      const std::string& a = argv[i];
      if (options && a == "--") {
        options = false;
      } else if (options && a.size() > 1 && a[0] == '-') {
        for (size_t j = 1; j < a.size(); ++j) {
          if (a[j] == 'r' || a[j] == 'R') {
            recursive = true;
          } else if (a[j] == 'f') {
            force = true;
          } else if (a[j] != 'v' && a[j] != 'd') {
            io.Err(std::string("rm: invalid option -- '") + a[j] + "'\n");
            return 1;
          }
        }
      } else {
        paths.push_back(a);
      }
    }
    if (paths.empty()) {
      if (force) return 0;
      io.Err("rm: missing operand\nTry 'rm --help' for more information.\n");
      return 1;
    }
    int status = 0;
    for (const auto& p : paths) {
      std::optional<std::string> local = host_.MapPath(p);
      std::error_code ec;
      if (!local) {
        if (!root) {
          io.Err("rm: cannot remove '" + p + "': Permission denied\n");
          status = 1;
        } else if (!force) {
          io.Err("rm: cannot remove '" + p + "': No such file or directory\n");
          status = 1;
        }
        continue;
      }
      auto st = fs::symlink_status(*local, ec);
      if (ec || !fs::exists(st)) {
        if (!force) {
          io.Err("rm: cannot remove '" + p + "': No such file or directory\n");
          status = 1;
        }
        continue;
      }
      if (fs::is_directory(st) && !recursive) {
        io.Err("rm: cannot remove '" + p + "': Is a directory\n");
        status = 1;
        continue;
      }
      fs::remove_all(*local, ec);
      if (ec) {
        io.Err("rm: cannot remove '" + p + "': " + ec.message() + "\n");
        status = 1;
      }
    }
    return status;
  }

  // ---- docker ----

  int FlagError(Io& io, const std::string& sub, const std::string& error) {
    io.Err(error + "\nSee 'docker " + sub + " --help'.\n");
    return 125;
  }

  int Docker(std::vector<std::string> argv, Io& io, bool root) {
    if (!root) {
      io.Err(
          "permission denied while trying to connect to the Docker daemon socket at "
          "unix:///var/run/docker.sock: Get \"http://%2Fvar%2Frun%2Fdocker.sock/v1.24/"
          "version\": dial unix /var/run/docker.sock: connect: permission denied\n");
      return 1;
    }
    if (argv.size() < 2) {
      io.Out("\nUsage:  docker [OPTIONS] COMMAND\n\nA self-sufficient runtime for containers\n");
      return 0;
    }
    std::string sub = argv[1];
    // "docker container X" and "docker image X" are the long forms.
    if (sub == "container" && argv.size() > 2) {
      argv.erase(argv.begin() + 1);
      sub = argv[1] == "ls" || argv[1] == "list" ? "ps" : argv[1];
    } else if (sub == "image" && argv.size() > 2) {
      argv.erase(argv.begin() + 1);
      std::string s = argv[1];
      sub = s == "ls" || s == "list" ? "images"
            : s == "rm"              ? "rmi"
            : s == "load"            ? "load"
                                     : "image " + s;
    }
    if (sub == "ps") return Ps(argv, io);
    if (sub == "inspect") return Inspect(argv, io);
    if (sub == "stop" || sub == "start" || sub == "restart" || sub == "kill") {
      return StopStart(sub, argv, io);
    }
    if (sub == "rm") return RmContainer(argv, io);
    if (sub == "run" || sub == "create") return RunContainer(sub, argv, io);
    if (sub == "images") return Images(argv, io);
    if (sub == "rmi") return Rmi(argv, io);
    if (sub == "load") return Load(argv, io);
    if (sub == "version") {
      io.Out(
          "Client: Docker Engine - Community\n Version:           24.0.7\n API version:   "
          "    1.43\n\nServer: Docker Engine - Community\n Engine:\n  Version:          "
          "24.0.7\n");
      return 0;
    }
    io.Err("docker: '" + sub + "' is not a docker command.\nSee 'docker --help'\n");
    return 1;
  }

  static bool StatusMatches(const Container& c, const std::string& status) {
    return (status == "running") == c.running && (status == "running" || status == "exited");
  }

  int Ps(const std::vector<std::string>& argv, Io& io) {
    Flags f;
    std::string error;
    if (!ParseFlags(argv, 2,
                    {{'a', "all", false},
                     {'q', "quiet", false},
                     {'f', "filter", true},
                     {0, "no-trunc", false},
                     {'n', "last", true},
                     {'l', "latest", false},
                     {'s', "size", false},
                     {0, "format", true}},
                    true, &f, &error)) {
      return FlagError(io, "ps", error);
    }
    if (!f.args.empty()) {
      io.Err("\"docker ps\" accepts no arguments.\nSee 'docker ps --help'.\n");
      return 1;
    }
    std::vector<const Container*> list;
    for (const auto& c : d_.containers) list.push_back(&c);
    std::sort(list.begin(), list.end(),
              [](const Container* a, const Container* b) { return a->created > b->created; });
    bool all = f.Has("all");
    for (const auto& filter : f.All("filter")) {
      size_t eq = filter.find('=');
      if (eq == std::string::npos) {
        io.Err("invalid argument \"" + filter +
               "\" for \"-f, --filter\" flag: bad format of "
               "filter (expected name=value)\nSee 'docker ps --help'.\n");
        return 125;
      }
      std::string key = filter.substr(0, eq), value = filter.substr(eq + 1);
      if (key != "name" && key != "id" && key != "status" && key != "label" && key != "ancestor") {
        io.Err("Error response from daemon: invalid filter '" + key + "'\n");
        return 1;
      }
      if (key == "status") all = true;
      std::erase_if(list, [&](const Container* c) {
        if (key == "name") {
          try {
            return !std::regex_search("/" + c->name, std::regex(value));
          } catch (const std::regex_error&) {
            return c->name.find(value) == std::string::npos;
          }
        }
        if (key == "id") return !c->id.starts_with(value);
        if (key == "status") return !StatusMatches(*c, value);
        if (key == "ancestor") return NormaliseRef(c->image) != NormaliseRef(value);
        size_t leq = value.find('=');
        std::string lk = value.substr(0, leq);
        auto it = c->labels.find(lk);
        if (it == c->labels.end()) return true;
        return leq != std::string::npos && it->second != value.substr(leq + 1);
      });
    }
    if (!all) std::erase_if(list, [](const Container* c) { return !c->running; });
    bool no_trunc = f.Has("no-trunc");
    if (f.Has("quiet")) {
      for (const auto* c : list) io.Out((no_trunc ? c->id : Short(c->id)) + "\n");
      return 0;
    }
    io.Out("CONTAINER ID   IMAGE     COMMAND   CREATED   STATUS    PORTS     NAMES\n");
    for (const auto* c : list) {
      std::vector<std::string> ports;
      for (const auto& p : c->ports) {
        if (!c->running || p.host_port == 0) continue;
        std::string h = std::to_string(p.host_port), k = std::to_string(p.container_port);
        if (p.host_port_last != p.host_port) {
          h += "-" + std::to_string(p.host_port_last);
          k += "-" + std::to_string(p.container_port + p.host_port_last - p.host_port);
        }
        ports.push_back("0.0.0.0:" + h + "->" + k + "/" + p.proto);
      }
      io.Out((no_trunc ? c->id : Short(c->id)) + "   " + c->image + "   \"/init\"   " +
             "About a minute ago   " + (c->running ? "Up About a minute" : "Exited (0)") + "   " +
             Join(ports, ", ") + "   " + c->name + "\n");
    }
    return 0;
  }

  static std::string GoMap(const std::map<std::string, std::string>& m) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, v] : m) {
      out += (first ? "" : " ") + k + ":" + v;
      first = false;
    }
    return out + "]";
  }

  static std::string JsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  static std::string JsonLabels(const std::map<std::string, std::string>& m) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : m) {
      out += (first ? "" : ",") + JsonText(k) + ":" + JsonText(v);
      first = false;
    }
    return out + "}";
  }

  // A field of a container or image as a Go template prints it; false when
  // the template names something these objects do not have.
  bool Field(const Container* c, const Image* img, std::string expr, std::string* out) {
    while (!expr.empty() && expr.front() == ' ') expr.erase(0, 1);
    while (!expr.empty() && expr.back() == ' ') expr.pop_back();
    static const std::regex kIndex(R"re(index \.Config\.Labels "([^"]*)")re");
    std::smatch m;
    if (c) {
      if (expr == ".Config.Image") return *out = c->image, true;
      if (expr == ".Id" || expr == ".ID") return *out = c->id, true;
      if (expr == ".Name") return *out = "/" + c->name, true;
      if (expr == ".Image") return *out = "sha256:" + c->image_id, true;
      if (expr == ".State.Running") return *out = c->running ? "true" : "false", true;
      if (expr == ".State.Status") return *out = c->running ? "running" : "exited", true;
      if (expr == ".Config.Labels") return *out = GoMap(c->labels), true;
      if (expr == "json .Config.Labels") return *out = JsonLabels(c->labels), true;
      if (expr == ".HostConfig.Privileged") return *out = c->privileged ? "true" : "false", true;
      if (expr == ".HostConfig.RestartPolicy.Name") return *out = c->restart, true;
      if (expr == ".HostConfig.NetworkMode") return *out = c->network, true;
      if (std::regex_match(expr, m, kIndex)) {
        auto it = c->labels.find(m[1]);
        *out = it == c->labels.end() ? "<no value>" : it->second;
        return true;
      }
      return false;
    }
    if (expr == ".Id" || expr == ".ID") return *out = "sha256:" + img->id, true;
    if (expr == ".RepoTags") return *out = "[" + Join(img->refs, " ") + "]", true;
    if (expr == ".Size") return *out = std::to_string(img->size), true;
    return false;
  }

  int Inspect(const std::vector<std::string>& argv, Io& io) {
    Flags f;
    std::string error;
    if (!ParseFlags(argv, 2, {{'f', "format", true}, {'s', "size", false}, {0, "type", true}}, true,
                    &f, &error)) {
      return FlagError(io, "inspect", error);
    }
    if (f.args.empty()) {
      io.Err("\"docker inspect\" requires at least 1 argument.\nSee 'docker inspect --help'.\n");
      return 1;
    }
    std::string format = f.Last("format");
    int status = 0;
    std::string json_items;
    for (const auto& name : f.args) {
      Container* c = d_.FindContainer(name, nullptr);
      Image* img = c ? nullptr : d_.FindImage(name);
      if (!c && !img) {
        io.Err("Error: No such object: " + name + "\n");
        status = 1;
        continue;
      }
      if (format.empty()) {
        std::string item =
            c ? "{\"Id\": " + JsonText(c->id) + ", \"Name\": " + JsonText("/" + c->name) +
                    ", \"Image\": " + JsonText("sha256:" + c->image_id) +
                    ", \"State\": {\"Status\": " + JsonText(c->running ? "running" : "exited") +
                    ", \"Running\": " + (c->running ? "true" : "false") +
                    "}, \"Config\": {\"Image\": " + JsonText(c->image) +
                    ", \"Labels\": " + JsonLabels(c->labels) + "}}"
              : "{\"Id\": " + JsonText("sha256:" + img->id) +
                    ", \"Size\": " + std::to_string(img->size) + "}";
        json_items += (json_items.empty() ? "" : ",\n") + item;
        continue;
      }
      std::string rendered;
      size_t p = 0;
      bool ok = true;
      while (p < format.size()) {
        size_t open = format.find("{{", p);
        if (open == std::string::npos) {
          rendered += format.substr(p);
          break;
        }
        size_t close = format.find("}}", open);
        if (close == std::string::npos) {
          io.Err("template parsing error: template: :1: unclosed action\n");
          return 1;
        }
        rendered += format.substr(p, open - p);
        std::string value, expr = format.substr(open + 2, close - open - 2);
        if (!Field(c, img, expr, &value)) {
          io.Err("template: :1:" + std::to_string(open + 3) + ": executing \"\" at <" + expr +
                 ">: map has no entry for key \"" + expr + "\"\n");
          ok = false;
          break;
        }
        rendered += value;
        p = close + 2;
      }
      if (!ok) return 1;
      io.Out(rendered + "\n");
    }
    if (format.empty() && !json_items.empty()) io.Out("[\n" + json_items + "\n]\n");
    return status;
  }

  int StopStart(const std::string& sub, const std::vector<std::string>& argv, Io& io) {
    Flags f;
    std::string error;
    if (!ParseFlags(argv, 2,
                    {{'t', "time", true},
                     {'s', "signal", true},
                     {'a', "attach", false},
                     {'i', "interactive", false}},
                    true, &f, &error)) {
      return FlagError(io, sub, error);
    }
    if (f.args.empty()) {
      io.Err("\"docker " + sub + "\" requires at least 1 argument.\nSee 'docker " + sub +
             " --help'.\n");
      return 1;
    }
    int status = 0;
    std::vector<std::string> failed;
    for (const auto& name : f.args) {
      Container* c = d_.FindContainer(name, &error);
      if (!c) {
        io.Err(error + "\n");
        status = 1;
        failed.push_back(name);
        continue;
      }
      if (sub == "stop" || sub == "kill") {
        if (sub == "kill" && !c->running) {
          io.Err("Error response from daemon: Cannot kill container: " + name + ": Container " +
                 c->id + " is not running\n");
          status = 1;
          continue;
        }
        c->running = false;
      } else {
        std::string port = PortTaken(d_, *c);
        if (!port.empty()) {
          io.Err("Error response from daemon: " + PortTakenMessage(*c, port) + "\n");
          status = 1;
          failed.push_back(name);
          continue;
        }
        c->running = true;
      }
      io.Out(name + "\n");
    }
    if (sub == "start" && !failed.empty()) {
      io.Err("Error: failed to start containers: " + Join(failed, ", ") + "\n");
    }
    return status;
  }

  int RmContainer(const std::vector<std::string>& argv, Io& io) {
    Flags f;
    std::string error;
    if (!ParseFlags(argv, 2, {{'f', "force", false}, {'v', "volumes", false}, {'l', "link", false}},
                    true, &f, &error)) {
      return FlagError(io, "rm", error);
    }
    if (f.args.empty()) {
      io.Err("\"docker rm\" requires at least 1 argument.\nSee 'docker rm --help'.\n");
      return 1;
    }
    int status = 0;
    for (const auto& name : f.args) {
      Container* c = d_.FindContainer(name, &error);
      if (!c) {
        io.Err(error + "\n");
        status = 1;
        continue;
      }
      if (c->running && !f.Has("force")) {
        io.Err("Error response from daemon: You cannot remove a running container " + c->id +
               ". Stop the container before attempting removal or force remove\n");
        status = 1;
        continue;
      }
      std::string id = c->id;
      std::erase_if(d_.containers, [&](const Container& x) { return x.id == id; });
      io.Out(name + "\n");
    }
    return status;
  }

  int RunContainer(const std::string& sub, const std::vector<std::string>& argv, Io& io) {
    Flags f;
    std::string error;
    const std::vector<FlagSpec> spec = {{'d', "detach", false},
                                        {0, "name", true},
                                        {'p', "publish", true},
                                        {'P', "publish-all", false},
                                        {'l', "label", true},
                                        {'v', "volume", true},
                                        {'e', "env", true},
                                        {0, "restart", true},
                                        {0, "network", true},
                                        {0, "net", true},
                                        {0, "privileged", false},
                                        {0, "rm", false},
                                        {'i', "interactive", false},
                                        {'t', "tty", false},
                                        {'h', "hostname", true},
                                        {0, "entrypoint", true},
                                        {'w', "workdir", true},
                                        {'m', "memory", true},
                                        {0, "cpus", true},
                                        {0, "device", true},
                                        {0, "cap-add", true},
                                        {0, "cap-drop", true},
                                        {0, "log-opt", true},
                                        {0, "log-driver", true},
                                        {0, "ulimit", true},
                                        {0, "add-host", true},
                                        {0, "dns", true},
                                        {0, "shm-size", true},
                                        {0, "security-opt", true},
                                        {'u', "user", true},
                                        {0, "mount", true},
                                        {0, "init", false},
                                        {0, "pull", true},
                                        {0, "platform", true}};
    if (!ParseFlags(argv, 2, spec, /*interspersed=*/false, &f, &error)) {
      return FlagError(io, sub, "docker: " + error);
    }
    if (f.args.empty()) {
      io.Err("docker: \"docker " + sub + "\" requires at least 1 argument.\nSee 'docker " + sub +
             " --help'.\n");
      return 125;
    }
    Container c;
    c.image = f.args[0];
    c.name = f.Last("name");
    static const std::regex kName("[a-zA-Z0-9][a-zA-Z0-9_.-]+");
    if (!c.name.empty() && !std::regex_match(c.name, kName)) {
      io.Err("docker: Error response from daemon: Invalid container name (" + c.name +
             "), only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed.\nSee 'docker " + sub + " --help'.\n");
      return 125;
    }
    for (const auto& p : f.All("publish")) {
      PortMap pm;
      if (!ParsePublish(p, &pm, &error)) {
        io.Err(error + "\nSee 'docker " + sub + " --help'.\n");
        return 125;
      }
      c.ports.push_back(pm);
    }
    for (const auto& l : f.All("label")) {
      size_t eq = l.find('=');
      c.labels[l.substr(0, eq)] = eq == std::string::npos ? "" : l.substr(eq + 1);
    }
    c.volumes = f.All("volume");
    c.restart = f.Has("restart") ? f.Last("restart") : "no";
    c.network = f.Has("network") ? f.Last("network") : f.Has("net") ? f.Last("net") : "default";
    c.privileged = f.Has("privileged");
    if (!c.name.empty()) {
      if (Container* other = d_.FindContainer(c.name, nullptr); other && other->name == c.name) {
        io.Err("docker: Error response from daemon: Conflict. The container name \"/" + c.name +
               "\" is already in use by container \"" + other->id +
               "\". You have to remove (or rename) that container to be able to reuse that "
               "name.\nSee 'docker " +
               sub + " --help'.\n");
        return 125;
      }
    }
    Image* img = d_.FindImage(c.image);
    if (!img) {
      std::string host = RegistryHost(c.image);
      io.Err("Unable to find image '" + NormaliseRef(c.image) +
             "' locally\ndocker: Error "
             "response from daemon: Get \"https://" +
             host + "/v2/\": dial tcp: lookup " + host + ": no such host.\nSee 'docker " + sub +
             " --help'.\n");
      return 125;
    }
    c.image_id = img->id;
    c.id = d_.NewId();
    c.created = ++d_.counter;
    if (c.name.empty()) c.name = "devsim_" + std::to_string(c.created);
    d_.containers.push_back(c);
    io.Out(c.id + "\n");
    if (sub == "create") return 0;
    Container& added = d_.containers.back();
    std::string port = PortTaken(d_, added);
    if (!port.empty()) {
      io.Err("docker: Error response from daemon: " + PortTakenMessage(added, port) + ".\n");
      return 125;
    }
    added.running = true;
    return 0;
  }

  int Images(const std::vector<std::string>& argv, Io& io) {
    Flags f;
    std::string error;
    if (!ParseFlags(argv, 2,
                    {{'a', "all", false},
                     {'q', "quiet", false},
                     {'f', "filter", true},
                     {0, "no-trunc", false},
                     {0, "digests", false},
                     {0, "format", true}},
                    true, &f, &error)) {
      return FlagError(io, "images", error);
    }
    if (f.args.size() > 1) {
      io.Err("\"docker images\" requires at most 1 argument.\nSee 'docker images --help'.\n");
      return 1;
    }
    std::vector<std::string> patterns;
    if (!f.args.empty()) patterns.push_back(f.args[0]);
    std::optional<bool> dangling;
    for (const auto& filter : f.All("filter")) {
      size_t eq = filter.find('=');
      if (eq == std::string::npos) {
        io.Err("invalid argument \"" + filter +
               "\" for \"-f, --filter\" flag: bad format of "
               "filter (expected name=value)\nSee 'docker images --help'.\n");
        return 125;
      }
      std::string key = filter.substr(0, eq), value = filter.substr(eq + 1);
      if (key == "reference") {
        patterns.push_back(value);
      } else if (key == "dangling") {
        dangling = value == "true" || value == "1";
      } else {
        io.Err("Error response from daemon: invalid filter '" + key + "'\n");
        return 1;
      }
    }
    std::vector<const Image*> list;
    for (const auto& img : d_.images) list.push_back(&img);
    std::sort(list.begin(), list.end(),
              [](const Image* a, const Image* b) { return a->created > b->created; });
    bool quiet = f.Has("quiet"), no_trunc = f.Has("no-trunc");
    if (!quiet) io.Out("REPOSITORY   TAG       IMAGE ID       CREATED        SIZE\n");
    for (const auto* img : list) {
      if (dangling && *dangling != img->refs.empty()) continue;
      std::vector<std::string> refs;
      for (const auto& r : img->refs) {
        bool ok = true;
        for (const auto& p : patterns) ok = ok && RefMatches(p, r);
        if (ok) refs.push_back(r);
      }
      if (!patterns.empty() && refs.empty()) continue;
      if (img->refs.empty() && patterns.empty()) refs.push_back("<none>:<none>");
      std::string id = no_trunc ? "sha256:" + img->id : Short(img->id);
      if (quiet) {
        io.Out(id + "\n");
        continue;
      }
      for (const auto& r : refs) {
        size_t colon = r.rfind(':');
        io.Out(r.substr(0, colon) + "   " + r.substr(colon + 1) + "   " + id +
               "   2 minutes ago   " + std::to_string(img->size / 1000000) + "MB\n");
      }
    }
    return 0;
  }

  int Rmi(const std::vector<std::string>& argv, Io& io) {
    Flags f;
    std::string error;
    if (!ParseFlags(argv, 2, {{'f', "force", false}, {0, "no-prune", false}}, true, &f, &error)) {
      return FlagError(io, "rmi", error);
    }
    if (f.args.empty()) {
      io.Err("\"docker rmi\" requires at least 1 argument.\nSee 'docker rmi --help'.\n");
      return 1;
    }
    bool force = f.Has("force");
    int status = 0;
    for (const auto& key : f.args) {
      Image* img = d_.FindImage(key);
      if (!img) {
        io.Err("Error response from daemon: No such image: " + key + "\n");
        status = 1;
        continue;
      }
      std::string ref = NormaliseRef(key);
      bool by_ref = std::find(img->refs.begin(), img->refs.end(), ref) != img->refs.end();
      if (!by_ref && img->refs.size() > 1 && !force) {
        io.Err("Error response from daemon: conflict: unable to delete " + Short(img->id) +
               " (must be forced) - image is referenced in multiple repositories\n");
        status = 1;
        continue;
      }
      bool last_ref = !by_ref || img->refs.size() <= 1;
      const Container* user = nullptr;
      for (const auto& c : d_.containers)
        if (c.image_id == img->id) user = &c;
      if (last_ref && user && !(force && !user->running)) {
        if (by_ref) {
          io.Err(
              "Error response from daemon: conflict: unable to remove repository reference "
              "\"" +
              key + "\" (must force) - container " + Short(user->id) +
              " is using its referenced image " + Short(img->id) + "\n");
        } else {
          io.Err("Error response from daemon: conflict: unable to delete " + Short(img->id) +
                 " (cannot be forced) - image is being used by running container " +
                 Short(user->id) + "\n");
        }
        status = 1;
        continue;
      }
      std::vector<std::string> untag = by_ref ? std::vector<std::string>{ref} : img->refs;
      for (const auto& r : untag) {
        io.Out("Untagged: " + r + "\n");
        std::erase(img->refs, r);
      }
      if (img->refs.empty()) {
        io.Out("Deleted: sha256:" + img->id + "\n");
        std::string id = img->id;
        std::erase_if(d_.images, [&](const Image& i) { return i.id == id; });
      }
    }
    return status;
  }

  int Load(const std::vector<std::string>& argv, Io& io) {
    Flags f;
    std::string error;
    if (!ParseFlags(argv, 2, {{'i', "input", true}, {'q', "quiet", false}}, true, &f, &error)) {
      return FlagError(io, "load", error);
    }
    if (!f.args.empty()) {
      io.Err("\"docker load\" accepts no arguments.\nSee 'docker load --help'.\n");
      return 1;
    }
    std::string path = f.Last("input");
    if (path.empty()) {
      io.Err("requested load from stdin, but stdin is empty\n");
      return 1;
    }
    std::optional<std::string> local = host_.MapPath(path);
    std::error_code ec;
    if (!local || !fs::exists(*local, ec)) {
      io.Err("open " + path + ": no such file or directory\n");
      return 1;
    }
    if (fs::is_directory(*local, ec)) {
      io.Err("read " + path + ": is a directory\n");
      return 1;
    }
    if (host_.LoadFails()) {
      io.Err(
          "Error processing tar file(exit status 1): write /var/lib/docker/tmp/"
          "docker-import-3141592653/layer.tar: no space left on device\n");
      return 1;
    }
    std::vector<LoadedImage> images;
    if (!ReadImageArchive(*local, &images, &error)) {
      io.Err(error + "\n");
      return 1;
    }
    for (const auto& li : images) {
      std::vector<std::string> refs;
      for (const auto& t : li.repo_tags) refs.push_back(NormaliseRef(t));
      std::vector<std::string> renamed;
      d_.AddImage(li.id, refs, li.size, &renamed);
      for (const auto& r : renamed) {
        size_t nl = r.find('\n');
        io.Out("The image " + r.substr(0, nl) +
               " already exists, renaming the old one with ID "
               "sha256:" +
               r.substr(nl + 1) + " to empty string\n");
      }
      if (refs.empty()) {
        io.Out("Loaded image ID: sha256:" + li.id + "\n");
      }
      for (const auto& t : li.repo_tags) io.Out("Loaded image: " + t + "\n");
    }
    return 0;
  }

  DockerState& d_;
  ShellHost& host_;
};

// Applies a command's redirections to `io`; false with bash's message when a
// redirection cannot be honoured.
bool ApplyRedirects(const std::vector<Redirect>& redirects, Io* io, std::string* error) {
  for (const auto& r : redirects) {
    if (r.op == ">&") {
      Dest target = r.target == "1" ? io->out : r.target == "2" ? io->err : Dest::kNull;
      if (r.target != "1" && r.target != "2") {
        *error = "bash: line 1: " + r.target + ": Bad file descriptor";
        return false;
      }
      (r.fd == 2 ? io->err : io->out) = target;
      continue;
    }
    if (r.target != "/dev/null") {
      *error = "bash: line 1: " + r.target + ": Permission denied";
      return false;
    }
    if (r.op == "<") continue;  // reading /dev/null: empty input
    if (r.fd == -1) {
      io->out = io->err = Dest::kNull;
    } else if (r.fd == 1) {
      io->out = Dest::kNull;
    } else if (r.fd == 2) {
      io->err = Dest::kNull;
    }
  }
  return true;
}

}  // namespace

ShellResult RunShell(DockerState& docker, ShellHost& host, const std::string& line) {
  ShellResult result;
  std::vector<Pipeline> list;
  ParseError perr;
  if (!Parser(line, host.User()).Parse(&list, &perr)) {
    result.output.push_back({true, perr.message + "\n"});
    result.status = 2;
    return result;
  }
  Shell shell(docker, host);
  HostInput host_input(host);
  int status = 0;
  Op prev = Op::kNone;
  for (const auto& pipe : list) {
    if ((prev == Op::kAnd && status != 0) || (prev == Op::kOr && status == 0)) {
      prev = pipe.next;
      continue;
    }
    std::string piped;
    bool has_piped = false;
    for (size_t i = 0; i < pipe.commands.size(); ++i) {
      const SimpleCommand& cmd = pipe.commands[i];
      bool last = i + 1 == pipe.commands.size();
      std::string next_pipe;
      StringInput string_input(piped);
      StringInput empty_input("");
      Io io;
      io.result = &result;
      io.pipe = &next_pipe;
      io.out = last ? Dest::kOut : Dest::kPipe;
      // Only the first command of a pipeline reads the session's input.
      io.in = has_piped ? static_cast<Input*>(&string_input)
              : i == 0  ? static_cast<Input*>(&host_input)
                        : &empty_input;
      std::string error;
      for (const auto& r : cmd.redirects) {
        if (r.op == "<" && r.target == "/dev/null") io.in = &empty_input;
      }
      if (!ApplyRedirects(cmd.redirects, &io, &error)) {
        io.Err(error + "\n");
        status = 1;
      } else if (cmd.argv.empty()) {
        status = 0;
      } else {
        status = shell.Run(cmd.argv, io, /*root=*/false);
      }
      piped = std::move(next_pipe);
      has_piped = true;
    }
    prev = pipe.next;
  }
  result.status = status;
  return result;
}

}  // namespace korven::devsim
