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
// session, and it ends when the session ends.
//
// A browser that asks for it (a "Last-Event-ID" header, as a browser sends
// when it reconnects, or "since" in the query) gets its frames with ids, and
// first the frames it missed since the id it names, from the frames the hub
// keeps for a while; when those do not reach back that far, or the id is not
// one of this process's, it gets one "reset" frame instead: whatever it
// shows must be read again. A browser may also ask for a comment line after
// some seconds of silence ("heartbeat"), so that proxies in between do not
// cut a quiet stream. Browsers that ask for neither get the frames as they
// always did. Thread-safety: thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "adminAuth.h"
#include "clock.h"
#include "error.h"
#include "grantView.h"
#include "periodicTask.h"
#include "sse_replay.h"
#include "threadSafety.h"

namespace korven {

class AuditLog;
class HttpExchange;

struct HubOptions {
  ReplayLimits replay;
  // The first part of every id; "" draws a random one.
  std::string epoch;
  // The unit of a stream's heartbeat, on `time` (the real clock when null).
  std::chrono::nanoseconds heartbeat_unit = std::chrono::seconds(1);
  SteadyTime* time = nullptr;
  // Checks a token as the request presents it, with where it came from and
  // the client's address; when set it is used instead of the token check,
  // and the Authorization header is read when the form has no token (the
  // only place an API token is taken from).
  std::function<Result<AdminPtr>(const PresentedToken&, const std::string& client)> check_request;
};

class Hub {
 public:
  static constexpr size_t kQueueCapacity = 256;

  // Resolves a login token to its session, or an error whose message is
  // answered to the browser.
  using TokenCheck = std::function<Result<AdminPtr>(const std::string& token)>;

  // `clock` decides whether a grant is still running when a frame is sent,
  // and how old a kept frame is.
  explicit Hub(TokenCheck check_token, UnixClock clock = UnixNow, HubOptions options = {});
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

  // The handler of "/events"; refused tokens are counted in `audit` when
  // it is not null.
  boost::asio::awaitable<void> SSEHandler(HttpExchange& ex, AuditLog* audit = nullptr);

  size_t ClientCount() const;
  const std::string& epoch() const { return epoch_; }

  static std::string Frame(const std::string& eventType, const std::string& data);

  // Known only where the streams are served.
  struct Client;
  struct Shard;
  struct SharedFrame;
  struct AccountGrants;
  struct Resumption;

 private:
  // `resume`: the id the browser named ("" for none, to start from now),
  // or null when it did not ask for ids. Fills `out` with what it gets first.
  void Register(const std::shared_ptr<Client>& c, const std::string* resume, Resumption& out);
  void Unregister(const std::shared_ptr<Client>& c);
  // On the stream's thread right after it registered: what it gets first,
  // and its response head at once.
  void Begin(const std::shared_ptr<Client>& c, const Resumption& r);
  std::shared_ptr<AccountGrants> GrantsOf(const std::string& uname);
  void Deliver(bool to_account, const std::string& subject, const std::string& frame);
  static void DeliverOnThread(Shard& shard, const std::shared_ptr<const SharedFrame>& frame);
  void Tick();
  uint64_t HeartbeatNow() const;
  static void SweepOnThread(Shard& shard, uint64_t now);

  const TokenCheck check_token_;
  const std::function<Result<AdminPtr>(const PresentedToken&, const std::string&)> check_request_;
  const UnixClock clock_;
  const std::string epoch_;
  SteadyTime& time_;
  const std::chrono::nanoseconds heartbeat_unit_;
  const SteadyTime::time_point started_;
  Mutex grants_mu_;
  // Every account told about, whether or not it has a stream open now.
  std::unordered_map<std::string, std::shared_ptr<AccountGrants>> grants_ GUARDED_BY(grants_mu_);
  mutable Mutex mu_;
  // By I/O context, those that serve streams now.
  std::unordered_map<const void*, std::shared_ptr<Shard>> shards_ GUARDED_BY(mu_);
  size_t client_count_ GUARDED_BY(mu_) = 0;
  // Frames are numbered under the lock, in the order every stream sees
  // them; the buffer knows the last number given.
  ReplayBuffer<std::shared_ptr<const SharedFrame>> replay_ GUARDED_BY(mu_);
  // Last: it calls Tick until it is stopped.
  std::unique_ptr<PeriodicTask> ticker_;
};

}  // namespace korven
