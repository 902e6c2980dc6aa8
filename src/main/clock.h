// Time sources that callers inject so that tests control time: Unix seconds
// for what the stores and sessions record, and a steady clock that periodic
// tasks wait on.
//
// Thread-safety: every function and method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>

namespace korven {

// Unix seconds.
using UnixClock = std::function<int64_t()>;
int64_t UnixNow();

// What a periodic task reads and sleeps on.
class SteadyTime {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~SteadyTime() = default;
  virtual time_point Now() = 0;
  // Returns once Now() has reached `deadline`, or at once when `stop` is
  // requested (also while sleeping).
  virtual void SleepUntil(time_point deadline, std::stop_token stop) = 0;
};

// The machine's steady clock.
SteadyTime& RealSteadyTime();

// A steady clock that moves only when Advance is called; sleepers wake when
// it passes their deadline.
class ManualSteadyTime final : public SteadyTime {
 public:
  time_point Now() override;
  void SleepUntil(time_point deadline, std::stop_token stop) override;
  void Advance(std::chrono::nanoseconds d);
  // Blocks until `n` threads sleep on a deadline still ahead, or `limit` of
  // real time passed; returns whether they do. Lets a test know that a task
  // has finished reacting to the last Advance.
  bool AwaitSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  time_point now_{};
  std::multiset<time_point> deadlines_;  // of the threads asleep
};

}  // namespace korven
