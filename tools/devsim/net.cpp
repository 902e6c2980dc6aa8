/*
 * Serves the fleet's TCP and UDP sockets from a single asio io_context. Listen binds an acceptor
 * and AcceptLoop takes its connections; each one either becomes an HttpSession coroutine that
 * calls the matching API function or goes to on_ssh as a raw descriptor. Reconcile compares the
 * listeners a device should have, given its faults and SDK port, with those open and acts on the
 * difference. Start does this for the whole fleet and must finish before Run; later changes are
 * posted to the I/O thread, because the socket maps have no lock.
 */
#include "net.h"

#include <fcntl.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>

#include "api.h"

namespace korven::devsim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Handler = std::function<HttpAnswer(const HttpRequest&)>;

constexpr auto kIdle = std::chrono::seconds(60);
// 16 << 20 is 16,777,216 bytes (16 MiB). A larger request body makes async_read fail, which ends
// the session.
constexpr size_t kBodyLimit = 16 << 20;
constexpr size_t kKeepDatagram = 256;

// Answers the requests of one connection in turn until keep-alive ends or an error is thrown.
// `device` may be null, and then no delay is applied.
asio::awaitable<void> HttpSession(tcp::socket socket, Handler handler, Device* device) {
  beast::tcp_stream stream(std::move(socket));
  // Lives across requests: a read may already take in the start of the next request, and the next
  // parser needs those bytes.
  beast::flat_buffer buffer;
  try {
    for (;;) {
      // A Beast parser reads a single message, so each request gets a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      stream.expires_after(kIdle);
      co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      auto& req = parser.get();
      HttpRequest request{std::string(req.method_string()), std::string(req.target()), req.body()};
      for (const auto& field : req) {
        request.headers +=
            std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
      }
      // Read anew for each request, so a change also reaches connections already open. The timer
      // suspends only this coroutine, where a sleep would stall all sockets on the I/O thread.
      if (int slow = device ? device->GetFaults().slow_ms : 0; slow > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(slow));
        co_await timer.async_wait(asio::use_awaitable);
      }
      HttpAnswer answer;
      // A throwing handler costs the client a 500 but not the connection. Without this inner try
      // the outer catch would end the session with no answer.
      try {
        answer = handler(request);
      } catch (const std::exception& e) {
        answer = {500, std::string("{\"error\":\"internal\"}")};
        Log(std::string("request ") + request.target + " failed: " + e.what());
      }
      http::response<http::string_body> res{static_cast<http::status>(answer.status),
                                            req.version()};
      res.set(http::field::server, "korven-devsim");
      res.set(http::field::content_type, answer.content_type);
      res.keep_alive(req.keep_alive());
      res.body() = std::move(answer.body);
      // Sets Content-Length from the body, so it has to follow the line that fills the body in.
      res.prepare_payload();
      // Gives the write its own 60 seconds, since the read and the delay have used up part of the
      // first period.
      stream.expires_after(kIdle);
      co_await http::async_write(stream, res, asio::use_awaitable);
      if (!res.keep_alive()) break;
    }
  } catch (const std::exception&) {
    // The peer went away, timed out or sent something unparsable.
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Holds its own reference to the acceptor, so Impl::Close can drop the other one while an accept
// is pending.
asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor,
                                 std::function<void(tcp::socket)> on_connection) {
  for (;;) {
    // as_tuple returns the error as a value, so a failed accept can be retried below instead of
    // unwinding the loop.
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or similar: back off instead of spinning.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    on_connection(std::move(socket));
  }
}

asio::awaitable<void> DatagramLoop(std::shared_ptr<udp::socket> socket,
                                   std::shared_ptr<Instance> inst) {
  // Shared by the coroutines of all instances, which works because there is no co_await between
  // filling it and copying from it.
  static char buf[65536];  // one I/O thread: never used concurrently
  for (;;) {
    auto [ec] =
        co_await socket->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec || !socket->is_open()) co_return;
    // One wake-up may stand for several queued datagrams, so this reads on until receive reports
    // an error, normally that the queue is empty.
    for (;;) {
      boost::system::error_code rec;
      size_t n = socket->receive(asio::buffer(buf), 0, rec);
      if (rec) break;
      inst->datagrams.fetch_add(1);
      // Counts the full size, while last_datagram keeps at most 256 bytes: a datagram of 1000
      // bytes adds 1000 here and stores 256.
      inst->datagram_bytes.fetch_add(n);
      std::lock_guard lock(inst->last_mu);
      inst->last_datagram.assign(buf, std::min(n, kKeepDatagram));
    }
  }
}

}  // namespace

