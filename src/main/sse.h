// The event hub: the open server-sent-events streams of logged-in browsers.
//
// Publishers hand a frame to every stream or to the streams of one account.
// The frame is passed once to each I/O thread that serves streams, which
// writes it to its streams on the spot; a stream whose browser does not read
// keeps up to 256 frames, and one that falls further behind is dropped
// rather than making anybody wait for a slow browser. Publishers are served
// one at a time, so every stream sees their frames in the same order, and
// return without waiting for any write. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "threadSafety.h"

namespace korven {

class HttpExchange;

class Hub {
 public:
  static constexpr size_t kQueueCapacity = 256;

  // Resolves a login token to the account's user name, or an error whose
  // message is answered to the browser.
  using TokenCheck = std::function<Result<std::string>(const std::string& token)>;

  explicit Hub(TokenCheck check_token);
  ~Hub();

  void Broadcast(const std::string& eventType, const std::string& data);
  void SendToAccount(const std::string& uname, const std::string& eventType,
                     const std::string& data);

  // The handler of "/events".
  boost::asio::awaitable<void> SSEHandler(HttpExchange& ex);

  size_t ClientCount() const;

  static std::string Frame(const std::string& eventType, const std::string& data);

  // Known only where the streams are served.
  struct Client;
  struct Shard;
  struct SharedFrame;

 private:
  void Register(const std::shared_ptr<Client>& c);
  void Unregister(const std::shared_ptr<Client>& c);
  void Deliver(const std::string* tag, const std::string& frame);
  static void DeliverOnThread(Shard& shard, const std::shared_ptr<const SharedFrame>& frame,
                              const std::string* tag);

  TokenCheck check_token_;
  mutable Mutex mu_;
  // By I/O context, those that serve streams now.
  std::unordered_map<const void*, std::shared_ptr<Shard>> shards_ GUARDED_BY(mu_);
  size_t client_count_ GUARDED_BY(mu_) = 0;
};

}  // namespace korven
