// One HTTP request on a server connection, as the handlers see it. Includes
// Beast: only the translation units that speak HTTP themselves include it.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "httpProxy_admission.h"
#include "httpProxy_router.h"
#include "httpProxy_static.h"

namespace korven {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// The bytes of request bodies held in memory across all connections, against
// one limit. Thread-safe.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t limit) : limit_(limit) {}
  // Takes `n` bytes, or nothing when that would pass the limit.
  bool Take(uint64_t n);
  void Give(uint64_t n) { used_.fetch_sub(n); }
  uint64_t used() const { return used_.load(); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

class HttpExchange {
 public:
  using HeaderParser = http::request_parser<http::empty_body>;

  // Limits the server applies to every exchange.
  struct Limits {
    std::chrono::steady_clock::duration stall_timeout;  // no progress this long ends a transfer
    BodyBudget* body_budget;
  };

  HttpExchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, HeaderParser& parser,
               ConnectionState& connection, const Limits& limits, const std::string& remote_address,
               std::string path, std::string raw_query);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // ---- The request ----
  // The parser's own until a body read moves the parser on; a copy from then.
  const http::request_header<>& header() const {
    return saved_header_ ? *saved_header_ : parser_.get().base();
  }
  std::string Method() const { return std::string(header().method_string()); }
  std::string Target() const { return std::string(header().target()); }
  std::string Header(std::string_view name) const;
  // The decoded path and the query as sent.
  const std::string& path() const { return path_; }
  const std::string& raw_query() const { return raw_query_; }
  const std::string& remote_address() const { return remote_address_; }
  RouteVars& vars() { return vars_; }
  const RouteVars& vars() const { return vars_; }

  // Reads the whole body, at most `limit` bytes. A body over the limit (413),
  // with broken framing (400) or beyond the memory all buffered bodies may
  // share (503) is answered here and returns an error: the handler then
  // sends nothing more. A client that stalls or goes away returns an error
  // without an answer. A second call returns what the first read.
  boost::asio::awaitable<Result<std::string>> ReadBody(size_t limit);

  // Reads the body as it arrives, without a size limit, and hands each piece
  // to `sink` before reading on, so no more than one piece is held. Broken
  // framing is answered here (400). An error from `sink` stops the reading
  // and is returned; the connection then closes after the handler's answer.
  // A client that stalls or goes away returns an error without an answer.
  // `sink` must stay alive until this returns.
  using BodySink = std::function<boost::asio::awaitable<Error>(std::string_view piece)>;
  boost::asio::awaitable<Error> StreamBody(const BodySink& sink);
  // What the bodies held in memory share; for handlers that keep parts of a
  // streamed body.
  BodyBudget& body_budget() const { return *limits_.body_budget; }

  // ---- The response ----
  // Headers that every response of this request carries (cross-origin).
  void AddHeader(std::string name, std::string value) {
    extra_headers_.emplace_back(std::move(name), std::move(value));
  }
  // The cross-origin headers, before those added above.
  void AllowCrossOrigin() { cross_origin_ = true; }
  // Sets the headers of the two calls above on `fields`.
  void ApplyExtraHeaders(http::fields& fields) const;
  // Errors when the client could not be written to, or when the request has
  // already been answered (nothing is sent then).
  boost::asio::awaitable<Error> Send(int status, std::string body, std::string content_type = "",
                                     std::vector<std::pair<std::string, std::string>> headers = {});
  boost::asio::awaitable<void> SendStatic(const StaticReply& reply);
  // Whether a final answer has gone out (or been attempted).
  bool answered() const { return answered_; }

  // Sends "100 Continue" when the client waits for it before its body and no
  // final answer has been sent.
  boost::asio::awaitable<void> ContinueIfExpected();

  // ---- Raw access for streaming handlers ----
  beast::tcp_stream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }
  // The header parser, for reading the body in another form; valid until a
  // body has been read.
  HeaderParser& parser() {
    SaveHeader();
    return parser_;
  }
  // Whether the connection may carry another request after this one.
  bool keep_alive() const { return keep_alive_ && !broken_; }
  void CloseAfter() { keep_alive_ = false; }
  void MarkBroken() { broken_ = true; }
  bool body_consumed() const { return body_consumed_ || !has_body_; }
  void MarkBodyConsumed() { body_consumed_ = true; }
  // The connection carries an event stream from now on: no time limit, and
  // never closed to make room for others.
  void MarkStream() { connection_.SetPhase(ConnectionState::kStream); }
  // Whether the client asked to wait for "100 Continue" and has not got it.
  bool AwaitsContinue() const;
  // Unread request bytes may still arrive after the answer: the connection
  // should be closed gently, or the client may lose the answer to a reset.
  bool linger() const { return linger_; }

  // Reads and drops the rest of the body, at most `limit` bytes; false when
  // the body is larger or the client fails (the connection must close).
  boost::asio::awaitable<bool> DiscardBody(uint64_t limit);

  template <class Body>
  void ApplyHeaders(http::response<Body>& res) const {
    ApplyExtraHeaders(res);
    res.keep_alive(keep_alive());
  }

 private:
  // Answers a request whose body cannot be taken and ends the connection.
  boost::asio::awaitable<void> Refuse(int status, const char* text);
  // Ends a body read that failed: broken framing is answered (400), a lost
  // client marks the connection broken.
  boost::asio::awaitable<Error> ReadFailed(const boost::system::error_code& ec);
  // Writes `head` and then `body`, which must outlive the call.
  boost::asio::awaitable<boost::system::error_code> Write(std::string head, std::string_view body);
  // Keeps the header before the parser is moved into a body parser.
  void SaveHeader() {
    if (!saved_header_) saved_header_.emplace(parser_.get().base());
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  HeaderParser& parser_;
  ConnectionState& connection_;
  Limits limits_;
  std::optional<http::request_header<>> saved_header_;
  const std::string& remote_address_;  // the connection's, which outlives the exchange
  std::string path_;
  std::string raw_query_;
  RouteVars vars_;
  std::vector<std::pair<std::string, std::string>> extra_headers_;
  std::optional<std::string> body_;
  uint64_t reserved_ = 0;  // taken from the body budget
  bool keep_alive_;
  bool broken_ = false;
  bool body_consumed_ = false;
  bool has_body_;
  bool continue_sent_ = false;
  bool cross_origin_ = false;
  bool answered_ = false;
  bool linger_ = false;
};

// The head of `h` as Beast's serializer writes it (status line, fields in
// their order, blank line), in one string: the serializer's buffer sequences
// cost more than the bytes themselves on small answers.
std::string ResponseHead(const http::response_header<>& h);

// Whether a request's body framing is unambiguous: at most one Content-Length
// with a single value, or chunked as the last transfer coding.
bool FramingIsSound(const HttpExchange::HeaderParser& parser);
// Whether a read failed on the request's own bytes (to be answered with 400)
// rather than on the connection.
bool IsMalformedRequest(const boost::system::error_code& ec);

}  // namespace korven
