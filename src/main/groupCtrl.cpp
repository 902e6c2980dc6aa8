#include "groupCtrl.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_map>

#include "Util.h"
#include "audit.h"
#include "httpProxy_admission.h"
#include "httpProxy_form.h"
#include "lgCoreLogger.h"
#include "nodeTypes.h"

namespace korven {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Larger than any datagram: such a message fails to send and is logged,
// instead of ending the connection.
constexpr size_t kMaxMessage = 128 * 1024;

using WsStream = websocket::stream<beast::tcp_stream>;

// A browser connection, closable from other threads.
struct WsConn {
  explicit WsConn(WsStream& s) : ws(s), executor(s.get_executor()) {}
  WsStream& ws;  // valid while the session runs; touched only on `executor`
  asio::any_io_executor executor;
  bool running = true;  // on `executor` only

  // Closes the network connection under the session's feet; its pending
  // read then fails.
  static void Close(const std::shared_ptr<WsConn>& c) {
    asio::post(c->executor, [c] {
      if (!c->running) return;
      boost::system::error_code ec;
      beast::get_lowest_layer(c->ws).socket().close(ec);
    });
  }
};

http::response<http::string_body> TextReply(http::status status, std::string text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

bool DebugOn() { return (LOG_LEVL_DEBUG & RUNTIME_LOG_LEVL) > 0; }

}  // namespace

// One registered group.
struct MCtrlTask {
  struct Target {
    int fd;
    std::string addr;  // for the log
  };
  explicit MCtrlTask(std::string token) : Token(std::move(token)) {}
  ~MCtrlTask() {
    for (const Target& t : UdpConn) ::close(t.fd);
  }
  MCtrlTask(const MCtrlTask&) = delete;
  MCtrlTask& operator=(const MCtrlTask&) = delete;

  const std::string Token;
  // Complete before the task is published; never changed afterwards.
  std::vector<Target> UdpConn;
  AuditLog* audit = nullptr;
  GroupOwner owner;
  std::vector<std::string> nodes;  // the instances reached
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  // What was relayed: messages and their bytes (each sent to every instance).
  std::atomic<uint64_t> messages{0};
  std::atomic<uint64_t> bytes{0};
  // Once set, nothing more is relayed and no socket may join.
  std::atomic<bool> ended{false};

