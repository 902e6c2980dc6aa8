// A plain-socket HTTP/1.1 client for server tests: exact bytes in and out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

namespace korven::testing {

struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
  bool HasHeader(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

class RawHttpClient {
 public:
  explicit RawHttpClient(int port, const char* host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawHttpClient() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends the connection both ways but keeps the descriptor, so a reader on
  // another thread sees the end instead of a descriptor closed under it.
  void Shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  void Send(const std::string& data) {
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Reads more bytes into the pending buffer; false on end or time-out.
  bool Fill(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // True when the peer has closed the connection (a frame cut short by the
  // close may still be pending).
  bool AtEnd() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    char c;
    return ::read(fd_, &c, 1) <= 0;
  }
  // Reads the status line and headers.
  bool ReadHead(RawResponse& r) {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    r.status = std::stoi(head.substr(9, 3));
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace(name, value);
      pos = next;
    }
    return true;
  }
  // Reads one chunk of a chunked body; false at the end or on failure.
  bool ReadChunk(std::string& out, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    size_t eol;
    while ((eol = pending_.find("\r\n")) == std::string::npos) {
      if (!Fill(wait)) return false;
    }
    size_t size = std::stoul(pending_.substr(0, eol), nullptr, 16);
    while (pending_.size() < eol + 2 + size + 2) {
      if (!Fill(wait)) return false;
    }
    out = pending_.substr(eol + 2, size);
    pending_.erase(0, eol + 2 + size + 2);
    return size > 0;
  }
  // One whole request and response.
  RawResponse Request(const std::string& request, bool head_request = false) {
    RawResponse r;
    Send(request);
    if (!ReadHead(r)) return r;
    if (head_request || r.status == 304 || r.status / 100 == 1) return r;
    if (r.Header("transfer-encoding") == "chunked") {
      std::string chunk;
      while (ReadChunk(chunk)) r.body += chunk;
      return r;
    }
    if (r.HasHeader("content-length")) {
      size_t len = std::stoul(r.Header("content-length"));
      while (pending_.size() < len && Fill()) {
      }
      r.body = pending_.substr(0, len);
      pending_.erase(0, std::min(len, pending_.size()));
      return r;
    }
    while (Fill()) {
    }
    r.body = pending_;
    pending_.clear();
    return r;
  }
  static std::string Get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

}  // namespace korven::testing
