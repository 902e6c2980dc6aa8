#include "sse.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "Util.h"
#include "accountMgr.h"
#include "audit.h"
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
// chunk's framing; a stream without chunks leaves that out. Streams that
// asked for ids write `id_head` first and the text after its framing: the
// frame's bytes are not held twice for them.
struct Hub::SharedFrame {
  std::string text;  // "<size>\r\n" frame "\r\n"
  size_t prefix = 0;
  std::string id_head;  // "<size>\r\nid: <id>\n"; empty for a frame without id
  size_t id_prefix = 0;
  uint64_t seq = 0;
  // For the streams of the account named `subject`; otherwise a node's
  // event about the instance `subject` ("": about none).
  bool to_account = false;
  std::string subject;

  // The frame's bytes as a stream writes them: up to two pieces.
  std::array<std::string_view, 2> Pieces(bool chunked, bool ids) const {
    std::string_view body(text);
    body.remove_prefix(prefix);
    if (!chunked) body.remove_suffix(2);
    if (!ids || id_head.empty()) {
      return {chunked ? std::string_view(text) : body, std::string_view()};
    }
    std::string_view head(id_head);
    if (!chunked) head.remove_prefix(id_prefix);
    return {head, body};
  }
  size_t Size(bool chunked, bool ids) const {
    auto p = Pieces(chunked, ids);
    return p[0].size() + p[1].size();
  }
};

namespace {

// `frame` with its chunk framing.
std::shared_ptr<Hub::SharedFrame> MakeFrame(std::string_view frame) {
  auto f = std::make_shared<Hub::SharedFrame>();
  f->text = fmt::format("{:x}\r\n", frame.size());
  f->prefix = f->text.size();
  f->text.reserve(f->prefix + frame.size() + 2);
  f->text += frame;
  f->text += "\r\n";
  return f;
}

void SetId(Hub::SharedFrame& f, std::string_view epoch, uint64_t seq) {
  const std::string line = fmt::format("id: {}\n", FormatEventId(epoch, seq));
  const size_t frame_size = f.text.size() - f.prefix - 2;
  f.id_head = fmt::format("{:x}\r\n", line.size() + frame_size);
  f.id_prefix = f.id_head.size();
  f.id_head += line;
  f.seq = seq;
}

// Says "still here" to the proxies between a quiet stream and its browser.
const std::shared_ptr<const Hub::SharedFrame>& HeartbeatFrame() {
  static const std::shared_ptr<const Hub::SharedFrame> frame = MakeFrame(": \n\n");
  return frame;
}

}  // namespace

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
  // Asked to resume: every frame carries its id.
  bool ids = false;
  // Frames up to this one were replayed, or made up for by a reset, when
  // the stream arrived; they may still be on their way to its thread.
  uint64_t replayed_through = 0;
  // Replayed frames still waiting, beyond what any stream may have waiting.
  size_t grace = 0;
  // Units of silence after which the stream gets a comment; 0: never.
  uint64_t heartbeat = 0;
  uint64_t last_sent = 0;  // in the shard's units, when a frame was last queued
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
  // Under the hub's lock: those that asked for a heartbeat. Only their
  // shards are swept.
  size_t heartbeat_clients = 0;
  // Heartbeat units as of the last sweep; on the shard's thread only.
  uint64_t now = 0;
};

// What a stream gets before the frames published after it arrived.
struct Hub::Resumption {
  std::vector<std::shared_ptr<const SharedFrame>> frames;
  // Why the frames missed cannot be replayed, or null.
  const char* reset = nullptr;
  // The id named, when the frames after it are replayed.
  std::optional<uint64_t> from;
  uint64_t position = 0;  // the last frame published when the stream arrived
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
    for (size_t i = 0; i < c->pending.size() && count + 2 <= parts.size(); ++i) {
      size_t skip = i == 0 ? c->offset : 0;
      for (std::string_view piece : c->pending[i]->Pieces(c->chunked, c->ids)) {
        const size_t n = std::min(skip, piece.size());
        piece.remove_prefix(n);
        skip -= n;
        if (!piece.empty()) parts[count++] = asio::buffer(piece);
      }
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
      const size_t left = c->pending[written]->Size(c->chunked, c->ids) - c->offset;
      if (done < left) {
        c->offset += done;
        break;
      }
      done -= left;
      c->offset = 0;
      ++written;
    }
    c->pending.erase(c->pending.begin(), c->pending.begin() + static_cast<ptrdiff_t>(written));
    c->grace = std::min(c->grace, c->pending.size());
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

// Whether `c` may see `f`. Grants are read now rather than when the frame
// was published: one that ended or was withdrawn meanwhile shows nothing
// more, whether the frame is live or replayed.
bool Sees(const Hub::Client& c, const Hub::SharedFrame& f, const UnixClock& clock, int64_t& now) {
  if (f.to_account) return c.hold.session()->Uname == f.subject;
  if (!c.grants) return true;
  if (f.subject.empty()) return false;
  if (now < 0) now = clock();
  GrantViewPtr view = c.grants->view.load();
  return view && view->Allows(f.subject, now);
}

}  // namespace

