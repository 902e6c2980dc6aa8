#include "httpProxy_conn.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korven {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr const char* kBadRequest = "400 Bad Request";
constexpr const char* kTooLarge = "413 Payload Too Large";
constexpr const char* kNoRoom = "503 Service Unavailable";

// Static answers up to this size are read into memory and sent with their
// head; larger ones go out with sendfile.
constexpr uint64_t kSmallAnswer = 16 * 1024;

// The whole body of a static answer, or nullopt when the file no longer
// holds the promised bytes (the sendfile path then fails the answer as it
// would have).
std::optional<std::string> SmallBody(const StaticReply& reply) {
  std::string out;
  out.reserve(static_cast<size_t>(reply.content_length));
  const int fd = reply.file ? reply.file->fd() : -1;
  for (const BodyPiece& piece : reply.body) {
    if (!piece.from_file) {
      out += piece.text;
      continue;
    }
    if (fd < 0) return std::nullopt;
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(piece.length));
    ssize_t n = ::pread(fd, out.data() + at, static_cast<size_t>(piece.length),
                        static_cast<off_t>(piece.offset));
    if (n < 0 || static_cast<uint64_t>(n) != piece.length) return std::nullopt;
  }
  if (out.size() != reply.content_length) return std::nullopt;
  return out;
}

}  // namespace

bool IsMalformedRequest(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool BodyBudget::Take(uint64_t n) {
  uint64_t cur = used_.load();
  do {
    if (n > limit_ || cur > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n));
  return true;
}

bool FramingIsSound(const HttpExchange::HeaderParser& parser) {
  const auto& h = parser.get();
  // The parser accepts repeated or listed equal lengths; a proxy in front
  // may read them differently, so only one plain length is taken.
  if (h.count(http::field::content_length) > 1) return false;
  auto cl = h.find(http::field::content_length);
  if (cl != h.end() && cl->value().find(',') != beast::string_view::npos) return false;
  // A coding without chunked last leaves the body's end unknown.
  if (h.find(http::field::transfer_encoding) != h.end() && !parser.chunked()) return false;
  return true;
}

// ---- HttpExchange ----------------------------------------------------------

HttpExchange::HttpExchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                           HeaderParser& parser, ConnectionState& connection, const Limits& limits,
                           const std::string& remote_address, std::string path,
                           std::string raw_query)
    : stream_(stream),
      buffer_(buffer),
      parser_(parser),
      connection_(connection),
      limits_(limits),
      remote_address_(remote_address),
      path_(std::move(path)),
      raw_query_(std::move(raw_query)),
      keep_alive_(parser.get().keep_alive()),
      has_body_(parser.content_length().value_or(0) > 0 || parser.chunked()) {}

HttpExchange::~HttpExchange() {
  if (reserved_ > 0) limits_.body_budget->Give(reserved_);
}

void HttpExchange::ApplyExtraHeaders(http::fields& fields) const {
  if (cross_origin_) {
    fields.set(http::field::access_control_allow_origin, "*");
    fields.set(http::field::access_control_allow_methods, "GET, POST, PUT, DELETE, OPTIONS");
    fields.set(http::field::access_control_allow_headers,
               "Origin, Content-Type, Accept, Authorization");
    fields.set(http::field::access_control_allow_credentials, "true");
  }
  for (const auto& [k, v] : extra_headers_) fields.set(k, v);
}

std::string HttpExchange::Header(std::string_view name) const {
  auto it = header().find(beast::string_view(name.data(), name.size()));
  return it == header().end() ? std::string() : std::string(it->value());
}

bool HttpExchange::AwaitsContinue() const {
  if (continue_sent_ || body_consumed() || header().version() < 11) return false;
  auto expect = header().find(http::field::expect);
  return expect != header().end() && beast::iequals(expect->value(), "100-continue");
}

