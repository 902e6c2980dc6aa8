/*
 * Slows down repeated failed logins by keeping failure counts and lock times per client address
 * and per account. An attempt is counted as failed before its password is checked, and a success
 * wipes both counts, so callers must run TryAttempt, then the check, then Succeeded. A success
 * also marks that user and client as trusted for a while, which gets them past the account's lock
 * but not the address's. Callers without an account to count use AddressAllowed and AddressFailed
 * on the same address counts. The maps are bounded in size and are read and changed under mu_.
 */
#include "adminAuth_throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "lgCoreLogger.h"

namespace korven {

// Steady time does not jump when the wall clock is set; its values mean nothing outside the
// running system.
int64_t SteadyMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string ClientKey(const std::string& address) {
  std::string host = address;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (size_t colon = host.rfind(':');
             colon != std::string::npos && host.find(':') == colon) {
    host.resize(colon);
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    // Zeroing the low 8 bytes puts all addresses of one /64 network under one key, so changing
    // address within it does not start a new count.
    std::memset(v6.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &v6, text, sizeof text)) return std::string(text) + "/64";
  }
  return host;
}

// Keeps a map below max_entries: first drops what no longer matters, then
// the oldest.
template <class Map, class Stale, class Age>
void LoginThrottle::MakeRoom(Map& map, Stale stale, Age age) {
  if (map.size() < options_.max_entries) return;
  std::erase_if(map, [&](const auto& kv) { return stale(kv.second); });
  // The empty check ends the loop even when max_entries is 0.
  while (!map.empty() && map.size() >= options_.max_entries) {
    auto oldest = std::min_element(map.begin(), map.end(), [&](const auto& a, const auto& b) {
      return age(a.second) < age(b.second);
    });
    map.erase(oldest);
  }
}

LoginThrottle::LoginThrottle(LoginThrottleOptions options) : options_(std::move(options)) {}

bool LoginThrottle::TryAttempt(const std::string& user, bool known_user,
                               const std::string& address) {
  const std::string client = ClientKey(address);
  MutexLock lock(mu_);
  const int64_t now = options_.clock();
  if (Locked(addresses_, client, now)) return false;
  if (known_user && !Trusted(user + "\n" + client, now) && Locked(accounts_, user, now)) {
    return false;
  }
  // Counting under the same lock as the checks keeps parallel attempts from all passing before one
  // is recorded. Unknown names count only against the address.
  CountFailure(addresses_, client, options_.free_address_failures, options_.max_address_lock, now);
  if (known_user) {
    CountFailure(accounts_, user, options_.free_account_failures, options_.max_account_lock, now);
  }
  return true;
}

void LoginThrottle::Succeeded(const std::string& user, const std::string& address) {
  const std::string client = ClientKey(address);
  MutexLock lock(mu_);
  const int64_t now = options_.clock();
  addresses_.erase(client);
  accounts_.erase(user);
  const std::string pair = user + "\n" + client;
  // Renewing an existing pair adds no entry, so nothing needs to be evicted.
  if (!trusted_until_.count(pair)) {
    MakeRoom(
        trusted_until_, [&](int64_t until) { return until <= now; },
        [](int64_t until) { return until; });
  }
  trusted_until_[pair] = now + options_.trust_for.count();
}

bool LoginThrottle::AddressAllowed(const std::string& address) {
  const std::string client = ClientKey(address);
  MutexLock lock(mu_);
  return !Locked(addresses_, client, options_.clock());
}

void LoginThrottle::AddressFailed(const std::string& address) {
  const std::string client = ClientKey(address);
  MutexLock lock(mu_);
  CountFailure(addresses_, client, options_.free_address_failures, options_.max_address_lock,
               options_.clock());
}

bool LoginThrottle::Locked(const EntryMap& map, const std::string& key, int64_t now) {
  auto it = map.find(key);
  return it != map.end() && now < it->second.locked_until;
}

void LoginThrottle::CountFailure(EntryMap& map, const std::string& key, int free,
                                 std::chrono::milliseconds cap, int64_t now) {
  auto it = map.find(key);
  if (it == map.end()) {
    MakeRoom(
        map,
        [&](const Entry& e) {
          return now >= e.locked_until && now - e.last_failure >= options_.forget_after.count();
        },
        [](const Entry& e) { return e.last_failure; });
    it = map.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  if (now - e.last_failure >= options_.forget_after.count()) e.failures = 0;
  e.failures = std::min(e.failures + 1, 1 << 20);
  e.last_failure = now;
  if (e.failures <= free) return;
  int64_t span = options_.first_lock.count();
  // With free = 3 and first_lock = 1000 ms, failure 4 locks for 1000, failure 5 for 2000 and
  // failure 6 for 4000, until cap limits it.
  for (int i = free + 1; i < e.failures && span > 0 && span < cap.count(); ++i) span *= 2;
  span = std::min<int64_t>(span, cap.count());
  e.locked_until = now + span;
  WriteLog(LOG_LEVL_WARNING, "Login failures:", key, e.failures, "locked for ms:", span);
}

bool LoginThrottle::Trusted(const std::string& pair, int64_t now) const {
  auto it = trusted_until_.find(pair);
  return it != trusted_until_.end() && now < it->second;
}

}  // namespace korven