Hub::Hub(TokenCheck check_token, UnixClock clock, HubOptions options)
    : check_token_(std::move(check_token)),
      check_request_(std::move(options.check_request)),
      clock_(std::move(clock)),
      epoch_(options.epoch.empty() ? NewEventEpoch() : options.epoch),
      time_(options.time ? *options.time : RealSteadyTime()),
      heartbeat_unit_(options.heartbeat_unit),
      started_(time_.Now()),
      replay_(options.replay) {
  ticker_ = std::make_unique<PeriodicTask>(
      heartbeat_unit_, [this] { Tick(); }, time_);
}

// The ticker posts to the shards under the lock; it stops before the rest.
Hub::~Hub() { ticker_.reset(); }

std::string Hub::Frame(const std::string& eventType, const std::string& data) {
  return fmt::format("event: {}\ndata: {}\n\n", eventType, data);
}

void Hub::Register(const std::shared_ptr<Client>& c, const std::string* resume, Resumption& out) {
  const asio::any_io_executor executor = c->stream->get_executor();
  const void* key = &asio::query(executor, asio::execution::context);
  const uint64_t units = c->heartbeat ? HeartbeatNow() : 0;
  const int64_t now = resume ? clock_() : 0;
  MutexLock lock(mu_);
  auto& shard = shards_[key];
  if (!shard) shard = std::make_shared<Shard>(executor, key, clock_);
  c->shard = shard.get();
  c->index = shard->clients.size();
  shard->clients.push_back(c);
  ++client_count_;
  if (c->heartbeat) {
    ++shard->heartbeat_clients;
    // A shard that served no heartbeat was not swept and counts from now.
    shard->now = std::max(shard->now, units);
    c->last_sent = shard->now;
  }
  if (!resume) return;
  // Frames published from here on come to the stream's thread after it is
  // in the list; those before are replayed, and skipped when they arrive.
  out.position = replay_.last();
  c->replayed_through = out.position;
  if (resume->empty()) return;
  const auto id = ParseEventId(*resume);
  if (!id) {
    out.reset = "malformed";
  } else if (id->epoch != epoch_) {
    out.reset = "epoch";
  } else {
    switch (replay_.After(id->seq, now, out.frames)) {
      case ReplayBuffer<std::shared_ptr<const SharedFrame>>::Gap::kNone:
        out.from = id->seq;
        break;
      case ReplayBuffer<std::shared_ptr<const SharedFrame>>::Gap::kExpired:
        out.reset = "expired";
        break;
      case ReplayBuffer<std::shared_ptr<const SharedFrame>>::Gap::kFuture:
        out.reset = "future";
        break;
    }
  }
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
  if (c->heartbeat) --shard->heartbeat_clients;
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
  int64_t now = -1;
  // Nothing in this loop changes the list: a drop closes the connection,
  // and its handler leaves the hub later.
  for (const std::shared_ptr<Client>& c : shard.clients) {
    if (c->dropped || !c->stream) continue;
    if (f.seq <= c->replayed_through) continue;
    if (!Sees(*c, f, shard.clock, now)) continue;
    if (c->pending.size() >= kQueueCapacity + c->grace) {
      // This many frames behind: the browser has to reconnect.
      Drop(*c);
      continue;
    }
    c->pending.push_back(frame);
    c->last_sent = shard.now;
    if (!c->waiting) Flush(c);
  }
}

void Hub::Deliver(bool to_account, const std::string& subject, const std::string& text) {
  const int64_t at = clock_();
  auto frame = MakeFrame(text);
  frame->to_account = to_account;
  frame->subject = subject;
  // Under the lock: every thread sees the publishers' frames in the order
  // of their numbers, and the buffer holds them in that order too.
  MutexLock lock(mu_);
  SetId(*frame, epoch_, replay_.last() + 1);
  std::shared_ptr<const SharedFrame> shared = std::move(frame);
  replay_.Add(shared->seq, at, shared->text.size() + shared->id_head.size(), shared);
  for (const auto& [key, shard] : shards_) {
    asio::post(shard->executor, [shard = shard, shared] { DeliverOnThread(*shard, shared); });
  }
}

