// Group control: one browser drives many instances at once. A login
// registers the instances it selected (a group, keyed by its token), opens a
// WebSocket to this server, and every message it sends goes unchanged, as one
// datagram, to each instance's control port.
//
// Thread-safety: every member function may be called from any thread. A
// group's sockets are fixed before the group is published and closed when
// the last user of the group lets go of it, so relaying needs no lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "nodeMgr.h"
#include "threadSafety.h"

namespace korven {

struct MCtrlTask;

class GroupControl {
 public:
  GroupControl();
  ~GroupControl();
  GroupControl(const GroupControl&) = delete;
  GroupControl& operator=(const GroupControl&) = delete;

  // Replaces the group of `token` by one over `nodes` (their address and
  // control port). Without any node it changes nothing.
  void BeginMCtrl(const std::string& token, const std::vector<BaseInfoPtr>& nodes);
  // Forgets the group of `token` and closes the WebSocket attached to it.
  void EndMCtrl(const std::string& token);
  bool HasGroup(const std::string& token) const;
  // The sockets of the group of `token` (0 without a group).
  size_t GroupSize(const std::string& token) const;

  // Serves WebSockets on every interface at the first port from `first` to
  // `last` that can be bound; returns it, or the error when none could.
  Result<int> Serve(int first, int last);
  int port() const;
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class ApiResult;

// The host the browser reached the console by: its Host header without the
// port (an IPv6 address keeps its brackets).
std::string RequestHostName(const std::string& host);
// The group-control answer: the envelope's members and, when given, "addr".
std::string CtrlAnswer(const ApiResult& r, const std::string* addr);

// The process's group control.
GroupControl& MCtrl();

// Starts the group-control server from PROXY_WS_PORT up to 30 above it and
// stores the port used in PROXY_WS_PORT. Without a free port it logs and
// group control stays unavailable.
void start_mctrl_server();

}  // namespace korven
