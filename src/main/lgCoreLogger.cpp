#include "lgCoreLogger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace korven {
namespace {

struct LevelStyle {
  const char* head;
  const char* color;
};

// clang-format off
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
// clang-format on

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

// "2006/01/02 15:04:05 " for `now`, formatted once per second per thread.
std::string_view SinkPrefix(time_t now) {
  thread_local time_t cached_at = -1;
  thread_local char text[32];
  thread_local size_t length = 0;
  if (now != cached_at) {
    struct tm tm;
    localtime_r(&now, &tm);
    auto end = fmt::format_to_n(text, sizeof text, "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec);
    length = std::min(end.size, sizeof text);
    cached_at = now;
  }
  return {text, length};
}

// The process-wide line writer. Callers append whole lines to a buffer and
// one writer thread hands it to the descriptor at most a few milliseconds
// later, so a request that logs costs a copy instead of a system call and a
// wake-up, and lines logged close together go out in one write. Lines keep
// their order and are never interleaved. A descriptor that stops taking data
// (a full pipe) holds callers back once kMaxPending bytes wait, as a direct
// write would have.
class LineSink {
 public:
  void Write(std::string_view text) {
    const time_t now = time(nullptr);
    std::unique_lock lock(mu_);
    room_.wait(lock, [this] { return pending_.size() < kMaxPending; });
    const size_t before = pending_.size();
    pending_.append(SinkPrefix(now));
    pending_.append(text);
    if (text.empty() || text.back() != '\n') pending_.push_back('\n');
    if (!started_) Start();
    // The writer is woken for the first line of a batch and once more if
    // the batch grows large; lines in between cost no wake-up.
    if (before == 0 || (before < kWriteSoon && pending_.size() >= kWriteSoon)) {
      work_.notify_one();
    }
  }
  // Returns once every line written before the call is on its descriptor.
  void Flush() {
    std::unique_lock lock(mu_);
    const uint64_t target = appended_generation();
    if (written_generation_ >= target) return;
    flush_wanted_ = true;
    work_.notify_one();
    drained_.wait(lock, [&] { return written_generation_ >= target; });
  }
  // Lines already written still go to the old descriptor.
  void SetFd(int fd) {
    Flush();
    std::lock_guard lock(mu_);
    fd_ = fd;
  }
  // For a process about to end: what is buffered goes to the current
  // descriptor, `text` to standard error. The writer gets a moment to finish
  // its batch, not more: it may be the thread that is stuck.
  void Fatal(std::string_view text) {
    std::unique_lock lock(mu_);
    drained_.wait_for(lock, std::chrono::seconds(1),
                      [this] { return written_generation_ >= taken_generation_; });
    WriteAll(fd_, pending_);
    pending_.clear();
    fd_ = STDERR_FILENO;
    std::string line(SinkPrefix(time(nullptr)));
    line.append(text);
    if (line.back() != '\n') line.push_back('\n');
    WriteAll(STDERR_FILENO, line);
  }

 private:
  static constexpr size_t kMaxPending = 4 << 20;
  static constexpr size_t kWriteSoon = 64 << 10;
  static constexpr std::chrono::milliseconds kGather{10};

  // Each batch the writer takes counts as one generation; a flush waits
  // for the batch that holds the lines pending now.
  uint64_t appended_generation() const {
    return pending_.empty() ? taken_generation_ : taken_generation_ + 1;
  }

  void Start() {
    started_ = true;
    std::thread([this] { Run(); }).detach();  // runs until the process ends
  }

  void Run() {
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return !pending_.empty(); });
      // Lines that follow within a moment go out in the same write: under
      // load that is one wake-up and one write for hundreds of lines.
      work_.wait_for(lock, kGather,
                     [this] { return flush_wanted_ || pending_.size() >= kWriteSoon; });
      flush_wanted_ = false;
      batch.clear();
      batch.swap(pending_);
      const uint64_t generation = ++taken_generation_;
      const int fd = fd_;
      room_.notify_all();
      lock.unlock();
      WriteAll(fd, batch);
      // A burst must not keep its high-water buffer for the life of the process.
      if (batch.capacity() > (256u << 10)) std::string().swap(batch);
      lock.lock();
      written_generation_ = generation;
      drained_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, room_, drained_;
  std::string pending_;
  uint64_t taken_generation_ = 0, written_generation_ = 0;
  bool started_ = false;
  bool flush_wanted_ = false;
  int fd_ = STDERR_FILENO;
};

LineSink& Sink() {
  // Never destroyed: threads log until _exit. What is still buffered when
  // the process returns from main goes out on the way.
  static LineSink* sink = [] {
    auto* s = new LineSink;
    std::atexit([] { Sink().Flush(); });
    return s;
  }();
  return *sink;
}

// Appends `text`, cut to kMaxLogValueBytes without splitting a UTF-8
// sequence, and a note of the length left out.
void AppendBounded(std::string& out, std::string_view text) {
  if (text.size() <= kMaxLogValueBytes) {
    out.append(text);
    return;
  }
  size_t keep = kMaxLogValueBytes;
  // Back off over continuation bytes so the kept part ends on a whole character.
  for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80;
       ++i) {
    --keep;
  }
  out.append(text.substr(0, keep));
  out.append(fmt::format("...({} bytes cut)", text.size() - keep));
}

