// Reachability probes, identity and TCP helpers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "Util.h"
#include "lgCoreLogger.h"

namespace korven {
namespace {

// Tests whether hosts answer, by the ping program, ICMP echo or TCP connections, and builds ids
// from a CPU serial. The single TCP checks go through DialTcp, which resolves a name, tries its
// addresses in turn under one deadline and returns an open descriptor that the callers here close
// at once. ProbeTcpMany instead drives many non-blocking connections from one thread with a poll
// loop. Deadlines use the steady clock, so setting the system time does not shift them. The serial
// is cached under a mutex, and an atomic counter keeps the ids of one process apart.
std::mutex cpuid_mu;
std::string mCpuid;
// Separates "asked, and there is no serial" from "not asked yet", as mCpuid is empty in both
// cases. Guarded by cpuid_mu like mCpuid.
bool cpuid_known = false;
std::atomic<uint64_t> counter{0};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Internet checksum: adds big-endian 16-bit words, folds the carries back in and inverts. The
// packet's checksum field must be zero meanwhile. The bytes 08 00 00 00 12 34 00 01 add up to
// 0x1a35 and give 0xe5ca.
uint16_t IcmpChecksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (len & 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

Result<int> DialTcp(const std::string& host, const std::string& port,
                    std::chrono::milliseconds timeout) {
  // Used in messages only. An IPv6 address contains colons itself, so brackets keep the port
  // readable.
  const std::string address = host.find(':') != std::string::npos
                                  ? fmt::format("[{}]:{}", host, port)
                                  : fmt::format("{}:{}", host, port);
  // One deadline for the whole call: time spent on the lookup or on an earlier address is taken
  // from what later addresses get.
  const int64_t deadline = NowMs() + timeout.count();
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return Error(fmt::format("dial tcp: lookup {}: {}", host, gai_strerror(rc)));
  }
  std::string last_error = "no address";
  for (auto* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and the poll below can limit the wait.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = "socket: " + ErrnoText(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        err = errno;
      } else {
        struct pollfd p {fd, POLLOUT, 0};
        // Clamped at zero because poll treats a negative time-out as waiting without end.
        int left = static_cast<int>(std::max<int64_t>(0, deadline - NowMs()));
        int n;
        while ((n = ::poll(&p, 1, left)) < 0 && errno == EINTR) {
        }
        // The shared deadline is used up, so the call ends here instead of trying the next
        // address.
        if (n == 0) {
          ::close(fd);
          ::freeaddrinfo(res);
          return Error(fmt::format("dial tcp {}: i/o timeout", address));
        }
        // Becoming writable only says that the attempt has ended; SO_ERROR tells how, with 0 for
        // connected or else the errno.
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      ::freeaddrinfo(res);
      // Back to blocking mode, so the caller receives an ordinary socket.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    ::close(fd);
    // Overwritten by each failing address; the final message names the last failure.
    last_error = "connect: " + ErrnoText(err);
  }
  ::freeaddrinfo(res);
  return Error(fmt::format("dial tcp {}: {}", address, last_error));
}

// Each round starts probes while slots are free, polls all open connections, then sorts them into
// answered, missed or still waiting. An entry starts as kUnknown and keeps that outcome unless a
// probe gives a verdict.
std::vector<TcpProbe> ProbeTcpMany(const std::vector<std::string>& ips, int port,
                                   std::chrono::milliseconds timeout, int parallel,
                                   std::stop_token stop) {
  std::vector<TcpProbe> out(ips.size());
  // A started connection. It owns `fd` until the round that settles it, and `index` puts the
  // result at the position of its address, whatever the order of answers.
  struct InFlight {
    size_t index;
    int fd;
    int64_t deadline;
  };
  std::vector<InFlight> flying;
  std::vector<struct pollfd> polls;
  // At least one slot: with a bound of zero no probe would ever start and the outer loop would not
  // end.
  const size_t bound = static_cast<size_t>(std::max(1, parallel));
  auto missed = [&](size_t i, const std::string& why) {
    out[i].outcome = TcpProbe::kMissed;
    out[i].reason = fmt::format("dial tcp {}:{}: {}", ips[i], port, why);
  };
  size_t next = 0;
  while (next < ips.size() || !flying.empty()) {
    // Only the reason is filled in, so running and unstarted probes both end as kUnknown, while
    // results already found are kept.
    if (stop.stop_requested()) {
      for (auto& f : flying) {
        out[f.index].reason = "stopped";
        ::close(f.fd);
      }
      for (size_t i = next; i < ips.size(); ++i) out[i].reason = "stopped";
      break;
    }
    // Probes that are settled at once, by a bad address or an immediate answer, take no slot, so
    // the loop moves straight on to the next address.
    while (next < ips.size() && flying.size() < bound) {
      const size_t i = next++;
      struct sockaddr_in sa {};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      if (::inet_pton(AF_INET, ips[i].c_str(), &sa.sin_addr) != 1) {
        out[i].reason = "not an IPv4 address: " + ips[i];
        continue;
      }
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        // Out of descriptors says nothing about the device.
        out[i].reason = "socket: " + ErrnoText(errno);
        continue;
      }
      if (::connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0) {
        out[i].outcome = TcpProbe::kAnswered;
        ::close(fd);
      } else if (errno == EINPROGRESS) {
        flying.push_back({i, fd, NowMs() + timeout.count()});
      } else {
        // Saved first, since close may change errno.
        const int err = errno;
        ::close(fd);
        // A shortage of local resources leaves the probe kUnknown; other errors, such as a refused
        // connection, count as a miss.
        if (err == ENOBUFS || err == ENOMEM || err == EAGAIN) {
          out[i].reason = "connect: " + ErrnoText(err);
        } else {
          missed(i, "connect: " + ErrnoText(err));
        }
      }
    }
    // Everything started in this round is already settled. The code below reads flying.front() and
    // needs at least one entry.
    if (flying.empty()) continue;
    polls.resize(flying.size());
    // The nearest deadline limits the wait: 250 ms ahead gives a slice of 100 ms, 30 ms ahead
    // gives 30, and a passed one gives 0.
    int64_t first_deadline = flying.front().deadline;
    for (size_t k = 0; k < flying.size(); ++k) {
      polls[k] = {flying[k].fd, POLLOUT, 0};
      first_deadline = std::min(first_deadline, flying[k].deadline);
    }
    // In slices, so that a stop is noticed soon.
    const int wait =
        static_cast<int>(std::clamp<int64_t>(first_deadline - NowMs(), 0, 100));
    // An interrupted poll goes on to the deadline checks. After another failure the running probes
    // are dropped as kUnknown, and the addresses not yet started still get their turn.
    if (::poll(polls.data(), polls.size(), wait) < 0 && errno != EINTR) {
      for (auto& f : flying) {
        out[f.index].reason = "poll: " + ErrnoText(errno);
        ::close(f.fd);
      }
      flying.clear();
      continue;
    }
    const int64_t now = NowMs();
    std::vector<InFlight> still;
    still.reserve(flying.size());
    for (size_t k = 0; k < flying.size(); ++k) {
      const InFlight& f = flying[k];
      // Looked at before the deadline, so an answer that arrives together with the time-out still
      // counts. Error and hang-up events land here too, and SO_ERROR sorts them out.
      if (polls[k].revents != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(f.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) {
          out[f.index].outcome = TcpProbe::kAnswered;
        } else {
          missed(f.index, "connect: " + ErrnoText(err));
        }
        ::close(f.fd);
      } else if (now >= f.deadline) {
        missed(f.index, "i/o timeout");
        ::close(f.fd);
      } else {
        still.push_back(f);
      }
    }
    flying.swap(still);
  }
  return out;
}

Result<bool> Ping(const std::string& ip) {
  auto run = RunProgram({"ping", "-c", "1", ip}, false);
  if (!run.ok()) return run.error();
  // ping exits non-zero when no reply comes, so a silent host is returned as an Error rather than
  // as false.
  if (run->exit_status != 0) {
    return Error(run->exit_status < 0 ? "signal: killed"
                                      : fmt::format("exit status {}", run->exit_status));
  }
  const auto& out = run->output;
  return out.find("ttl=") != std::string::npos || out.find("TTL=") != std::string::npos;
}

// Sends and listens in one loop on one socket. False means that the deadline passed without a
// reply; lookup, socket and send failures are Errors. The default 5000 ms leaves room for about
// five requests, at 0, 1000, 2000, 3000 and 4000 ms.
Result<bool> Ping2(const std::string& ip, std::chrono::milliseconds overall) {
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  struct addrinfo* res = nullptr;
  int rc = ::getaddrinfo(ip.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return Error(fmt::format("创建 pinger 时出错: lookup {}: {}\n", ip, gai_strerror(rc)));
  }
  struct sockaddr_in target;
  std::memcpy(&target, res->ai_addr, sizeof target);
  ::freeaddrinfo(res);

  // Privileged mode first; a system that allows unprivileged echo sockets
  // serves as well.
  bool raw = true;
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    // Kept because the second socket call overwrites errno; if both fail, the message gives the
    // reason the raw socket was refused.
    int raw_errno = errno;
    raw = false;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
      return Error(fmt::format("运行 pinger 时出错: socket: {}\n", ErrnoText(raw_errno)));
    }
  }
  // A raw socket receives ICMP traffic meant for other programs as well; this identifier, echoed
  // by the target, picks out the replies to this probe.
  const uint16_t ident = static_cast<uint16_t>(::getpid() ^ (TaskId() << 4));
  const int64_t deadline = NowMs() + overall.count();
  int64_t next_send = NowMs();
  int sent = 0;
  bool received = false;
  while (!received && NowMs() < deadline) {
    if (sent < 10 && NowMs() >= next_send) {
      uint8_t pkt[64] = {};
      pkt[0] = ICMP_ECHO;
      pkt[4] = static_cast<uint8_t>(ident >> 8);
      pkt[5] = static_cast<uint8_t>(ident);
      pkt[6] = static_cast<uint8_t>(sent >> 8);
      pkt[7] = static_cast<uint8_t>(sent);
      // Computed while bytes 2 and 3 are still zero, then stored there high byte first.
      uint16_t sum = IcmpChecksum(pkt, sizeof pkt);
      pkt[2] = static_cast<uint8_t>(sum >> 8);
      pkt[3] = static_cast<uint8_t>(sum);
      if (::sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&target), sizeof target) < 0) {
        int err = errno;
        ::close(fd);
        return Error(fmt::format("运行 pinger 时出错: sendto: {}\n", ErrnoText(err)));
      }
      ++sent;
      // Advances from the planned time and not from the actual one, so small delays do not add up.
      next_send += 1000;
    }
    // After the tenth request there is nothing left to send, and only a packet or the deadline
    // ends the wait.
    int64_t wake = std::min(deadline, sent < 10 ? next_send : deadline);
    struct pollfd p {fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, wake - NowMs())));
    if (n <= 0) continue;
    uint8_t buf[1500];
    struct sockaddr_in from {};
    socklen_t from_len = sizeof from;
    ssize_t len = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (len <= 0 || from.sin_addr.s_addr != target.sin_addr.s_addr) continue;
    const uint8_t* icmp = buf;
    if (raw) {
      // Raw sockets deliver the IPv4 header too. Its low nibble is the length in 32-bit words:
      // 0x45 means 5 * 4 = 20 bytes, so at least 28 are needed to hold the 8-byte ICMP header.
      size_t ihl = static_cast<size_t>(buf[0] & 0x0f) * 4;
      if (static_cast<size_t>(len) < ihl + 8) continue;
      icmp = buf + ihl;
      if (icmp[0] != ICMP_ECHOREPLY || (icmp[4] << 8 | icmp[5]) != ident) continue;
    } else if (len < 8 || icmp[0] != ICMP_ECHOREPLY) {
      // A datagram ICMP socket delivers no IP header, and the kernel assigns the identifier and
      // matches replies to the socket, so `ident` is not compared here.
      continue;
    }
    received = true;
  }
  ::close(fd);
  return received;
}

