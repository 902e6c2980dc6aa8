#include "periodicTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace korven {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicTaskTest, RunsOnTheInjectedClocksSchedule) {
  ManualSteadyTime time;
  std::atomic<int> calls{0};
  PeriodicTask task(
      5s, [&] { ++calls; }, time);
  ASSERT_TRUE(time.AwaitSleepers(1));

  struct Step {
    std::chrono::milliseconds advance;
    int calls;  // in total after the step
  } steps[] = {
      {4999ms, 0},                     // just before the first tick
      {1ms, 1},                        // on it
      {4s, 1},     {1s, 2}, {15s, 3},  // a late wake-up runs once; the ticks it missed are skipped
      {5s, 4},                         // and the schedule keeps its phase
  };
  for (const Step& s : steps) {
    time.Advance(s.advance);
    ASSERT_TRUE(time.AwaitSleepers(1)) << "the task went back to sleep";
    EXPECT_EQ(calls.load(), s.calls) << "after " << s.advance.count() << " ms more";
  }
}

// A call that overruns three periods: skipped ticks are all dropped, a held
// tick gives exactly one more call at once and then the schedule resumes.
TEST(PeriodicTaskTest, AnOverrunIsFollowedByAtMostOneHeldTick) {
  struct Case {
    MissedTicks missed;
    int calls_after_overrun;
  };
  for (const Case c : {Case{MissedTicks::kSkip, 1}, Case{MissedTicks::kHoldOne, 2}}) {
    ManualSteadyTime time;
    std::atomic<int> calls{0};
    PeriodicTask task(
        5s,
        [&] {
          if (++calls == 1) time.Advance(15s);
        },
        time, c.missed);
    ASSERT_TRUE(time.AwaitSleepers(1));
    time.Advance(5s);
    ASSERT_TRUE(time.AwaitSleepers(1));
    EXPECT_EQ(calls.load(), c.calls_after_overrun);
    time.Advance(5s);
    ASSERT_TRUE(time.AwaitSleepers(1));
    EXPECT_EQ(calls.load(), c.calls_after_overrun + 1);
  }
}

// Destruction wakes the thread at once, however long the period.
TEST(PeriodicTaskTest, StopsPromptly) {
  std::atomic<int> calls{0};
  auto task = std::make_unique<PeriodicTask>(24h, [&] { ++calls; });
  auto destroyed = std::async(std::launch::async, [&] { task.reset(); });
  ASSERT_EQ(destroyed.wait_for(60s), std::future_status::ready) << "still waiting for its period";
  EXPECT_EQ(calls.load(), 0);
}

// A call in progress finishes before Stop returns, so the function may use
// its owner's members until then.
TEST(PeriodicTaskTest, StopWaitsForTheCallInProgress) {
  ManualSteadyTime time;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  PeriodicTask task(
      1s,
      [&] {
        entered.set_value();
        released.wait();
        finished = true;
      },
      time);
  time.Advance(1s);
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { task.Stop(); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  stopped.wait();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace korven
