#include "sse.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "Util.h"
#include "accountMgr.h"
#include "httpProxy_conn.h"
#include "httpProxy_form.h"
#include "lgCoreLogger.h"
#include "sessionToken.h"

namespace korven {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

// A frame goes to every stream as one shared text: a fan-out to thousands of
// browsers copies a pointer per browser, not the frame. The text carries its
// chunk's framing; a stream without chunks leaves that out.
struct Hub::SharedFrame {
  std::string text;  // "<size>\r\n" frame "\r\n"
  size_t prefix = 0;
  // For the streams of the account named `subject`; otherwise a node's
  // event about the instance `subject` ("": about none).
  bool to_account = false;
  std::string subject;
  std::string_view Bytes(bool chunked) const {
    if (chunked) return text;
    return std::string_view(text).substr(prefix, text.size() - prefix - 2);
  }
};

// The grants of one account as last told. Streams read them on their I/O
// threads without a lock while the rights' side swaps in a new view.
struct Hub::AccountGrants {
  std::atomic<GrantViewPtr> view;
};

// Everything below is touched only on the stream's I/O thread, except the
// hub's bookkeeping (`shard`, `index`), which is also under the hub's lock.
struct Hub::Client {
  // The session is in use while its stream is open.
  SessionHold hold;
  // Null for the accounts that see every node; for the others, the grants
  // that decide which node events reach them.
  std::shared_ptr<AccountGrants> grants;
  bool chunked = true;
  // Null once the handler has ended: a wait for room that completes later
  // finds nothing to write to.
  beast::tcp_stream* stream = nullptr;
  std::string head;  // until it is written, with the first frame
  // Frames the socket had no room for, the first from `offset` on.
  std::vector<std::shared_ptr<const SharedFrame>> pending;
  size_t offset = 0;
  bool waiting = false;  // for room in the socket
  bool dropped = false;
  Shard* shard = nullptr;
  size_t index = 0;  // in the shard's list
};

// The streams served by one I/O thread. The hub posts each frame once per
// shard, and the shard writes it to all of its streams on the spot: no
// stream needs a queue, a wake-up or a coroutine of its own while its
// browser keeps reading.
struct Hub::Shard {
  Shard(asio::any_io_executor ex, const void* k, UnixClock c)
      : executor(std::move(ex)), key(k), clock(std::move(c)) {}
  asio::any_io_executor executor;
  const void* key;  // its I/O context
  const UnixClock clock;
  // Changed under the hub's lock, always on the shard's thread (or once the
  // thread has ended), and read on that thread only.
  std::vector<std::shared_ptr<Client>> clients;
};

namespace {

void Flush(const std::shared_ptr<Hub::Client>& c);

// Ends a stream whose browser cannot keep up or has gone: its connection is
// closed, which ends the handler, which leaves the hub.
void Drop(Hub::Client& c) {
  c.dropped = true;
  c.pending.clear();
  c.pending.shrink_to_fit();
  boost::system::error_code ignored;
  if (c.stream) c.stream->socket().close(ignored);
}

void WaitForRoom(const std::shared_ptr<Hub::Client>& c) {
  if (c->waiting) return;
  c->waiting = true;
  c->stream->socket().async_wait(asio::socket_base::wait_write,
                                 [c](const boost::system::error_code& ec) {
                                   c->waiting = false;
                                   if (ec || !c->stream || c->dropped) return;
                                   Flush(c);
                                 });
}

// Writes what the socket takes without waiting, then waits for room for the
// rest. One stalled browser never holds up the other streams of its thread.
void Flush(const std::shared_ptr<Hub::Client>& c) {
  auto& socket = c->stream->socket();
  for (;;) {
    std::array<asio::const_buffer, 16> parts{};
    size_t count = 0;
    if (!c->head.empty()) parts[count++] = asio::buffer(c->head);
    for (size_t i = 0; i < c->pending.size() && count < parts.size(); ++i) {
      std::string_view bytes = c->pending[i]->Bytes(c->chunked);
      if (i == 0) bytes.remove_prefix(c->offset);
      parts[count++] = asio::buffer(bytes);
    }
    if (count == 0) return;
    boost::system::error_code ec;
    size_t done = socket.write_some(parts, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      WaitForRoom(c);
      return;
    }
    if (ec) {
      Drop(*c);
      return;
    }
    if (!c->head.empty()) {
      const size_t n = std::min(done, c->head.size());
      c->head.erase(0, n);
      done -= n;
      if (c->head.empty()) c->head.shrink_to_fit();
    }
    size_t written = 0;  // whole frames
    while (written < c->pending.size()) {
      const size_t left = c->pending[written]->Bytes(c->chunked).size() - c->offset;
      if (done < left) {
        c->offset += done;
        break;
      }
      done -= left;
      c->offset = 0;
      ++written;
    }
    c->pending.erase(c->pending.begin(), c->pending.begin() + static_cast<ptrdiff_t>(written));
    if (c->pending.empty() && c->head.empty()) {
      // A browser that fell behind once does not keep the room it needed.
      if (c->pending.capacity() > 4) c->pending.shrink_to_fit();
      return;
    }
    // Taken in part: the socket is most likely full now.
    if (c->offset > 0 || !c->head.empty()) {
      WaitForRoom(c);
      return;
    }
  }
}

}  // namespace

Hub::Hub(TokenCheck check_token, UnixClock clock)
    : check_token_(std::move(check_token)), clock_(std::move(clock)) {}

Hub::~Hub() = default;

std::string Hub::Frame(const std::string& eventType, const std::string& data) {
  return fmt::format("event: {}\ndata: {}\n\n", eventType, data);
}

void Hub::Register(const std::shared_ptr<Client>& c) {
  const asio::any_io_executor executor = c->stream->get_executor();
  const void* key = &asio::query(executor, asio::execution::context);
  MutexLock lock(mu_);
  auto& shard = shards_[key];
  if (!shard) shard = std::make_shared<Shard>(executor, key, clock_);
  c->shard = shard.get();
  c->index = shard->clients.size();
  shard->clients.push_back(c);
  ++client_count_;
}

void Hub::Unregister(const std::shared_ptr<Client>& c) {
  MutexLock lock(mu_);
  Shard* shard = c->shard;
  if (!shard) return;
  auto& list = shard->clients;
  if (c->index + 1 != list.size()) {
    list[c->index] = std::move(list.back());
    list[c->index]->index = c->index;
  }
  list.pop_back();
  c->shard = nullptr;
  --client_count_;
  // A thread without streams gets no more frames; its context may be gone
  // before the next one is published.
  if (list.empty()) shards_.erase(shard->key);
}

std::shared_ptr<Hub::AccountGrants> Hub::GrantsOf(const std::string& uname) {
  MutexLock lock(grants_mu_);
  auto& slot = grants_[uname];
  if (!slot) slot = std::make_shared<AccountGrants>();
  return slot;
}

void Hub::SetGrants(const std::string& uname, GrantViewPtr grants) {
  GrantsOf(uname)->view.store(std::move(grants));
}

void Hub::DeliverOnThread(Shard& shard, const std::shared_ptr<const SharedFrame>& frame) {
  const SharedFrame& f = *frame;
  int64_t now = 0;
  bool have_now = false;
  // Nothing in this loop changes the list: a drop closes the connection,
  // and its handler leaves the hub later.
  for (const std::shared_ptr<Client>& c : shard.clients) {
    if (c->dropped || !c->stream) continue;
    if (f.to_account) {
      if (c->hold.session()->Uname != f.subject) continue;
    } else if (c->grants) {
      if (f.subject.empty()) continue;
      // Read now rather than when published: a grant that ended or was
      // withdrawn meanwhile shows nothing more.
      if (!have_now) {
        now = shard.clock();
        have_now = true;
      }
      GrantViewPtr view = c->grants->view.load();
      if (!view || !view->Allows(f.subject, now)) continue;
    }
    if (c->pending.size() >= kQueueCapacity) {
      // This many frames behind: the browser has to reconnect.
      Drop(*c);
      continue;
    }
    c->pending.push_back(frame);
    if (!c->waiting) Flush(c);
  }
}

void Hub::Deliver(bool to_account, const std::string& subject, const std::string& text) {
  auto frame = std::make_shared<SharedFrame>();
  frame->text = fmt::format("{:x}\r\n", text.size());
  frame->prefix = frame->text.size();
  frame->text.reserve(frame->prefix + text.size() + 2);
  frame->text += text;
  frame->text += "\r\n";
  frame->to_account = to_account;
  frame->subject = subject;
  std::shared_ptr<const SharedFrame> shared = std::move(frame);
  // Under the lock, so every thread sees the publishers' frames in one order.
  MutexLock lock(mu_);
  for (const auto& [key, shard] : shards_) {
    asio::post(shard->executor, [shard = shard, shared] { DeliverOnThread(*shard, shared); });
  }
}

void Hub::Broadcast(const std::string& eventType, const std::string& data) {
  Deliver(false, "", Frame(eventType, data));
}

void Hub::BroadcastNode(const std::string& eventType, const std::string& data,
                        const std::string& instance) {
  Deliver(false, instance, Frame(eventType, data));
}

void Hub::SendToAccount(const std::string& uname, const std::string& eventType,
                        const std::string& data) {
  Deliver(true, uname, Frame(eventType, data));
}

void Hub::CloseSession(const std::string& token) {
  if (token.empty()) return;
  auto key = std::make_shared<const std::string>(token);
  // Through the threads' queues like a frame: each thread closes its own
  // streams, and a frame published before the end is not lost to the close.
  MutexLock lock(mu_);
  for (const auto& [k, shard] : shards_) {
    asio::post(shard->executor, [shard = shard, key] {
      for (const std::shared_ptr<Client>& c : shard->clients) {
        if (c->hold.session()->Token == *key) Drop(*c);
      }
    });
  }
}

size_t Hub::ClientCount() const {
  MutexLock lock(mu_);
  return client_count_;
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
  const std::string token = FormToken(form);
  auto session = check_token_(token);
  if (!session.ok() || !*session) {
    std::vector<std::pair<std::string, std::string>> headers{{"X-Content-Type-Options", "nosniff"}};
    std::string text =
        (session.ok() ? std::string("Token error") : session.error().Message()) + "\n";
    co_await ex.Send(401, std::move(text), "text/plain; charset=utf-8", std::move(headers));
    co_return;
  }

  auto& stream = ex.stream();
  // Frames are written on the spot and must never wait inside a write: one
  // stalled browser would stop every stream on its I/O thread.
  boost::system::error_code nb_ec;
  if (!stream.socket().non_blocking()) stream.socket().non_blocking(true, nb_ec);
  if (nb_ec) co_return;

  auto client = std::make_shared<Client>();
  const int type = (*session)->TypeAtLogin;
  if (type != ACC_TYPE_ADMIN && type != ACC_TYPE_OPERATION) {
    client->grants = GrantsOf((*session)->Uname);
  }
  client->hold = SessionHold(std::move(*session));
  client->chunked = chunked;
  client->stream = &stream;
  // The header goes out with the first frame, never alone.
  http::response<http::empty_body> res{http::status::ok, ex.header().version()};
  ex.ApplyExtraHeaders(res);
  if (chunked) res.chunked(true);
  client->head = ResponseHead(res.base());
  Register(client);
  // Unregisters however the handler ends, also when the server shuts down
  // and destroys this coroutine without resuming it: the hub must not keep
  // a stream whose context is gone.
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
  // A session that ended between its check and the registration above was
  // closed before this stream was there to close; the end is seen here.
  if (client->hold.session()->Ended) Drop(*client);

  // A read ends when the browser goes away, or when the hub drops the stream
  // and closes its connection.
  char scratch[512];
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(use_awaitable));
    if (ec) break;
  }
  ex.MarkBroken();
}

}  // namespace korven
