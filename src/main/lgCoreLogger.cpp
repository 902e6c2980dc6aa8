#include "lgCoreLogger.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace korven {
namespace {

struct LevelStyle {
  const char* head;
  const char* color;
};

LevelStyle StyleOf(int level) {
  switch (level) {
    case LOG_LEVL_ERROR: return {"Error", "\x1b[31m"};
    case LOG_LEVL_WARNING: return {"Warning", "\x1b[33m"};
    case LOG_LEVL_DEBUG: return {"Debug", ""};
    case LOG_LEVL_DATA: return {"Data", ""};
    case LOG_LEVL_DBDATA: return {"DBData", ""};
    case LOG_LEVL_TIME: return {"Time", "\x1b[35m"};
    case LOG_LEVL_INFO: return {"Info", "\x1b[32m"};
    default: return {"", ""};
  }
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // logging never fails its caller
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The process-wide line writer. Destination changes only at start-up or in
// tests, but is read under the same mutex as the writes.
class LineSink {
 public:
  void Write(std::string_view text) {
    std::string line = SinkPrefix();
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::lock_guard lock(mu_);
    WriteAll(fd_, line);
  }
  void SetFd(int fd) {
    std::lock_guard lock(mu_);
    fd_ = fd;
  }

 private:
  static std::string SinkPrefix() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  std::mutex mu_;
  int fd_ = STDERR_FILENO;
};

LineSink& Sink() {
  static LineSink* sink = new LineSink;  // never destroyed: threads log until _exit
  return *sink;
}

std::string BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

std::string LogValue(std::string_view s) { return std::string(s); }
std::string LogValue(bool b) { return b ? "true" : "false"; }
std::string LogValue(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e21) return fmt::format("{:.0f}", d);
  return fmt::format("{}", d);
}
std::string LogValue(const Error& e) { return e ? e.Message() : "<nil>"; }
std::string LogValue(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(' ');
    out += list[i];
  }
  out.push_back(']');
  return out;
}

std::string LogValue(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  std::string fraction;
  if (frac) {
    fraction = fmt::format(".{:09}", frac);
    while (fraction.back() == '0') fraction.pop_back();
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {}{:02}{:02} {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction, sign,
                     off / 3600, (off % 3600) / 60, tm.tm_zone ? tm.tm_zone : "");
}

std::string LocalTimeText(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

uint64_t TaskId() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

void WriteLogTexts(int level, const SourceLocation& where,
                   std::span<const std::string> values) {
  if ((level & RUNTIME_LOG_LEVL) <= 0) return;
  const LevelStyle style = StyleOf(level);
  const std::string reset = style.color[0] ? "\x1b[0m" : "";

  std::string key_info;
  if ((level & KEY_LOG_MASK) > 0) {
    std::string position =
        fmt::format("{}:{}:{}", BaseName(where.file_name()), where.line(), where.function_name());
    key_info = fmt::format("[G{:<4}][{:<50}]", TaskId(), position);
  }
  const std::string pre =
      fmt::format("[{:<7}]{}[{}]", style.head, key_info, LocalTimeText(time(nullptr)));

  std::string body = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) body.push_back(' ');
    body += values[i];
  }
  body.push_back(']');

  if (output_file) {
    if (level == LOG_LEVL_ERROR || level == LOG_LEVL_WARNING || level == LOG_LEVL_INFO) {
      WriteAll(STDOUT_FILENO, fmt::format("{} {} {} {}\n", style.color, pre, body, reset));
    }
    Sink().Write(pre + " " + body);
  } else {
    Sink().Write(fmt::format("{} {} {} {}", style.color, pre, body, reset));
  }
}

void WriteLog2File(const std::string& logPath) {
  int fd = ::open(logPath.c_str(), O_CREAT | O_APPEND | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) {
    output_file = false;
    LogFatal(fmt::format("无法打开日志文件: open {}: {}", logPath, strerror(errno)));
  }
  Sink().SetFd(fd);
  output_file = true;
}

void LogPrintln(std::string_view text) { Sink().Write(text); }

void LogFatal(std::string_view text) {
  Sink().SetFd(STDERR_FILENO);
  Sink().Write(text);
  _exit(1);
}

void SetLogSinkFdForTest(int fd) { Sink().SetFd(fd < 0 ? STDERR_FILENO : fd); }

}  // namespace korven
