#include "httpProxy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "cmsServer.h"
#include "config.h"
#include "httpProxy_conn.h"
#include "lgCoreLogger.h"
#include "messageMgr.h"
#include "Util.h"
#include "workerPool.h"

namespace korven {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// ---- HttpExchange ----------------------------------------------------------

HttpExchange::HttpExchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                           HeaderParser& parser, std::string remote_address, std::string path,
                           std::string raw_query)
    : stream_(stream),
      buffer_(buffer),
      parser_(parser),
      header_(parser.get().base()),
      remote_address_(std::move(remote_address)),
      path_(std::move(path)),
      raw_query_(std::move(raw_query)),
      keep_alive_(parser.get().keep_alive()),
      has_body_(parser.content_length().value_or(0) > 0 || parser.chunked()) {}

std::string HttpExchange::Header(std::string_view name) const {
  auto it = header().find(beast::string_view(name.data(), name.size()));
  return it == header().end() ? std::string() : std::string(it->value());
}

awaitable<void> HttpExchange::ContinueIfExpected() {
  if (continue_sent_) co_return;
  continue_sent_ = true;
  auto expect = header().find(http::field::expect);
  if (expect == header().end() || !beast::iequals(expect->value(), "100-continue")) co_return;
  http::response<http::empty_body> res{http::status::continue_, header().version()};
  auto [ec, n] = co_await http::async_write(stream_, res, asio::as_tuple(use_awaitable));
  if (ec) MarkBroken();
}

awaitable<Result<std::string>> HttpExchange::ReadBody(size_t limit) {
  if (body_) co_return *body_;
  if (body_consumed()) {
    body_ = std::string();
    co_return *body_;
  }
  co_await ContinueIfExpected();
  http::request_parser<http::string_body> p{std::move(parser_)};
  p.body_limit(limit);
  auto [ec, n] = co_await http::async_read(stream_, buffer_, p, asio::as_tuple(use_awaitable));
  body_consumed_ = true;
  if (ec) {
    MarkBroken();
    body_ = std::string();
    co_return Error(ec.message());
  }
  body_ = std::move(p.get().body());
  co_return *body_;
}

awaitable<Error> HttpExchange::Send(int status, std::string body, std::string content_type,
                                   std::vector<std::pair<std::string, std::string>> headers) {
  http::response<http::string_body> res{static_cast<http::status>(status), header().version()};
  ApplyHeaders(res);
  for (auto& [k, v] : headers) res.set(k, v);
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  const bool head = header().method() == http::verb::head;
  res.body() = std::move(body);
  res.prepare_payload();
  if (head) {
    // The length of what GET would send, without the bytes.
    http::response<http::empty_body> h{res.base()};
    h.content_length(res.body().size());
    auto [ec, n] = co_await http::async_write(stream_, h, asio::as_tuple(use_awaitable));
    if (ec) MarkBroken();
    co_return ec ? Error(ec.message()) : Error();
  }
  auto [ec, n] = co_await http::async_write(stream_, res, asio::as_tuple(use_awaitable));
  if (ec) MarkBroken();
  co_return ec ? Error(ec.message()) : Error();
}

