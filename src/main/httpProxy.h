// The HTTP server that carries everything a browser uses: the console's
// pages, the management API, event streams, shared files and the device
// routes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "httpProxy_router.h"

namespace korven {

class HttpExchange;

// The address under which the console is reached; set before listening.
inline std::string WET_URL;

using HttpHandler = std::function<boost::asio::awaitable<void>(HttpExchange&)>;
using DeviceHandler =
    std::function<boost::asio::awaitable<void>(HttpExchange&, const std::string& format, bool sync)>;

// The handlers behind the fixed routes; a missing handler leaves its route
// out, so requests for it fall through to the web root.
struct RouteHandlers {
  HttpHandler ajax;    // "/ajax.php"
  HttpHandler api;     // "/api"
  HttpHandler upload;  // "/upload"
  HttpHandler events;  // "/events"
  DeviceHandler device;  // "/proxy/..." and "/sync/..."
};

// The routes in their fixed order, and the handler of each.
struct RouteTable {
  Router router;
  std::vector<HttpHandler> handlers;
};
RouteTable BuildRouteTable(const RouteHandlers& h);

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

class HttpServer {
 public:
  struct Options {
    int threads = 0;  // 0: one per processor, at least two
    size_t max_connections = 4096;
    std::chrono::seconds header_timeout{60};
  };

  HttpServer(RouteTable routes, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `address` ("" for every interface) and `port` (0: any free one).
  Error Listen(const std::string& address, int port);
  int port() const;
  void Start();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The handler of the web root and the share root, as registered: the tree
// `root()` served under the URL path `mount`; `confine_links` as in
// StaticTree.
HttpHandler StaticHandler(std::function<std::string()> root, std::string mount,
                          bool confine_links = false);

// Builds the router, picks the port, serves until the process ends; a port
// that cannot be served ends the process with status 1.
void start_http_proxy_server(const std::string& port, RouteHandlers handlers);

}  // namespace korven