void Hub::Begin(const std::shared_ptr<Client>& c, const Resumption& r) {
  // The id the browser holds once these are written: with it, its next
  // reconnection starts where this one does, even if no frame comes its way.
  std::optional<uint64_t> holds = r.from;
  if (r.reset) {
    auto reset = MakeFrame(Frame("reset", fmt::format(R"({{"reason":"{}"}})", r.reset)));
    SetId(*reset, epoch_, r.position);
    c->pending.push_back(std::move(reset));
    holds = r.position;
  }
  int64_t now = -1;
  for (const auto& f : r.frames) {
    if (!Sees(*c, *f, clock_, now)) continue;
    c->pending.push_back(f);
    holds = f->seq;
  }
  c->grace = c->pending.size();
  if (c->ids && holds != r.position) {
    auto position = MakeFrame("\n");
    SetId(*position, epoch_, r.position);
    c->pending.push_back(std::move(position));
  }
  Flush(c);
}

uint64_t Hub::HeartbeatNow() const {
  return static_cast<uint64_t>((time_.Now() - started_) / heartbeat_unit_);
}

void Hub::Tick() {
  const uint64_t now = HeartbeatNow();
  MutexLock lock(mu_);
  for (const auto& [key, shard] : shards_) {
    if (shard->heartbeat_clients == 0) continue;
    asio::post(shard->executor, [shard = shard, now] { SweepOnThread(*shard, now); });
  }
}

void Hub::SweepOnThread(Shard& shard, uint64_t now) {
  shard.now = std::max(shard.now, now);
  for (const std::shared_ptr<Client>& c : shard.clients) {
    // A stream with frames waiting is not quiet, its browser is slow.
    if (!c->heartbeat || c->dropped || !c->stream || !c->pending.empty()) continue;
    if (shard.now - c->last_sent < c->heartbeat) continue;
    c->pending.push_back(HeartbeatFrame());
    c->last_sent = shard.now;
    if (!c->waiting) Flush(c);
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

awaitable<void> Hub::SSEHandler(HttpExchange& ex, AuditLog* audit) {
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
  PresentedToken token{FormToken(form), false};
  Result<AdminPtr> session = Error("Token error");
  if (check_request_) {
    if (token.text.empty()) {
      if (auto bearer = BearerToken(ex.Header("Authorization"))) token = {*bearer, true};
    }
    session = check_request_(token, ex.remote_address());
  } else {
    session = check_token_(token.text);
  }
  if (session.ok() && *session && !ScopeReaches((*session)->Scope, TokenScope::kRead)) {
    std::vector<std::pair<std::string, std::string>> headers{{"X-Content-Type-Options", "nosniff"}};
    co_await ex.Send(403, "Access denied\n", "text/plain; charset=utf-8", std::move(headers));
    co_return;
  }
  if (!session.ok() || !*session) {
    if (audit) audit->TokenRefused(ex.remote_address(), TokenRoute::kEvents);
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
  // A browser that reconnects by itself names the last id it got in the
  // header; a "since" in the address stays what it was when the page first
  // opened the stream, so the header wins.
  std::optional<std::string> resume;
  if (auto it = ex.header().find("Last-Event-ID"); it != ex.header().end()) {
    resume = std::string(it->value());
  } else if (form.Has("since")) {
    resume = form.Get("since");
  }
  client->ids = resume.has_value();
  if (form.Has("heartbeat")) {
    client->heartbeat = static_cast<uint64_t>(ParseHeartbeat(form.Get("heartbeat")).value_or(0));
  }
  // The header goes out with the first frame, never alone, unless the
  // browser asked for more than the frames as they come.
  http::response<http::empty_body> res{http::status::ok, ex.header().version()};
  ex.ApplyExtraHeaders(res);
  if (chunked) res.chunked(true);
  client->head = ResponseHead(res.base());
  Resumption resumption;
  Register(client, resume ? &*resume : nullptr, resumption);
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
  if (client->hold.session()->Ended) {
    Drop(*client);
  } else if (client->ids || client->heartbeat) {
    Begin(client, resumption);
  }
  // The handler's state lives as long as the stream: it keeps no replayed
  // frame, nor whatever a browser sent as its id.
  resumption = Resumption();
  resume.reset();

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
