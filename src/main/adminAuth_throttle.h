// Slows down password guessing at the login.
//
// Failures are counted per client address and per account. Past a few free
// failures each further one locks its key for a time that doubles up to a cap;
// while a key is locked the login does not look at the password at all and
// answers as a wrong password would, so guesses made then are wasted and the
// caller never waits. The lock of an address can grow long, since it only
// hurts whoever guesses from there. The lock of an account stays short and
// does not apply to addresses that have logged in to that account before, so
// an attacker cannot keep its owner out. A successful login clears both.
//
// Addresses are counted by host (the client port changes with every
// connection) and IPv6 hosts by their /64 network, which one client usually
// holds whole.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "threadSafety.h"

namespace korven {

// Milliseconds on a clock that never steps back.
using MillisClock = std::function<int64_t()>;
int64_t SteadyMillis();

struct LoginThrottleOptions {
  int free_address_failures = 5;
  int free_account_failures = 10;
  std::chrono::milliseconds first_lock{1000};
  std::chrono::milliseconds max_address_lock{std::chrono::minutes(1)};
  std::chrono::milliseconds max_account_lock{std::chrono::seconds(30)};
  // A key whose last failure is this old starts counting afresh.
  std::chrono::milliseconds forget_after{std::chrono::minutes(15)};
  // How long an address that logged in to an account passes that account's lock.
  std::chrono::milliseconds trust_for{std::chrono::hours(24 * 30)};
  // Bound on the addresses (and on the trusted pairs) remembered at once.
  size_t max_entries = 10000;
  MillisClock clock = SteadyMillis;
};

// The part of "host:port" (or "[v6]:port") that identifies a client.
std::string ClientKey(const std::string& address);

class LoginThrottle {
 public:
  explicit LoginThrottle(LoginThrottleOptions options = {});

  // Whether a login of `user` from `address` may have its password checked
  // now. `known_user` says whether such an account exists: only accounts are
  // counted by name, so made-up names cannot fill the memory. An allowed
  // attempt counts as a failure at once (until Succeeded), so guesses sent in
  // parallel cannot all slip in before the first one is counted.
  bool TryAttempt(const std::string& user, bool known_user, const std::string& address);
  // The attempt succeeded: forgets the failures of the user and the address,
  // and trusts the address for this user.
  void Succeeded(const std::string& user, const std::string& address);

  // API tokens: whether `address` may present one now (not while it is
  // locked), and a refused one counted as a failed login of the address.
  // A token accepted clears nothing: holding one token must not make
  // guessing others free.
  bool AddressAllowed(const std::string& address);
  void AddressFailed(const std::string& address);

 private:
  struct Entry {
    int failures = 0;
    int64_t last_failure = 0;
    int64_t locked_until = 0;
  };
  using EntryMap = std::unordered_map<std::string, Entry>;

  static bool Locked(const EntryMap& map, const std::string& key, int64_t now);
  void CountFailure(EntryMap& map, const std::string& key, int free, std::chrono::milliseconds cap,
                    int64_t now);
  bool Trusted(const std::string& pair, int64_t now) const REQUIRES(mu_);
  template <class Map, class Stale, class Age>
  void MakeRoom(Map& map, Stale stale, Age age);

  const LoginThrottleOptions options_;
  Mutex mu_;
  EntryMap addresses_ GUARDED_BY(mu_);
  EntryMap accounts_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int64_t> trusted_until_ GUARDED_BY(mu_);  // user "\n" address
};

}  // namespace korven