Result<bool> Ping3(const std::string& address, std::chrono::milliseconds timeout) {
  // The last colon separates the port: "[::1]:80" splits into "[::1]" and "80", and the brackets
  // are then removed for the lookup. Without a colon the port is empty and the call fails without
  // dialling.
  auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  Result<int> conn = port.empty()
                         ? Result<int>(Error(fmt::format("dial tcp {}: missing port in address", address)))
                         : DialTcp(host, port, timeout);
  if (!conn.ok()) {
    std::string text = fmt::format("网络连接失败: {}\n", conn.error().Message());
    // The failure goes to standard output as well as to the caller, flushed so that it shows at
    // once.
    fmt::print("{}", text);
    std::fflush(stdout);
    return Error(text, conn.error());
  }
  ::close(*conn);
  return true;
}

Error Check_addr(const std::string& addr) {
  auto parsed = boost::urls::parse_absolute_uri(addr);
  if (!parsed) {
    WriteLog(LOG_LEVL_ERROR, "解析地址出错：", addr, parsed.error().message());
    return Error(fmt::format("解析地址 {} 出错：{}", addr, parsed.error().message()));
  }
  std::string host(parsed->encoded_host_and_port());
  std::string port(parsed->port());
  // A URL without a port gets 443 for https and 80 for any other scheme.
  if (port.empty()) port = parsed->scheme() == "https" ? "443" : "80";
  // host_name is empty when the host is a numeric IPv4 address, so the encoded host is used
  // instead.
  auto conn = DialTcp(std::string(parsed->host_name().empty() ? parsed->encoded_host() : parsed->host_name()),
                      port, std::chrono::seconds(3));
  if (!conn.ok()) {
    WriteLog(LOG_LEVL_ERROR, "地址网络测试不通：", host, conn.error().Message());
    return Error(fmt::format("主机地址 {} 测试不通：{}", host, conn.error().Message()), conn.error());
  }
  ::close(*conn);
  WriteLog(LOG_LEVL_DEBUG, "地址网络测试正常：", host);
  return Error();
}

