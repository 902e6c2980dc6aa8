// An in-memory map whose entries live as long as they keep being used: an
// entry nobody has set or read for longer than the lifetime is removed by the
// cache's clean-up task, between one and one and a half lifetimes after its
// last use.
//
// Thread-safety: all methods may be called from any thread. The values are
// shared with the callers, not copied, so V is normally a shared pointer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "periodicTask.h"
#include "threadSafety.h"

namespace korven {

template <class V>
class Cache {
 public:
  // Starts the clean-up task, one pass every half lifetime. `time` is both
  // what entries' ages are measured with and what the task waits on.
  // REQUIRES: `time` outlives the cache.
  explicit Cache(std::chrono::nanoseconds expiresIn, SteadyTime& time = RealSteadyTime())
      : expiresIn_(expiresIn),
        time_(time),
        task_(
            expiresIn / 2, [this] { Cleanup(); }, time) {}
  ~Cache() { task_.Stop(); }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores `value` under `key`, replacing and renewing any entry.
  void Set(const std::string& key, V value) {
    MutexLock lock(mu_);
    items_.insert_or_assign(key, Item{std::move(value), time_.Now()});
  }

  // The value, renewing its entry; an entry past its lifetime that the
  // clean-up has not removed yet is still returned.
  std::optional<V> Get(const std::string& key) {
    MutexLock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    it->second.lastAccess = time_.Now();
    return it->second.value;
  }

  // One clean-up pass: removes every entry idle for longer than the lifetime.
  void Cleanup() {
    MutexLock lock(mu_);
    auto now = time_.Now();
    std::erase_if(items_, [&](const auto& kv) { return now - kv.second.lastAccess > expiresIn_; });
  }

  size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }

 private:
  struct Item {
    V value;
    std::chrono::steady_clock::time_point lastAccess;
  };

  const std::chrono::nanoseconds expiresIn_;
  SteadyTime& time_;
  mutable Mutex mu_;
  std::unordered_map<std::string, Item> items_ GUARDED_BY(mu_);

  PeriodicTask task_;  // last: stops before the members it uses go
};

}  // namespace korven