  Mutex mu;
  std::shared_ptr<WsConn> WS GUARDED_BY(mu);
  // Every socket relaying to the group, attached or not.
  std::vector<std::shared_ptr<WsConn>> conns GUARDED_BY(mu);
};

namespace {

AuditRecord SessionRecord(const MCtrlTask& task, const char* act) {
  AuditRecord rec;
  rec.uname = task.owner.uname;
  rec.utype = task.owner.utype;
  rec.addr = task.owner.addr;
  rec.event = "session";
  rec.c = "mctrl";
  rec.act = act;
  rec.nodes = task.nodes;
  rec.code = 200;
  rec.msg = "OK";
  rec.figures.emplace_back("instances", static_cast<int64_t>(task.nodes.size()));
  return rec;
}

// Ends a group that has left the map: the sockets relaying to it close.
// A task leaves the map once, so its end is recorded once.
void EndTask(MCtrlTask& task) {
  std::vector<std::shared_ptr<WsConn>> conns;
  {
    MutexLock lock(task.mu);
    task.ended = true;
    task.WS.reset();
    conns.swap(task.conns);
  }
  for (const auto& c : conns) WsConn::Close(c);
  if (task.audit) {
    AuditRecord rec = SessionRecord(task, "end");
    using namespace std::chrono;
    rec.figures.emplace_back("messages", static_cast<int64_t>(task.messages.load()));
    rec.figures.emplace_back("bytes", static_cast<int64_t>(task.bytes.load()));
    rec.figures.emplace_back("seconds",
                             duration_cast<seconds>(steady_clock::now() - task.began).count());
    task.audit->Append(rec);
  }
  // The datagram sockets close when the last of those lets go too.
}

// One datagram per socket, the message's bytes unchanged. Never waits: a
// datagram that does not fit the socket's buffer is dropped and logged, as
// a lost one would be.
void DispatchMsg(MCtrlTask& task, const void* data, size_t size) {
  task.messages.fetch_add(1, std::memory_order_relaxed);
  task.bytes.fetch_add(size, std::memory_order_relaxed);
  for (const MCtrlTask::Target& t : task.UdpConn) {
    ssize_t n = ::send(t.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      WriteLog(LOG_LEVL_ERROR, fmt::format("Error sending UDP message: write udp {}: {}\n", t.addr,
                                           ErrnoText(errno)));
    } else if (DebugOn()) {
      WriteLog(LOG_LEVL_DEBUG, fmt::format("Send len={} to {}", n, t.addr));
    }
  }
}

// A connected datagram socket to `ip`:`port`, or -1 after logging why not.
int DialUdp(const std::string& ip, int port, std::string* addr) {
  *addr = fmt::format("{}:{}", ip, port);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ec || port <= 0 || port > 65535) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("Error resolving UDP address: address {}: {}", *addr,
                                         ec ? ec.message() : std::string("invalid port")));
    return -1;
  }
  const asio::ip::udp::endpoint ep(address, static_cast<unsigned short>(port));
  int fd = ::socket(ep.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    WriteLog(LOG_LEVL_ERROR,
             fmt::format("Error dialing UDP: dial udp {}: {}", *addr, ErrnoText(errno)));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct GroupControl::Impl {
  mutable Mutex mu;
  std::unordered_map<std::string, std::shared_ptr<MCtrlTask>> MCtrMap GUARDED_BY(mu);

  // Fixed before the server starts.
  ServeOptions options;
  // After the map and the options: connections still open when the context
  // goes use them.
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  int port = 0;

  std::shared_ptr<MCtrlTask> Find(const std::string& token) const {
    MutexLock lock(mu);
    auto it = MCtrMap.find(token);
    return it == MCtrMap.end() ? nullptr : it->second;
  }
  // Removes and ends the group of `token` if it is still `task`: a
  // connection ending late must not take away a group registered after it.
  void Forget(const std::string& token, MCtrlTask* task) {
    {
      MutexLock lock(mu);
      auto it = MCtrMap.find(token);
      if (it == MCtrMap.end() || it->second.get() != task) return;
      MCtrMap.erase(it);
    }
    EndTask(*task);
  }

  awaitable<void> Accept();
  awaitable<void> handleWebSocket(tcp::socket socket);
};

GroupControl::GroupControl() : impl_(std::make_unique<Impl>()) {}

GroupControl::~GroupControl() { Stop(); }

void GroupControl::BeginMCtrl(const std::string& token, const std::vector<BaseInfoPtr>& nodes,
                              const GroupOwner& owner) {
  if (nodes.empty()) return;
  EndMCtrl(token);
  auto task = std::make_shared<MCtrlTask>(token);
  task->audit = impl_->options.audit;
  task->owner = owner;
  for (const BaseInfoPtr& node : nodes) {
    BaseInfoData d = node->Snapshot();
    std::string addr;
    int fd = DialUdp(d.Ip, d.Ctrport, &addr);
    if (fd >= 0) {
      task->UdpConn.push_back({fd, std::move(addr)});
      task->nodes.push_back(d.Id);
    }
  }
  if (task->audit) task->audit->Append(SessionRecord(*task, "begin"));
  {
    MutexLock lock(impl_->mu);
    // A "begin" racing this one may have registered meanwhile.
    std::swap(impl_->MCtrMap[token], task);
  }
  if (task) EndTask(*task);
}

void GroupControl::EndMCtrl(const std::string& token) {
  std::shared_ptr<MCtrlTask> task;
  {
    MutexLock lock(impl_->mu);
    auto it = impl_->MCtrMap.find(token);
    if (it == impl_->MCtrMap.end()) return;
    task = std::move(it->second);
    impl_->MCtrMap.erase(it);
  }
  EndTask(*task);
}

bool GroupControl::HasGroup(const std::string& token) const {
  return impl_->Find(token) != nullptr;
}

size_t GroupControl::GroupSize(const std::string& token) const {
  auto task = impl_->Find(token);
  return task ? task->UdpConn.size() : 0;
}

int GroupControl::port() const { return impl_->port; }

Result<int> GroupControl::Serve(int first, int last, ServeOptions options) {
  if (!options.budget)
    options.budget = std::make_shared<ConnectionBudget>(ConnectionBudget::Options{});
  impl_->options = std::move(options);
  Error last_error(fmt::format("no available port found in range [{}, {}]", first, last));
  for (int p = first; p <= last && p <= 65535; ++p) {
    if (p < 0) continue;
    boost::system::error_code ec;
    tcp::acceptor acc{impl_->ioc};
    tcp::endpoint ep{asio::ip::address_v6::any(), static_cast<unsigned short>(p)};
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      // No IPv6 on this host.
      ec.clear();
      ep = tcp::endpoint{asio::ip::address_v4::any(), static_cast<unsigned short>(p)};
      acc = tcp::acceptor{impl_->ioc};
      acc.open(ep.protocol(), ec);
    }
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    impl_->acceptor.emplace(std::move(acc));
    impl_->port = impl_->acceptor->local_endpoint(ec).port();  // p, or the one picked for 0
    impl_->work.emplace(impl_->ioc.get_executor());
    asio::co_spawn(impl_->ioc, impl_->Accept(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
    return impl_->port;
  }
  return last_error;
}

void GroupControl::Stop() {
  if (!impl_->thread.joinable()) return;
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->thread.join();
}

awaitable<void> GroupControl::Impl::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      asio::steady_timer t{ioc, std::chrono::milliseconds(50)};
      co_await t.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    asio::co_spawn(ioc, handleWebSocket(std::move(socket)), asio::detached);
  }
}

