// A korven binary, a simulated fleet (korven-devsim) and an operator's view
// of them for tests that drive the whole system over HTTP: the management
// API, the device simulator's control API and a live event stream that is
// read in the background, so that a test can act and then look at every
// event its actions caused.
#pragma once

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "test_http_client.h"
#include "test_util.h"

namespace korven::testing {

inline std::string UrlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// name=value pairs, values encoded.
inline std::string FormOf(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + k + "=" + UrlEncode(v);
  return out;
}

// One request to a local HTTP server; the body parsed as JSON (discarded
// when it is not JSON).
inline nlohmann::json JsonRequest(int port, const std::string& method, const std::string& target,
                                  const std::string& body = "",
                                  const std::string& content_type = "application/json") {
  RawResponse r = RawHttpClient(port).Request(
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + content_type +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  return nlohmann::json::parse(r.body, nullptr, false);
}

// korven-devsim on a loopback network of its own, with its control API.
class SimFleet {
 public:
  // Starts the simulator with `args` (besides --net, --control, --state and
  // --summary-file) in `dir`. Another test may hold a network's ports 22, 80
  // and 81: the simulator then moves to another network. Returns an error
  // text, empty on success.
  std::string Start(const std::string& dir, const std::vector<std::string>& args, int first_net) {
    const std::string binary = KORVEN_BUILD_DIR "/tools/devsim/korven-devsim";
    if (!std::filesystem::exists(binary)) return "build korven-devsim first";
    std::filesystem::create_directories(dir);
    control_port_ = FreeLoopbackPort();
    const std::string summary_file = dir + "/summary.json";
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::filesystem::remove(summary_file);
      net_ = "127." + std::to_string(first_net + (::getpid() + 13 * attempt) % 60);
      std::vector<std::string> argv = {binary,
                                       "--net",
                                       net_,
                                       "--control",
                                       "127.0.0.1:" + std::to_string(control_port_),
                                       "--state",
                                       dir + "/state",
                                       "--summary-file",
                                       summary_file};
      argv.insert(argv.end(), args.begin(), args.end());
      proc_ = std::make_unique<ChildProcess>(argv, dir, "devsim");
      WaitUntil([&] { return std::filesystem::exists(summary_file) || !proc_->running(); },
                std::chrono::seconds(20));
      if (proc_->running()) break;
    }
    if (!proc_->running()) return "korven-devsim did not start: " + proc_->Stderr();
    if (!WaitUntil([&] {
          summary_ = nlohmann::json::parse(ReadFile(summary_file), nullptr, false);
          return summary_.is_object();
        })) {
      return "korven-devsim wrote no summary";
    }
    return "";
  }
  ~SimFleet() {
    if (proc_) {
      proc_->Signal(SIGTERM);
      proc_->WaitFor(std::chrono::seconds(5));
    }
  }

  const nlohmann::json& Summary() const { return summary_; }
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const std::string& body = "") const {
    return JsonRequest(control_port_, method, path, body);
  }
  // Every request a device answered or ran (SDK API, SSH commands, SFTP).
  nlohmann::json Requests(const std::string& ip) const {
    return Control("GET", "/requests/" + ip)["requests"];
  }
  // What reached the instance's control port.
  nlohmann::json Datagrams(const std::string& instance_ip) const {
    return Control("GET", "/datagrams/" + instance_ip);
  }
  // The device as the simulator holds it: containers, images, instances.
  nlohmann::json Device(const std::string& ip) const { return Control("GET", "/devices/" + ip); }
  // Its instances (a value of its own: safe to loop over).
  nlohmann::json Instances(const std::string& ip) const { return Device(ip)["instances"]; }

 private:
  std::unique_ptr<ChildProcess> proc_;
  std::string net_;
  int control_port_ = 0;
  nlohmann::json summary_;
};

// The korven binary in a working directory; it may be stopped, killed and
// started again on the same directory and port.
class KorvenServer {
 public:
  KorvenServer(std::string dir, int port) : dir_(std::move(dir)), port_(port) {}
  ~KorvenServer() {
    if (proc_ && proc_->running()) {
      proc_->Signal(SIGTERM);
      if (proc_->WaitFor(std::chrono::seconds(10)) < 0) proc_->Signal(SIGKILL);
    }
  }

  // Starts the binary with `env` set (KORVEN_PROXY_HTTP_PORT is the port
  // given) and waits until it accepts connections.
  bool Start(const std::map<std::string, std::string>& env = {}) {
    ::setenv("KORVEN_PROXY_HTTP_PORT", std::to_string(port_).c_str(), 1);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    proc_ = std::make_unique<ChildProcess>(std::vector<std::string>{KORVEN_BIN}, dir_,
                                           "korven" + std::to_string(++starts_));
    for (const auto& [k, v] : env) ::unsetenv(k.c_str());
    return WaitUntil([&] { return RawHttpClient(port_).connected() || !proc_->running(); },
                     std::chrono::seconds(60)) &&
           proc_->running();
  }
  // SIGTERM; the exit status (-1 when it did not end in time).
  int Stop() {
    proc_->Signal(SIGTERM);
    return proc_->WaitFor(std::chrono::seconds(20));
  }
  void Kill() {
    proc_->Signal(SIGKILL);
    proc_->Wait();
  }
  bool running() { return proc_ && proc_->running(); }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string Log() const { return ChildProcess::SlurpLog(dir_ + "/korven.log"); }
  // What the last start wrote to its standard error.
  std::string Stderr() const { return proc_ ? proc_->Stderr() : ""; }

