// The device routes and group control of the real korven binary against a
// korven-devsim fleet: a single board whose instances are seeded into the
// node tree before the start.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "Util.h"
#include "child_process.h"
#include "fleet_fixture.h"
#include "nodeMgr.h"
#include "nodeTypes.h"
#include "test_http_client.h"
#include "test_util.h"
#include "ws_client.h"

namespace korven {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using testing::RawHttpClient;
using testing::RawResponse;
using testing::SimFleet;
using testing::WaitUntil;
using testing::WsClient;

// Drives a running korven over HTTP and WebSocket and then asks the simulated devices what reached
// them, so forwarding is judged at the receiving end. SetUpTestSuite starts the fleet, reads the
// board's instances, writes them into the node tree, starts korven and logs in; the tests share
// that server, fleet and token. Post, Get and WsClient talk to korven, while Control reads or
// clears the fleet's request log and datagram counters and sets its delays. A record outlives the
// test that filled it, which is why several tests clear it before they measure.
constexpr const char* kPassword = "Pr0xy-sim";
constexpr const char* kRef = "reg.example.com/orb/sdk:orb_1.2";
constexpr const char* kDefaultBody = "{\"code\": 200, \"msg\": \"\"}";

// The arguments become part of a shell command, so a URL holding an ampersand or a space would
// need quotes of its own. A program that could not be run gives an empty string, and curl itself
// gives up after ten seconds.
std::string Curl(const std::string& args) {
  auto r = RunProgram({"/bin/sh", "-c", "curl -s -m 10 " + args}, true);
  return r.ok() ? r->output : "";
}

// The members are static because one server and one fleet serve the whole suite. Tests therefore
// depend on their order: the removal test takes one of the three instances away for good, and the
// tests that count three must run before it.
class ProxyBinaryTest : public ::testing::Test {
 protected:
  // The steps build on one another: the tree needs the ids and ports that the running fleet
  // reports, and korven must find the tree when it starts. Any early return leaves ready_ false,
  // and SetUp then fails the test with the logs.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    fleet_ = new SimFleet();
    // Start reports success as an empty string; any other text is an error.
    if (!fleet_
             ->Start(dir_->path(),
                     {"--singles", "1", "--instances", "3", "--password", kPassword, "--sdk-image",
                      kRef},
                     190)
             .empty()) {
      return;
    }
    single_ = fleet_->Summary()["singles"][0]["ip"];
    instances_ = json::parse(Curl("http://" + single_ + ":81/dc_api/v1/list/" + single_), nullptr,
                             false)["data"];
    if (!instances_.is_array() || instances_.size() != 3) return;
    SeedTree();
    port_ = testing::UseFreeHttpPort();
    ::setenv("KORVEN_INIT_ADMIN_PWD", "proxy pass", 1);
    ::setenv("KORVEN_ORB_SYS_PWD", kPassword, 1);
    ::setenv("KORVEN_ORB_SDK_IMAGE", kRef, 1);
    // Group control is flooded below: room for few connections, a short
    // handshake, and a descriptor limit that the flood would pass if the
    // group-control port took connections without a cap.
    ::setenv("KORVEN_MAX_CONNECTIONS", "64", 1);
    ::setenv("KORVEN_MAX_CONNECTIONS_PER_ADDRESS", "32", 1);
    ::setenv("KORVEN_WS_HANDSHAKE_TIMEOUT", "1", 1);
    // prlimit sets the limit and then replaces itself with korven, so the child process watched
    // here is the server itself and not a wrapper around it.
    korven_ =
        new ChildProcess({"/usr/bin/prlimit", "--nofile=1024:1024", KORVEN_BIN}, dir_->path());
    for (const char* name : {"KORVEN_INIT_ADMIN_PWD", "KORVEN_MAX_CONNECTIONS",
                             "KORVEN_MAX_CONNECTIONS_PER_ADDRESS", "KORVEN_WS_HANDSHAKE_TIMEOUT"}) {
      ::unsetenv(name);
    }
    if (!WaitUntil([] { return RawHttpClient(port_).connected(); }, std::chrono::seconds(20))) {
      return;
    }
    json login = Post("c=home&a=login&adminname=admin&password=proxy+pass");
    if (login["code"] != 200) return;
    token_ = login["data"]["token"];
    ready_ = true;
  }
  // The server goes first, then the devices it talks to, and the directory both work in goes last.
  // After an early return some pointers are still null, which delete accepts.
  static void TearDownTestSuite() {
    delete korven_;
    delete fleet_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(ready_) << testing::Log(*dir_) << ChildProcess::Slurp(dir_->path() + "/devsim.err");
  }

