#include "clock.h"

#include <iterator>

namespace korven {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

class RealTime final : public SteadyTime {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(time_point deadline, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies cv but the stop request.
    cv.wait_until(lock, stop, deadline, [] { return false; });
  }
};

}  // namespace

SteadyTime& RealSteadyTime() {
  // Never destroyed: tasks of process-wide managers may still wait on it
  // while static destructors run at exit.
  static RealTime* real = new RealTime;
  return *real;
}

SteadyTime::time_point ManualSteadyTime::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualSteadyTime::SleepUntil(time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (now_ >= deadline) return;
  auto it = deadlines_.insert(deadline);
  cv_.notify_all();
  cv_.wait(lock, stop, [&] { return now_ >= deadline; });
  deadlines_.erase(it);
}

void ManualSteadyTime::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

bool ManualSteadyTime::AwaitSleepers(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    // A sleeper whose deadline has passed is about to run, not asleep.
    auto ahead = std::distance(deadlines_.upper_bound(now_), deadlines_.end());
    return ahead >= n;
  });
}

}  // namespace korven
