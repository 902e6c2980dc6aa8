// The device routes: requests under "/proxy/" and "/sync/" forwarded to the
// API of the device they name, with the instance's node id replaced by the
// container id the device knows it by.
//
// Forwards are asynchronous on the HTTP server's own threads: a device that
// never answers holds a timer and a socket, never a thread. A forward gives
// up when the device does not accept the connection within the connect
// time-out, or when nothing moves in either direction for the stall limit.
//
// Thread-safety: DeviceProxy is immutable after SetInitNode, which must be
// called before the first request; Handle may run on many threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httpProxy.h"
#include "sessionToken.h"

namespace korven {

struct Admin;
class AccRightManager;
class AdminAuth;
class AuditLog;
class Node;
class NodeManager;

// The answers of the device routes that do not come from a device.
inline constexpr const char* kNoInstanceAnswer = "{\"code\": 2, \"msg\": \"No instance\"}";
inline constexpr const char* kTokenErrorAnswer = "{\"code\": 401, \"msg\": \"Token error\"}";
inline constexpr const char* kAccessDeniedAnswer = "{\"code\": 400, \"msg\": \"Access denied\"}";

// What of a device-route request reaches the device: the path form a route
// hands on, read once from its name ("remove", "no_name", and the instance
// forms "[dc_api_v1_]path_ip_name[_path]").
struct DeviceForm {
  enum Kind {
    kRemove,     // the instance's removal from its device
    kWholePath,  // "no_name": the request path below the mode prefix, no instance
    kInstance,   // a call on one instance, named by its container id
  } kind = kInstance;
  bool dc_api_v1 = false;  // kInstance: below "/dc_api/v1"
  bool rest = false;       // kInstance: the route's trailing "path" follows
  // The form's name ("remove", "no_name", "path_ip_name", ...) and back.
  static DeviceForm Named(std::string_view name);
  std::string Name() const;
};

// The device route templates below "/proxy/" and "/sync/", in order, with
// the path form each hands on. A removal is only ever waited for.
struct DeviceRoute {
  const char* tmpl;
  DeviceForm form;
  bool background_only;
};
const std::vector<DeviceRoute>& DeviceRoutes();

// Serves a device route of path form `form`; `sync` is the "/sync/" mode.
using DeviceHandler =
    std::function<boost::asio::awaitable<void>(HttpExchange&, DeviceForm form, bool sync)>;
// Registers every device route, "/proxy/" ones first, then "/sync/".
void AddDeviceRoutes(RouteTable& table, const DeviceHandler& handler);

// The path a device receives for a route of path form `form`, given the
// route's variables and the instance's container id (unused by kWholePath).
// `request_path` is the decoded request path; `sync` picks the mode prefix
// that kWholePath drops. The result is escaped for a request line.
std::string DevicePath(DeviceForm form, const RouteVars& vars, const std::string& cid,
                       const std::string& request_path, bool sync);

// The raw query without its "token" fields, the rest as sent.
std::string StripTokenFromQuery(const std::string& raw_query);

// The login token a device-route request carries: the query's "token", or
// else the bearer token of the Authorization header; lower-cased.
std::string DeviceRouteToken(const std::string& raw_query, const std::string& authorization);
// The same with where it came from; "" (not from the header) when none.
PresentedToken DeviceRouteTokenFrom(const std::string& raw_query, const std::string& authorization);

class DeviceProxy {
 public:
  struct Options {
    std::string sdk_port = "81";
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
    // No byte sent or received this long ends a forward; a device answer
    // that takes longer than this to begin counts as lost.
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(120)};
    size_t max_request_body = size_t{32} << 20;
    size_t max_response_body = size_t{32} << 20;
    // Where refused tokens are counted and removals and console accounts'
    // calls recorded; null: nowhere.
    AuditLog* audit = nullptr;
  };
  // The re-check of a board or core after a confirmed removal. Runs on the
  // worker pool.
  using InitNode = std::function<void(const std::shared_ptr<Node>& parent)>;

  // `rights` may be null (console users then reach nothing).
  DeviceProxy(NodeManager* tree, AdminAuth* auth, AccRightManager* rights, Options options);

  void SetInitNode(InitNode init) { init_node_ = std::move(init); }

  // Serves a request of a device route (see AddDeviceRoutes).
  boost::asio::awaitable<void> Handle(HttpExchange& ex, DeviceForm form, bool beSync);

  // Whether the session of `token` may use a route of path form `form`
  // naming instance `name` on device `ip`: "" when it may, else the
  // refusal's body.
  std::string Refusal(const std::string& token, DeviceForm form, const std::string& ip,
                      const std::string& name) const;

 private:
  struct Verdict {
    std::string refusal;           // "" when the call may go on
    std::shared_ptr<Admin> admin;  // null when the token was refused
  };
  // `client`: the caller's address, where refused API tokens count.
  Verdict Authorize(const PresentedToken& token, DeviceForm form, const std::string& ip,
                    const std::string& name, const std::string& client) const;

  NodeManager* tree_;
  AdminAuth* auth_;
  AccRightManager* rights_;
  Options options_;
  InitNode init_node_;
};

}  // namespace korven