Result<int> TryListen(int startPort, int endPort) {
  for (int port = startPort; port <= endPort; ++port) {
    auto conn = DialTcp("localhost", std::to_string(port), std::chrono::seconds(2));
    // A failed connection to localhost marks the port as free. Nothing is bound here, so the port
    // is not reserved for the caller. An empty range, with startPort above endPort, goes straight
    // to the Error.
    if (!conn.ok()) return port;
    ::close(*conn);
  }
  return Error(fmt::format("no available port found in range [{}, {}]", startPort, endPort));
}

std::string GetCPUID() {
  {
    // The lock covers the cache only and is released while the command runs, so a slow child
    // process does not hold up other threads here. Several first callers may therefore each run
    // it.
    std::lock_guard lock(cpuid_mu);
    if (!mCpuid.empty() || cpuid_known) return mCpuid;
  }
  std::string serial;
  bool ran = false;
  auto run = RunProgram(
      {"/bin/sh", "-c", "cat /proc/cpuinfo  | grep Serial | awk -F':' '{print $2}'"}, true);
  if (!run.ok() || run->exit_status != 0) {
    Error e = run.ok() ? Error(fmt::format("exit status {}", run->exit_status)) : run.error();
    WriteLog(LOG_LEVL_ERROR, fmt::format("获取CUPID出错：{}", e.Message()));
  } else {
    // Set on a successful run even if no serial was printed, so an empty answer is cached too,
    // while a failed run is tried again on the next call.
    ran = true;
    for (char c : run->output) {
      // awk prints what follows the colon with its leading space and a line end; " 00ab" plus
      // newline becomes "00ab".
      if (c != ' ' && c != '\r' && c != '\n') serial.push_back(c);
    }
    WriteLog(LOG_LEVL_DEBUG, fmt::format("获取CUPID：{}", serial));
  }
  std::lock_guard lock(cpuid_mu);
  mCpuid = serial;
  // A host without a serial answers the same every time; asking the shell
  // again for every new id would only cost a process start each.
  cpuid_known = ran;
  return mCpuid;
}

std::string GenerateUniqueID() {
  // fetch_add returns the old value, so the count starts at 1. It separates ids made within the
  // same second.
  uint64_t c = counter.fetch_add(1) + 1;
  // Serial "00AB", process 4660, time 1700000000 and count 1 give "00ab-1234-6553f100-1"; the
  // lower-casing matters for the serial alone. Without a serial the id begins with "-".
  std::string id = fmt::format("{}-{:x}-{:x}-{:x}", GetCPUID(), ::getpid(),
                               static_cast<int64_t>(::time(nullptr)), c);
  return ToLower(id);
}

}  // namespace korven
