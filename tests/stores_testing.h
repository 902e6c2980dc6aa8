// Fixtures shared by the store, account and session tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lgCoreLogger.h"
#include "test_util.h"
#include "yamlStore.h"
#include "yamlText.h"

namespace korven::stores_testing {

// A fresh directory, removed with its contents at the end of the scope.
using ScratchDir = testing::TempDir;

inline void WriteText(const std::string& path, const std::string& content) {
  testing::WriteFile(path, content);
}
inline std::string ReadText(const std::string& path) { return testing::ReadFile(path); }

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// The permission bits of `path` (not following a link), or ~0u when absent.
inline unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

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
using testing::LogCapture;

}  // namespace korven::stores_testing
