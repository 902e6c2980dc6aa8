// The two senders of bench/relay/run.sh.
//
//   relay_bench ws <port> <token> <messages> <size>
//     one WebSocket to the group-control server: a first message (answered
//     with the greeting), then <messages> binary messages of <size> bytes.
//   relay_bench udp <targets file> <messages> <size>
//     the same datagrams written straight to the targets ("ip:port" lines),
//     one connected socket per target, as the relay does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

int Ws(int port, const std::string& token, long messages, size_t size) {
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  ws.handshake("127.0.0.1", "/?token=" + token);
  ws.binary(true);
  std::string payload(size, 'm');
  ws.write(asio::buffer(payload));
  boost::beast::flat_buffer greeting;
  ws.read(greeting);
  for (long i = 0; i < messages; ++i) ws.write(asio::buffer(payload));
  ws.close(websocket::close_code::normal);
  return 0;
}

int Udp(const std::string& file, long messages, size_t size) {
  std::ifstream in(file);
  std::vector<int> fds;
  for (std::string line; std::getline(in, line);) {
    auto colon = line.rfind(':');
    if (colon == std::string::npos) continue;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(line.substr(colon + 1))));
    inet_pton(AF_INET, line.substr(0, colon).c_str(), &a.sin_addr);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    fds.push_back(fd);
  }
  std::string payload(size, 'm');
  for (long i = 0; i < messages; ++i) {
    for (int fd : fds) ::send(fd, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  return 0;
}

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "ws")
    return Ws(std::stoi(a[1]), a[2], std::stol(a[3]), std::stoul(a[4]));
  if (a.size() == 4 && a[0] == "udp") return Udp(a[1], std::stol(a[2]), std::stoul(a[3]));
  std::fprintf(stderr, "usage: relay_bench ws PORT TOKEN N SIZE | udp FILE N SIZE\n");
  return 2;
}
