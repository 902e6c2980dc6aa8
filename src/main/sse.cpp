#include "sse.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <memory>

#include "Util.h"
#include "httpProxy_conn.h"
#include "httpProxy_form.h"
#include "lgCoreLogger.h"

namespace korven {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

struct Hub::Client {
  // A frame goes to every stream as one shared text: a fan-out to thousands
  // of browsers copies a pointer per browser, not the frame.
  using Channel = asio::experimental::concurrent_channel<void(
      boost::system::error_code, std::shared_ptr<const std::string>)>;
  Client(asio::any_io_executor ex, std::string t)
      : executor(ex), send(ex, kQueueCapacity), tag(std::move(t)) {}
  asio::any_io_executor executor;  // the stream's strand
  Channel send;
  std::string tag;
  // Set and read only on the stream's strand: the stream is still served,
  // so a drop may cut its connection (a writer stuck on a browser that stopped
  // reading would otherwise wait forever).
  beast::tcp_stream* stream = nullptr;
};

Hub::Hub(TokenCheck check_token) : check_token_(std::move(check_token)) {}

Hub::~Hub() {
  MutexLock lock(mu_);
  for (const auto& c : clients_) c->send.close();
  clients_.clear();
}

std::string Hub::Frame(const std::string& eventType, const std::string& data) {
  return fmt::format("event: {}\ndata: {}\n\n", eventType, data);
}

void Hub::Register(const std::shared_ptr<Client>& c) {
  MutexLock lock(mu_);
  clients_.insert(c);
}

void Hub::Unregister(const std::shared_ptr<Client>& c) {
  MutexLock lock(mu_);
  // A client the hub already dropped is not closed twice.
  if (clients_.erase(c)) c->send.close();
}

void Hub::Deliver(const std::string* tag, const std::string& text) {
  const auto frame = std::make_shared<const std::string>(text);
  MutexLock lock(mu_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    const auto& c = *it;
    if (tag && c->tag != *tag) {
      ++it;
      continue;
    }
    if (c->send.try_send(boost::system::error_code{}, frame)) {
      ++it;
    } else {
      // 256 frames behind: this browser has to reconnect.
      c->send.close();
      asio::post(c->executor, [c] {
        if (c->stream) c->stream->socket().close();
      });
      it = clients_.erase(it);
    }
  }
}

void Hub::Broadcast(const std::string& eventType, const std::string& data) {
  Deliver(nullptr, Frame(eventType, data));
}

void Hub::SendToAccount(const std::string& uname, const std::string& eventType,
                        const std::string& data) {
  Deliver(&uname, Frame(eventType, data));
}

size_t Hub::ClientCount() const {
  MutexLock lock(mu_);
  return clients_.size();
}

awaitable<void> Hub::SSEHandler(HttpExchange& ex) {
  // An HTTP/1.0 client cannot read chunks: its stream ends with the
  // connection instead.
  const bool chunked = ex.header().version() >= 11;
  ex.AddHeader("Content-Type", "text/event-stream");
  ex.AddHeader("Cache-Control", "no-cache");
  ex.AddHeader("Connection", chunked ? "keep-alive" : "close");
  ex.AddHeader("Access-Control-Allow-Origin", "*");

  auto body = co_await ex.ReadBody(1024 * 1024);
  if (!body.ok()) co_return;  // answered already, or the browser left
  std::string body_text = std::move(*body);
  const std::string method = ex.Method();
  const std::string content_type = ex.Header("Content-Type");
  Form form = Form::Parse(ex.raw_query(), method, content_type, body_text);
  const std::string token = ToLower(form.Get("token"));
  auto account = check_token_(token);
  if (!account.ok()) {
    std::vector<std::pair<std::string, std::string>> headers{{"X-Content-Type-Options", "nosniff"}};
    std::string text = account.error().Message() + "\n";
    co_await ex.Send(401, std::move(text), "text/plain; charset=utf-8", std::move(headers));
    co_return;
  }

  auto client = std::make_shared<Client>(ex.stream().get_executor(), *account);
  client->stream = &ex.stream();
  Register(client);
  // Unregisters however the handler ends, also when the server shuts down
  // and destroys this coroutine without resuming it: the hub must not keep a
  // channel whose executor is gone.
  struct Registration {
    Hub* hub;
    std::shared_ptr<Client> client;
    ~Registration() {
      client->stream = nullptr;
      hub->Unregister(client);
    }
  } registration{this, client};
  ex.CloseAfter();  // the stream ends with the connection
  ex.MarkStream();
  // A browser sends nothing more on its stream: the read buffer of its
  // requests is given back, which is most of what an open stream would hold.
  if (ex.buffer().size() == 0) ex.buffer().shrink_to_fit();

  // The header goes out with the first frame, never alone.
  http::response<http::empty_body> res{http::status::ok, ex.header().version()};
  ex.ApplyExtraHeaders(res);
  if (chunked) res.chunked(true);
  const std::string head = ResponseHead(res.base());
  bool head_sent = false;

  auto& stream = ex.stream();
  // The writer below must never wait inside a write: one stalled browser
  // would stop every stream on its I/O thread.
  boost::system::error_code nb_ec;
  if (!stream.socket().non_blocking()) stream.socket().non_blocking(true, nb_ec);
  if (nb_ec) co_return;
  auto writer = [&]() -> awaitable<void> {
    for (;;) {
      auto [ec, frame] = co_await client->send.async_receive(asio::as_tuple(use_awaitable));
      if (ec) co_return;  // dropped by the hub
      // The head (first time only), the chunk's size line, the frame and
      // the chunk's end go out in one write.
      char size_line[24];
      std::array<asio::const_buffer, 4> parts{};
      size_t count = 0;
      if (!head_sent) {
        parts[count++] = asio::buffer(head);
        head_sent = true;
      }
      if (chunked) {
        auto end = fmt::format_to_n(size_line, sizeof size_line, "{:x}\r\n", frame->size());
        parts[count++] = asio::buffer(size_line, end.size);
        parts[count++] = asio::buffer(*frame);
        parts[count++] = asio::buffer("\r\n", 2);
      } else {
        parts[count++] = asio::buffer(*frame);
      }
      // Written on the spot while the socket has room, which it nearly
      // always has: a fan-out to thousands of streams then costs one
      // resumption per stream, not two.
      boost::system::error_code wec;
      const size_t total = asio::buffer_size(parts);
      size_t done = stream.socket().write_some(parts, wec);
      if (wec == asio::error::would_block || wec == asio::error::try_again) {
        wec.clear();
        done = 0;
      }
      if (wec) co_return;
      if (done < total) {
        auto rest = beast::buffers_suffix<std::array<asio::const_buffer, 4>>(parts);
        rest.consume(done);
        auto [aec, n] = co_await asio::async_write(stream, rest, asio::as_tuple(use_awaitable));
        if (aec) co_return;
      }
    }
  };
  auto reader = [&]() -> awaitable<void> {
    // A browser sends nothing on a stream; a read ends when it goes away.
    char scratch[512];
    for (;;) {
      auto [ec, n] =
          co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(use_awaitable));
      if (ec) co_return;
    }
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (writer() || reader());
  ex.MarkBroken();
}

}  // namespace korven
