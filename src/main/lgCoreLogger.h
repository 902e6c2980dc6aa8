// The one logging call of the process.
//
// WriteLog(level, values...) writes one line when `level` shares a bit with
// RUNTIME_LOG_LEVL. Lines go to the line sink (standard error, or the log file
// once WriteLog2File opened it); in file mode Error, Warning and Info lines are
// also echoed in colour on standard output. Thread-safe: the sink buffers whole
// lines and a writer thread passes them on in order, moments later; FlushLog
// waits for them, and returning from main or LogFatal writes what is left.
//
// Every value, and every plain line, is cut to kMaxLogValueBytes (on a
// character boundary) with a note of how many bytes were left out: values
// often come from outside (request URIs, device answers), and one client must
// not be able to grow the log by what it sends.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error.h"

namespace korven {

inline constexpr int LOG_LEVL_NO = 0;
inline constexpr int LOG_LEVL_ERROR = 1;
inline constexpr int LOG_LEVL_WARNING = 2;
inline constexpr int LOG_LEVL_DEBUG = 4;
inline constexpr int LOG_LEVL_DATA = 8;
inline constexpr int LOG_LEVL_DBDATA = 16;
inline constexpr int LOG_LEVL_TIME = 32;
inline constexpr int LOG_LEVL_INFO = 64;

// The caller's position. clang 14, which builds the fuzz targets and checks
// the lock annotations, has no std::source_location over this standard
// library; there the builtins stand in, with the plain function name.
#if defined(__clang__) && __clang_major__ < 15
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) {
    return SourceLocation{file, line, function};
  }
  constexpr const char* file_name() const { return file_; }
  constexpr int line() const { return line_; }
  constexpr const char* function_name() const { return function_; }

  const char* file_;
  int line_;
  const char* function_;
};
#else
using SourceLocation = std::source_location;
#endif

// Longest text of one logged value; the rest is replaced by a note.
inline constexpr size_t kMaxLogValueBytes = 4096;

// Written only during start-up, read without locking afterwards.
inline int RUNTIME_LOG_LEVL = 0xffff;
inline int KEY_LOG_MASK = 0xffff;
inline bool output_file = false;

// Default text forms of logged values.
std::string LogValue(std::string_view s);
inline std::string LogValue(const std::string& s) { return s; }
inline std::string LogValue(const char* s) { return s ? s : "<nil>"; }
std::string LogValue(bool b);
std::string LogValue(double d);
inline std::string LogValue(float f) { return LogValue(static_cast<double>(f)); }
std::string LogValue(const Error& e);
std::string LogValue(std::chrono::system_clock::time_point t);
std::string LogValue(const std::vector<std::string>& list);
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) std::string LogValue(T v) {
  return std::to_string(v);
}

// Writes one log line for values already in text form.
void WriteLogTexts(int level, const SourceLocation& where,
                   std::span<const std::string> values);

template <class... Args>
struct WriteLog {
  explicit WriteLog(int level, const Args&... args,
                    SourceLocation where = SourceLocation::current()) {
    if ((level & RUNTIME_LOG_LEVL) <= 0) return;
    const std::array<std::string, sizeof...(Args)> texts{LogValue(args)...};
    WriteLogTexts(level, where, texts);
  }
};
template <class... Args>
WriteLog(int, const Args&...) -> WriteLog<Args...>;

// Opens `logPath` for appending and makes it the sink's destination; a file
// that cannot be opened ends the process with status 1.
void WriteLog2File(const std::string& logPath);

// Writes a plain line through the sink (date prefix, newline added if missing),
// for the few places that log without a level.
void LogPrintln(std::string_view text);

// Returns once every line logged before the call is on the sink's descriptor;
// for code that ends the process with _exit, and for readers of the log.
void FlushLog();

// Prints through the sink and ends the process with status 1.
[[noreturn]] void LogFatal(std::string_view text);

// The id of the running thread, printed as the task id.
uint64_t TaskId();

// Local time as "2006-01-02 15:04:05".
std::string LocalTimeText(int64_t unix_seconds);

// Points the sink at another descriptor (tests); -1 restores standard error.
void SetLogSinkFdForTest(int fd);

}  // namespace korven
