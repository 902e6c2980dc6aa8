// A WebSocket client for tests whose every step has a time limit, so that a
// server that never answers fails the test instead of hanging it. Heavy to
// compile: include it only where a test speaks WebSocket.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace korven::testing {

class WsClient {
 public:
  using Limit = std::chrono::milliseconds;

  // Connects from `source` (any 127/8 address) when given. False when the
  // connection or the handshake fails or takes longer than `limit`; status()
  // then holds the server's answer, if any.
  bool Connect(int port, const std::string& target, const char* source = nullptr,
               Limit limit = std::chrono::seconds(10)) {
    auto& socket = ws_.next_layer();
    boost::system::error_code ec;
    socket.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec && source) socket.bind({boost::asio::ip::make_address(source), 0}, ec);
    if (ec) return false;
    bool ok = false;
    socket.async_connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)},
                         [&](boost::system::error_code e) {
                           if (e) return;
                           ws_.async_handshake(response_, "127.0.0.1", target,
                                               [&](boost::system::error_code h) { ok = !h; });
                         });
    return Run(limit) && ok;
  }
  // The status of the handshake's answer (101 when upgraded).
  int status() const { return response_.result_int(); }

  bool Write(const std::string& data, bool text, Limit limit = std::chrono::seconds(10)) {
    ws_.text(text);
    bool ok = false;
    ws_.async_write(boost::asio::buffer(data),
                    [&](boost::system::error_code e, size_t) { ok = !e; });
    return Run(limit) && ok;
  }
  // The next message, or nullopt when the connection ended or nothing came
  // within `limit` (timed_out() tells which).
  std::optional<std::string> Read(bool* text = nullptr, Limit limit = std::chrono::seconds(10)) {
    boost::beast::flat_buffer b;
    bool ok = false;
    ws_.async_read(b, [&](boost::system::error_code e, size_t) { ok = !e; });
    if (!Run(limit) || !ok) return std::nullopt;
    if (text) *text = ws_.got_text();
    return boost::beast::buffers_to_string(b.data());
  }
  bool timed_out() const { return timed_out_; }
  // Whether the server ends the connection within `limit` (messages that
  // come meanwhile are dropped).
  bool ClosedWithin(Limit limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<Limit>(end - std::chrono::steady_clock::now());
      if (left <= Limit(0)) return false;
      if (!Read(nullptr, left)) return !timed_out_;
    }
  }

 private:
  // Runs the pending steps; past `limit` it gives up the connection.
  bool Run(Limit limit) {
    timed_out_ = false;
    ioc_.restart();
    ioc_.run_for(limit);
    if (ioc_.stopped()) return true;
    timed_out_ = true;
    boost::system::error_code ec;
    ws_.next_layer().close(ec);
    // The handlers refer to the caller's locals: they run to their end here.
    ioc_.restart();
    ioc_.run();
    return false;
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
  boost::beast::websocket::response_type response_;
  bool timed_out_ = false;
};

}  // namespace korven::testing
