// Event-stream fan-out load client: opens many "/events" streams on one
// server, has a node renamed through "/ajax.php", and measures in each stream
// how long the "update" frame took to arrive after the rename was sent.
//
//   events_client PORT TOKEN NODE_ID STREAMS SOURCES SERVER_PID [ROUNDS]
//   events_client PORT TOKEN NODE_ID STREAMS SOURCES SERVER_PID resume MISSED
//   events_client PORT TOKEN - STREAMS SOURCES SERVER_PID filtered PLAN [ROUNDS]
//
// The second form measures streams that come back: the position of the
// event sequence is read, MISSED renames go out while no stream is open,
// then STREAMS streams open at once naming that position (as browsers do
// after an outage) and each must receive every missed frame; the time from
// the first connect until each has the last one is measured.
//
// The third form has console accounts' streams besides the administrator's:
// PLAN has a line "admin TOKEN" and per console account a line
// "account UNAME TOKEN ID,ID,..." naming the instances it holds. Half of the
// streams are the administrator's, the others are spread over the accounts.
// Each round remarks one instance of each account in turn and times, per
// remark, its arrival on every stream that may see it; every frame is read,
// and one about an instance a console stream's account does not hold is
// counted (and printed) as foreign.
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
#include <string_view>
#include <unordered_set>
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

// One wait on `ep` over `streams` (indexed by the events' u64): sends what a
// stream still has to send, then stops asking for writability, and hands
// whatever arrived to `read`.
template <class Stream, class OnClose, class OnRead>
void PollOnce(int ep, std::vector<Stream>& streams, int timeout_ms, OnClose close, OnRead read) {
  epoll_event evs[512];
  int k = ::epoll_wait(ep, evs, 512, timeout_ms);
  const auto now = Clock::now();
  for (int j = 0; j < k; ++j) {
    Stream& c = streams[evs[j].data.u64];
    if (c.closed) continue;
    if (!c.out.empty() && (evs[j].events & EPOLLOUT)) {
      ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (w > 0) c.out.erase(0, static_cast<size_t>(w));
      if (w < 0 && errno != EAGAIN) close(c);
      if (c.out.empty() && !c.closed) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = evs[j].data.u64;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
      }
    }
    if (evs[j].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read(c, now);
  }
}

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
    PollOnce(ep_, conns_, timeout_ms, [&](Conn& c) { Close(c); },
             [&](Conn& c, Clock::time_point now) { Read(c, now); });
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

