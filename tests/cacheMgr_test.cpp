#include "cacheMgr.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace korven {
namespace {

using namespace std::chrono_literals;

// Entries age by the manual clock, which also drives the clean-up task: each
// step of the clock waits until the task has made the passes it brought and
// sleeps again, so the tests see no pass running behind their back.
struct ManualTime {
  ManualSteadyTime time;
  struct Now {
    ManualSteadyTime* t;
    Now& operator+=(std::chrono::nanoseconds d) {
      t->Advance(d);
      EXPECT_TRUE(t->AwaitSleepers(1));
      return *this;
    }
  } now{&time};
};

TEST(CacheTest, GetOfUnknownKeyIsNone) {
  ManualTime t;
  Cache<std::shared_ptr<int>> cache(600s, t.time);
  EXPECT_FALSE(cache.Get("never").has_value());
}

TEST(CacheTest, EntriesLiveWhileUsed) {
  ManualTime t;
  Cache<std::shared_ptr<int>> cache(600s, t.time);
  auto value = std::make_shared<int>(7);
  cache.Set("used", value);
  cache.Set("idle", std::make_shared<int>(1));

  // Read every minute for half an hour, with a clean-up every five minutes.
  for (int minute = 1; minute <= 30; ++minute) {
    t.now += 1min;
    auto got = cache.Get("used");
    ASSERT_TRUE(got.has_value()) << "minute " << minute;
    EXPECT_EQ(got->get(), value.get()) << "the value is shared, not copied";
    if (minute % 5 == 0) cache.Cleanup();
  }
  EXPECT_FALSE(cache.Get("idle").has_value());
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(CacheTest, ExpiryIsMeasuredFromTheLastUse) {
  ManualTime t;
  Cache<std::shared_ptr<int>> cache(600s, t.time);
  cache.Set("k", std::make_shared<int>(1));
  t.now += 9min;
  cache.Cleanup();
  ASSERT_TRUE(cache.Get("k").has_value()) << "read after 9 minutes, and renewed";
  t.now += 10min;
  cache.Cleanup();
  EXPECT_EQ(cache.Size(), 1u) << "idle exactly the lifetime is kept";
  // Past the lifetime but not cleaned yet: still returned, and renewed.
  t.now += 1s;
  EXPECT_TRUE(cache.Get("k").has_value());
  t.now += 600s + 1ns;
  cache.Cleanup();
  EXPECT_EQ(cache.Size(), 0u);

  // Set of an existing key replaces the value and renews the entry.
  cache.Set("r", std::make_shared<int>(1));
  t.now += 500s;
  cache.Set("r", std::make_shared<int>(2));
  t.now += 500s;
  cache.Cleanup();
  auto got = cache.Get("r");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 2);
}

TEST(CacheTest, CleanupTaskRunsOnItsOwn) {
  Cache<std::shared_ptr<int>> cache(20ms);
  cache.Set("k", std::make_shared<int>(1));
  for (int i = 0; i < 1000 && cache.Size() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace
}  // namespace korven