  // The board and its instances as the terminal manager would have found
  // them, so that a later check of the board matches and keeps them.
  static json Ref(const BaseInfoPtr& info, json childs = json::array()) {
    return {{"info", json::parse(info->ToJson().dump())}, {"childs", childs}};
  }
  // Builds a tree of three levels: the root "single", the board "board-1", and the instances
  // "inst-1" to "inst-3". These ids are the ones clients use, while CId keeps the id the device
  // itself gave, so the tests can tell whether korven translates one into the other.
  static void SeedTree() {
    json instances = json::array();
    for (size_t i = 0; i < instances_.size(); ++i) {
      const json& d = instances_[i];
      auto info = CreateInfo(0x404, d["name"], d["ip"], "", "inst-" + std::to_string(i + 1));
      info->Update([&](BaseInfoData& r) {
        r.CId = d["id"];
        r.Status = NS_RELAX;
        r.Index = d["index"];
        r.Webrtc = d["webrtc"];
        r.Apiport = d["api_port"];
        r.Ctrport = d["ctr_port"];
        r.HIp = single_;
      });
      instances.push_back(Ref(info));
    }
    auto board_info = CreateInfo(0x2203, "single-1", single_, "", "board-1");
    board_info->SetStatus(NS_RELAX);
    json board = Ref(board_info, instances);
    json root = Ref(CreateInfo(1, "single", "", "", "single"), json::array({board}));
    // JSON is YAML in flow style.
    testing::WriteFile(dir_->path() + "/config/Terms.yaml", json({{"nodes", {root}}}).dump(2));
  }
  static json Post(const std::string& form) {
    RawResponse r = RawHttpClient(port_).Request(
        "POST /ajax.php HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form);
    return json::parse(r.body, nullptr, false);
  }
  static RawResponse Get(const std::string& target, const std::string& extra = "") {
    return RawHttpClient(port_).Request(RawHttpClient::Get(target, extra));
  }
  static json Control(const std::string& path, const std::string& method = "GET",
                      const std::string& body = "") {
    return fleet_->Control(method, path, body);
  }
  // What reached the board's SDK, without korven's own re-reads of the
  // board's instance list, which its checks make whenever they run.
  static json SdkRequests() {
    json all = Control("/requests/" + single_)["requests"];
    // An answer without a list is handed back unchanged, so a caller that polls with is_array
    // simply asks again.
    if (!all.is_array()) return all;
    json forwarded = json::array();
    for (const json& r : all) {
      // The whole target is compared, so a list request that carries a query still counts as
      // forwarded. The first route case relies on this with its "?x=%2F1".
      if (r.value("target", "") != "/dc_api/v1/list/" + single_) forwarded.push_back(r);
    }
    return forwarded;
  }
  // The group-control port that "info" names for `token`.
  static int WsPort(const std::string& token) {
    json info = Post("c=mctrl&a=info&token=" + token);
    const std::string addr = info.is_object() ? info.value("addr", "") : "";
    const std::string prefix = "ws://127.0.0.1:";
    // stoi stops at the first character that is not a digit: from "9000?token=abc" it takes 9000.
    // An answer without the expected address gives 0, which callers check before they connect.
    return addr.starts_with(prefix) ? std::stoi(addr.substr(prefix.size())) : 0;
  }
  static std::string Upgrade(const std::string& token) {
    return "GET /?token=" + token +
           " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  }
  // Counts from 1 to match the seeded ids: Cid(1) is the device's id for "inst-1", held at index
  // 0.
  static std::string Cid(int n) { return instances_[n - 1]["id"]; }
  static std::string InstanceIp(int n) { return instances_[n - 1]["ip"]; }

  static inline testing::TempDir* dir_ = nullptr;
  static inline SimFleet* fleet_ = nullptr;
  static inline ChildProcess* korven_ = nullptr;
  static inline std::string single_, token_;
  static inline json instances_;
  static inline int port_ = 0;
  static inline bool ready_ = false;
};

TEST_F(ProxyBinaryTest, EachRouteFormReachesTheDeviceWithItsPathAndQueryButNoToken) {
  const std::string s = single_;
  struct Case {
    std::string route;
    bool bearer;
    std::string device_target;
  };
  // The instance id in the route is replaced by the device's own, and whatever follows it is kept.
  // Escapes and plus signs must arrive as they were sent, neither decoded nor encoded again. When
  // the token was the whole query, the question mark goes with it: "/proxy/info/BOARD?token=T"
  // reaches the device as "/info/BOARD".
  const std::vector<Case> cases = {
      {"/sync/dc_api/v1/list/" + s + "?x=%2F1&token=" + token_, false,
       "/dc_api/v1/list/" + s + "?x=%2F1"},
      {"/sync/start/" + s + "/inst-1?a=b+c", true, "/start/" + s + "/" + Cid(1) + "?a=b+c"},
      {"/sync/start/" + s + "/inst-1/x/y?token=" + token_, false,
       "/start/" + s + "/" + Cid(1) + "/x/y"},
      {"/sync/dc_api/v1/stop/" + s + "/inst-2", true, "/dc_api/v1/stop/" + s + "/" + Cid(2)},
      {"/sync/dc_api/v1/stop/" + s + "/inst-2/p/q?k=%E4%B8%AD", true,
       "/dc_api/v1/stop/" + s + "/" + Cid(2) + "/p/q?k=%E4%B8%AD"},
      {"/proxy/info/" + s + "?token=" + token_, false, "/info/" + s},
      {"/proxy/dc_api/v1/restart/" + s + "/inst-1", true, "/dc_api/v1/restart/" + s + "/" + Cid(1)},
  };
  for (const Case& c : cases) {
    // An empty log makes the single entry expected below this case's own.
    Control("/requests/" + s, "DELETE");
    RawResponse r = Get(c.route, c.bearer ? "Authorization: Bearer " + token_ + "\r\n" : "");
    EXPECT_EQ(r.status, 200) << c.route;
    if (c.route.starts_with("/proxy/")) {
      EXPECT_EQ(r.body, kDefaultBody) << c.route;
    }
    json log;
    // The client's answer is not taken as proof that the device has logged the request, so the log
    // is polled.
    ASSERT_TRUE(WaitUntil(
        [&] {
          log = SdkRequests();
          return log.is_array() && !log.empty();
        },
        std::chrono::seconds(10)))
        << c.route;
    ASSERT_EQ(log.size(), 1u) << log;
    EXPECT_EQ(log[0]["target"], c.device_target) << c.route;
    const std::string headers = log[0]["headers"];
    EXPECT_EQ(headers.find(token_), std::string::npos) << headers;
    // Header names ignore case, hence the lowering. The header itself must be gone, not just the
    // token inside it.
    EXPECT_EQ(ToLower(headers).find("authorization"), std::string::npos) << headers;
    if (c.route.starts_with("/sync/dc_api/v1/list/")) {
      // The device's own answer comes back.
      json answer = json::parse(r.body, nullptr, false);
      EXPECT_EQ(answer["data"].size(), 3u) << r.body;
    }
  }
  // No token, nothing forwarded.
  Control("/requests/" + s, "DELETE");
  EXPECT_EQ(Get("/sync/dc_api/v1/list/" + s).body, "{\"code\": 401, \"msg\": \"Token error\"}");
  EXPECT_EQ(Get("/sync/start/" + s + "/nope?token=" + token_).body,
            "{\"code\": 2, \"msg\": \"No instance\"}");
  // One look covers both refusals above: neither the missing token nor the unknown instance may
  // have led to a request.
  EXPECT_TRUE(SdkRequests().empty());
}

TEST_F(ProxyBinaryTest, HungDeviceHoldsNoThreadAndClientsMayLeave) {
  Control("/requests/" + single_, "DELETE");
  // The board now holds back its answers for four seconds, which is the window in which the API
  // has to prove it still responds.
  Control("/faults/" + single_, "POST", R"({"slow_ms":4000})");
  const std::string target = "/sync/dc_api/v1/list/" + single_ + "?token=" + token_;
  std::vector<std::unique_ptr<RawHttpClient>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::make_unique<RawHttpClient>(port_));
    // Send does not wait for an answer, so all eight forwards are pending together.
    waiting.back()->Send(RawHttpClient::Get(target));
  }
  // Two clients give up while their forwards wait.
  waiting[0]->Abort();
  waiting[1]->Abort();
  // Meanwhile the server answers: the forwards wait on timers, not threads.
  json check = Post("c=home&a=check&token=" + token_);
  EXPECT_EQ(check["code"], 200) << check;
  // An empty log shows that the check above was answered inside the delay. The log is read
  // directly because these forwards, once the token is stripped, have exactly the target that
  // SdkRequests leaves out.
  EXPECT_EQ(Control("/requests/" + single_)["requests"].size(), 0u)
      << "the device answered before the API did";
  for (size_t i = 2; i < waiting.size(); ++i) {
    // The request went out earlier, so nothing more is sent here and only its answer is read.
    RawResponse r = waiting[i]->Request("");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body, nullptr, false)["data"].size(), 3u) << r.body;
  }
  // The fleet is shared, so a delay left in place would slow the tests that follow.
  Control("/faults/" + single_, "POST", R"({"slow_ms":0})");
  EXPECT_TRUE(korven_->running());
}

