// Lock contracts the compiler checks.
//
// Members annotated GUARDED_BY(mu_) and functions annotated REQUIRES(mu_) are
// checked by clang's -Wthread-safety (the clang build turns violations into
// errors); under GCC the annotations expand to nothing. The standard mutexes
// carry no annotations in libstdc++, so guarded state uses the thin wrappers
// below, which cost nothing over the standard types.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KORVEN_TSA(x) __attribute__((x))
#else
#define KORVEN_TSA(x)
#endif

#define CAPABILITY(x) KORVEN_TSA(capability(x))
#define SCOPED_CAPABILITY KORVEN_TSA(scoped_lockable)
#define GUARDED_BY(x) KORVEN_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) KORVEN_TSA(pt_guarded_by(x))
#define REQUIRES(...) KORVEN_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KORVEN_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KORVEN_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KORVEN_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KORVEN_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KORVEN_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KORVEN_TSA(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) KORVEN_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KORVEN_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KORVEN_TSA(no_thread_safety_analysis)

namespace korven {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() KORVEN_TSA(try_acquire_capability(true)) { return mu_.try_lock(); }
  // Documents, for the analysis, that the caller holds the lock.
  void AssertHeld() const KORVEN_TSA(assert_capability(this)) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex (or a SharedMutex exclusively) for its scope.
template <class M>
class SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~LockGuard() RELEASE() { mu_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M& mu_;
};
using MutexLock = LockGuard<Mutex>;
using WriterLock = LockGuard<SharedMutex>;

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable; each wait names the Mutex the caller holds, so the
// analysis can see which lock it needs.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Returns false when `deadline` passed without a signal.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool signalled = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace korven