// `field` is "name" or "desc" (the remark).
int SendEdit(int port, const std::string& token, const std::string& id, const std::string& field,
             const std::string& value) {
  int fd = Dial(port, "connect (rename)");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string body =
      "c=term&a=info&act=edit&id=" + id + "&" + field + "=" + value + "&token=" + token;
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

int SendRename(int port, const std::string& token, const std::string& id, const std::string& name) {
  return SendEdit(port, token, id, "name", name);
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

// ---- Filtered streams -------------------------------------------------------

// A console account of the plan: its login and the instances it holds.
struct Account {
  std::string uname, token;
  std::vector<std::string> held;
  std::unordered_set<std::string> holds;
};

struct Plan {
  std::string admin_token;
  std::vector<Account> accounts;
};

// Lines "admin TOKEN" and "account UNAME TOKEN ID,ID,...".
Plan ReadPlan(const std::string& path) {
  Plan plan;
  std::ifstream in(path);
  std::string kind;
  while (in >> kind) {
    if (kind == "admin") {
      in >> plan.admin_token;
      continue;
    }
    Account a;
    std::string ids;
    in >> a.uname >> a.token >> ids;
    for (size_t at = 0; at < ids.size();) {
      size_t comma = ids.find(',', at);
      if (comma == std::string::npos) comma = ids.size();
      if (comma > at) a.held.push_back(ids.substr(at, comma - at));
      at = comma + 1;
    }
    a.holds.insert(a.held.begin(), a.held.end());
    plan.accounts.push_back(std::move(a));
  }
  if (plan.admin_token.empty() || plan.accounts.empty()) {
    std::fprintf(stderr, "plan %s names no administrator or no account\n", path.c_str());
    std::exit(2);
  }
  for (const Account& a : plan.accounts) {
    if (a.held.empty()) {
      std::fprintf(stderr, "account %s holds no instance\n", a.uname.c_str());
      std::exit(2);
    }
  }
  return plan;
}

// One stream of the filtered mode: its response is decoded (chunks, then
// frames) and every frame is looked at, so that a frame the stream should
// not have is seen.
struct FStream {
  int fd = -1;
  bool closed = false;
  int account = -1;  // index in the plan; -1: the administrator
  std::string out;
  std::string raw;   // received, not yet decoded
  std::string text;  // decoded, not yet a whole frame
  bool head_done = false;
  enum { kSize, kData, kEnd } chunk = kSize;
  size_t chunk_left = 0;
  bool registered = false;  // has had a frame
  // The event under way.
  bool expects = false;
  bool got = false;
  Clock::time_point at{};
};

struct Counters {
  long foreign = 0;    // node frames about an instance the account does not hold
  long duplicate = 0;  // the awaited frame twice
  long wrong = 0;      // the awaited remark on another node than the one remarked
  long other = 0;      // frames that are no node event (heartbeats, account events)
};

class FilteredLoad {
 public:
  FilteredLoad(int port, const Plan& plan, size_t total) : port_(port), plan_(plan) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    streams_.reserve(total);
  }

  // Opens `n` more streams; `account_of(i)` names the account of the i-th
  // of them (-1: the administrator).
  template <class F>
  void Open(int n, int sources, F account_of) {
    for (int i = 0; i < n; ++i) {
      const size_t index = streams_.size();
      streams_.emplace_back();
      FStream& c = streams_.back();
      c.account = account_of(i);
      const std::string& token =
          c.account < 0 ? plan_.admin_token : plan_.accounts[static_cast<size_t>(c.account)].token;
      const std::string from =
          "127.0.2." + std::to_string(1 + index % static_cast<size_t>(sources));
      c.fd = Connect(port_, from);
      if (c.fd < 0) {
        std::fprintf(stderr, "connect %zu from %s: %s\n", index, from.c_str(),
                     std::strerror(errno));
        c.closed = true;
        continue;
      }
      c.out = "GET /events?token=" + token +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
      ev.data.u64 = index;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
      if (index % 500 == 499) Poll(10);
    }
  }

  // Remarks `instance` with `marker` and waits until every open stream that
  // may see it has the frame, or `limit` has passed. Returns the time the
  // remark was sent.
  Clock::time_point Event(const std::string& instance, const std::string& marker,
                          std::chrono::milliseconds limit) {
    marker_ = marker;
    instance_ = instance;
    pending_ = 0;
    for (FStream& c : streams_) {
      c.expects =
          c.account < 0 || plan_.accounts[static_cast<size_t>(c.account)].holds.count(instance);
      c.got = false;
      if (c.expects && !c.closed) ++pending_;
    }
    const auto t0 = Clock::now();
    int fd = SendEdit(port_, plan_.admin_token, instance, "desc", marker);
    const auto end = t0 + limit;
    while (pending_ > 0 && Clock::now() < end) Poll(20);
    Drain(fd);
    return t0;
  }

  void Poll(int timeout_ms) {
    PollOnce(ep_, streams_, timeout_ms, [&](FStream& c) { Close(c); },
             [&](FStream& c, Clock::time_point now) { Read(c, now); });
  }

  const std::vector<FStream>& streams() const { return streams_; }
  const Counters& counters() const { return counters_; }
  int OpenCount() const {
    int n = 0;
    for (const auto& c : streams_) n += c.closed ? 0 : 1;
    return n;
  }
  int Registered() const {
    int n = 0;
    for (const auto& c : streams_) n += (!c.closed && c.registered) ? 1 : 0;
    return n;
  }

 private:
  void Close(FStream& c) {
    ::close(c.fd);
    c.closed = true;
    if (c.expects && !c.got && pending_ > 0) --pending_;
  }

  void Read(FStream& c, Clock::time_point now) {
    char buf[16384];
    for (;;) {
      ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
      if (r > 0) {
        c.raw.append(buf, static_cast<size_t>(r));
        continue;
      }
      Decode(c, now);
      if (r == 0 || errno != EAGAIN) Close(c);
      return;
    }
  }

  // Chunked transfer coding, then frames separated by an empty line.
  void Decode(FStream& c, Clock::time_point now) {
    size_t at = 0;
    if (!c.head_done) {
      size_t end = c.raw.find("\r\n\r\n");
      if (end == std::string::npos) return;
      if (c.raw.compare(0, 12, "HTTP/1.1 200") != 0) {
        std::fprintf(stderr, "stream refused: %s\n", c.raw.substr(0, end).c_str());
        c.raw.clear();
        return;
      }
      c.head_done = true;
      at = end + 4;
    }
    for (;;) {
      if (c.chunk == FStream::kSize) {
        size_t eol = c.raw.find("\r\n", at);
        if (eol == std::string::npos) break;
        c.chunk_left = std::strtoul(c.raw.c_str() + at, nullptr, 16);
        at = eol + 2;
        c.chunk = FStream::kData;
      } else if (c.chunk == FStream::kData) {
        size_t take = std::min(c.chunk_left, c.raw.size() - at);
        c.text.append(c.raw, at, take);
        at += take;
        c.chunk_left -= take;
        if (c.chunk_left > 0) break;
        c.chunk = FStream::kEnd;
      } else {
        if (c.raw.size() - at < 2) break;
        at += 2;
        c.chunk = FStream::kSize;
      }
    }
    c.raw.erase(0, at);
    size_t end;
    size_t from = 0;
    while ((end = c.text.find("\n\n", from)) != std::string::npos) {
      Frame(c, std::string_view(c.text).substr(from, end - from), now);
      from = end + 2;
    }
    c.text.erase(0, from);
  }

  // Node frames read `event: TYPE\ndata: {"data":{"id":"ID",...,"desc":"DESC",...`.
  void Frame(FStream& c, std::string_view f, Clock::time_point now) {
    c.registered = true;
    static constexpr std::string_view kNode = "data: {\"data\":{\"id\":\"";
    size_t at = f.find(kNode);
    if (at == std::string_view::npos) {
      ++counters_.other;
      return;
    }
    at += kNode.size();
    const std::string_view id = f.substr(at, f.find('"', at) - at);
    if (c.account >= 0) {
      const Account& a = plan_.accounts[static_cast<size_t>(c.account)];
      if (!a.holds.count(std::string(id))) {
        if (++counters_.foreign <= 10) {
          std::fprintf(stderr, "foreign frame on a stream of %s: %.*s\n", a.uname.c_str(),
                       static_cast<int>(std::min<size_t>(f.size(), 300)), f.data());
        }
        return;
      }
    }
    static constexpr std::string_view kDesc = "\"desc\":\"";
    size_t d = f.find(kDesc, at);
    if (d == std::string_view::npos) return;
    d += kDesc.size();
    const std::string_view desc = f.substr(d, f.find('"', d) - d);
    if (desc != marker_) return;
    if (id != instance_) {
      if (++counters_.wrong <= 10) {
        std::fprintf(stderr, "remark %s arrived for %.*s, not %s\n", marker_.c_str(),
                     static_cast<int>(id.size()), id.data(), instance_.c_str());
      }
      return;
    }
    if (c.got) {
      ++counters_.duplicate;
      return;
    }
    c.got = true;
    c.at = now;
    if (c.expects && pending_ > 0) --pending_;
  }

  int port_;
  const Plan& plan_;
  int ep_;
  std::vector<FStream> streams_;
  std::string marker_, instance_;
  int pending_ = 0;
  Counters counters_;
};

struct Stats {
  std::vector<double> all, admin, console;
  double worst_event_p99 = 0;
  long expected = 0, missing = 0;
};

void PrintStats(const char* prefix, Stats& s) {
  for (auto* v : {&s.all, &s.admin, &s.console}) std::sort(v->begin(), v->end());
  std::printf("%s_deliveries_expected %ld\n%s_delivered %zu\n%s_missing %ld\n", prefix, s.expected,
              prefix, s.all.size(), prefix, s.missing);
  const std::pair<const char*, const std::vector<double>*> classes[] = {
      {"all", &s.all}, {"admin", &s.admin}, {"console", &s.console}};
  for (const auto& [name, v] : classes) {
    std::printf("%s_%s_first_ms %.1f\n%s_%s_p50_ms %.1f\n%s_%s_p99_ms %.1f\n%s_%s_max_ms %.1f\n",
                prefix, name, v->empty() ? -1.0 : v->front(), prefix, name, Percentile(*v, 50),
                prefix, name, Percentile(*v, 99), prefix, name, v->empty() ? -1.0 : v->back());
  }
  std::printf("%s_worst_event_p99_ms %.1f\n", prefix, s.worst_event_p99);
}

// Half of the streams are the administrator's; the other half are spread
// over the plan's console accounts. Each round remarks, one after the other,
// one instance of every account (a different one each round), and measures
// the delay from the remark until each stream that may see it has the
// frame: every administrator's stream and that account's streams.
int Filtered(int port, const Plan& plan, int streams, int sources, int pid, int rounds) {
  const std::string tag = std::to_string(::getpid());
  const int admins = streams / 2, consoles = streams - admins;
  const int accounts = static_cast<int>(plan.accounts.size());
  FilteredLoad load(port, plan, static_cast<size_t>(streams));

  // Streams register with their first frame: remarks go out until every
  // open stream has had one (those the kernel retried come late).
  int warm = 0;
  auto warm_up = [&] {
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::vector<bool> todo(static_cast<size_t>(accounts), false);
      bool any = false, admin_left = false;
      for (const FStream& c : load.streams()) {
        if (c.closed || c.registered) continue;
        if (c.account < 0)
          admin_left = true;
        else
          todo[static_cast<size_t>(c.account)] = any = true;
      }
      if (!any && admin_left) todo[0] = any = true;
      if (!any) return;
      for (int k = 0; k < accounts; ++k) {
        if (!todo[static_cast<size_t>(k)]) continue;
        const std::string marker = "w" + std::to_string(warm++) + "x" + tag;
        load.Event(plan.accounts[static_cast<size_t>(k)].held[0], marker,
                   std::chrono::seconds(attempt == 0 && warm == 1 ? 30 : 5));
      }
    }
  };
  const long rss0 = RssKiB(pid);
  load.Open(admins, sources, [](int) { return -1; });
  for (int i = 0; i < 50; ++i) load.Poll(20);
  warm_up();
  for (int i = 0; i < 10; ++i) load.Poll(20);
  const long rss1 = RssKiB(pid);
  const int admin_registered = load.Registered();
  load.Open(consoles, sources, [&](int i) { return i % accounts; });
  for (int i = 0; i < 50; ++i) load.Poll(20);
  warm_up();
  for (int i = 0; i < 10; ++i) load.Poll(20);
  const long rss2 = RssKiB(pid);
  const int registered = load.Registered();
  const Counters warm_counts = load.counters();

  std::printf("streams_requested %d\nadmin_streams %d\nconsole_streams %d\nconsole_accounts %d\n",
              streams, admins, consoles, accounts);
  std::printf("streams_open %d\nstreams_registered %d\nwarm_remarks %d\n", load.OpenCount(),
              registered, warm);
  std::printf("rss_before_kib %ld\nrss_admin_kib %ld\nrss_after_kib %ld\n", rss0, rss1, rss2);
  if (registered > 0) {
    std::printf("rss_per_stream_kib %.2f\n", static_cast<double>(rss2 - rss0) / registered);
  }
  if (admin_registered > 0) {
    std::printf("rss_per_admin_stream_kib %.2f\n",
                static_cast<double>(rss1 - rss0) / admin_registered);
  }
  if (registered > admin_registered) {
    std::printf("rss_per_console_stream_kib %.2f\n",
                static_cast<double>(rss2 - rss1) / (registered - admin_registered));
  }
  std::printf("warm_foreign_frames %ld\n", warm_counts.foreign);

  for (int r = 0; r < rounds; ++r) {
    Stats st;
    const Counters before = load.counters();
    const auto started = Clock::now();
    for (int k = 0; k < accounts; ++k) {
      const Account& a = plan.accounts[static_cast<size_t>(k)];
      const std::string& instance = a.held[static_cast<size_t>(r) % a.held.size()];
      const std::string marker = "r" + std::to_string(r) + "e" + std::to_string(k) + "x" + tag;
      const auto t0 = load.Event(instance, marker, std::chrono::seconds(30));
      std::vector<double> event;
      for (const FStream& c : load.streams()) {
        if (!c.expects || c.closed) continue;
        ++st.expected;
        if (!c.got) {
          ++st.missing;
          continue;
        }
        const double ms = std::chrono::duration<double, std::milli>(c.at - t0).count();
        event.push_back(ms);
        st.all.push_back(ms);
        (c.account < 0 ? st.admin : st.console).push_back(ms);
      }
      std::sort(event.begin(), event.end());
      st.worst_event_p99 = std::max(st.worst_event_p99, Percentile(event, 99));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string prefix = "round" + std::to_string(r);
    std::printf("%s_remarks %d\n%s_seconds %.2f\n", prefix.c_str(), accounts, prefix.c_str(), secs);
    PrintStats(prefix.c_str(), st);
    const Counters& now = load.counters();
    std::printf("%s_foreign_frames %ld\n%s_duplicate_frames %ld\n%s_misplaced_frames %ld\n",
                prefix.c_str(), now.foreign - before.foreign, prefix.c_str(),
                now.duplicate - before.duplicate, prefix.c_str(), now.wrong - before.wrong);
  }
  std::printf("streams_open_at_end %d\nother_frames %ld\n", load.OpenCount(),
              load.counters().other);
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
  if (argc > 8 && std::string(argv[7]) == "filtered") {
    return Filtered(port, ReadPlan(argv[8]), streams, sources, pid,
                    argc > 9 ? std::atoi(argv[9]) : 1);
  }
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