awaitable<void> HttpExchange::SendStatic(const StaticReply& reply) {
  // The header goes through Beast; the body is written raw, file ranges with
  // sendfile, so a large download never passes through user space.
  http::response<http::empty_body> res{static_cast<http::status>(reply.status), header().version()};
  ApplyHeaders(res);
  for (const auto& [k, v] : reply.headers) res.set(k, v);
  if (reply.status != 304) res.content_length(reply.content_length);
  {
    auto [ec, n] = co_await http::async_write(stream_, res, asio::as_tuple(use_awaitable));
    if (ec) {
      MarkBroken();
      co_return;
    }
  }
  if (!reply.send_body || reply.status == 304 || reply.body.empty()) co_return;

  auto& socket = stream_.socket();
  boost::system::error_code nb_ec;
  socket.native_non_blocking(true, nb_ec);
  const int fd = reply.file ? reply.file->fd() : -1;
  bool ok = true;
  uint64_t sent = 0;
  for (const BodyPiece& piece : reply.body) {
    if (!ok) break;
    if (!piece.from_file) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(piece.text),
                                                asio::as_tuple(use_awaitable));
      ok = !ec;
      sent += n;
      continue;
    }
    off_t off = static_cast<off_t>(piece.offset);
    uint64_t left = piece.length;
    while (ok && left > 0) {
      ssize_t n = fd < 0 ? -1
                         : ::sendfile(socket.native_handle(), fd, &off,
                                      static_cast<size_t>(std::min<uint64_t>(left, 1u << 30)));
      if (n > 0) {
        left -= static_cast<uint64_t>(n);
        sent += static_cast<uint64_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(use_awaitable));
        ok = !ec;
      } else {
        // The file shrank or vanished: the promised length cannot be kept.
        ok = false;
      }
    }
  }
  if (!ok || sent != reply.content_length) MarkBroken();
}

// ---- Routes ----------------------------------------------------------------

const std::vector<DeviceRoute>& DeviceRoutes() {
  static const std::vector<DeviceRoute> kRoutes = {
      {"/remove/{ip:[0-9.]+}/{name}", "remove", true},
      {"/{*path}/{ip:[0-9.]+}", "no_name", false},
      {"/{*path}/{ip:[0-9.]+}/{name}", "path_ip_name", false},
      {"/{*path}/{ip:[0-9.]+}/{name}/{path:.*}", "path_ip_name_path", false},
      {"/dc_api/v1/{*path}/{ip:[0-9.]+}", "no_name", false},
      {"/dc_api/v1/{*path}/{ip:[0-9.]+}/{name}", "dc_api_v1_path_ip_name", false},
      {"/dc_api/v1/{*path}/{ip:[0-9.]+}/{name}/{path:.*}", "dc_api_v1_path_ip_name_path", false},
  };
  return kRoutes;
}

