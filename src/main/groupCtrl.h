// Group control: one browser drives many instances at once. A login
// registers the instances it selected (a group, keyed by its token), opens a
// WebSocket to this server, and every message it sends goes unchanged, as one
// datagram, to each instance's control port.
//
// Only a live session may relay: the WebSocket handshake checks the token's
// session, and an open socket holds its session as in use. A group that ends
// (its session ended, "end", a new "begin", or its socket closed) closes
// every socket relaying to it.
//
// The server admits its clients against a ConnectionBudget shared with the
// HTTP server, and gives a handshake a few seconds: half-open connections
// cannot take the descriptors everybody else needs.
//
// Thread-safety: every member function may be called from any thread. A
// group's sockets are fixed before the group is published and closed when
// the last user of the group lets go of it, so relaying needs no lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adminAuth.h"
#include "error.h"
#include "nodeMgr.h"
#include "threadSafety.h"

namespace korven {

class AuditLog;
class ConnectionBudget;
struct MCtrlTask;

// Who drives a group, for its session's audit records.
struct GroupOwner {
  std::string uname;
  int utype = 0;
  std::string addr;  // host:port of the browser that began it
};

class GroupControl {
 public:
  GroupControl();
  ~GroupControl();
  GroupControl(const GroupControl&) = delete;
  GroupControl& operator=(const GroupControl&) = delete;

  // Replaces the group of `token` by one over `nodes` (their address and
  // control port). Without any node it changes nothing. With the serve
  // options' audit trail, the session's begin (the instances reached) and
  // end (what was relayed) are recorded for `owner`.
  void BeginMCtrl(const std::string& token, const std::vector<BaseInfoPtr>& nodes,
                  const GroupOwner& owner = {});
  // Forgets the group of `token` and closes the WebSockets relaying to it.
  void EndMCtrl(const std::string& token);
  bool HasGroup(const std::string& token) const;
  // The sockets of the group of `token` (0 without a group).
  size_t GroupSize(const std::string& token) const;

  struct ServeOptions {
    // The session of a login token from the query of a socket from `client`
    // (host and port), or an error when there is none (unknown or ended).
    // Without it every socket is refused.
    std::function<Result<AdminPtr>(const std::string& token, const std::string& client)>
        check_token;
    // Shared with the process's other listeners; null: one of the server's
    // own with the default limits.
    std::shared_ptr<ConnectionBudget> budget;
    // From the connection until the upgrade has been answered. An open
    // socket has no time limit.
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(5)};
    // Where refused tokens are counted and sessions recorded; null: nowhere.
    AuditLog* audit = nullptr;
  };

  // Serves WebSockets on every interface at the first port from `first` to
  // `last` that can be bound; returns it, or the error when none could.
  Result<int> Serve(int first, int last, ServeOptions options);
  int port() const;
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process's group control.
GroupControl& MCtrl();

struct MCtrlStart {
  std::string port;  // as configured; a text that is not a number counts as 0
  int span = 30;     // the ports above `port` tried when it is taken
  GroupControl::ServeOptions serve;
};

// Starts the process's group control on the first port of the range that can
// be bound and returns it (MCtrl().port() tells it later). Without a free
// port it logs and group control stays unavailable.
Result<int> start_mctrl_server(MCtrlStart start);

}  // namespace korven
