// A blocking WebSocket client for tests (Beast's synchronous stream). Heavy
// to compile: include it only where a test speaks WebSocket.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <string>

namespace korven::testing {

class WsClient {
 public:
  bool Connect(int port, const std::string& target) {
    boost::system::error_code ec;
    ws_.next_layer().connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
    if (!ec) ws_.handshake("127.0.0.1", target, ec);
    return !ec;
  }
  void Write(const std::string& data, bool text) {
    ws_.text(text);
    ws_.write(boost::asio::buffer(data));
  }
  // The next message, or nullopt when the connection ended.
  std::optional<std::string> Read(bool* text = nullptr) {
    boost::beast::flat_buffer b;
    boost::system::error_code ec;
    ws_.read(b, ec);
    if (ec) return std::nullopt;
    if (text) *text = ws_.got_text();
    return boost::beast::buffers_to_string(b.data());
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
};

}  // namespace korven::testing
