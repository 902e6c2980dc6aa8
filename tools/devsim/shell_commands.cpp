/*
 * Runs one command of the device's shell by looking up argv[0] in a table and calling the function
 * found there. The functions receive their words already split, write through Io, which routes
 * text to the result, a pipe or nowhere, and return an exit status. Sudo calls RunCommand again
 * with the root flag set, so the command under it goes through the same table; Whoami and Rm read
 * that flag.
 */
#include "shell_commands.h"

#include <filesystem>
#include <string_view>

#include "docker_commands.h"

namespace korven::devsim {
namespace fs = std::filesystem;

// Extends the last chunk while the stream stays the same and starts a new one when it changes,
// which keeps the order of the two streams: out "a", out "b", err "c" gives the chunks "ab" and
// "c".
void Io::Write(Dest d, const std::string& text) {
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
    // `pipe` is null by default and must be set before a stream is sent here.
    case Dest::kPipe:
      *pipe += text;
      break;
    case Dest::kNull:
      break;
  }
}

std::string Join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

namespace {

int Echo(const std::vector<std::string>& argv, CommandEnv& env) {
  // "-n" counts only at the front and may repeat: "echo -n -n a -n" prints "a -n" without a line
  // feed.
  size_t i = 1;
  bool newline = true;
  while (i < argv.size() && argv[i] == "-n") newline = false, ++i;
  env.io.Out(Join({argv.begin() + i, argv.end()}, " ") + (newline ? "\n" : ""));
  return 0;
}

int Whoami(const std::vector<std::string>&, CommandEnv& env) {
  env.io.Out((env.root ? std::string("root") : env.host.User()) + "\n");
  return 0;
}

// Reads options up to the first word that is not one, checks a password from standard input, then
// runs the remaining words as root. A refusal returns 1 before the command starts.
int Sudo(const std::vector<std::string>& argv, CommandEnv& env) {
  Io& io = env.io;
  bool stdin_password = false, non_interactive = false;
  std::string prompt = "[sudo] password for " + env.host.User() + ": ";
  size_t i = 1;
  for (; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    // A lone "-" or a word without a dash starts the command; dashes after that point belong to
    // the command.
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
    // Letters may be grouped. In "-Sp x", S sets stdin_password and p, with nothing behind it,
    // takes the next word "x"; in "-Spx" the value is the rest of the same word.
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
          // The next word is taken even when it is empty, so -p '' leaves no prompt at all.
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
  // Comes before the password is read, so -n refuses even together with -S.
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
    // Goes to the error stream, which keeps the prompt out of the command's output, and is
    // repeated for each attempt.
    io.Err(prompt);
    std::optional<std::string> line = io.in->ReadLine();
    if (!line) {
      // Input that ends before any line was read gets a different message from input that ends
      // after one or two wrong passwords.
      if (failures == 0) {
        io.Err("sudo: no password was provided\nsudo: a password is required\n");
      } else {
        io.Err("sudo: " + std::to_string(failures) + " incorrect password attempt" +
               (failures > 1 ? "s" : "") + "\n");
      }
      return 1;
    }
    if (*line == env.host.Password()) break;
    ++failures;
    if (failures == 3) {
      io.Err("sudo: 3 incorrect password attempts\n");
      return 1;
    }
    io.Err("Sorry, try again.\n");
  }
  // Shares the caller's streams, so the command can read whatever standard input holds after the
  // password line.
  CommandEnv as_root{env.docker, env.host, io, /*root=*/true};
  return RunCommand({argv.begin() + i, argv.end()}, as_root);
}

int Rm(const std::vector<std::string>& argv, CommandEnv& env) {
  Io& io = env.io;
  bool recursive = false, force = false;
  std::vector<std::string> paths;
  // Turns false at "--", after which words with a leading dash are paths.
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
  // A path that fails sets this to 1, and the loop still goes on with the others.
  int status = 0;
  for (const auto& p : paths) {
    auto cannot = [&](const std::string& why) {
      io.Err("rm: cannot remove '" + p + "': " + why + "\n");
      status = 1;
    };
    // A path with no local counterpart is reported as forbidden to a normal user, even with -f,
    // and as missing to root, where -f silences it.
    std::optional<std::string> local = env.host.MapPath(p);
    std::error_code ec;
    if (!local) {
      if (!env.root) {
        cannot("Permission denied");
      } else if (!force) {
        cannot("No such file or directory");
      }
      continue;
    }
    // Looks at a link itself and not its target, so a dangling link still counts as existing and
    // can be removed.
    auto st = fs::symlink_status(*local, ec);
    if (ec || !fs::exists(st)) {
      if (!force) cannot("No such file or directory");
      continue;
    }
    if (fs::is_directory(st) && !recursive) {
      cannot("Is a directory");
      continue;
    }
    fs::remove_all(*local, ec);
    if (ec) cannot(ec.message());
  }
  return status;
}

using CommandFn = int (*)(const std::vector<std::string>& argv, CommandEnv& env);

struct Command {
  std::string_view name;
  CommandFn run;
};

const Command kCommands[] = {
    {"sudo", Sudo},
    {"docker", RunDocker},
    {"rm", Rm},
    {"echo", Echo},
    {"true", [](const std::vector<std::string>&, CommandEnv&) { return 0; }},
    {":", [](const std::vector<std::string>&, CommandEnv&) { return 0; }},
    {"false", [](const std::vector<std::string>&, CommandEnv&) { return 1; }},
    {"whoami", Whoami},
};

}  // namespace

// `argv` needs at least one word, the command's name. The parser can also produce commands made of
// redirects alone, which have none.
int RunCommand(const std::vector<std::string>& argv, CommandEnv& env) {
  for (const auto& c : kCommands) {
    if (c.name == argv[0]) return c.run(argv, env);
  }
  env.io.Err("bash: line 1: " + argv[0] + ": command not found\n");
  return 127;
}

}  // namespace korven::devsim
