// The HTTP server: connections, their limits and admission, and the
// dispatch of each request to the route table it was given. What the routes
// are is the application's business.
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

// What a server serves: routes tried in registration order (the Router's
// rules), the handler of each, and the handler of paths no route matches.
// Every route answers cross-origin requests (enableCORS); the fallback does
// not.
struct RouteTable {
  Router router;
  std::vector<HttpHandler> handlers;
  HttpHandler fallback;

  void Exact(const std::string& path, HttpHandler handler);
  void Prefix(const std::string& prefix, HttpHandler handler);
  void Template(const std::string& prefix, const std::string& tmpl, HttpHandler handler);

 private:
  int Add(HttpHandler handler);
};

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

// The tree `root` served under the URL path `mount`; `confine_links` as in
// StaticTree. Files are read per request.
HttpHandler StaticHandler(std::string root, std::string mount, bool confine_links = false);
// The same below a prefix route of `mount` (e.g. "/files"): the mount's own path
// without its slash is redirected to the folder, as a browser expects of a
// directory.
HttpHandler MountedTree(std::string root, std::string mount, bool confine_links = false);

struct HttpProxyStart {
  std::string port;  // as configured; a text that is not a number counts as 0
  // Receives the notices for the operator (a moved port).
  std::function<void(const std::string& message)> system_message;
  HttpServer::Options options;
};

// Serves `routes` on the configured port, or on the next one that is not in
// use up to 30 above it. The server runs until it is destroyed. Errors when
// no port in the range can be served.
Result<std::unique_ptr<HttpServer>> start_http_proxy_server(const HttpProxyStart& start,
                                                            RouteTable routes);

}  // namespace korven
