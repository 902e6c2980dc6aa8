// Fixtures shared by the store, account and session tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lgCoreLogger.h"
#include "yamlStore.h"

namespace korven::stores_testing {

// A fresh directory, removed with its contents at the end of the scope.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = "/tmp/korven-stores-XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteText(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Unix seconds that only move when the test says so.
class FakeClock {
 public:
  explicit FakeClock(int64_t start = 1'700'000'000) : now_(start) {}
  int64_t Now() const { return now_.load(); }
  void Advance(int64_t seconds) { now_ += seconds; }
  UnixClock AsClock() {
    return [this] { return now_.load(); };
  }

 private:
  std::atomic<int64_t> now_;
};

// Options for a store whose task never ticks on its own during a test.
inline StoreOptions ManualOptions(FakeClock& clock) {
  StoreOptions o;
  o.clock = clock.AsClock();
  o.tick = std::chrono::hours(1);
  return o;
}

// Captures the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    path_ = "/tmp/korven-stores-log-XXXXXX";
    fd_ = ::mkstemp(path_.data());
    SetLogSinkFdForTest(fd_);
  }
  ~LogCapture() {
    SetLogSinkFdForTest(-1);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string Text() const { return ReadText(path_); }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace korven::stores_testing
