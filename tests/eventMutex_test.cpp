/*
 * Checks that concurrent requests for one key get the same mutex, that different keys get
 * different ones, and that holding one key delays just the callers that lock it.
 */
#include "eventMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace korven {
namespace {

TEST(EventMutexManagerTest, OneMutexPerKey) {
  EventMutexManager mgr;
  std::mutex* first = nullptr;
  std::mutex* second = nullptr;
  std::thread a([&] { first = &mgr.GetEventLock("node1_acc"); });
  std::thread b([&] { second = &mgr.GetEventLock("node1_acc"); });
  a.join();
  b.join();
  EXPECT_EQ(first, second);
  EXPECT_NE(&mgr.GetEventLock("node1_acc"), &mgr.GetEventLock("update_sys"));
}

TEST(EventMutexManagerTest, HeldKeyBlocksOnlyItsOwnCallers) {
  EventMutexManager mgr;
  std::mutex& held = mgr.GetEventLock("update_sys");
  held.lock();

  // Same key: the mutex is handed out at once, and locking it waits.
  std::atomic<bool> got_mutex{false}, acquired{false};
  std::thread same([&] {
    std::mutex& m = mgr.GetEventLock("update_sys");
    got_mutex = true;
    std::lock_guard lock(m);
    acquired = true;
  });
  // Another key proceeds while the first is held.
  auto other = std::async(std::launch::async, [&] {
    std::lock_guard lock(mgr.GetEventLock("update_sys_res"));
    return true;
  });
  // This waits while update_sys is still held, so two keys sharing a mutex would hang the test
  // here.
  EXPECT_TRUE(other.get());
  while (!got_mutex) std::this_thread::yield();
  // No timing can break this check, since held is not unlocked until further down.
  EXPECT_FALSE(acquired.load());

  held.unlock();
  same.join();
  EXPECT_TRUE(acquired.load());
}

}  // namespace
}  // namespace korven
