#include "groupCtrl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "accountMgr.h"
#include "appRoutes.h"
#include "ctr_kit.h"
#include "httpProxy.h"
#include "httpProxy_admission.h"
#include "integration/ws_client.h"
#include "nodeTypes.h"
#include "test_audit.h"
#include "test_http_client.h"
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
  auto none = gc.Serve(taken, taken, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no available port found in range [" + std::to_string(taken) +
                                        ", " + std::to_string(taken) + "]");
  auto port = gc.Serve(taken, taken + 30, {});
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

// ---- The server: sessions and connection limits ------------------------------

using testing::RawHttpClient;
using testing::RawResponse;
using testing::WaitUntil;
using testing::WsClient;
using namespace std::chrono_literals;

// An instance's control port: counts what reaches it.
class UdpSink {
 public:
  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpSink() { ::close(fd_); }
  BaseInfoPtr Node() const { return Instance("sink", "127.0.0.1", port_); }
  // The next datagram, or nullopt when none comes within `wait`.
  std::optional<std::string> Next(std::chrono::milliseconds wait = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, n));
  }

 private:
  int fd_;
  int port_ = 0;
};

// The sessions the server checks tokens against.
class Sessions {
 public:
  AdminPtr Login(const std::string& token) {
    auto a = std::make_shared<Admin>();
    a->Token = token;
    std::lock_guard lock(mu_);
    map_[token] = a;
    return a;
  }
  void End(const std::string& token) {
    std::lock_guard lock(mu_);
    map_[token]->Ended = true;
    map_.erase(token);
  }
  std::function<Result<AdminPtr>(const std::string&, const std::string&)> Checker() {
    return [this](const std::string& token, const std::string&) -> Result<AdminPtr> {
      std::lock_guard lock(mu_);
      auto it = map_.find(token);
      if (it == map_.end()) return Error("Token error");
      return it->second;
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, AdminPtr> map_;
};

// Whether the server ends the connection of `c` within `limit`.
bool EndsWithin(RawHttpClient& c, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  pollfd p{c.fd(), POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    if (::read(c.fd(), buf, sizeof buf) <= 0) return true;
  }
}

// Whether the server has ended the connection of `c` by now.
bool EndedNow(RawHttpClient& c) {
  pollfd p{c.fd(), POLLIN, 0};
  char buf[4096];
  return ::poll(&p, 1, 0) > 0 && ::read(c.fd(), buf, sizeof buf) <= 0;
}

// A request line and part of the headers, never finished.
std::unique_ptr<RawHttpClient> HalfHandshake(int port, const char* from) {
  auto c = std::make_unique<RawHttpClient>(port, "127.0.0.1", from);
  c->Send("GET /?token=live HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n");
  return c;
}

std::string Upgrade(const std::string& token) {
  return "GET /?token=" + token +
         " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

class GroupServerTest : public ::testing::Test {
 protected:
  void Serve(std::chrono::milliseconds handshake, ConnectionBudget::Options limits = {},
             AuditLog* audit = nullptr) {
    budget_ = std::make_shared<ConnectionBudget>(limits);
    GroupControl::ServeOptions o;
    o.check_token = sessions_.Checker();
    o.budget = budget_;
    o.audit = audit;
    o.handshake_timeout = handshake;
    auto port = gc_.Serve(0, 0, std::move(o));
    ASSERT_TRUE(port.ok());
    port_ = *port;
    ASSERT_GT(port_, 0);
  }
  // Connects a browser of `token` and has it enter group control.
  void Enter(WsClient& ws, const std::string& token) {
    ASSERT_TRUE(ws.Connect(port_, "/?token=" + token, "127.0.0.1", 5s)) << ws.status();
    ASSERT_TRUE(ws.Write("hello", true));
    EXPECT_EQ(ws.Read(nullptr, 5s), "开始进入群控");
    EXPECT_EQ(sink_.Next(), "hello");
  }

  Sessions sessions_;
  UdpSink sink_;
  std::shared_ptr<ConnectionBudget> budget_;
  GroupControl gc_;  // after what its server refers to
  int port_ = 0;
};

TEST_F(GroupServerTest, OnlyALiveSessionRelaysAndItsEndClosesItsSockets) {
  Serve(5s);
  AdminPtr live = sessions_.Login("live");
  gc_.BeginMCtrl("live", {sink_.Node()});
  // A group whose session is unknown or has ended: refused before the group
  // is looked at.
  gc_.BeginMCtrl("stale", {sink_.Node()});
  for (const char* token : {"stale", "", "LIVE"}) {
    SCOPED_TRACE(token);
    RawResponse r = RawHttpClient(port_).Request(Upgrade(token));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Token error\n");
  }
  AdminPtr idle = sessions_.Login("idle");
  RawResponse no_group = RawHttpClient(port_).Request(Upgrade("idle"));
  EXPECT_EQ(no_group.status, 403);
  EXPECT_EQ(no_group.body, "当前会话未开始群控,禁止连接\n");
  EXPECT_TRUE(WaitUntil([&] { return idle->Holds == 0; }));

  // Open sockets hold their session in use: the attached one and one that
  // has not sent anything yet.
  WsClient attached, silent;
  Enter(attached, "live");
  ASSERT_TRUE(silent.Connect(port_, "/?token=live", nullptr, 5s));
  EXPECT_TRUE(WaitUntil([&] { return live->Holds == 2; })) << live->Holds;

  // The session ends (what its end listener does): both sockets close, and
  // nothing they send reaches the instances any more.
  sessions_.End("live");
  gc_.EndMCtrl("live");
  attached.Write("after the end", true);  // may or may not get through
  EXPECT_TRUE(attached.ClosedWithin(5s));
  EXPECT_TRUE(silent.ClosedWithin(5s));
  EXPECT_TRUE(WaitUntil([&] { return live->Holds == 0; })) << live->Holds;
  EXPECT_FALSE(gc_.HasGroup("live"));
  EXPECT_EQ(sink_.Next(300ms), std::nullopt);

  // A session that ends while its socket joins the group: the socket goes too.
  AdminPtr racing = sessions_.Login("racing");
  gc_.BeginMCtrl("racing", {sink_.Node()});
  WsClient late;
  Enter(late, "racing");
  racing->Ended = true;  // ended, but its group not yet forgotten
  WsClient after;
  // Refused or closed at once, depending on who is first.
  const bool stays_open =
      after.Connect(port_, "/?token=racing", nullptr, 5s) && !after.ClosedWithin(5s);
  EXPECT_FALSE(stays_open);
  EXPECT_TRUE(late.ClosedWithin(5s));
  EXPECT_FALSE(gc_.HasGroup("racing"));
}

TEST_F(GroupServerTest, RefusedTokensAreCountedOnTheTrail) {
  testing::TempDir dir;
  std::atomic<int64_t> now{1'800'000'000};
  AuditLog audit(testing::TestAuditOptions(dir.path(), [&] { return now.load(); }));
  Serve(5s, {}, &audit);
  sessions_.Login("live");
  for (const char* token : {"stale", "", "LIVE"}) {
    EXPECT_EQ(RawHttpClient(port_).Request(Upgrade(token)).status, 401) << token;
  }
  // A live session without a group is refused, but not its token.
  EXPECT_EQ(RawHttpClient(port_).Request(Upgrade("live")).status, 403);
  now += 60;
  audit.CloseRefusals(false);
  AuditPage page = audit.Find({.act = "token_refused"});
  ASSERT_EQ(page.count, 1);
  auto r = nlohmann::json::parse(page.lines[0]);
  EXPECT_EQ(r["count"], 3);
  EXPECT_EQ(r["addr"], "127.0.0.1");
  EXPECT_EQ(r["routes"], "group-control");
  gc_.Stop();
}

// A group's session is on the trail: who began it on which instances, and
// at its end what was relayed.
TEST_F(GroupServerTest, ASessionIsRecordedWithWhatItRelayed) {
  testing::TempDir dir;
  AuditLog audit(testing::TestAuditOptions(dir.path(), [] { return int64_t{1'800'000'000}; }));
  Serve(5s, {}, &audit);
  sessions_.Login("live");
  // One instance reached, one whose address cannot be dialled.
  gc_.BeginMCtrl("live", {sink_.Node(), Instance("bad", "not-an-ip", 1)},
                 {"ops", ACC_TYPE_OPERATION, "10.0.0.9:4242"});
  WsClient ws;
  Enter(ws, "live");  // "hello": 5 bytes
  ASSERT_TRUE(ws.Write("tap 10 20", true));
  EXPECT_EQ(sink_.Next(), "tap 10 20");
  gc_.EndMCtrl("live");
  EXPECT_TRUE(ws.ClosedWithin(5s));
  AuditPage page = audit.Find({.act = "mctrl."});
  ASSERT_EQ(page.count, 2) << (page.lines.empty() ? "" : page.lines[0]);
  auto end = nlohmann::json::parse(page.lines[0]);
  auto begin = nlohmann::json::parse(page.lines[1]);
  for (const auto& r : {begin, end}) {
    EXPECT_EQ(r["event"], "session");
    EXPECT_EQ(r["uname"], "ops");
    EXPECT_EQ(r["utype"], ACC_TYPE_OPERATION);
    EXPECT_EQ(r["addr"], "10.0.0.9:4242");
    EXPECT_EQ(r["nodes"], nlohmann::json({sink_.Node()->Id()}));
    EXPECT_EQ(r["instances"], 1);
  }
  EXPECT_EQ(begin["act"], "begin");
  EXPECT_EQ(end["act"], "end");
  EXPECT_EQ(end["messages"], 2);
  EXPECT_EQ(end["bytes"], 5 + 9);
  // Ending it again records nothing more.
  gc_.EndMCtrl("live");
  EXPECT_EQ(audit.Find({.act = "mctrl."}).count, 2);
  gc_.Stop();
}

TEST_F(GroupServerTest, AHandshakeHasATimeLimitButAnOpenSocketHasNone) {
  Serve(300ms);
  sessions_.Login("live");
  gc_.BeginMCtrl("live", {sink_.Node()});
  auto silent = std::make_unique<RawHttpClient>(port_);
  auto half = HalfHandshake(port_, "127.0.0.2");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(EndsWithin(*half, 3s));
  EXPECT_TRUE(EndsWithin(*silent, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(WaitUntil([&] { return budget_->size() == 0; }));

  WsClient ws;
  Enter(ws, "live");
  std::this_thread::sleep_for(600ms);  // twice the handshake limit, idle
  ASSERT_TRUE(ws.Write("later", true));
  EXPECT_EQ(sink_.Next(), "later");
  EXPECT_EQ(budget_->size(), 1u);
}

TEST_F(GroupServerTest, AFloodOfHalfHandshakesLocksNobodyOutOfEitherPort) {
  // Room for 8 connections and 4 long-lived ones, 4 of them per address.
  Serve(30s, {8, 4, 4});
  testing::TempDir web;
  testing::WriteFile(web / "f.txt", "file");
  HttpServer::Options http_options{1};
  http_options.budget = budget_;  // one budget for both ports
  HttpServer http(AppRouteTable({}, web.path(), web.path()), http_options);
  ASSERT_FALSE(http.Listen("127.0.0.1", 0));
  http.Start();
  sessions_.Login("live");
  gc_.BeginMCtrl("live", {sink_.Node()});

  // Far more half-open handshakes than there is room for, from four
  // addresses, none of which ever finishes.
  std::vector<std::unique_ptr<RawHttpClient>> flood;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 30; ++i) flood.push_back(HalfHandshake(port_, from));
  }
  EXPECT_TRUE(WaitUntil([&] {
    size_t ended = 0;
    for (auto& c : flood) ended += EndedNow(*c);
    return ended >= flood.size() - 8;
  }));
  EXPECT_LE(budget_->size(), 8u);

  // The HTTP port answers, and a browser enters group control.
  RawHttpClient get(http.port());
  EXPECT_EQ(get.Request(RawHttpClient::Get("/f.txt")).body, "file");
  WsClient ws;
  Enter(ws, "live");
  // More of the flood gives up its own connections, never the open socket.
  for (int i = 0; i < 30; ++i) flood.push_back(HalfHandshake(port_, "127.0.0.2"));
  RawHttpClient again(http.port());
  EXPECT_EQ(again.Request(RawHttpClient::Get("/f.txt")).body, "file");
  ASSERT_TRUE(ws.Write("still", true));
  EXPECT_EQ(sink_.Next(), "still");
  http.Stop();
}

}  // namespace
}  // namespace korven