const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

std::string LogValue(std::string_view s) { return std::string(s); }
std::string LogValue(bool b) { return b ? "true" : "false"; }
std::string LogValue(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e21)
    return fmt::format("{:.0f}", d);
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
  const int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  // Digit by digit: every login answer and session list carries these, and
  // the general formatter cost more than the conversion of the time itself.
  char text[] = "0000-00-00 00:00:00";
  const auto put2 = [&](int at, int v) {
    text[at] = static_cast<char>('0' + v / 10);
    text[at + 1] = static_cast<char>('0' + v % 10);
  };
  put2(0, year / 100);
  put2(2, year % 100);
  put2(5, tm.tm_mon + 1);
  put2(8, tm.tm_mday);
  put2(11, tm.tm_hour);
  put2(14, tm.tm_min);
  put2(17, tm.tm_sec);  // 60 on a leap second: still two digits
  return std::string(text, sizeof text - 1);
}

uint64_t TaskId() {
  // A thread's id never changes; asking the kernel on every log line cost a
  // system call per logged request.
  thread_local const uint64_t id = static_cast<uint64_t>(::syscall(SYS_gettid));
  return id;
}

namespace {

// LocalTimeText(now), formatted once per second per thread.
std::string_view LineTime(time_t now) {
  thread_local time_t cached_at = -1;
  thread_local std::string text;
  if (now != cached_at) {
    text = LocalTimeText(now);
    cached_at = now;
  }
  return text;
}

}  // namespace

void WriteLogTexts(int level, const SourceLocation& where,
                   std::span<const std::string> values) {
  if ((level & RUNTIME_LOG_LEVL) <= 0) return;
  const LevelStyle style = StyleOf(level);
  const std::string_view reset = style.color[0] ? "\x1b[0m" : "";

  // "<head> <key info><time> [values]", built in one buffer: this runs for
  // every management call.
  size_t room = 128;
  for (const std::string& v : values) room += std::min(v.size(), kMaxLogValueBytes + 32) + 1;
  std::string line;
  line.reserve(room);
  auto out = std::back_inserter(line);
  fmt::format_to(out, "[{:<7}]", style.head);
  if ((level & KEY_LOG_MASK) > 0) {
    fmt::basic_memory_buffer<char, 256> position;
    fmt::format_to(std::back_inserter(position), "{}:{}:{}", BaseName(where.file_name()),
                   where.line(), where.function_name());
    fmt::format_to(out, "[G{:<4}][{:<50}]", TaskId(),
                   std::string_view(position.data(), position.size()));
  }
  line.push_back('[');
  line.append(LineTime(time(nullptr)));
  line.append("] [");
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) line.push_back(' ');
    AppendBounded(line, values[i]);
  }
  line.push_back(']');

  if (output_file) {
    if (level == LOG_LEVL_ERROR || level == LOG_LEVL_WARNING || level == LOG_LEVL_INFO) {
      WriteAll(STDOUT_FILENO, fmt::format("{} {} {}\n", style.color, line, reset));
    }
    Sink().Write(line);
  } else {
    Sink().Write(fmt::format("{} {} {}", style.color, line, reset));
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

void LogPrintln(std::string_view text) {
  std::string bounded;
  AppendBounded(bounded, text);
  Sink().Write(bounded);
}

void LogFatal(std::string_view text) {
  Sink().Fatal(text);
  _exit(1);
}

void FlushLog() { Sink().Flush(); }

void SetLogSinkFdForTest(int fd) { Sink().SetFd(fd < 0 ? STDERR_FILENO : fd); }

}  // namespace korven
