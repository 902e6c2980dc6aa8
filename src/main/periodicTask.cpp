#include "periodicTask.h"

#include <utility>

namespace korven {

PeriodicTask::PeriodicTask(std::chrono::nanoseconds period, std::function<void()> fn,
                           SteadyTime& time, MissedTicks missed) {
  if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::nanoseconds(1);
  // The schedule starts here, not when the thread first runs, so that a
  // test's clock cannot move between construction and the first deadline.
  SteadyTime::time_point next = time.Now() + period;
  thread_ =
      std::jthread([period, next, missed, fn = std::move(fn), &time](std::stop_token stop) mutable {
        for (;;) {
          time.SleepUntil(next, stop);
          if (stop.stop_requested()) return;
          fn();
          auto now = time.Now();
          next += period;
          if (next <= now) {
            // The latest tick that fell due stays pending when one is held.
            next += ((now - next) / period + (missed == MissedTicks::kHoldOne ? 0 : 1)) * period;
          }
        }
      });
}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace korven
