// Event-stream fan-out load client: opens many "/events" streams on one
// server, has a node renamed through "/ajax.php", and measures in each stream
// how long the "update" frame took to arrive after the rename was sent.
//
//   events_client PORT TOKEN NODE_ID STREAMS SOURCES SERVER_PID [ROUNDS]
//   events_client PORT TOKEN NODE_ID STREAMS SOURCES SERVER_PID resume MISSED
//
// The second form measures streams that come back: the position of the
// event sequence is read, MISSED renames go out while no stream is open,
// then STREAMS streams open at once naming that position (as browsers do
// after an outage) and each must receive every missed frame; the time from
// the first connect until each has the last one is measured.
//
// Streams come from SOURCES loopback addresses (127.0.2.1 upwards), as many
// browsers would. A first rename shows that every stream is registered (the
// server sends nothing on a stream before its first frame); the server's
// resident memory is read before the streams open and after that first
// rename. Then ROUNDS renames (default 3) are each timed.
//
// Prints one line per measurement, "key value", for the script to read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Conn {
  int fd = -1;
  bool connected = false;
  bool closed = false;
  std::string out;          // request bytes still to write
  std::string tail;         // the end of what arrived, for markers split across reads
  Clock::time_point got{};  // when the awaited marker arrived
  bool has_marker = false;
};

long RssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int Connect(int port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Load {
 public:
  Load(int port, std::string token) : port_(port), token_(std::move(token)) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  }

  // Opens `n` streams, with `headers` (each ending in CRLF) in each request.
  void Open(int n, int sources, const std::string& headers = "") {
    conns_.resize(static_cast<size_t>(n));
    const std::string req = "GET /events?token=" + token_ +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n" +
                            headers + "\r\n";
    for (int i = 0; i < n; ++i) {
      Conn& c = conns_[static_cast<size_t>(i)];
      const std::string from = "127.0.2." + std::to_string(1 + i % sources);
      c.fd = Connect(port_, from);
      if (c.fd < 0) {
        std::fprintf(stderr, "connect %d from %s: %s\n", i, from.c_str(), std::strerror(errno));
        c.closed = true;
        continue;
      }
      c.out = req;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
      ev.data.u64 = static_cast<uint64_t>(i);
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
      // Keeps the listen queue short: the server accepts while we go on.
      if (i % 500 == 499) Poll(10);
    }
  }

  // Waits until every open stream has seen `marker` or `limit` has passed;
  // returns how many have.
  int AwaitMarker(const std::string& marker, std::chrono::milliseconds limit) {
    SetMarker(marker);
    return Wait(limit);
  }
  void SetMarker(const std::string& marker) {
    marker_ = marker;
    for (auto& c : conns_) {
      c.has_marker = false;
      c.tail.clear();
    }
  }
  int Wait(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      Poll(20);
      if (Pending() == 0) break;
    }
    return Received();
  }

  int Received() const {
    int n = 0;
    for (const auto& c : conns_) n += c.has_marker ? 1 : 0;
    return n;
  }
  int Pending() const {
    int n = 0;
    for (const auto& c : conns_) n += (!c.closed && !c.has_marker) ? 1 : 0;
    return n;
  }
  int Open() const {
    int n = 0;
    for (const auto& c : conns_) n += c.closed ? 0 : 1;
    return n;
  }
  // Delays from `t0` to each stream's marker, in milliseconds, sorted.
  std::vector<double> Delays(Clock::time_point t0) const {
    std::vector<double> d;
    for (const auto& c : conns_) {
      if (c.has_marker) d.push_back(std::chrono::duration<double, std::milli>(c.got - t0).count());
    }
    std::sort(d.begin(), d.end());
    return d;
  }

  void Poll(int timeout_ms) {
    epoll_event evs[512];
    int k = ::epoll_wait(ep_, evs, 512, timeout_ms);
    const auto now = Clock::now();
    for (int j = 0; j < k; ++j) {
      Conn& c = conns_[evs[j].data.u64];
      if (c.closed) continue;
      if (!c.out.empty() && (evs[j].events & EPOLLOUT)) {
        ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (w > 0) c.out.erase(0, static_cast<size_t>(w));
        if (w < 0 && errno != EAGAIN) Close(c);
        if (c.out.empty() && !c.closed) {
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u64 = evs[j].data.u64;
          ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
        }
      }
      if (evs[j].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Read(c, now);
    }
  }

 private:
  void Close(Conn& c) {
    ::close(c.fd);
    c.closed = true;
  }
  void Read(Conn& c, Clock::time_point now) {
    char buf[8192];
    for (;;) {
      ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
      if (r > 0) {
        c.tail.append(buf, static_cast<size_t>(r));
        if (!c.has_marker && !marker_.empty() && c.tail.find(marker_) != std::string::npos) {
          c.has_marker = true;
          c.got = now;
        }
        if (c.tail.size() > marker_.size()) c.tail.erase(0, c.tail.size() - marker_.size());
        continue;
      }
      if (r == 0 || errno != EAGAIN) Close(c);
      return;
    }
  }

  int port_;
  std::string token_;
  int ep_;
  std::string marker_;
  std::vector<Conn> conns_;
};

// Sends the rename without waiting for its answer; the answer is read by
// `Drain` afterwards so that the server's own write never stalls.
// A blocking connection to korven on loopback; the bench ends without one.
int Dial(int port, const char* what) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    std::perror(what);
    std::exit(1);
  }
  return fd;
}

