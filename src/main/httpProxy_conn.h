// One HTTP request on a server connection, as the handlers see it. Includes
// Beast: only the translation units that speak HTTP themselves include it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "httpProxy_router.h"
#include "httpProxy_static.h"

namespace korven {

namespace beast = boost::beast;
namespace http = boost::beast::http;

class HttpExchange {
 public:
  using HeaderParser = http::request_parser<http::empty_body>;

  HttpExchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, HeaderParser& parser,
               std::string remote_address, std::string path, std::string raw_query);

  // ---- The request ----
  // A copy: reading the body moves the parser on.
  const http::request_header<>& header() const { return header_; }
  std::string Method() const { return std::string(header().method_string()); }
  std::string Target() const { return std::string(header().target()); }
  std::string Header(std::string_view name) const;
  // The decoded path and the query as sent.
  const std::string& path() const { return path_; }
  const std::string& raw_query() const { return raw_query_; }
  const std::string& remote_address() const { return remote_address_; }
  RouteVars& vars() { return vars_; }
  const RouteVars& vars() const { return vars_; }

  // Reads the whole body (at most `limit` bytes, else an error and the
  // connection will close). A second call returns what the first read.
  boost::asio::awaitable<Result<std::string>> ReadBody(size_t limit);

  // ---- The response ----
  // Headers that every response of this request carries (cross-origin).
  void AddHeader(std::string name, std::string value) {
    extra_headers_.emplace_back(std::move(name), std::move(value));
  }
  const std::vector<std::pair<std::string, std::string>>& extra_headers() const {
    return extra_headers_;
  }
  // Errors only when the client could not be written to.
  boost::asio::awaitable<Error> Send(int status, std::string body, std::string content_type = "",
                                    std::vector<std::pair<std::string, std::string>> headers = {});
  boost::asio::awaitable<void> SendStatic(const StaticReply& reply);

  // Sends "100 Continue" when the client waits for it before its body.
  boost::asio::awaitable<void> ContinueIfExpected();

  // ---- Raw access for streaming handlers ----
  beast::tcp_stream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }
  // The header parser, for reading the body in another form; valid until a
  // body has been read.
  HeaderParser& parser() { return parser_; }
  // Whether the connection may carry another request after this one.
  bool keep_alive() const { return keep_alive_ && !broken_; }
  void CloseAfter() { keep_alive_ = false; }
  void MarkBroken() { broken_ = true; }
  bool body_consumed() const { return body_consumed_ || !has_body_; }
  void MarkBodyConsumed() { body_consumed_ = true; }

  template <class Body>
  void ApplyHeaders(http::response<Body>& res) const {
    for (const auto& [k, v] : extra_headers_) res.set(k, v);
    res.keep_alive(keep_alive());
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  HeaderParser& parser_;
  http::request_header<> header_;
  std::string remote_address_;
  std::string path_;
  std::string raw_query_;
  RouteVars vars_;
  std::vector<std::pair<std::string, std::string>> extra_headers_;
  std::optional<std::string> body_;
  bool keep_alive_;
  bool broken_ = false;
  bool body_consumed_ = false;
  bool has_body_;
  bool continue_sent_ = false;
};

}  // namespace korven