struct Net::Impl {
  // A null pointer means that listener is closed. sdk_port is the port `sdk` is bound to, or 0,
  // which lets Reconcile tell a moved port from an unchanged one.
  struct DeviceSockets {
    std::shared_ptr<tcp::acceptor> ssh, board, sdk;
    int sdk_port = 0;
  };

  Impl(Fleet& f, std::function<void(Device&, int)> ssh) : fleet(f), on_ssh(std::move(ssh)) {}

  Fleet& fleet;
  std::function<void(Device&, int)> on_ssh;
  // Declared ahead of the members built on it, so that it is destroyed after them.
  asio::io_context io{1};
  // Keeps Run() from returning at moments when no socket operation is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Touched only on the I/O thread once Run() started.
  std::map<Device*, DeviceSockets> sockets;
  std::map<std::string, std::shared_ptr<udp::socket>> datagram_sockets;
  std::shared_ptr<tcp::acceptor> control;

  // Each step runs only while ec is clear, so the message reports the first failure. `ip` must be
  // a numeric address, as make_address resolves no host names.
  std::shared_ptr<tcp::acceptor> Listen(const std::string& ip, int port, std::string* error) {
    auto acceptor = std::make_shared<tcp::acceptor>(io);
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address(ip, ec), static_cast<uint16_t>(port));
    if (!ec) acceptor->open(ep.protocol(), ec);
    // Lets a listener that was closed bind the same port again while old connections linger in
    // TIME_WAIT.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(128, ec);
    if (ec) {
      *error = "cannot listen on " + ip + ":" + std::to_string(port) + ": " + ec.message();
      return nullptr;
    }
    return acceptor;
  }

  std::shared_ptr<tcp::acceptor> ServeHttp(const std::string& ip, int port, Handler handler,
                                           Device* device, std::string* error) {
    auto acceptor = Listen(ip, port, error);
    if (!acceptor) return nullptr;
    asio::co_spawn(io,
                   AcceptLoop(acceptor,
                              [this, handler, device](tcp::socket s) {
                                asio::co_spawn(io, HttpSession(std::move(s), handler, device),
                                               asio::detached);
                              }),
                   asio::detached);
    return acceptor;
  }

  // Closing aborts the pending accept, which ends AcceptLoop, and the reset marks the listener as
  // closed for Reconcile. Connections already accepted own their sockets and go on.
  static void Close(std::shared_ptr<tcp::acceptor>& acceptor) {
    if (!acceptor) return;
    boost::system::error_code ec;
    acceptor->close(ec);
    acceptor.reset();
  }

  // Every board and core runs an SSH server (cluster boards too, which
  // korven only probes); a device that is down listens on nothing.
  bool ReconcileSsh(Device& d, bool want, std::string* error) {
    DeviceSockets& s = sockets[&d];
    if (!want) {
      Close(s.ssh);
      return true;
    }
    if (s.ssh) return true;
    auto acceptor = Listen(d.ip, fleet.options().ssh_port, error);
    if (!acceptor) return false;
    s.ssh = acceptor;
    asio::co_spawn(io,
                   AcceptLoop(acceptor,
                              [this, &d](tcp::socket sock) {
                                boost::system::error_code ec;
                                sock.set_option(tcp::no_delay(true), ec);
                                // Takes the descriptor away from asio, so that the destructor of
                                // `sock` does not close what on_ssh now owns.
                                int fd = sock.release(ec);
                                if (ec) return;
                                // libssh drives the descriptor in blocking mode.
                                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                                // Runs on the I/O thread, so a callback that served the whole
                                // session here would hold up the other sockets.
                                on_ssh(d, fd);
                              }),
                   asio::detached);
    return true;
  }

  // Can be repeated freely, since it acts only on differences. A listener that fails to open stays
  // marked as closed, so the next call tries it again.
  bool Reconcile(Device& d, std::string* error) {
    DeviceSockets& s = sockets[&d];
    Faults f = d.GetFaults();
    const FleetOptions& o = fleet.options();
    if (!ReconcileSsh(d, !f.down, error)) return false;
    if (d.kind == DeviceKind::kCluster) {
      bool want = !f.board_api_down && !f.down;
      if (want && !s.board) {
        s.board = ServeHttp(
            d.ip, o.board_port,
            [this, &d](const HttpRequest& r) { return HandleBoardApi(fleet, d, r); }, &d, error);
        return s.board != nullptr;
      }
      if (!want) Close(s.board);
      return true;
    }
    // 0 stands for not listening. If the port moves from 5000 to 6000, the comparison below fails,
    // the old listener is closed, and 6000 is recorded only once it is bound.
    int port = f.sdk_down || f.down ? 0 : d.sdk_port.load();
    if (port == s.sdk_port) return true;
    Close(s.sdk);
    s.sdk_port = 0;
    if (port == 0) return true;
    s.sdk = ServeHttp(
        d.ip, port, [this, &d](const HttpRequest& r) { return HandleSdkApi(fleet, d, r); }, &d,
        error);
    if (!s.sdk) return false;
    s.sdk_port = port;
    return true;
  }

  bool OpenDatagrams(const std::shared_ptr<Instance>& inst, std::string* error) {
    auto socket = std::make_shared<udp::socket>(io);
    boost::system::error_code ec;
    udp::endpoint ep(asio::ip::make_address(inst->ip, ec), static_cast<uint16_t>(inst->ctr_port));
    if (!ec) socket->open(ep.protocol(), ec);
    if (!ec) socket->bind(ep, ec);
    // DatagramLoop drains the socket with plain receive calls; in blocking mode the last of them
    // would hang the I/O thread.
    if (!ec) socket->non_blocking(true, ec);
    if (ec) {
      *error = "cannot bind " + inst->ip + ":" + std::to_string(inst->ctr_port) +
               "/udp: " + ec.message();
      return false;
    }
    datagram_sockets[inst->ip] = socket;
    asio::co_spawn(io, DatagramLoop(socket, inst), asio::detached);
    return true;
  }

  void CloseDatagrams(const std::string& ip) {
    auto it = datagram_sockets.find(ip);
    if (it == datagram_sockets.end()) return;
    boost::system::error_code ec;
    // Aborts the pending wait, which makes DatagramLoop return and drop its own reference to the
    // socket.
    it->second->close(ec);
    datagram_sockets.erase(it);
  }
};

