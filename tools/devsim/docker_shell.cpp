/*
 * Runs one command line against the docker model and collects its output and exit status. RunShell
 * walks the parsed pipelines, deciding from the last status whether each one runs, and gives every
 * command an Io that says where it reads and writes. The commands of a pipeline run one after
 * another, not at once: each finishes and its buffered output becomes the next one's input.
 */
#include "docker_shell.h"

#include "shell_commands.h"
#include "shell_parser.h"

namespace korven::devsim {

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

namespace {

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
  // A final line feed ends the last line and adds no empty one: "a\n" gives "a" and then nothing,
  // as does "a" alone.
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

// Applies a command's redirections to `io`; false with bash's message when a
// redirection cannot be honoured.
bool ApplyRedirects(const std::vector<Redirect>& redirects, Io* io, std::string* error) {
  for (const auto& r : redirects) {
    if (r.op == ">&") {
      // The duplicate takes the stream's destination at this moment, so order matters: ">/dev/null
      // 2>&1" silences both streams, while "2>&1 >/dev/null" leaves stderr where stdout first
      // pointed.
      Dest target = r.target == "1" ? io->out : r.target == "2" ? io->err : Dest::kNull;
      if (r.target != "1" && r.target != "2") {
        *error = "bash: line 1: " + r.target + ": Bad file descriptor";
        return false;
      }
      (r.fd == 2 ? io->err : io->out) = target;
      continue;
    }
    // Files are not simulated: any target but /dev/null is refused, for reading as well as
    // writing.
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
  std::string parse_error;
  if (!ParseCommandLine(line, host.User(), &list, &parse_error)) {
    result.output.push_back({true, parse_error + "\n"});
    result.status = 2;
    return result;
  }
  HostInput host_input(host);
  int status = 0;
  Op prev = Op::kNone;
  for (const auto& pipe : list) {
    // A skipped pipeline leaves status alone but passes on its own operator. In "false && a || b",
    // a is skipped, status stays 1, and b therefore runs.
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
      // This is set before the redirections are applied, so "2>&1" in an earlier command sends its
      // stderr into the pipe too.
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
        // The command does not run, but the pipeline goes on with whatever is in the pipe.
        status = 1;
      } else if (cmd.argv.empty()) {
        status = 0;
      } else {
        // Each command gets a fresh environment without root, so privileges gained by one do not
        // carry over to the next.
        CommandEnv env{docker, host, io, /*root=*/false};
        status = RunCommand(cmd.argv, env);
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
