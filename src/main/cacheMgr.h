// An in-memory map whose entries live as long as they keep being used: an
// entry nobody has set or read for longer than the lifetime is removed by the
// cache's clean-up task, between one and one and a half lifetimes after its
// last use.
//
// Thread-safety: all methods may be called from any thread. The values are
// shared with the callers, not copied, so V is normally a shared pointer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

namespace korven {

template <class V>
class Cache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Starts the clean-up task, one pass every half lifetime. `clock` must only
  // move forward.
  explicit Cache(std::chrono::nanoseconds expiresIn, Clock clock = std::chrono::steady_clock::now)
      : expiresIn_(expiresIn), clock_(std::move(clock)) {
    auto period = expiresIn_ / 2;
    if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::nanoseconds(1);
    task_ = std::jthread([this, period](std::stop_token st) {
      for (;;) {
        {
          std::unique_lock lk(task_mu_);
          task_cv_.wait_for(lk, st, period, [] { return false; });
        }
        if (st.stop_requested()) return;
        Cleanup();
      }
    });
  }
  ~Cache() {
    task_.request_stop();
    task_.join();
  }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores `value` under `key`, replacing and renewing any entry.
  void Set(const std::string& key, V value) {
    std::lock_guard lock(mu_);
    items_.insert_or_assign(key, Item{std::move(value), clock_()});
  }

  // The value, renewing its entry; an entry past its lifetime that the
  // clean-up has not removed yet is still returned.
  std::optional<V> Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    it->second.lastAccess = clock_();
    return it->second.value;
  }

  // One clean-up pass: removes every entry idle for longer than the lifetime.
  void Cleanup() {
    std::lock_guard lock(mu_);
    auto now = clock_();
    std::erase_if(items_, [&](const auto& kv) { return now - kv.second.lastAccess > expiresIn_; });
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  struct Item {
    V value;
    std::chrono::steady_clock::time_point lastAccess;
  };

  const std::chrono::nanoseconds expiresIn_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Item> items_;

  std::mutex task_mu_;
  std::condition_variable_any task_cv_;
  std::jthread task_;  // last: stops before the members it uses go
};

}  // namespace korven