TEST_F(ProxyBinaryTest, GroupControlRelaysEachMessageToTheSelectedInstancesOnly) {
  json info = Post("c=mctrl&a=info&token=" + token_);
  ASSERT_EQ(info["code"], 200) << info;
  const std::string addr = info["addr"];
  const std::string prefix = "ws://127.0.0.1:";
  ASSERT_TRUE(addr.starts_with(prefix)) << addr;
  const int ws_port = std::stoi(addr.substr(prefix.size()));
  EXPECT_TRUE(addr.ends_with(":" + std::to_string(ws_port) + "?token=" + token_)) << addr;
  const std::string ws_target = "/?token=" + token_;

  // Before "begin" the socket is refused.
  RawResponse refused = RawHttpClient(ws_port).Request(
      "GET " + ws_target +
      " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // The token is valid here and only the group is missing, hence 403; a token whose session has
  // ended gets 401 in the next test.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "当前会话未开始群控,禁止连接\n");

  // The ids decode to ["inst-1","inst-2","board-1","none"]. A board and an unknown id among them
  // do not make the call fail, but only the two instances join the group.
  json begin = Post("c=mctrl&a=do&act=begin&token=" + token_ +
                    "&ids=%5B%22inst-1%22%2C%22inst-2%22%2C%22board-1%22%2C%22none%22%5D");
  ASSERT_EQ(begin["code"], 200) << begin;
  // A selection without instances leaves the group as it is.
  EXPECT_EQ(Post("c=mctrl&a=do&act=begin&token=" + token_ + "&ids=%5B%22board-1%22%5D")["code"],
            200);
  // Here ids decodes to [1], a number where the accepted calls hold strings.
  EXPECT_EQ(Post("c=mctrl&a=do&act=begin&token=" + token_ + "&ids=%5B1%5D")["code"], 800000);
  Control("/datagrams", "DELETE");

  WsClient ws;
  ASSERT_TRUE(ws.Connect(ws_port, ws_target));
  ws.Write("hello", true);
  bool text = false;
  EXPECT_EQ(ws.Read(&text), "开始进入群控");
  EXPECT_TRUE(text);
  // The explicit length is needed because the data begins with a zero byte, at which a plain C
  // string would end. The same byte shows that binary frames are relayed whole.
  ws.Write(std::string("\x00\xff\x10", 3), false);
  auto counters = [](int n) { return Control("/datagrams/" + InstanceIp(n)); };
  // Two messages to each selected instance make a count of 2. Reaching it on both also shows that
  // the board-only selection did not replace the group.
  EXPECT_TRUE(WaitUntil([&] { return counters(1)["count"] == 2 && counters(2)["count"] == 2; },
                        std::chrono::seconds(10)))
      << counters(1) << counters(2);
  // "hello" has 5 bytes and the binary message 3, so nothing was added to or cut from either.
  EXPECT_EQ(counters(1)["bytes"], 8);
  EXPECT_EQ(counters(1)["last_hex"], "00ff10");
  EXPECT_EQ(counters(2)["last_hex"], "00ff10");
  EXPECT_EQ(counters(3)["count"], 0);

  // "end" closes the attached socket, and the group is gone.
  EXPECT_EQ(Post("c=mctrl&a=do&act=end&token=" + token_)["code"], 200);
  // Read gives no value once the socket is closed, so this waits for the server's side of the
  // "end".
  EXPECT_EQ(ws.Read(), std::nullopt);
  WsClient late;
  EXPECT_FALSE(late.Connect(ws_port, ws_target));

  // The single-instance address is only announced.
  json single = Post("c=sctrl&a=info");
  EXPECT_EQ(single["addr"], "ws://127.0.0.1:8802") << single;
}

TEST_F(ProxyBinaryTest, AGroupControlSocketEndsWithItsSession) {
  // A login of its own: the suite's goes on.
  json login = Post("c=home&a=login&adminname=admin&password=proxy+pass");
  ASSERT_EQ(login["code"], 200) << login;
  const std::string token = login["data"]["token"];
  const int ws_port = WsPort(token);
  ASSERT_GT(ws_port, 0);
  ASSERT_EQ(Post("c=mctrl&a=do&act=begin&token=" + token + "&ids=%5B%22inst-1%22%5D")["code"], 200);
  Control("/datagrams", "DELETE");
  auto count = [] { return Control("/datagrams/" + InstanceIp(1))["count"]; };
  WsClient ws;
  ASSERT_TRUE(ws.Connect(ws_port, "/?token=" + token));
  ASSERT_TRUE(ws.Write("hello", true));
  EXPECT_EQ(ws.Read(), "开始进入群控");
  EXPECT_TRUE(WaitUntil([&] { return count() == 1; })) << count();

  Post("c=home&a=login_out&token=" + token);
  ws.Write("after logout", true);  // may or may not get through
  EXPECT_TRUE(ws.ClosedWithin(std::chrono::seconds(5)));
  // The ended session's token opens no socket any more.
  RawResponse refused = RawHttpClient(ws_port).Request(Upgrade(token));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Token error\n");
  // That nothing more arrives cannot be polled for, so a late datagram gets a moment to show up
  // before the count is read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count(), 1);
}

TEST_F(ProxyBinaryTest, AFloodOfHalfHandshakesLeavesTheApiAndGroupControlOpen) {
  const int ws_port = WsPort(token_);
  ASSERT_GT(ws_port, 0);
  // Tells without blocking whether the server has dropped the connection: poll returns at once,
  // and read then gives 0 for a close or -1 for a reset. Should data be waiting instead, it is
  // consumed and the answer is no, so callers ask repeatedly.
  auto ended = [](RawHttpClient& c) {
    pollfd p{c.fd(), POLLIN, 0};
    char buf[4096];
    return ::poll(&p, 1, 0) > 0 && ::read(c.fd(), buf, sizeof buf) <= 0;
  };
  auto half_handshake = [&](const char* from) {
    auto c = std::make_unique<RawHttpClient>(ws_port, "127.0.0.1", from);
    // The blank line that ends the headers is left out, so the server keeps waiting for the rest
    // of the request.
    c->Send("GET /?token=" + token_ + " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n");
    return c;
  };
  // A handshake that never finishes is given up after its limit (1 s here).
  auto slow = half_handshake("127.0.0.9");
  EXPECT_TRUE(WaitUntil([&] { return ended(*slow); }, std::chrono::seconds(5)));

  // More half-open handshakes than korven has descriptors (1024 here), from
  // four addresses.
  std::vector<std::unique_ptr<RawHttpClient>> flood;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    // Four addresses with 300 each make 1200 connections, above the 1024 descriptors korven may
    // open and far above its caps of 64 in total and 32 per address. The sockets stay open in this
    // process too, so its own descriptor limit must allow for them.
    for (int i = 0; i < 300; ++i) flood.push_back(half_handshake(from));
  }
  // Meanwhile the API answers and a browser enters group control.
  json check = Post("c=home&a=check&token=" + token_);
  // A failed request parses to a discarded value, and indexing that would throw, so the kind is
  // asserted before the code is read.
  ASSERT_TRUE(check.is_object()) << "the API did not answer during the flood";
  EXPECT_EQ(check["code"], 200) << check;
  ASSERT_EQ(Post("c=mctrl&a=do&act=begin&token=" + token_ + "&ids=%5B%22inst-2%22%5D")["code"],
            200);
  Control("/datagrams", "DELETE");
  WsClient ws;
  ASSERT_TRUE(ws.Connect(ws_port, "/?token=" + token_));
  ASSERT_TRUE(ws.Write("through", true));
  EXPECT_EQ(ws.Read(), "开始进入群控");
  EXPECT_TRUE(WaitUntil([&] { return Control("/datagrams/" + InstanceIp(2))["count"] == 1; }));
  // Every half handshake is gone by its limit, whether or not it was given
  // up for others before.
  EXPECT_TRUE(WaitUntil(
      [&] { return std::all_of(flood.begin(), flood.end(), [&](auto& c) { return ended(*c); }); },
      std::chrono::seconds(5)));
  EXPECT_EQ(Post("c=mctrl&a=do&act=end&token=" + token_)["code"], 200);
  EXPECT_TRUE(ws.ClosedWithin(std::chrono::seconds(5)));
  EXPECT_TRUE(korven_->running());
}

