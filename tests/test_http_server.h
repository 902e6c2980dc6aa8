// A tiny HTTP/1.1 server on 127.0.0.1 for client tests: one thread, one
// connection at a time, handlers keyed by path.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace korven::testing {

// Answers a client under test over a real loopback socket, so the client's own connect, send and
// parse code runs unchanged. A background thread accepts a connection, reads one request from it,
// stores a copy and picks the handler registered for its path. It then writes the handler's text
// and closes the socket before it accepts again. The test's thread and the server's thread share
// the handler table and the last request, both under one mutex.
struct TestRequest {
  std::string method, target, headers, body;
};

class TestHttpServer {
 public:
  // A handler returns the complete raw response, or writes on `fd` itself
  // and returns "" (for slow or broken answers).
  using Handler = std::function<std::string(const TestRequest&, int fd)>;

  TestHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0 here, so the kernel picks a free one at bind and getsockname reads it back.
    // Test binaries can thus run side by side.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Starts last, because the loop polls the listening socket at once.
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestHttpServer() {
    // The loop sees the flag after its current poll of at most 50 ms or after the request in hand.
    // Joining comes before the close, so the thread never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  void On(const std::string& path, Handler h) {
    std::lock_guard lock(mu_);
    handlers_[path] = std::move(h);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  TestRequest last() {
    std::lock_guard lock(mu_);
    return last_;
  }

  static std::string Response(int status, const std::string& body,
                              const std::string& extra_headers = "") {
    // The length is counted from the body. Each line in extra_headers must bring its own CRLF,
    // since only the blank line is added after them.
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra_headers + "\r\n" +
           body;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }
  void Serve(int c) {
    std::string data;
    char buf[4096];
    size_t header_end;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    TestRequest req;
    std::string head = data.substr(0, header_end);
    req.method = head.substr(0, head.find(' '));
    // For "GET /a?x=1 HTTP/1.1" t0 is 4 and the next space is at 10, which gives the six
    // characters "/a?x=1".
    size_t t0 = head.find(' ') + 1;
    req.target = head.substr(t0, head.find(' ', t0) - t0);
    req.headers = head;
    size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      if (auto pos = head.find(name); pos != std::string::npos) {
        length = std::stoul(head.substr(pos + strlen(name)));
      }
    }
    // The reads above may have taken part of the body along with the headers, so only the
    // remainder is still read from the socket.
    req.body = data.substr(header_end + 4);
    while (req.body.size() < length) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    // The handler is copied out and called without the lock, so it may itself call On or last, and
    // a slow one does not block the test's thread.
    Handler h;
    {
      std::lock_guard lock(mu_);
      last_ = req;
      std::string path = req.target.substr(0, req.target.find('?'));
      if (auto it = handlers_.find(path); it != handlers_.end()) h = it->second;
    }
    // An empty answer skips the write loop, which leaves a handler that wrote on the descriptor
    // itself in full control of the bytes.
    std::string resp = h ? h(req, c) : Response(404, "not found");
    for (size_t off = 0; off < resp.size();) {
      ssize_t n = ::write(c, resp.data() + off, resp.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  TestRequest last_;
  std::thread thread_;
};

}  // namespace korven::testing