awaitable<void> GroupControl::Impl::handleWebSocket(tcp::socket socket) {
  ConnectionBudget& budget = *options.budget;
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  const std::string client = ec ? std::string() : ClientAddress(remote.address());
  auto entry = budget.Admit(client, socket.get_executor());
  if (!entry) {
    // Every connection is busy working for its client: nothing to give up.
    socket.close(ec);
    co_return;
  }
  WsStream ws(std::move(socket));
  beast::tcp_stream& stream = beast::get_lowest_layer(ws);
  entry->close = [&stream] { stream.close(); };
  // Leaves however the connection ends, also when the server shuts down and
  // destroys this coroutine without resuming it.
  struct Registration {
    ConnectionBudget* budget;
    ConnectionBudget::EntryPtr entry;
    ~Registration() {
      entry->close = nullptr;
      budget->Leave(entry);
    }
  } registration{&budget, entry};

  // The whole handshake, from the first byte to the upgrade, has one limit:
  // a client that sends its request slowly holds a descriptor no longer.
  const auto deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  stream.expires_at(deadline);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
  if (rec) co_return;
  entry->state.Progress();
  const auto refuse = [&](http::status status, std::string text) -> awaitable<void> {
    auto res = TextReply(status, std::move(text));
    stream.expires_at(deadline);
    co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
  };
  const std::string target(parser.get().target());
  auto url = boost::urls::parse_uri_reference(target);
  if (!url) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("Error parsing URL: {}", url.error().message()));
    co_await refuse(http::status::bad_request, "Error parsing URL\n");
    co_return;
  }
  const std::string token =
      Form::ParseQuery(std::string_view(url->encoded_query().data(), url->encoded_query().size()))
          .Get("token");
  WriteLog(LOG_LEVL_DEBUG, "群控WebSocket连接到达，带登录令牌");
  // Only a live session relays, and the socket keeps it in use while open.
  Result<AdminPtr> session = Error("Token error");
  if (options.check_token) session = options.check_token(token, client);
  if (!session.ok()) {
    WriteLog(LOG_LEVL_ERROR, "群控WebSocket的登录令牌无效或会话已结束，拒绝连接");
    if (options.audit) options.audit->TokenRefused(client, TokenRoute::kGroupControl);
    std::string text = session.error().Message() + "\n";
    co_await refuse(http::status::unauthorized, std::move(text));
    co_return;
  }
  const SessionHold hold(*session);
  std::shared_ptr<MCtrlTask> task = Find(token);
  auto conn = std::make_shared<WsConn>(ws);
  bool joined = false;
  if (task) {
    MutexLock lock(task->mu);
    if (!task->ended) {
      task->conns.push_back(conn);
      joined = true;
    }
  }
  if (!joined) {
    WriteLog(LOG_LEVL_ERROR, "当前会话未开始群控，拒绝WebSocket连接");
    co_await refuse(http::status::forbidden, "当前会话未开始群控,禁止连接\n");
    co_return;
  }
  // From here on the group's end closes this socket; a session that ended
  // before the socket joined is caught here.
  if (hold.session()->Ended) Forget(token, task.get());

  stream.expires_never();
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::max<std::chrono::steady_clock::duration>(
      deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.read_message_max(kMaxMessage);
  auto [aec] = co_await ws.async_accept(parser.get(), asio::as_tuple(use_awaitable));
  if (aec) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("Error upgrading connection: {}", aec.message()));
    conn->running = false;
    {
      MutexLock lock(task->mu);
      std::erase(task->conns, conn);
    }
    co_return;
  }
  // Open for as long as the browser likes; counted with the event streams
  // and never given up for another client.
  entry->state.SetPhase(ConnectionState::kStream);
  beast::flat_buffer message;
  for (;;) {
    message.clear();
    auto [e, n] = co_await ws.async_read(message, asio::as_tuple(use_awaitable));
    if (e) {
      ec = e;
      break;
    }
    // A message read as the group ended goes nowhere.
    if (task->ended) {
      ec = asio::error::operation_aborted;
      break;
    }
    auto data = message.cdata();
    DispatchMsg(*task, data.data(), data.size());
    bool first = false;
    {
      MutexLock lock(task->mu);
      if (!task->WS && !task->ended) {
        task->WS = conn;
        first = true;
      }
    }
    if (first) {
      ws.text(ws.got_text());
      auto [we, wn] = co_await ws.async_write(asio::buffer(std::string_view("开始进入群控")),
                                              asio::as_tuple(use_awaitable));
      if (we) {
        ec = we;
        break;
      }
    }
  }
  conn->running = false;
  WriteLog(LOG_LEVL_ERROR, fmt::format("Error reading message: {}", ec.message()));
  {
    MutexLock lock(task->mu);
    if (task->WS == conn) task->WS.reset();
    std::erase(task->conns, conn);
  }
  Forget(token, task.get());
  stream.close();
}

GroupControl& MCtrl() {
  static GroupControl* control = new GroupControl();  // lives as long as the process
  return *control;
}

Result<int> start_mctrl_server(MCtrlStart start) {
  WriteLog(LOG_LEVL_DEBUG, "start_mctrl_server 启动");
  int first = 0;
  const std::string& port = start.port;
  if (!port.empty() && port.size() <= 9 &&
      port.find_first_not_of("0123456789") == std::string::npos) {
    first = std::stoi(port);
  }
  auto served = MCtrl().Serve(first, first + start.span, std::move(start.serve));
  if (!served.ok()) {
    WriteLog(LOG_LEVL_ERROR,
             fmt::format("Failed to find an available port: {}", served.error().Message()));
    return served;
  }
  // The listener keeps serving until the process ends, so this is the moment
  // the port it serves on can be told.
  WriteLog(LOG_LEVL_DEBUG, fmt::format("MCTRL 监听端口:{} \n", *served));
  return served;
}

}  // namespace korven