Net::Net(Fleet& fleet, std::function<void(Device&, int fd)> on_ssh)
    : impl_(std::make_unique<Impl>(fleet, std::move(on_ssh))) {}

Net::~Net() = default;

// Touches the socket maps from the calling thread, hence only before Run(). The coroutines spawned
// here first run inside Run(); until then early connections wait in the listen backlog.
bool Net::Start(const std::string& control_addr, std::string* error) {
  Impl& m = *impl_;
  for (const auto& dp : m.fleet.devices()) {
    Device& d = *dp;
    if (!m.Reconcile(d, error)) return false;
    std::lock_guard lock(d.mu);
    for (const auto& inst : d.instances) {
      if (!m.OpenDatagrams(inst, error)) return false;
    }
  }
  if (!control_addr.empty()) {
    size_t colon = control_addr.rfind(':');
    // For "ip:9000" the colon is at 2 and the number is read from index 3. Text that is not a
    // number gives 0 and is refused by the range check.
    int port = colon == std::string::npos ? 0 : std::atoi(control_addr.c_str() + colon + 1);
    if (colon == std::string::npos || port <= 0 || port > 65535) {
      *error = "--control must be address:port, got \"" + control_addr + "\"";
      return false;
    }
    // The null device means that no device's slow_ms delays the control API.
    m.control = m.ServeHttp(
        control_addr.substr(0, colon), port,
        [&m](const HttpRequest& r) { return HandleControlApi(m.fleet, r); }, nullptr, error);
    if (!m.control) return false;
  }
  return true;
}

void Net::Run() { impl_->io.run(); }

// stop() makes Run() return without waiting for open sessions to finish.
void Net::Stop() {
  impl_->work.reset();
  impl_->io.stop();
}

// `d` is captured by reference and must still exist when the posted call runs. That call reads the
// device's state at that time, and a failure is only logged.
void Net::DeviceChanged(Device& d) {
  asio::post(impl_->io, [this, &d] {
    std::string error;
    if (!impl_->Reconcile(d, &error)) Log(d.ip + ": " + error);
  });
}

// The captured shared_ptr keeps the instance alive until the posted call has run, even if the
// device has dropped it by then.
void Net::InstanceChanged(const std::shared_ptr<Instance>& inst, bool added) {
  asio::post(impl_->io, [this, inst, added] {
    std::string error;
    if (!added) {
      impl_->CloseDatagrams(inst->ip);
    } else if (!impl_->OpenDatagrams(inst, &error)) {
      Log(error);
    }
  });
}

}  // namespace korven::devsim
