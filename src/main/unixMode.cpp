/*
 * Keeps one instance per working directory through a file lock, finds the host's outgoing IPv4
 * address, and turns shutdown signals into something a thread can wait for. The lock descriptor
 * and the signal pipe are process-wide state without a mutex. The signal handler writes the signal
 * number into the pipe and the waiting thread reads it back, so the pipe has to be set up before
 * anyone waits.
 */
#include "unixMode.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "Util.h"
#include "lgCoreLogger.h"

namespace korven {
namespace {

// Stays open while the lock is held, since closing it would drop the flock; -1 means no lock.
int mLockFile = -1;
int signal_pipe[2] = {-1, -1};

// Runs in signal context, so it makes only the async-signal-safe write call and restores errno for
// the code it interrupted.
void OnShutdownSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  int saved = errno;
  // A full pipe drops the signal: the queue holds one entry.
  [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

Result<bool> EnsureSingleInstance(std::chrono::milliseconds waitDuration) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Close-on-exec, or a child (a browser opener, ping) would keep the lock.
    int fd = ::open("KORVEN.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      return Error(fmt::format("无法打开锁文件: open KORVEN.lock: {}", ErrnoText(errno)));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      mLockFile = fd;
      return true;
    }
    int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) {
      return Error(fmt::format("获取文件锁时出错: {}", ErrnoText(err)));
    }
    // Tested after an attempt, so a zero wait still tries once. With 2500 ms the tries fall at
    // about 0, 1, 2 and 3 s, and the last one gives up.
    if (std::chrono::steady_clock::now() - start > waitDuration) return false;
    WriteLog(LOG_LEVL_DEBUG, "等待其它实例退出...");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void ReleaseSingle() {
  if (mLockFile < 0) return;
  if (::flock(mLockFile, LOCK_UN) != 0) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("释放文件锁时出错: {}\n", ErrnoText(errno)));
  }
  if (::close(mLockFile) != 0) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("关闭锁文件时出错: {}\n", ErrnoText(errno)));
  }
  WriteLog(LOG_LEVL_DEBUG, "锁文件已成功关闭,服务关闭");
  mLockFile = -1;
}

Result<std::string> GetInternalIP() {
  auto fail = [](const std::string& detail) {
    return Error("internal IP fetch failed, detail:" + detail);
  };
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + ErrnoText(errno));
  // Connecting a datagram socket sends nothing; the kernel only picks the
  // outgoing interface. Any routable address serves (this one is reserved for
  // documentation and never answers).
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, "198.51.100.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    int err = errno;
    ::close(fd);
    return fail("dial udp 198.51.100.1:80: connect: " + ErrnoText(err));
  }
  struct sockaddr_in local {};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  ::close(fd);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text);
}

void CatchShutdownSignals() {
  // A repeated call keeps the existing pipe and only installs the handlers again. The pipe comes
  // first because the handler writes to it.
  if (signal_pipe[0] < 0) {
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      WriteLog(LOG_LEVL_ERROR, "pipe:", ErrnoText(errno));
      return;
    }
    ::fcntl(signal_pipe[1], F_SETPIPE_SZ, 4096);
  }
  struct sigaction sa {};
  sa.sa_handler = OnShutdownSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

int WaitShutdownSignal() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(signal_pipe[0], &b, 1);
    if (n == 1) return b;
    // EAGAIN means the pipe is empty. Other errors, such as EBADF when the pipe was never created,
    // return 0, which is no signal's number.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return 0;
    // The pipe is non-blocking for the handler's sake; wait until readable.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(signal_pipe[0], &set);
    ::pselect(signal_pipe[0] + 1, &set, nullptr, nullptr, nullptr, nullptr);
  }
}

LivenessTask::LivenessTask(std::chrono::milliseconds period, SteadyTime& time)
    : task_(
          period, [] { WriteLog(LOG_LEVL_DEBUG, "Alive:", std::chrono::system_clock::now()); },
          time) {}

// Chosen at compile time, so it names the build's target: a 32-bit x86 build on a 64-bit machine
// still reports "386".
const char* ProcessorFamily() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace korven