int SendRename(int port, const std::string& token, const std::string& id, const std::string& name) {
  int fd = Dial(port, "connect (rename)");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string body = "c=term&a=info&act=edit&id=" + id + "&name=" + name + "&token=" + token;
  const std::string req =
      "POST /ajax.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    std::perror("send (rename)");
    std::exit(1);
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

void Drain(int fd) {
  std::string got;
  char buf[4096];
  for (int i = 0; i < 200; ++i) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r > 0) {
      got.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r == 0) break;
    ::usleep(10000);
  }
  ::close(fd);
  if (got.find("\"code\":200") == std::string::npos) {
    std::fprintf(stderr, "rename refused: %s\n", got.c_str());
    std::exit(1);
  }
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return -1;
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// The id a stream that starts now would resume from: a stream that asks for
// ids is told where it stands at once.
std::string Position(int port, const std::string& token) {
  int fd = Dial(port, "connect (position)");
  const std::string req =
      "GET /events?token=" + token + "&since= HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  size_t at;
  // The head's lines end in CRLF, the frame's in LF; the frame follows its
  // chunk's size line.
  while ((at = got.find("\r\nid: ")) == std::string::npos ||
         got.find('\n', at + 2) == std::string::npos) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) {
      std::fprintf(stderr, "no position from the server: %s\n", got.c_str());
      std::exit(1);
    }
    got.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  at += 6;
  return got.substr(at, got.find('\n', at) - at);
}

int Resume(int port, const std::string& token, const std::string& id, int streams, int sources,
           int missed) {
  const std::string tag = std::to_string(::getpid());
  const std::string since = Position(port, token);
  std::string last;
  for (int i = 0; i < missed; ++i) {
    last = "m" + std::to_string(i) + "x" + tag;
    Drain(SendRename(port, token, id, last));
  }
  Load load(port, token);
  load.SetMarker(last);
  const auto t0 = Clock::now();
  load.Open(streams, sources, "Last-Event-ID: " + since + "\r\n");
  const int got = load.Wait(std::chrono::seconds(60));
  const auto d = load.Delays(t0);
  std::printf("streams_requested %d\nstreams_open %d\nmissed_frames %d\ncaught_up %d\n", streams,
              load.Open(), missed, got);
  std::printf("caught_up_p50_ms %.1f\ncaught_up_p99_ms %.1f\nall_caught_up_ms %.1f\n",
              Percentile(d, 50), Percentile(d, 99), d.empty() ? -1.0 : d.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: %s PORT TOKEN NODE_ID STREAMS SOURCES SERVER_PID [ROUNDS | resume "
                 "MISSED]\n",
                 argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string token = argv[2], id = argv[3];
  const int streams = std::atoi(argv[4]), sources = std::atoi(argv[5]), pid = std::atoi(argv[6]);
  if (argc > 8 && std::string(argv[7]) == "resume") {
    return Resume(port, token, id, streams, sources, std::atoi(argv[8]));
  }
  const int rounds = argc > 7 ? std::atoi(argv[7]) : 3;
  const std::string tag = std::to_string(::getpid());

  Load load(port, token);
  const long rss0 = RssKiB(pid);
  load.Open(streams, sources);
  // Lets the server take the last connections before the first rename.
  for (int i = 0; i < 50; ++i) load.Poll(20);

  // Streams whose connection the kernel had to retry (the accept queue was
  // full) register late and miss the first rename; renames go out until
  // every open stream has had one frame, so the timed rounds measure the
  // fan-out to streams that are all open, not the late connections.
  int registered = 0;
  int warm_renames = 0;
  for (; warm_renames < 10 && (warm_renames == 0 || registered < load.Open()); ++warm_renames) {
    const std::string warm = "warm" + std::to_string(warm_renames) + "x" + tag;
    int fd = SendRename(port, token, id, warm);
    registered = load.AwaitMarker(warm, std::chrono::seconds(warm_renames == 0 ? 30 : 10));
    Drain(fd);
  }
  // The streams' memory is what stays once each has carried one frame.
  for (int i = 0; i < 10; ++i) load.Poll(20);
  const long rss1 = RssKiB(pid);
  std::printf("streams_requested %d\nstreams_open %d\nstreams_registered %d\nwarm_renames %d\n",
              streams, load.Open(), registered, warm_renames);
  std::printf("rss_before_kib %ld\nrss_after_kib %ld\n", rss0, rss1);
  if (registered > 0) {
    std::printf("rss_per_stream_kib %.2f\n",
                static_cast<double>(rss1 - rss0) / static_cast<double>(registered));
  }

  for (int r = 0; r < rounds; ++r) {
    const std::string marker = "r" + std::to_string(r) + "x" + tag;
    // AwaitMarker resets the streams before the rename goes out.
    load.AwaitMarker(marker, std::chrono::milliseconds(0));
    const auto t0 = Clock::now();
    int rfd = SendRename(port, token, id, marker);
    const int got = load.AwaitMarker(marker, std::chrono::seconds(30));
    Drain(rfd);
    const auto d = load.Delays(t0);
    std::printf(
        "round%d_received %d\nround%d_first_ms %.1f\nround%d_p50_ms %.1f\nround%d_p99_ms "
        "%.1f\nround%d_max_ms %.1f\n",
        r, got, r, d.empty() ? -1.0 : d.front(), r, Percentile(d, 50), r, Percentile(d, 99), r,
        d.empty() ? -1.0 : d.back());
  }
  return 0;
}