TEST_F(ProxyBinaryTest, RemovalMarksTheInstanceBusyAndTheDeviceRemovesIt) {
  RawHttpClient events(port_);
  // The event stream must be open before the removal is requested, or the update could be
  // published with nobody listening.
  events.Send(RawHttpClient::Get("/events?token=" + token_));
  // Registered with the hub by the time this wait ends. The start-up check
  // of the seeded board may publish meanwhile; those frames stay buffered.
  events.Fill(std::chrono::milliseconds(300));
  RawResponse head;
  RawResponse r = Get("/proxy/remove/" + single_ + "/inst-3?token=" + token_);
  EXPECT_EQ(r.body, kDefaultBody);
  ASSERT_TRUE(events.ReadHead(head));
  std::string frames;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string chunk;
        // Chunks are joined before the search because a frame may be split between two of them,
        // and frames from the start-up check may come first.
        if (events.ReadChunk(chunk, std::chrono::seconds(1))) frames += chunk;
        return frames.find("\"status\":4") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << frames;
  EXPECT_NE(frames.find("event: update\ndata: {\"data\":{\"id\":\"inst-3\""), std::string::npos)
      << frames;
  EXPECT_TRUE(WaitUntil(
      [&] {
        // The board is asked directly rather than through korven, so the shorter list proves that
        // the device itself dropped the instance.
        json list = json::parse(Curl("http://" + single_ + ":81/dc_api/v1/list/" + single_),
                                nullptr, false)["data"];
        return list.is_array() && list.size() == 2;
      },
      std::chrono::seconds(10)));
  std::vector<std::string> removals;
  for (const json& r : SdkRequests()) {
    const std::string target = r["target"];
    if (target.starts_with("/remove/")) removals.push_back(target);
  }
  // Exactly one removal may have arrived, under the device's id rather than "inst-3". Cid still
  // knows that id because instances_ is a copy taken before korven started.
  EXPECT_EQ(removals, std::vector<std::string>{"/remove/" + single_ + "/" + Cid(3)});
}

}  // namespace
}  // namespace korven
