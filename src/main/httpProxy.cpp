#include "httpProxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <thread>

#include "httpProxy_conn.h"
#include "lgCoreLogger.h"
#include "workerPool.h"

namespace korven {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// ---- Route tables ----------------------------------------------------------

int RouteTable::Add(HttpHandler handler) {
  handlers.push_back(enableCORS(std::move(handler)));
  return static_cast<int>(handlers.size() - 1);
}

void RouteTable::Exact(const std::string& path, HttpHandler handler) {
  router.Exact(path, Add(std::move(handler)));
}

void RouteTable::Prefix(const std::string& prefix, HttpHandler handler) {
  router.Prefix(prefix, Add(std::move(handler)));
}

void RouteTable::Template(const std::string& prefix, const std::string& tmpl, HttpHandler handler) {
  router.Template(prefix, tmpl, Add(std::move(handler)));
}

HttpHandler enableCORS(HttpHandler next) {
  return [next = std::move(next)](HttpExchange& ex) -> awaitable<void> {
    ex.AllowCrossOrigin();
    if (ex.header().method() == http::verb::options) {
      co_await ex.Send(200, "");
      co_return;
    }
    co_await next(ex);
  };
}

awaitable<void> ImmediateResponseHandler(HttpExchange& ex, const std::string& txt) {
  // Bodies are built before co_await: g++ 12 mishandles temporaries of a
  // conditional inside a co_await expression.
  std::string body = txt.empty() ? std::string("{\"code\": 200, \"msg\": \"\"}") : txt;
  Error e = co_await ex.Send(200, std::move(body), "text/plain; charset=utf-8");
  if (e) WriteLog(LOG_LEVL_ERROR, fmt::format("写入响应内容时出错: {}", e.Message()));
}

HttpHandler StaticHandler(std::string root, std::string mount, bool confine_links) {
  if (mount.empty() || mount.back() != '/') mount += "/";
  return [root = std::move(root), mount = std::move(mount),
          confine_links](HttpExchange& ex) -> awaitable<void> {
    StaticTree tree{root, mount, confine_links};
    StaticRequest req;
    req.method = ex.Method();
    // The mount's own slash stays on the path ("/files/x" -> "/x"), or is
    // missing when the path continues without one ("/filesx" -> "x").
    req.url_path = ex.path().substr(std::min(mount.size() - 1, ex.path().size()));
    req.raw_query = ex.raw_query();
    req.range = ex.Header("Range");
    req.if_range = ex.Header("If-Range");
    req.if_modified_since = ex.Header("If-Modified-Since");
    StaticReply reply = ServeStatic(tree, req);
    if (!reply.listing_dir.empty()) {
      // A large directory takes a while to read: not on an I/O thread.
      auto list = [tree, r = std::move(reply)]() mutable {
        CompleteListing(tree, r);
        return std::move(r);
      };
      reply = co_await OnWorker(std::move(list));
    }
    co_await ex.SendStatic(reply);
  };
}

HttpHandler MountedTree(std::string root, std::string mount, bool confine_links) {
  while (!mount.empty() && mount.back() == '/') mount.pop_back();
  HttpHandler files = StaticHandler(std::move(root), mount + "/", confine_links);
  return [files = std::move(files), mount = std::move(mount)](HttpExchange& ex) -> awaitable<void> {
    if (ex.path() == mount) {
      std::string location = mount + "/";
      if (!ex.raw_query().empty()) location += "?" + ex.raw_query();
      // (A braced list inside co_await trips g++ 12.)
      std::vector<std::pair<std::string, std::string>> headers{{"Location", location}};
      co_await ex.Send(301, "", "", std::move(headers));
      co_return;
    }
    co_await files(ex);
  };
}

// ---- Server ----------------------------------------------------------------

namespace {

// The longest a connection is kept open to swallow what its client still
// sends after an answer that ends it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1024 * 1024;
// An unread body up to this size is skipped to keep the connection.
constexpr uint64_t kSkippableBody = 1024 * 1024;

int ThreadCount(int wanted) {
  return wanted > 0 ? wanted : static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
}

}  // namespace

struct HttpServer::Impl {
  Impl(RouteTable r, Options o)
      : routes(std::move(r)),
        options(o),
        admission(o.budget ? o.budget
                           : std::make_shared<ConnectionBudget>(ConnectionBudget::Options{
                                 o.max_connections, o.max_streams, o.max_connections_per_address})),
        budget(o.max_buffered_body_bytes),
        limits{o.stall_timeout, &budget} {
    const int n = ThreadCount(options.threads);
    for (int i = 0; i < n; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  }

  RouteTable routes;
  Options options;
  std::shared_ptr<ConnectionBudget> admission;
  BodyBudget budget;
  HttpExchange::Limits limits;
  // One context per thread, each run by its thread alone: a connection
  // lives on one of them from accept to close, so its handlers need no
  // strand, and no thread wakes another to run a connection's next step.
  // After the admission: coroutine frames destroyed with the contexts still
  // leave it.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  size_t next_context = 0;  // of the accepting coroutine only
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;

  awaitable<void> Accept();
  awaitable<void> Session(tcp::socket socket);
  awaitable<bool> Handle(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                         HttpExchange::HeaderParser& parser, ConnectionState& state,
                         const std::string& remote, bool& linger);
};

HttpServer::HttpServer(RouteTable routes, Options options)
    : impl_(std::make_unique<Impl>(std::move(routes), options)) {}

HttpServer::~HttpServer() { Stop(); }

Error HttpServer::Listen(const std::string& address, int port, bool* address_in_use) {
  if (address_in_use) *address_in_use = false;
  if (port < 0 || port > 65535)
    return Error(fmt::format("listen tcp {}:{}: invalid port", address, port));
  boost::system::error_code ec;
  auto ip = address.empty() ? asio::ip::address(asio::ip::address_v6::any())
                            : asio::ip::make_address(address, ec);
  if (ec) return Error(fmt::format("listen tcp {}:{}: {}", address, port, ec.message()));
  tcp::endpoint ep{ip, static_cast<unsigned short>(port)};
  tcp::acceptor acc{*impl_->contexts.front()};
  acc.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec && address.empty() && ec != asio::error::address_in_use) {
    // A host without IPv6 listens on every IPv4 interface instead.
    acc = tcp::acceptor{*impl_->contexts.front()};
    ep = tcp::endpoint{asio::ip::address_v4::any(), static_cast<unsigned short>(port)};
    ec.clear();
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    if (address_in_use) *address_in_use = ec == asio::error::address_in_use;
    return Error(fmt::format("listen tcp {}:{}: {}", address, port, ec.message()));
  }
  impl_->acceptor.emplace(std::move(acc));
  return Error();
}

int HttpServer::port() const {
  return impl_->acceptor ? impl_->acceptor->local_endpoint().port() : 0;
}

void HttpServer::Start() {
  for (auto& ctx : impl_->contexts) {
    impl_->work.push_back(asio::make_work_guard(*ctx));
  }
  asio::co_spawn(*impl_->contexts.front(), impl_->Accept(), asio::detached);
  for (auto& ctx : impl_->contexts) {
    impl_->threads.emplace_back([c = ctx.get()] { c->run(); });
  }
}

void HttpServer::Stop() {
  if (!impl_) return;
  impl_->work.clear();
  for (auto& ctx : impl_->contexts) ctx->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

awaitable<void> HttpServer::Impl::Accept() {
  for (;;) {
    // New connections go to the threads in turn.
    asio::io_context& home = *contexts[next_context++ % contexts.size()];
    auto [ec, socket] = co_await acceptor->async_accept(home, asio::as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: pause instead of spinning.
      asio::steady_timer t{*contexts.front(), std::chrono::milliseconds(50)};
      co_await t.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    auto exec = socket.get_executor();
    asio::co_spawn(exec, Session(std::move(socket)), asio::detached);
  }
}

awaitable<void> HttpServer::Impl::Session(tcp::socket socket) {
  boost::system::error_code ec;
  auto remote_ep = socket.remote_endpoint(ec);
  std::string remote, ip;
  if (!ec) {
    ip = ClientAddress(remote_ep.address());
    remote = ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, remote_ep.port())
                                               : fmt::format("{}:{}", ip, remote_ep.port());
  }
  auto conn = admission->Admit(ip, socket.get_executor());
  if (!conn) {
    // Every connection is busy working for its client: nothing to give up.
    socket.close(ec);
    co_return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  // Reads and writes are first tried on the spot; a socket that is not
  // ready answers "would block" instead of holding up the I/O thread.
  socket.non_blocking(true, ec);
  beast::tcp_stream stream{std::move(socket)};
  conn->close = [&stream] { stream.close(); };
  // Leaves however the session ends, also when the server shuts down and
  // destroys this coroutine without resuming it.
  struct Registration {
    ConnectionBudget* admission;
    ConnectionBudget::EntryPtr conn;
    ~Registration() {
      conn->close = nullptr;
      admission->Leave(conn);
    }
  } registration{admission.get(), conn};
  beast::flat_buffer buffer;
  bool linger = false;
  try {
    for (;;) {
      conn->state.SetPhase(ConnectionState::kWaitingOnClient);
      if (buffer.size() == 0) {
        // Nothing of the next request yet: the connection idles.
        stream.expires_after(options.idle_timeout);
        auto [iec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024),
                                                        asio::as_tuple(use_awaitable));
        if (iec) break;
        buffer.commit(n);
        conn->state.Progress();
      }
      HttpExchange::HeaderParser parser;
      parser.header_limit(64 * 1024);
      // Each route sets its own limit before it reads a body.
      parser.body_limit(boost::none);
      parser.eager(false);
      // The whole head has nearly always come with the first read: it is
      // parsed on the spot, and only a head still on its way is waited for.
      boost::system::error_code rec;
      http::read_header(stream.socket(), buffer, parser, rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) {
        stream.expires_after(options.header_timeout);
        auto [aec, n] =
            co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(use_awaitable));
        rec = aec;
      }
      if (rec || !FramingIsSound(parser)) {
        if (!rec || IsMalformedRequest(rec)) {
          stream.expires_after(std::chrono::seconds(10));
          http::response<http::string_body> res{http::status::bad_request, 11};
          res.set(http::field::content_type, "text/plain; charset=utf-8");
          res.set(http::field::connection, "close");
          res.body() = "400 Bad Request";
          res.prepare_payload();
          co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
          linger = true;
        }
        break;
      }
      // Handlers time their own transfers; event streams have no limit.
      stream.expires_never();
      conn->state.SetPhase(ConnectionState::kBusy);
      conn->state.Progress();
      if (!co_await Handle(stream, buffer, parser, conn->state, remote, linger)) break;
    }
  } catch (const std::exception& e) {
    WriteLog(LOG_LEVL_ERROR, "HTTP连接出错:", e.what());
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (linger && stream.socket().is_open()) {
    // What the client still sends is read and dropped for a moment: closing
    // with unread bytes would reset the connection and could destroy the
    // answer before the client has read it.
    stream.expires_after(kLingerTime);
    char scratch[8192];
    for (size_t total = 0; total < kLingerBytes;) {
      auto [lec, n] =
          co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(use_awaitable));
      if (lec) break;
      total += n;
    }
  }
  stream.socket().close(ec);
}

awaitable<bool> HttpServer::Impl::Handle(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         HttpExchange::HeaderParser& parser, ConnectionState& state,
                                         const std::string& remote, bool& linger) {
  std::string target(parser.get().target());
  auto qpos = target.find('?');
  std::string raw_path = target.substr(0, qpos);
  std::string raw_query = qpos == std::string::npos ? "" : target.substr(qpos + 1);
  if (raw_path.empty() || raw_path[0] != '/') {
    // Absolute-form targets ("http://host/path") name their path after the host.
    auto scheme = raw_path.find("://");
    if (scheme != std::string::npos) {
      auto slash = raw_path.find('/', scheme + 3);
      raw_path = slash == std::string::npos ? "/" : raw_path.substr(slash);
    } else if (raw_path != "*") {
      raw_path = "/" + raw_path;
    }
  }
  auto decoded = DecodePath(raw_path);
  HttpExchange ex{stream,   buffer, parser, state, limits, remote, decoded.value_or(raw_path),
                  raw_query};
  if (!decoded) {
    co_await ex.Send(400, "400 Bad Request: invalid URL escape\n", "text/plain; charset=utf-8");
    ex.CloseAfter();
  } else if (std::string clean = CleanPath(*decoded); clean != *decoded) {
    // Non-canonical paths are redirected before any route sees them.
    std::string location = EscapePath(clean);
    if (!raw_query.empty()) location += "?" + raw_query;
    std::vector<std::pair<std::string, std::string>> headers{{"Location", location}};
    co_await ex.Send(301, "", "", std::move(headers));
  } else if (auto match = routes.router.Find(*decoded)) {
    ex.vars() = std::move(match->vars);
    co_await routes.handlers[static_cast<size_t>(match->handler)](ex);
  } else if (routes.fallback) {
    co_await routes.fallback(ex);
  } else {
    co_await ex.Send(404, "404 page not found\n", "text/plain; charset=utf-8");
  }
  // A client still holding its body back for "100 Continue" cannot go on:
  // whether the body follows is up to it.
  bool keep = ex.keep_alive() && !ex.AwaitsContinue();
  if (keep && !ex.body_consumed()) keep = co_await ex.DiscardBody(kSkippableBody);
  if (keep && ex.keep_alive()) co_return true;
  linger = ex.linger() || !ex.body_consumed();
  co_return false;
}

// ---- Start-up ----------------------------------------------------------------

Result<std::unique_ptr<HttpServer>> start_http_proxy_server(const HttpProxyStart& start,
                                                            RouteTable routes) {
  WriteLog(LOG_LEVL_INFO, "start_http_proxy_server 启动...");
  const std::string& port = start.port;
  int wanted = 0;
  if (!port.empty() && port.size() <= 9 &&
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    wanted = std::stoi(port);
  }
  auto server = std::make_unique<HttpServer>(std::move(routes), start.options);
  // Each port is bound right away: a port found free and bound later could
  // be taken in between.
  const int last = wanted + 30;
  int used = -1;
  for (int p = wanted; p <= last && used < 0; ++p) {
    bool in_use = false;
    Error e = server->Listen("", p, &in_use);
    if (!e) {
      used = p;
    } else if (!in_use && p <= 65535) {
      WriteLog(
          LOG_LEVL_ERROR,
          fmt::format(
              "服务启动失败.端口[{}]出错:{}"
              "，请检查端口使用情况或列换端口，更换端口方法按配置模板文件main_sample.yaml修改配置",
              p, e.Message()));
      return e;
    }
  }
  if (used < 0) {
    Error e(fmt::format("no available port found in range [{}, {}]", wanted, last));
    WriteLog(LOG_LEVL_ERROR,
             fmt::format("服务启动失败.端口[{}]被占用，尝试找一个可用端口失败: "
                         "{},请关闭占用该端口的程序或按配置模板文件main_sample.yaml修改配置",
                         port, e.Message()));
    return e;
  }
  if (const std::string moved = std::to_string(used); moved != port) {
    WriteLog(LOG_LEVL_WARNING,
             fmt::format("start_http_proxy_server 启动...端口[{}]被占用，尝试使用新端口[{}]", port,
                         moved));
    if (start.system_message) {
      start.system_message(fmt::format("服务端口[{}]被占用，尝试使用临时新端口[{}]", port, moved));
      start.system_message(
          "可修改config目录下main.yaml文件，设置【PROXY_HTTP_PORT】配置指定端口。若main."
          "yaml不存在，请将main_sample.yaml重命名为main."
          "yaml，并按文件中说明启用相关参数，修改后重启服务生效");
    }
  }
  server->Start();
  return server;
}

}  // namespace korven