std::string ResponseHead(const http::response_header<>& h) {
  const unsigned v = h.version();
  const unsigned code = h.result_int();
  const char line[13] = {'H',
                         'T',
                         'T',
                         'P',
                         '/',
                         static_cast<char>('0' + v / 10 % 10),
                         '.',
                         static_cast<char>('0' + v % 10),
                         ' ',
                         static_cast<char>('0' + code / 100 % 10),
                         static_cast<char>('0' + code / 10 % 10),
                         static_cast<char>('0' + code % 10),
                         ' '};
  std::string out;
  out.reserve(256);
  out.append(line, sizeof line);
  const auto reason = h.reason();
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& f : h) {
    const auto name = f.name_string();
    const auto value = f.value();
    out.append(name.data(), name.size());
    out.append(": ");
    out.append(value.data(), value.size());
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

awaitable<boost::system::error_code> HttpExchange::Write(std::string head, std::string_view body) {
  // Progress is timed, not the whole answer: a large answer to a slow but
  // live client goes out; a client that stops reading lets go of its
  // connection.
  connection_.SetPhase(ConnectionState::kWaitingOnClient);
  const size_t total = head.size() + body.size();
  size_t sent = 0;
  const auto rest = [&] {
    std::array<asio::const_buffer, 2> pieces;
    if (sent < head.size()) {
      pieces[0] = asio::buffer(head.data() + sent, head.size() - sent);
      pieces[1] = asio::buffer(body.data(), body.size());
    } else {
      pieces[0] = asio::buffer(body.data() + (sent - head.size()), total - sent);
    }
    return pieces;
  };
  boost::system::error_code ec;
  // A socket with room takes a small answer at once: written on the spot,
  // without a wait, its timer or a resumption. What it cannot take yet goes
  // out below, timed.
  while (sent < total) {
    const size_t n = stream_.socket().write_some(rest(), ec);
    if (ec) break;
    sent += n;
    connection_.Progress();
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
  while (!ec && sent < total) {
    stream_.expires_after(limits_.stall_timeout);
    const auto pieces = rest();
    auto [wec, n] = co_await stream_.async_write_some(pieces, asio::as_tuple(use_awaitable));
    if (wec) {
      ec = wec;
      break;
    }
    sent += n;
    connection_.Progress();
  }
  stream_.expires_never();
  connection_.SetPhase(ConnectionState::kBusy);
  if (ec) MarkBroken();
  co_return ec;
}

awaitable<void> HttpExchange::ContinueIfExpected() {
  if (answered_ || !AwaitsContinue()) co_return;
  continue_sent_ = true;
  http::response<http::empty_body> res{http::status::continue_, header().version()};
  co_await Write(ResponseHead(res.base()), {});
}

awaitable<void> HttpExchange::Refuse(int status, const char* text) {
  CloseAfter();
  linger_ = true;
  if (answered_) co_return;
  co_await Send(status, text, "text/plain; charset=utf-8");
}

awaitable<Result<std::string>> HttpExchange::ReadBody(size_t limit) {
  if (body_) co_return *body_;
  if (body_consumed()) {
    body_ = std::string();
    co_return *body_;
  }
  if (answered_ && AwaitsContinue()) {
    // The client holds its body back for a "100 Continue" that can no
    // longer come.
    CloseAfter();
    co_return Error("request body unavailable after the answer");
  }
  const boost::optional<uint64_t> length = parser_.content_length();
  if (length && *length > limit) {
    co_await Refuse(413, kTooLarge);
    co_return Error(kTooLarge);
  }
  if (length) {
    if (!limits_.body_budget->Take(*length)) {
      co_await Refuse(503, kNoRoom);
      co_return Error(kNoRoom);
    }
    reserved_ = *length;
  }
  co_await ContinueIfExpected();
  if (broken_) co_return Error("connection lost");

  SaveHeader();
  http::request_parser<http::string_body> p{std::move(parser_)};
  p.body_limit(limit);
  body_consumed_ = true;
  connection_.SetPhase(ConnectionState::kWaitingOnClient);
  boost::system::error_code ec;
  bool out_of_room = false;
  while (!p.is_done()) {
    stream_.expires_after(limits_.stall_timeout);
    auto [rec, n] =
        co_await http::async_read_some(stream_, buffer_, p, asio::as_tuple(use_awaitable));
    if (rec) {
      ec = rec;
      break;
    }
    connection_.Progress();
    // A chunked body takes its room as it grows.
    const uint64_t size = p.get().body().size();
    if (size > reserved_) {
      if (!limits_.body_budget->Take(size - reserved_)) {
        out_of_room = true;
        break;
      }
      reserved_ = size;
    }
  }
  stream_.expires_never();
  connection_.SetPhase(ConnectionState::kBusy);
  if (out_of_room) {
    co_await Refuse(503, kNoRoom);
    co_return Error(kNoRoom);
  }
  if (ec == http::error::body_limit) {
    co_await Refuse(413, kTooLarge);
    co_return Error(kTooLarge);
  }
  if (ec) co_return co_await ReadFailed(ec);
  body_ = std::move(p.get().body());
  co_return *body_;
}

awaitable<Error> HttpExchange::StreamBody(const BodySink& sink) {
  if (body_consumed()) co_return Error();
  if (answered_ && AwaitsContinue()) {
    CloseAfter();
    co_return Error("request body unavailable after the answer");
  }
  co_await ContinueIfExpected();
  if (broken_) co_return Error("connection lost");

  SaveHeader();
  http::request_parser<http::buffer_body> p{std::move(parser_)};
  p.body_limit(boost::none);
  body_consumed_ = true;
  // Large enough that a fast client costs few hand-overs, small enough to
  // hold for every upload at once.
  std::vector<char> piece(256 * 1024);
  boost::system::error_code ec;
  Error refused;
  while (!p.is_done()) {
    p.get().body().data = piece.data();
    p.get().body().size = piece.size();
    connection_.SetPhase(ConnectionState::kWaitingOnClient);
    stream_.expires_after(limits_.stall_timeout);
    auto [rec, n] =
        co_await http::async_read_some(stream_, buffer_, p, asio::as_tuple(use_awaitable));
    stream_.expires_never();
    connection_.SetPhase(ConnectionState::kBusy);
    if (rec == http::error::need_buffer) rec = {};
    if (rec) {
      ec = rec;
      break;
    }
    connection_.Progress();
    const size_t got = piece.size() - p.get().body().size;
    if (got == 0) continue;
    // The sink may take its time (a disk): no client time limit meanwhile.
    refused = co_await sink(std::string_view(piece.data(), got));
    if (refused) break;
  }
  if (refused) {
    // The rest of the body stays unread: answer, then close gently.
    CloseAfter();
    linger_ = true;
    co_return refused;
  }
  if (ec) co_return co_await ReadFailed(ec);
  co_return Error();
}

awaitable<Error> HttpExchange::ReadFailed(const boost::system::error_code& ec) {
  if (IsMalformedRequest(ec)) {
    co_await Refuse(400, kBadRequest);
    co_return Error(kBadRequest);
  }
  MarkBroken();
  co_return Error(ec.message());
}

awaitable<bool> HttpExchange::DiscardBody(uint64_t limit) {
  if (body_consumed()) co_return true;
  const boost::optional<uint64_t> length = parser_.content_length();
  if (length && *length > limit) co_return false;
  SaveHeader();
  http::request_parser<http::buffer_body> p{std::move(parser_)};
  p.body_limit(limit);
  body_consumed_ = true;
  connection_.SetPhase(ConnectionState::kWaitingOnClient);
  char scratch[8192];
  bool ok = true;
  while (ok && !p.is_done()) {
    p.get().body().data = scratch;
    p.get().body().size = sizeof scratch;
    stream_.expires_after(limits_.stall_timeout);
    auto [ec, n] =
        co_await http::async_read_some(stream_, buffer_, p, asio::as_tuple(use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    ok = !ec;
    if (ok) connection_.Progress();
  }
  stream_.expires_never();
  connection_.SetPhase(ConnectionState::kBusy);
  if (!ok) MarkBroken();
  co_return ok;
}

awaitable<Error> HttpExchange::Send(int status, std::string body, std::string content_type,
                                    std::vector<std::pair<std::string, std::string>> headers) {
  if (answered_) co_return Error("the request has been answered already");
  answered_ = true;
  // A client still waiting for "100 Continue" may or may not send its body
  // now; the connection cannot tell the next request from it.
  if (AwaitsContinue()) CloseAfter();
  http::response<http::string_body> res{static_cast<http::status>(status), header().version()};
  ApplyHeaders(res);
  for (auto& [k, v] : headers) res.set(k, v);
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  const bool head = header().method() == http::verb::head;
  res.body() = std::move(body);
  res.prepare_payload();
  boost::system::error_code ec;
  if (head) {
    // The length of what GET would send, without the bytes.
    http::response<http::empty_body> h{res.base()};
    h.content_length(res.body().size());
    ec = co_await Write(ResponseHead(h.base()), {});
  } else {
    ec = co_await Write(ResponseHead(res.base()), res.body());
  }
  co_return ec ? Error(ec.message()) : Error();
}

awaitable<void> HttpExchange::SendStatic(const StaticReply& reply) {
  if (answered_) co_return;
  answered_ = true;
  if (AwaitsContinue()) CloseAfter();
  // The header goes through Beast; the body is written raw, file ranges with
  // sendfile, so a large download never passes through user space.
  http::response<http::empty_body> res{static_cast<http::status>(reply.status), header().version()};
  ApplyHeaders(res);
  for (const auto& [k, v] : reply.headers) res.set(k, v);
  if (reply.status != 304) res.content_length(reply.content_length);
  const bool has_body = reply.send_body && reply.status != 304 && !reply.body.empty();
  if (has_body && reply.content_length <= kSmallAnswer) {
    // A small answer goes out with its head in one write: one packet, one
    // wake-up of the client, instead of a head and a sendfile.
    if (auto whole = SmallBody(reply)) {
      co_await Write(ResponseHead(res.base()), *whole);
      co_return;
    }
  }
  if (co_await Write(ResponseHead(res.base()), {})) co_return;
  if (!has_body) co_return;

  connection_.SetPhase(ConnectionState::kWaitingOnClient);
  auto& socket = stream_.socket();
  boost::system::error_code nb_ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, nb_ec);
  const int fd = reply.file ? reply.file->fd() : -1;
  asio::steady_timer stall{socket.get_executor()};
  bool ok = true;
  uint64_t sent = 0;
  for (const BodyPiece& piece : reply.body) {
    if (!ok) break;
    if (!piece.from_file) {
      stream_.expires_after(limits_.stall_timeout);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(piece.text),
                                                asio::as_tuple(use_awaitable));
      stream_.expires_never();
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
        connection_.Progress();
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        // The socket is waited on directly, past the stream's own timer.
        using namespace asio::experimental::awaitable_operators;
        stall.expires_after(limits_.stall_timeout);
        auto woke =
            co_await (socket.async_wait(tcp::socket::wait_write, asio::as_tuple(use_awaitable)) ||
                      stall.async_wait(asio::as_tuple(use_awaitable)));
        ok = woke.index() == 0 && !std::get<0>(std::get<0>(woke));
      } else {
        // The client went away, or the file shrank or vanished: the promised
        // length cannot be kept.
        ok = false;
      }
    }
  }
  connection_.SetPhase(ConnectionState::kBusy);
  if (!ok || sent != reply.content_length) MarkBroken();
}

}  // namespace korven