HttpHandler enableCORS(HttpHandler next) {
  return [next = std::move(next)](HttpExchange& ex) -> awaitable<void> {
    ex.AddHeader("Access-Control-Allow-Origin", "*");
    ex.AddHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    ex.AddHeader("Access-Control-Allow-Headers", "Origin, Content-Type, Accept, Authorization");
    ex.AddHeader("Access-Control-Allow-Credentials", "true");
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

HttpHandler StaticHandler(std::function<std::string()> root, std::string mount,
                          bool confine_links) {
  if (mount.empty() || mount.back() != '/') mount += "/";
  return [root = std::move(root), mount = std::move(mount),
          confine_links](HttpExchange& ex) -> awaitable<void> {
    StaticTree tree{root(), mount, confine_links};
    StaticRequest req;
    req.method = ex.Method();
    // The mount's own slash stays on the path ("/share/x" -> "/x"), or is
    // missing when the path continues without one ("/sharex" -> "x").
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

RouteTable BuildRouteTable(const RouteHandlers& h) {
  RouteTable t;
  auto add = [&t](HttpHandler handler) {
    t.handlers.push_back(enableCORS(std::move(handler)));
    return static_cast<int>(t.handlers.size() - 1);
  };
  if (h.ajax) t.router.Exact("/ajax.php", add(h.ajax));
  // "/share" alone is redirected; everything else below it is a shared file.
  HttpHandler share_files = StaticHandler([] { return SHARE_ROOT; }, "/share/", true);
  t.router.Prefix("/share", add([share_files](HttpExchange& ex) -> awaitable<void> {
    if (ex.path() == "/share") {
      std::string location = "/share/";
      if (!ex.raw_query().empty()) location += "?" + ex.raw_query();
      // (A braced list inside co_await trips g++ 12.)
      std::vector<std::pair<std::string, std::string>> headers{{"Location", location}};
      co_await ex.Send(301, "", "", std::move(headers));
      co_return;
    }
    co_await share_files(ex);
  }));
  if (h.api) t.router.Exact("/api", add(h.api));
  if (h.upload) t.router.Exact("/upload", add(h.upload));
  if (h.events) t.router.Exact("/events", add(h.events));
  if (h.device) {
    for (bool sync : {false, true}) {
      const std::string prefix = sync ? "/sync/" : "/proxy/";
      for (const DeviceRoute& r : DeviceRoutes()) {
        if (sync && r.background_only) continue;
        std::string format = r.format;
        t.router.Template(prefix, r.tmpl, add([device = h.device, format, sync](HttpExchange& ex) {
          return device(ex, format, sync);
        }));
      }
    }
  }
  return t;
}

// ---- Server ----------------------------------------------------------------

struct HttpServer::Impl {
  RouteTable routes;
  Options options;
  HttpHandler fallback = StaticHandler([] { return VESTRAL_ROOT; }, "/");
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::atomic<size_t> connections{0};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  awaitable<void> Accept();
  awaitable<void> Session(tcp::socket socket);
  awaitable<bool> Handle(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                         HttpExchange::HeaderParser& parser, const std::string& remote);
};

HttpServer::HttpServer(RouteTable routes, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->routes = std::move(routes);
  impl_->options = options;
}

HttpServer::~HttpServer() { Stop(); }

Error HttpServer::Listen(const std::string& address, int port) {
  boost::system::error_code ec;
  auto ip = address.empty() ? asio::ip::address(asio::ip::address_v6::any())
                            : asio::ip::make_address(address, ec);
  if (ec) return Error(fmt::format("listen tcp {}:{}: {}", address, port, ec.message()));
  tcp::endpoint ep{ip, static_cast<unsigned short>(port)};
  tcp::acceptor acc{impl_->ioc};
  acc.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec && address.empty()) {
    // A host without IPv6 listens on every IPv4 interface instead.
    acc = tcp::acceptor{impl_->ioc};
    ep = tcp::endpoint{asio::ip::address_v4::any(), static_cast<unsigned short>(port)};
    ec.clear();
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return Error(fmt::format("listen tcp {}:{}: {}", address, port, ec.message()));
  impl_->acceptor.emplace(std::move(acc));
  return Error();
}

int HttpServer::port() const {
  return impl_->acceptor ? impl_->acceptor->local_endpoint().port() : 0;
}

void HttpServer::Start() {
  impl_->work.emplace(impl_->ioc.get_executor());
  asio::co_spawn(impl_->ioc, impl_->Accept(), asio::detached);
  int n = impl_->options.threads;
  if (n <= 0) n = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

void HttpServer::Stop() {
  if (!impl_) return;
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

awaitable<void> HttpServer::Impl::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(
        asio::make_strand(ioc), asio::as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: pause instead of spinning.
      asio::steady_timer t{ioc, std::chrono::milliseconds(50)};
      co_await t.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    if (connections.load() >= options.max_connections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto exec = socket.get_executor();
    asio::co_spawn(exec, Session(std::move(socket)), asio::detached);
  }
}

awaitable<void> HttpServer::Impl::Session(tcp::socket socket) {
  ++connections;
  struct Count {
    std::atomic<size_t>& n;
    ~Count() { --n; }
  } count{connections};
  boost::system::error_code ec;
  auto remote_ep = socket.remote_endpoint(ec);
  std::string remote;
  if (!ec) {
    auto addr = remote_ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    remote = addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), remote_ep.port())
                          : fmt::format("{}:{}", addr.to_string(), remote_ep.port());
  }
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream{std::move(socket)};
  beast::flat_buffer buffer;
  try {
    for (;;) {
      HttpExchange::HeaderParser parser;
      parser.header_limit(64 * 1024);
      parser.eager(false);
      stream.expires_after(options.header_timeout);
      auto [rec, n] = co_await http::async_read_header(stream, buffer, parser,
                                                       asio::as_tuple(use_awaitable));
      if (rec) {
        if (rec == http::error::header_limit || rec == http::error::bad_target ||
            rec == http::error::bad_method || rec == http::error::bad_version ||
            rec == http::error::bad_field || rec == http::error::bad_value) {
          stream.expires_after(std::chrono::seconds(10));
          http::response<http::string_body> res{http::status::bad_request, 11};
          res.set(http::field::content_type, "text/plain; charset=utf-8");
          res.set(http::field::connection, "close");
          res.body() = "400 Bad Request";
          res.prepare_payload();
          co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
        }
        break;
      }
      // Bodies and streams have no time limit.
      stream.expires_never();
      if (!co_await Handle(stream, buffer, parser, remote)) break;
    }
  } catch (const std::exception& e) {
    WriteLog(LOG_LEVL_ERROR, "HTTP连接出错:", e.what());
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

awaitable<bool> HttpServer::Impl::Handle(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         HttpExchange::HeaderParser& parser,
                                         const std::string& remote) {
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
  HttpExchange ex{stream, buffer, parser, remote, decoded.value_or(raw_path), raw_query};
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
  } else {
    co_await fallback(ex);
  }
  if (!ex.keep_alive()) co_return false;
  if (!ex.body_consumed()) {
    // An unread body must be skipped before the next request; a large one
    // is not worth reading.
    auto body = co_await ex.ReadBody(1024 * 1024);
    if (!body.ok()) co_return false;
  }
  co_return ex.keep_alive();
}

// ---- Start-up ----------------------------------------------------------------

void start_http_proxy_server(const std::string& port, RouteHandlers handlers) {
  WriteLog(LOG_LEVL_INFO, "start_http_proxy_server 启动...");
  RouteTable table = BuildRouteTable(handlers);
  int wanted = std::atoi(port.c_str());
  for (char c : port) {
    if (c < '0' || c > '9') wanted = 0;
  }
  auto free_port = TryListen(wanted, wanted + 30);
  if (!free_port.ok()) {
    WriteLog(LOG_LEVL_ERROR,
             fmt::format("服务启动失败.端口[{}]被占用，尝试找一个可用端口失败: {},请关闭占用该端口的程序或按配置模板文件main_sample.yaml修改配置",
                         port, free_port.error().Message()));
    std::fflush(stdout);
    _exit(1);
  }
  const std::string used = std::to_string(*free_port);
  if (used != port) {
    WriteLog(LOG_LEVL_WARNING,
             fmt::format("start_http_proxy_server 启动...端口[{}]被占用，尝试使用新端口[{}]", port, used));
    if (MessageManager* msgs = SystemMsg()) {
      msgs->AddMessage("", fmt::format("服务端口[{}]被占用，尝试使用临时新端口[{}]", port, used));
      msgs->AddMessage("",
                       "可修改config目录下main.yaml文件，设置【PROXY_HTTP_PORT】配置指定端口。若main.yaml不存在，请将main_sample.yaml重命名为main.yaml，并按文件中说明启用相关参数，修改后重启服务生效");
    }
  }
  WET_URL = "http://" + Local_ip + ":" + used;
  WriteLog(LOG_LEVL_INFO,
           fmt::format("start_http_proxy_server 启动...管理系统访问地址:{} vestralRoot:{} shareRoot:{}/",
                       WET_URL, VESTRAL_ROOT, SHARE_ROOT));
  // Headless hosts have nothing to open a browser on.
  if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) OpenBrowser(WET_URL + "/index.html");

  static HttpServer* server = new HttpServer(std::move(table), HttpServer::Options{});
  if (Error e = server->Listen("", *free_port)) {
    WriteLog(LOG_LEVL_ERROR,
             fmt::format("服务启动失败.端口[{}]出错:{}，请检查端口使用情况或列换端口，更换端口方法按配置模板文件main_sample.yaml修改配置",
                         used, e.Message()));
    std::fflush(stdout);
    _exit(1);
  }
  server->Start();
}

}  // namespace korven
