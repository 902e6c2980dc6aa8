// Admission of client connections against one budget of descriptors, shared
// by every listener of the process (the HTTP server and the group-control
// WebSocket server), so that a flood on one port cannot take the descriptors
// the other needs.
//
// No connection may lock others out: one address holds only a share of the
// connections, and when they are all taken a new client takes the place of
// the connection whose client has been quiet longest. Connections that wait
// on their client (a request or handshake on its way, an idle kept-alive
// connection) may be given up that way; connections working for their client
// and long-lived ones (event streams, group-control sockets) never are.
//
// Thread-safety: every member function may be called from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace korven {

// What admission knows of a connection: whether it waits on its client (and
// so may be closed to make room for a new client), works on a request, or is
// long-lived; and when its client last moved. Thread-safe.
class ConnectionState {
 public:
  enum Phase { kWaitingOnClient, kBusy, kStream };

  ConnectionState() { Progress(); }
  Phase phase() const { return static_cast<Phase>(phase_.load()); }
  // A stream stays a stream until the connection ends.
  void SetPhase(Phase p) {
    int cur = phase_.load();
    while (cur != kStream && !phase_.compare_exchange_weak(cur, p)) {
    }
    if (p == kStream && cur != kStream && streams_) streams_->fetch_add(1);
  }
  // Counts this connection in `streams` once it becomes a stream; the owner
  // takes it out again when the connection ends.
  void CountStreamsIn(std::atomic<size_t>* streams) { streams_ = streams; }
  void Progress() {
    last_progress_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  int64_t last_progress() const { return last_progress_.load(); }

 private:
  std::atomic<int> phase_{kWaitingOnClient};
  std::atomic<int64_t> last_progress_{0};
  std::atomic<size_t>* streams_ = nullptr;
};

class ConnectionBudget {
 public:
  struct Options {
    // Connections other than long-lived ones.
    size_t max_connections = 4096;
    // Long-lived connections beyond max_connections: a browser holds them
    // for as long as it is open, so they are not taken from the room other
    // requests need.
    size_t max_streams = 16384;
    // Beyond this, a new connection from the same address takes the place of
    // that address's quietest one.
    size_t max_connections_per_address = 512;
  };

  // A connection as admission sees it.
  struct Entry {
    Entry(std::string a, boost::asio::any_io_executor e)
        : address(std::move(a)), executor(std::move(e)) {}
    ConnectionState state;
    const std::string address;              // the client's IP address
    boost::asio::any_io_executor executor;  // the connection's I/O thread
    // Closes the connection when it is given up for another; set and read
    // only on `executor`, while the connection is served.
    std::function<void()> close;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  // The limits are lowered to stay below the process's descriptor limit:
  // past it accept fails, and then nobody gets in at all.
  explicit ConnectionBudget(Options options);
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  // Admits a connection from `address` served on `executor`, closing the
  // quietest connection that waits on its client when there is no room; null
  // when every connection is working for its client. An admitted connection
  // must Leave() once, however it ends.
  EntryPtr Admit(std::string address, boost::asio::any_io_executor executor);
  void Leave(const EntryPtr& c);

  const Options& options() const { return options_; }
  // Connections admitted and not yet gone or given up.
  size_t size() const;

 private:
  EntryPtr QuietestLocked(const std::string* address) const;
  void EvictLocked(const EntryPtr& c);

  const Options options_;
  mutable std::mutex mu_;
  std::unordered_set<EntryPtr> conns_;
  std::unordered_map<std::string, size_t> per_address_;
  // Of `conns_` (or just evicted), those that are long-lived.
  std::atomic<size_t> streams_{0};
};

// The address a connection is counted under: an IPv4 client reached over an
// IPv6 socket counts as its IPv4 address.
std::string ClientAddress(const boost::asio::ip::address& address);

}  // namespace korven
