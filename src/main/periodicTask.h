// A background loop: one thread that calls a function once per period until
// the task is stopped. Every long-lived loop of the server (store saves,
// grant expiry, cache clean-up, liveness) is one of these, so each stops when
// its owner goes and tests can drive it with a manual clock.
//
// Ticks follow a fixed schedule from the start, like a ticker: a call that
// overruns its period skips the ticks it missed rather than running late
// ones back to back. With MissedTicks::kHoldOne, one of the missed ticks is
// kept, so an overrunning call is followed at once by exactly one more.
//
// Thread-safety: Stop may be called from any thread but the task's own
// (the function must not stop its own task).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "clock.h"

namespace korven {

enum class MissedTicks { kSkip, kHoldOne };

class PeriodicTask {
 public:
  // Starts the thread; the first call comes one period from now.
  // REQUIRES: `time` outlives the task; `period` > 0.
  PeriodicTask(std::chrono::nanoseconds period, std::function<void()> fn,
               SteadyTime& time = RealSteadyTime(), MissedTicks missed = MissedTicks::kSkip);
  // Stops and joins (see Stop).
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Wakes the thread at once and waits for it to end; a call of the
  // function in progress finishes first. Idempotent.
  void Stop();

 private:
  std::jthread thread_;
};

}  // namespace korven
