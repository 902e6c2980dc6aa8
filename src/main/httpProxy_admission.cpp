/*
 * Decides which connections hold a place in the budget. Admit counts a newcomer under `mu_`, first
 * evicting the quietest waiting connection when a limit is reached, and Leave takes it out again.
 * An evicted connection loses its place at once but is closed later on its own executor, so its
 * Leave must not count it out twice.
 */
#include "httpProxy_admission.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>

namespace korven {

namespace {

// The cap stays below the descriptor limit, with room for the files that
// requests open and the sockets the server dials itself.
ConnectionBudget::Options WithinDescriptorLimit(ConnectionBudget::Options o) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return o;
  // A limit of 1024 gives room for 256: 256 connections and no streams at the default caps. With
  // 20000, room is 18976, so 14880 streams fit beside 4096 connections.
  const rlim_t room = rl.rlim_cur > 4096 ? rl.rlim_cur - 1024 : rl.rlim_cur / 4;
  o.max_connections = std::min<size_t>(o.max_connections, room);
  o.max_streams = std::min<size_t>(o.max_streams, room - o.max_connections);
  return o;
}

}  // namespace

ConnectionBudget::ConnectionBudget(Options options) : options_(WithinDescriptorLimit(options)) {}

size_t ConnectionBudget::size() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

// Scans all entries with `mu_` held by the caller; null when none that matches waits on its
// client.
ConnectionBudget::EntryPtr ConnectionBudget::QuietestLocked(const std::string* address) const {
  EntryPtr best;
  for (const auto& c : conns_) {
    if (address && c->address != *address) continue;
    if (c->state.phase() != ConnectionState::kWaitingOnClient) continue;
    if (!best || c->state.last_progress() < best->state.last_progress()) best = c;
  }
  return best;
}

void ConnectionBudget::EvictLocked(const EntryPtr& c) {
  conns_.erase(c);
  if (auto it = per_address_.find(c->address); it != per_address_.end() && --it->second == 0) {
    per_address_.erase(it);
  }
  // Posted because `close` belongs to that executor; the captured pointer keeps the entry alive
  // until it runs.
  boost::asio::post(c->executor, [c] {
    if (c->close) c->close();
  });
}

ConnectionBudget::EntryPtr ConnectionBudget::Admit(std::string address,
                                                   boost::asio::any_io_executor executor) {
  auto c = std::make_shared<Entry>(std::move(address), std::move(executor));
  // Set before the entry is shared, as the pointer itself is not atomic.
  c->state.CountStreamsIn(&streams_);
  std::lock_guard lock(mu_);
  auto held = per_address_.find(c->address);
  if (held != per_address_.end() && held->second >= options_.max_connections_per_address) {
    // An address over its share makes room among its own connections only.
    auto victim = QuietestLocked(&c->address);
    if (!victim) return nullptr;
    EvictLocked(victim);
  } else if (const size_t all = conns_.size(), others = all - std::min(all, streams_.load());
             others >= options_.max_connections ||
             all >= options_.max_connections + options_.max_streams) {
    auto victim = QuietestLocked(nullptr);
    if (!victim) return nullptr;
    EvictLocked(victim);
  }
  conns_.insert(c);
  // Looked up afresh: evicting the address's last connection erases the element `held` points to.
  ++per_address_[c->address];
  return c;
}

void ConnectionBudget::Leave(const EntryPtr& c) {
  std::lock_guard lock(mu_);
  // Counted when it became a stream, whether or not it was evicted since.
  if (c->state.phase() == ConnectionState::kStream) streams_.fetch_sub(1);
  if (!conns_.erase(c)) return;  // evicted before
  if (auto it = per_address_.find(c->address); it != per_address_.end() && --it->second == 0) {
    per_address_.erase(it);
  }
}

std::string ClientAddress(const boost::asio::ip::address& address) {
  // Otherwise one client could hold two shares, one for each form of its address.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .to_string();
  }
  return address.to_string();
}

}  // namespace korven
