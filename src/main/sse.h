// The event hub: the open server-sent-events streams of logged-in browsers.
//
// Publishers hand a frame to the streams that may see it: a node's event to
// every administrator's and operator's stream and to the console streams of
// accounts holding a running grant for that instance; an account's own event
// to that account's streams. The frame is passed once to each I/O thread that
// serves streams, which decides per stream and writes it to its streams on
// the spot; a stream whose browser does not read keeps up to 256 frames, and
// one that falls further behind is dropped rather than making anybody wait
// for a slow browser. Publishers are served one at a time, so every stream
// sees their frames in the same order, and return without waiting for any
// write. A stream belongs to its login session: it counts as use of the
// session, and it ends when the session ends. Thread-safety: thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "adminAuth.h"
#include "clock.h"
#include "error.h"
#include "grantView.h"
#include "threadSafety.h"

namespace korven {

class HttpExchange;

class Hub {
 public:
  static constexpr size_t kQueueCapacity = 256;

  // Resolves a login token to its session, or an error whose message is
  // answered to the browser.
  using TokenCheck = std::function<Result<AdminPtr>(const std::string& token)>;

  // `clock` decides whether a grant is still running when a frame is sent.
  explicit Hub(TokenCheck check_token, UnixClock clock = UnixNow);
  ~Hub();

  // A frame about no instance: administrators' and operators' streams only.
  void Broadcast(const std::string& eventType, const std::string& data);
  // A node's event; `instance` is the node's Id when it is an Android
  // instance, otherwise "". Administrators' and operators' streams get it;
  // any other account's streams only while the account holds a running
  // grant for the instance.
  void BroadcastNode(const std::string& eventType, const std::string& data,
                     const std::string& instance);
  void SendToAccount(const std::string& uname, const std::string& eventType,
                     const std::string& data);
  // The grants `uname` holds from now on. An account never told holds none.
  void SetGrants(const std::string& uname, GrantViewPtr grants);
  // Ends every stream of the session with `token`: its connection closes.
  // Does not wait for that.
  void CloseSession(const std::string& token);

  // The handler of "/events".
  boost::asio::awaitable<void> SSEHandler(HttpExchange& ex);

  size_t ClientCount() const;

  static std::string Frame(const std::string& eventType, const std::string& data);

  // Known only where the streams are served.
  struct Client;
  struct Shard;
  struct SharedFrame;
  struct AccountGrants;

 private:
  void Register(const std::shared_ptr<Client>& c);
  void Unregister(const std::shared_ptr<Client>& c);
  std::shared_ptr<AccountGrants> GrantsOf(const std::string& uname);
  void Deliver(bool to_account, const std::string& subject, const std::string& frame);
  static void DeliverOnThread(Shard& shard, const std::shared_ptr<const SharedFrame>& frame);

  const TokenCheck check_token_;
  const UnixClock clock_;
  Mutex grants_mu_;
  // Every account told about, whether or not it has a stream open now.
  std::unordered_map<std::string, std::shared_ptr<AccountGrants>> grants_ GUARDED_BY(grants_mu_);
  mutable Mutex mu_;
  // By I/O context, those that serve streams now.
  std::unordered_map<const void*, std::shared_ptr<Shard>> shards_ GUARDED_BY(mu_);
  size_t client_count_ GUARDED_BY(mu_) = 0;
};

}  // namespace korven
