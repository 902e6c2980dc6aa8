#include "appRoutes.h"

#include <utility>
#include <vector>

#include "httpProxy_conn.h"

namespace korven {
namespace {

// For probes: no token, a line of text, no log line. Only what they ask
// with: a body a prober sends is not read.
HttpHandler ProbeHandler(std::function<std::string()> not_ready) {
  return [not_ready = std::move(not_ready)](HttpExchange& ex) -> boost::asio::awaitable<void> {
    std::vector<std::pair<std::string, std::string>> headers{{"Cache-Control", "no-store"}};
    if (ex.Method() != "GET" && ex.Method() != "HEAD") {
      headers.emplace_back("Allow", "GET, HEAD");
      co_await ex.Send(405, "GET or HEAD\n", "text/plain; charset=utf-8", std::move(headers));
      co_return;
    }
    const std::string why = not_ready ? not_ready() : std::string();
    if (!why.empty()) {
      co_await ex.Send(503, "not ready: " + why + "\n", "text/plain; charset=utf-8",
                       std::move(headers));
      co_return;
    }
    co_await ex.Send(200, not_ready ? "ready\n" : "ok\n", "text/plain; charset=utf-8",
                     std::move(headers));
  };
}

}  // namespace

RouteTable AppRouteTable(const AppHandlers& h, const std::string& web_root,
                         const std::string& share_root) {
  RouteTable t;
  t.fallback = StaticHandler(web_root, "/");
  if (h.ajax) t.Exact("/ajax.php", h.ajax);
  // Shared files may be links an operator placed there; none leads out.
  t.Prefix("/share", MountedTree(share_root, "/share", true));
  if (h.api) t.Exact("/api", h.api);
  if (h.upload) t.Exact("/upload", h.upload);
  if (h.events) t.Exact("/events", h.events);
  if (h.audit_csv) t.Exact("/audit.csv", h.audit_csv);
  if (h.not_ready) {
    // The process answers: alive, whatever else is the matter.
    t.Exact("/healthz", ProbeHandler(nullptr));
    t.Exact("/readyz", ProbeHandler(h.not_ready));
  }
  if (h.device) AddDeviceRoutes(t, h.device);
  return t;
}

}  // namespace korven
