// The HTTP server that carries everything a browser uses: the console's
// pages, the management API, event streams, shared files and the device
// routes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "httpProxy_router.h"

namespace korven {

class ConnectionBudget;
class HttpExchange;

using HttpHandler = std::function<boost::asio::awaitable<void>(HttpExchange&)>;
using DeviceHandler = std::function<boost::asio::awaitable<void>(
    HttpExchange&, const std::string& format, bool sync)>;

// The handlers behind the fixed routes; a missing handler leaves its route
// out, so requests for it fall through to the web root.
struct RouteHandlers {
  HttpHandler ajax;      // "/ajax.php"
  HttpHandler api;       // "/api"
  HttpHandler upload;    // "/upload"
  HttpHandler events;    // "/events"
  DeviceHandler device;  // "/proxy/..." and "/sync/..."
};

// The routes in their fixed order, the handler of each, and the handler of
// paths no route matches.
struct RouteTable {
  Router router;
  std::vector<HttpHandler> handlers;
  HttpHandler fallback;
};
// Serves the web root for unrouted paths and the share root below "/share";
// files in them are read per request.
RouteTable BuildRouteTable(const RouteHandlers& h, const std::string& web_root,
                           const std::string& share_root);

// The device route templates below "/proxy/" and "/sync/", in order, with the
// path form each hands on.
struct DeviceRoute {
  const char* tmpl;
  const char* format;
  bool background_only;
};
const std::vector<DeviceRoute>& DeviceRoutes();

// Adds the cross-origin headers; answers OPTIONS itself.
HttpHandler enableCORS(HttpHandler next);

// Writes status 200 with `txt`, or the default body when it is empty.
boost::asio::awaitable<void> ImmediateResponseHandler(HttpExchange& ex, const std::string& txt);

// Serves a route table. No connection may lock others out: a client that
// stalls or idles lets go of its connection after a limit, and connections
// are admitted against a ConnectionBudget (a share per address; when all are
// taken a new client takes the place of the quietest). Event streams are
// exempt from the time limits and are never given up for others.
class HttpServer {
 public:
  struct Options {
    int threads = 0;  // 0: one per processor, at least two
    // Connections other than event streams (without a shared budget).
    size_t max_connections = 4096;
    // Event streams beyond max_connections: a browser holds one for as long
    // as it is open, so they are not taken from the room other requests need.
    size_t max_streams = 16384;
    // Beyond this, a new connection from the same address takes the place of
    // that address's quietest one.
    size_t max_connections_per_address = 512;
    // From the first byte of a request to the end of its header.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(60)};
    // Waiting for a request, on a new or kept-alive connection.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    // No progress while reading a body or writing an answer.
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
    // Request bodies held in memory, across all connections.
    uint64_t max_buffered_body_bytes = uint64_t{256} << 20;
    // The budget shared with the process's other listeners; when null the
    // server admits against one of its own, made from the three numbers above.
    std::shared_ptr<ConnectionBudget> budget = nullptr;
  };

  HttpServer(RouteTable routes, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `address` ("" for every interface) and `port` (0: any free one).
  // `address_in_use`, when given, tells a taken port from other failures.
  Error Listen(const std::string& address, int port, bool* address_in_use = nullptr);
  int port() const;
  void Start();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The handler of the web root and the share root, as registered: the tree
// `root` served under the URL path `mount`; `confine_links` as in StaticTree.
HttpHandler StaticHandler(std::string root, std::string mount, bool confine_links = false);

struct HttpProxyStart {
  std::string port;  // as configured; a text that is not a number counts as 0
  std::string web_root;
  std::string share_root;
  // Receives the notices for the operator (a moved port).
  std::function<void(const std::string& message)> system_message;
  HttpServer::Options options;
};

// Builds the routes and serves them on the configured port, or on the next
// one that is not in use up to 30 above it. The server runs until it is
// destroyed. Errors when no port in the range can be served.
Result<std::unique_ptr<HttpServer>> start_http_proxy_server(const HttpProxyStart& start,
                                                            const RouteHandlers& handlers);

}  // namespace korven
