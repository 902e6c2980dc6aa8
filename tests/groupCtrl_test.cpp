#include "groupCtrl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "nodeTypes.h"
#include "test_util.h"

namespace korven {
namespace {

size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += !e.path().empty();
  return n;
}

BaseInfoPtr Instance(const std::string& id, const std::string& ip, int ctrport) {
  auto info = CreateInfo(0x404, id, ip, "", id);
  info->Update([&](BaseInfoData& d) { d.Ctrport = ctrport; });
  return info;
}

TEST(GroupControlTest, GroupsReplaceEachOtherAndReleaseTheirSockets) {
  GroupControl gc;
  const std::vector<BaseInfoPtr> three = {Instance("a", "127.0.0.1", 40001),
                                          Instance("b", "127.0.0.2", 40002),
                                          Instance("c", "127.0.0.3", 40003)};
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 50; ++i) {
    gc.BeginMCtrl("t1", three);
    gc.BeginMCtrl("t1", three);  // replaces the first
    gc.BeginMCtrl("t2", {three[0]});
    gc.EndMCtrl("t1");
    gc.EndMCtrl("t2");
  }
  EXPECT_EQ(OpenDescriptors(), before);

  gc.BeginMCtrl("t1", three);
  EXPECT_EQ(gc.GroupSize("t1"), 3u);
  // A selection without instances changes nothing.
  gc.BeginMCtrl("t1", {});
  EXPECT_EQ(gc.GroupSize("t1"), 3u);
  // Instances without a usable address or port are left out.
  gc.BeginMCtrl("t1", {Instance("x", "not-an-ip", 1), Instance("y", "127.0.0.1", 0),
                       Instance("z", "127.0.0.1", 70000), three[1]});
  EXPECT_TRUE(gc.HasGroup("t1"));
  EXPECT_EQ(gc.GroupSize("t1"), 1u);
  gc.EndMCtrl("t1");
  gc.EndMCtrl("t1");
  EXPECT_FALSE(gc.HasGroup("t1"));
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(GroupControlTest, ServesOnTheFirstPortThatCanBeBound) {
  // Holds a port, so the server must take a later one.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int taken = ntohs(a.sin6_port);

  GroupControl gc;
  auto none = gc.Serve(taken, taken);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no available port found in range [" + std::to_string(taken) +
                                        ", " + std::to_string(taken) + "]");
  auto port = gc.Serve(taken, taken + 30);
  ASSERT_TRUE(port.ok());
  EXPECT_GT(*port, taken);
  EXPECT_EQ(gc.port(), *port);
  ::close(fd);
}

TEST(GroupControlTest, RequestHostNameDropsThePortOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.1.5:8080", "10.1.1.5"}, {"10.1.1.5", "10.1.1.5"},   {"console.lan", "console.lan"},
      {"[::1]:80", "[::1]"},         {"[fe80::1]", "[fe80::1]"}, {"", ""},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(RequestHostName(host), want) << host;
}

}  // namespace
}  // namespace korven