  nlohmann::json Post(const std::string& form) const {
    return JsonRequest(port_, "POST", "/ajax.php", form, "application/x-www-form-urlencoded");
  }
  nlohmann::json Api(const std::string& token,
                     std::initializer_list<std::pair<std::string, std::string>> fields) const {
    return Post("token=" + token + "&" + FormOf(fields));
  }
  // The login's token, empty when refused; `answer` gets the whole answer.
  std::string Login(const std::string& name, const std::string& password,
                    nlohmann::json* answer = nullptr) const {
    nlohmann::json r =
        Post(FormOf({{"c", "home"}, {"a", "login"}, {"adminname", name}, {"password", password}}));
    if (answer) *answer = r;
    return r["code"] == 200 ? r["data"]["token"].get<std::string>() : "";
  }
  RawResponse Get(const std::string& target) const {
    return RawHttpClient(port_).Request(RawHttpClient::Get(target));
  }

 private:
  std::string dir_;
  int port_;
  int starts_ = 0;
  std::unique_ptr<ChildProcess> proc_;
};

// One event frame: its type and its data.
struct EventFrame {
  std::string event;
  nlohmann::json data;
};

// A browser's "/events" stream, read by a thread of its own from the moment
// it is opened, so that no frame is lost while the test does other things.
class EventWatcher {
 public:
  EventWatcher(int port, const std::string& token) : client_(port) {
    client_.Send(RawHttpClient::Get("/events?token=" + token));
    reader_ = std::thread([this] { Read(); });
  }
  ~EventWatcher() {
    stop_ = true;
    reader_.join();
  }
  EventWatcher(const EventWatcher&) = delete;
  EventWatcher& operator=(const EventWatcher&) = delete;

  // The number of frames so far: a mark to look at later frames from.
  size_t Mark() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  std::vector<EventFrame> Since(size_t mark) {
    std::lock_guard lock(mu_);
    return {frames_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, frames_.size())),
            frames_.end()};
  }
  // Waits until `done` holds for the frames since `mark`.
  bool WaitFor(size_t mark, const std::function<bool(const std::vector<EventFrame>&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    auto check = [&] {
      std::vector<EventFrame> since(
          frames_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, frames_.size())),
          frames_.end());
      return done(since);
    };
    return cv_.wait_for(lock, limit, [&] { return check() || ended_; }) || check();
  }
  // Waits until the server ends the stream.
  bool WaitEnded(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  int status() {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  // Raw bytes, then the head, then the chunked body cut into frames.
  void Read() {
    std::string in, body;
    bool headed = false;
    while (!stop_) {
      pollfd p{client_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(client_.fd(), buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (!headed) {
        size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::lock_guard lock(mu_);
        status_ = std::stoi(in.substr(9, 3));
        in.erase(0, end + 4);
        headed = true;
      }
      size_t eol;
      while ((eol = in.find("\r\n")) != std::string::npos) {
        size_t size = std::stoul(in.substr(0, eol), nullptr, 16);
        if (in.size() < eol + 2 + size + 2) break;
        body += in.substr(eol + 2, size);
        in.erase(0, eol + 2 + size + 2);
      }
      std::vector<EventFrame> got;
      size_t end;
      while ((end = body.find("\n\n")) != std::string::npos) {
        std::string frame = body.substr(0, end);
        body.erase(0, end + 2);
        size_t nl = frame.find('\n');
        EventFrame f;
        if (frame.starts_with("event: ")) f.event = frame.substr(7, nl - 7);
        if (nl != std::string::npos && frame.compare(nl + 1, 6, "data: ") == 0) {
          f.data = nlohmann::json::parse(frame.substr(nl + 7), nullptr, false);
        }
        got.push_back(std::move(f));
      }
      if (!got.empty()) {
        std::lock_guard lock(mu_);
        for (auto& f : got) frames_.push_back(std::move(f));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    ended_ = !stop_;
    cv_.notify_all();
  }

  RawHttpClient client_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EventFrame> frames_;
  int status_ = 0;
  bool ended_ = false;
  std::thread reader_;  // last: it uses everything above
};

// Frames of `event` about the node `id` (the data's "data"."id").
inline std::vector<EventFrame> About(const std::vector<EventFrame>& frames,
                                     const std::string& event, const std::string& id) {
  std::vector<EventFrame> out;
  for (const auto& f : frames) {
    if (f.event == event && f.data.is_object() && f.data.contains("data") &&
        f.data["data"].is_object() && f.data["data"].value("id", "") == id) {
      out.push_back(f);
    }
  }
  return out;
}

}  // namespace korven::testing
