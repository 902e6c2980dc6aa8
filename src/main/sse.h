// The event hub: the open server-sent-events streams of logged-in browsers.
//
// Publishers hand a frame to every stream or to the streams of one account;
// each stream has a queue of 256 frames, and a stream whose queue is full is
// dropped rather than making anybody wait for a slow browser. The hub's lock
// plays the part of a run loop: publishers are served one at a time and
// return once the frame sits in every queue. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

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

 private:
  struct Client;
  void Register(const std::shared_ptr<Client>& c);
  void Unregister(const std::shared_ptr<Client>& c);
  void Deliver(const std::string* tag, const std::string& frame);

  TokenCheck check_token_;
  mutable Mutex mu_;
  std::unordered_set<std::shared_ptr<Client>> clients_ GUARDED_BY(mu_);
};

}  // namespace korven
