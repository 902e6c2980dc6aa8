/*
 * Runs DeviceProxy behind a real HttpServer and checks how a console request becomes a request to
 * a device. Two plain tests cover path rewriting and token stripping; the others share a fixture
 * with a node tree, accounts, grants and login tokens, where a TestHttpServer plays the device. A
 * request passes the token and grant checks, has its instance id replaced by the container id, and
 * reaches a handler set with device_.On. Results are read from the reply, the node status,
 * broadcast events, rechecked parents or the audit file. Start may be called again to swap the
 * proxy's options.
 */
#include "devProxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "accRightMgr.h"
#include "accountMgr.h"
#include "adminAuth.h"
#include "appRoutes.h"
#include "test_audit.h"
#include "eventMutex.h"
#include "httpProxy.h"
#include "httpProxy_conn.h"
#include "nodeTypes.h"
#include "stores_testing.h"
#include "test_http_client.h"
#include "test_http_server.h"
#include "test_util.h"

namespace korven {
namespace {

using stores_testing::FakeClock;
using stores_testing::ManualOptions;
using stores_testing::ScratchDir;
using testing::RawHttpClient;
using testing::RawResponse;
using testing::TestHttpServer;
using testing::TestRequest;

// What the client gets when no device body is handed back: at once for a /proxy removal, after too
// many redirects, and when the device stalls.
constexpr const char* kDefaultBody = "{\"code\": 200, \"msg\": \"\"}";

TEST(DevicePathTest, EachFormRewritesTheInstanceToItsContainer) {
  struct Case {
    const char* format;
    // Captures by name: "*path" is the part before the address, and "path" is the tail behind the
    // instance, which only the two forms ending in name_path carry. The tail is escaped again but
    // keeps its slashes, so "a b/c" becomes "a%20b/c".
    RouteVars vars;
    const char* request_path;
    bool sync;
    const char* want;
  };
  const Case cases[] = {
      {"remove",
       {{"ip", "10.0.0.5"}, {"name", "n1"}},
       "/proxy/remove/10.0.0.5/n1",
       false,
       "/remove/10.0.0.5/c1"},
      {"no_name",
       {{"*path", "list"}, {"ip", "10.0.0.5"}},
       "/sync/dc_api/v1/list/10.0.0.5",
       true,
       "/dc_api/v1/list/10.0.0.5"},
      {"no_name",
       {{"*path", "info"}, {"ip", "10.0.0.5"}},
       "/proxy/info/10.0.0.5",
       false,
       "/info/10.0.0.5"},
      // Only the mode's own prefix goes: "/proxy/sync..." keeps its "sync".
      {"no_name",
       {{"*path", "syncx"}, {"ip", "10.0.0.5"}},
       "/proxy/syncx/10.0.0.5",
       false,
       "/syncx/10.0.0.5"},
      {"path_ip_name",
       {{"*path", "start"}, {"ip", "10.0.0.5"}, {"name", "n1"}},
       "/sync/start/10.0.0.5/n1",
       true,
       "/start/10.0.0.5/c1"},
      {"path_ip_name_path",
       {{"*path", "start"}, {"ip", "10.0.0.5"}, {"name", "n1"}, {"path", "x/y"}},
       "/sync/start/10.0.0.5/n1/x/y",
       true,
       "/start/10.0.0.5/c1/x/y"},
      {"dc_api_v1_path_ip_name",
       {{"*path", "stop"}, {"ip", "10.0.0.5"}, {"name", "n1"}},
       "/proxy/dc_api/v1/stop/10.0.0.5/n1",
       false,
       "/dc_api/v1/stop/10.0.0.5/c1"},
      {"dc_api_v1_path_ip_name_path",
       {{"*path", "stop"}, {"ip", "10.0.0.5"}, {"name", "n1"}, {"path", "a b/c"}},
       "/proxy/dc_api/v1/stop/10.0.0.5/n1/a b/c",
       false,
       "/dc_api/v1/stop/10.0.0.5/c1/a%20b/c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DevicePath(DeviceForm::Named(c.format), c.vars, "c1", c.request_path, c.sync), c.want)
        << c.format << " " << c.request_path;
  }
}

TEST(DeviceTokenTest, TokenIsTakenFromQueryOrBearerAndNeverPassedOn) {
  struct Case {
    const char* query;
    const char* authorization;
    // Lower-cased, and taken from the query before the header: "token=q" with "Bearer h" gives
    // "q". The first of two token parameters counts, "bearer" matches in either case, and another
    // scheme such as Basic yields an empty token.
    const char* token;
    // The parameter name is compared after percent-decoding, so "tok%65n=abc" is cut too, and so
    // are repeats. Other pairs keep their order and escapes, as "y=%20" does, but an empty pair
    // vanishes: "a&&b" becomes "a&b".
    const char* forwarded_query;
  };
  const Case cases[] = {
      {"token=ABC&x=1", "", "abc", "x=1"},
      {"x=1&token=abc&y=%20", "", "abc", "x=1&y=%20"},
      {"tok%65n=abc&x=1", "", "abc", "x=1"},
      {"token=a&token=b", "", "a", ""},
      {"x=1", "Bearer DEF", "def", "x=1"},
      {"x=1", "bearer  def ", "def", "x=1"},
      {"token=q", "Bearer h", "q", ""},
      {"x=1", "Basic abc", "", "x=1"},
      {"", "", "", ""},
      {"a&&b", "", "", "a&b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceRouteToken(c.query, c.authorization), c.token) << c.query;
    EXPECT_EQ(StripTokenFromQuery(c.query), c.forwarded_query) << c.query;
  }
}

// Stores each broadcast as its type, a space and its data, so a test can pick out node changes by
// the prefix "update ". Broadcasts can come from other threads while the test reads, hence the
// mutex and the copy that Events returns.
class CountingNotifier : public EventNotifier {
 public:
  void Broadcast(const std::string& type, const std::string& data) override {
    std::lock_guard lock(mu_);
    events_.push_back(type + " " + data);
  }
  // Messages to a single account are dropped, so they never enter the event lists that the tests
  // compare.
  void SendToAccount(const std::string&, const std::string&, const std::string&) override {}
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// The proxy on a real HTTP server, forwarding to a test device on
// 127.0.0.1; accounts of each kind, and a console user holding one running
// and one ended grant.
class DeviceProxyTest : public ::testing::Test {
 protected:
  // The order matters. The rights manager takes pointers to the accounts and the tree, so both
  // exist first, and its loader is handed to the accounts before the logins and grants that
  // follow. Start comes last because the proxy needs all of them.
  void SetUp() override {
    AccountOptions ao;
    ao.initial_password = "init";
    ao.store = ManualOptions(clock_);
    auto accounts = NewAccountManager(dir_.path(), "admin", ao);
    ASSERT_TRUE(accounts.ok());
    // Kept as a raw pointer because the owning unique_ptr is moved into auth_ further down. The
    // move leaves the object at the same address, so the pointer given to the rights manager still
    // fits.
    AccountManager* acc = accounts->get();
    ASSERT_TRUE(acc->AddAccount(ACC_TYPE_OPERATION, "op", "pw", "").ok());
    ASSERT_TRUE(acc->AddAccount(ACC_TYPE_NORMAL, "alice", "pw", "").ok());
    ASSERT_TRUE(acc->AddAccount(ACC_TYPE_NONE, "nobody", "pw", "").ok());
    auto tree = NewNodeManager(dir_.path(), "Terms", ManualOptions(clock_));
    ASSERT_TRUE(tree.ok());
    tree_ = std::move(*tree);
    // Parent of the three instances; its id "core" is what the recheck hook reports after a
    // confirmed removal.
    core_ = tree_->CreateNode(CreateInfo(0x1205, "core", "127.0.0.1", "", "core"), nullptr);
    for (const char* id : {"a1", "a2", "a3"}) {
      auto info = CreateInfo(0x404, id, "127.0.0.9", "", id);
      info->Update([&](BaseInfoData& d) {
        d.CId = std::string("cid-") + id;
        d.HIp = "127.0.0.1";
        d.Status = NS_RELAX;
      });
      tree_->CreateNode(info, core_);
    }
    // Attached after the nodes are created, so their creation does not show up among the recorded
    // events.
    tree_->SetEventNotifyer(&notifier_);
    AccRightOptions ro;
    ro.expire_period = std::chrono::hours(1);
    ro.store = ManualOptions(clock_);
    rights_ = NewAccRightManager(dir_.path(), acc, tree_.get(), &notifier_, &locks_, ro);
    acc->SetAccRightMgr(rights_->Loader());
    auth_ = std::make_unique<AdminAuth>(std::move(*accounts), clock_.AsClock());
    // admin signs in with the initial password from the options, the others with the "pw" they
    // were added with. Even "nobody" gets a token, so its later refusal is about rights and not
    // about login.
    for (const char* name : {"admin", "op", "alice", "nobody"}) {
      auto s = auth_->User_login(name, name == std::string("admin") ? "init" : "pw",
                                 std::string("1.2.3.4:") + name, LOGIN_MODE_API);
      ASSERT_TRUE(s.ok()) << name;
      tokens_[name] = (*s)->Token;
    }
    auto alice = rights_->GetAccRight("alice");
    ASSERT_TRUE(alice.ok());
    // The last argument is the end of the grant: 0 leaves the one on a1 running, and a time ten
    // seconds before the fake now makes the one on a2 an ended grant. a3 gets none.
    ASSERT_TRUE((*alice)->AddPermission(kPermAndroid, "a1", "", 0, 0));
    ASSERT_TRUE((*alice)->AddPermission(kPermAndroid, "a2", "", 0, clock_.Now() - 10));
    Start(DeviceProxy::Options{});
  }
  // mu_ and rechecked_ are declared after server_ and would be destroyed before it. Dropping the
  // server here keeps them alive for as long as the recheck hook may be called from it.
  void TearDown() override { server_.reset(); }

  // Builds a proxy and a server with the given options; a test calls it again to change them. The
  // old server goes before the proxy is replaced. sdk_port is overwritten with the test device's
  // port, so a caller's own value has no effect.
  void Start(DeviceProxy::Options options) {
    server_.reset();
    options.sdk_port = std::to_string(device_.port());
    proxy_ = std::make_shared<DeviceProxy>(tree_.get(), auth_.get(), rights_.get(), options);
    // Records which parent the proxy wants looked at again and leaves the tree alone, so a removed
    // instance keeps its busy status in these tests. The lock pairs with the one in Rechecked.
    proxy_->SetInitNode([this](const NodePtr& parent) {
      std::lock_guard lock(mu_);
      rechecked_.push_back(parent->Info->Id());
    });
    AppHandlers h;
    // The handler holds its own reference to the proxy, so replacing proxy_ does not free one that
    // a request still uses.
    h.device = [proxy = proxy_](HttpExchange& ex, DeviceForm form, bool sync) {
      return proxy->Handle(ex, form, sync);
    };
    // A route that involves no device, used to see whether the server still answers while forwards
    // are waiting.
    h.ajax = [](HttpExchange& ex) -> boost::asio::awaitable<void> { co_await ex.Send(200, "api"); };
    server_ = std::make_unique<HttpServer>(AppRouteTable(h, web_.path() + "/", web_.path() + "/"),
                                           HttpServer::Options{2});
    // Port 0 lets the system pick a free port, which Get reads back through port(). Listen returns
    // something that is true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(server_->Listen("127.0.0.1", 0));
    server_->Start();
  }
  // Opens a new connection for each call. extra holds raw header lines, each with its own line
  // ending.
  RawResponse Get(const std::string& target, const std::string& extra = "") {
    RawHttpClient c(server_->port());
    return c.Request(RawHttpClient::Get(target, extra));
  }
  std::vector<std::string> Rechecked() {
    std::lock_guard lock(mu_);
    return rechecked_;
  }

  // Declared first and so destroyed last: the scratch directories outlive the managers whose
  // stores are kept in them.
  ScratchDir dir_, web_;
  FakeClock clock_;
  CountingNotifier notifier_;
  EventMutexManager locks_;
  std::unique_ptr<NodeManager> tree_;
  NodePtr core_;
  std::unique_ptr<AccRightManager> rights_;
  std::unique_ptr<AdminAuth> auth_;
  std::map<std::string, std::string> tokens_;
  TestHttpServer device_;
  std::shared_ptr<DeviceProxy> proxy_;
  std::unique_ptr<HttpServer> server_;
  std::mutex mu_;
  std::vector<std::string> rechecked_;
};

TEST_F(DeviceProxyTest, RefusalsByTokenAndRole) {
  // Counts the requests that really reach the device. A refusal's body alone would not show
  // whether the request had been sent on as well.
  std::atomic<int> calls{0};
  auto answer = [&calls](const TestRequest&, int) {
    ++calls;
    return TestHttpServer::Response(200, "{\"code\":200,\"msg\":\"device\"}");
  };
  for (const char* path : {"/start/127.0.0.1/cid-a1", "/start/127.0.0.1/cid-a2",
                           "/start/127.0.0.1/cid-a3", "/dc_api/v1/list/127.0.0.1"}) {
    device_.On(path, answer);
  }
  const std::string device = "{\"code\":200,\"msg\":\"device\"}";
  struct Case {
    std::string who;  // "" for no token, "bad" for an unknown one
    bool bearer;
    std::string route;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", false, "/sync/start/127.0.0.1/a1", kTokenErrorAnswer},
      {"bad", false, "/sync/start/127.0.0.1/a1", kTokenErrorAnswer},
      {"bad", true, "/sync/dc_api/v1/list/127.0.0.1", kTokenErrorAnswer},
      {"admin", false, "/sync/start/127.0.0.1/a3", device},
      {"admin", true, "/sync/dc_api/v1/list/127.0.0.1", device},
      {"op", true, "/sync/start/127.0.0.1/a3", device},
      {"op", false, "/sync/dc_api/v1/list/127.0.0.1", device},
      {"alice", false, "/sync/start/127.0.0.1/a1", device},
      {"alice", true, "/sync/start/127.0.0.1/a1", device},
      // An ended grant, no grant, a whole device, or the instance named
      // with another device's address.
      {"alice", false, "/sync/start/127.0.0.1/a2", kAccessDeniedAnswer},
      {"alice", false, "/sync/start/127.0.0.1/a3", kAccessDeniedAnswer},
      {"alice", false, "/sync/dc_api/v1/list/127.0.0.1", kAccessDeniedAnswer},
      {"alice", false, "/sync/start/127.0.0.2/a1", kAccessDeniedAnswer},
      {"alice", false, "/proxy/remove/127.0.0.1/a3", kAccessDeniedAnswer},
      {"nobody", false, "/sync/start/127.0.0.1/a1", kAccessDeniedAnswer},
      // Instances the tree lacks are refused after the token.
      {"admin", false, "/sync/start/127.0.0.1/zz", kNoInstanceAnswer},
      {"", false, "/sync/start/127.0.0.1/zz", kTokenErrorAnswer},
  };
  int forwarded = 0;
  for (const Case& c : cases) {
    // An empty who gives an empty token here, but it is not sent: the block below adds a token
    // only when who is set.
    std::string token = c.who == "bad" ? std::string(32, 'f') : tokens_[c.who];
    std::string target = c.route;
    std::string extra;
    if (!c.who.empty()) {
      if (c.bearer) {
        extra = "Authorization: Bearer " + token + "\r\n";
      } else {
        target += "?token=" + token;
      }
    }
    RawResponse r = Get(target, extra);
    // Refusals carry HTTP status 200 too, so only the body tells them from an answer of the
    // device.
    EXPECT_EQ(r.status, 200) << c.who << " " << c.route;
    EXPECT_EQ(r.body, c.want) << c.who << " " << c.route;
    if (c.want == device) ++forwarded;
  }
  // Six of the cases want the device's body, so the device must have been called exactly six
  // times.
  EXPECT_EQ(calls.load(), forwarded);
}

TEST_F(DeviceProxyTest, ForwardCopiesMethodHeadersBodyAndQueryWithoutTheToken) {
  device_.On("/dc_api/v1/set/127.0.0.1/cid-a1/deep/er", [](const TestRequest& req, int) {
    return TestHttpServer::Response(201, "echo:" + req.method + ":" + req.body);
  });
  const std::string body = "{\"k\":\"v\"}";
  RawHttpClient c(server_->port());
  // The token is sent twice, between two query parameters and as a bearer header, so the checks
  // below would find either copy if it were passed on. Cutting it must leave "b=%2F&a=1", with the
  // escape untouched.
  RawResponse r =
      c.Request("PUT /sync/dc_api/v1/set/127.0.0.1/a1/deep/er?b=%2F&token=" + tokens_["admin"] +
                "&a=1 HTTP/1.1\r\nHost: korven\r\nX-Custom: one\r\nX-Custom: two\r\n"
                "Authorization: Bearer " +
                tokens_["admin"] + "\r\nContent-Type: application/json\r\n" +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // The device's status is not the answer's: its body is.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "echo:PUT:" + body);
  TestRequest seen = device_.last();
  EXPECT_EQ(seen.target, "/dc_api/v1/set/127.0.0.1/cid-a1/deep/er?b=%2F&a=1");
  // Both values of the repeated header must arrive, next to each other and in the order sent.
  EXPECT_NE(seen.headers.find("X-Custom: one\r\nX-Custom: two"), std::string::npos) << seen.headers;
  EXPECT_NE(seen.headers.find("Content-Type: application/json"), std::string::npos);
  // Host has to name the device's address and port, not the "korven" that the client sent.
  EXPECT_NE(seen.headers.find("Host: 127.0.0.1:" + std::to_string(device_.port())),
            std::string::npos);
  EXPECT_EQ(seen.headers.find(tokens_["admin"]), std::string::npos) << seen.headers;
  EXPECT_EQ(seen.headers.find("Authorization"), std::string::npos) << seen.headers;
}

TEST_F(DeviceProxyTest, RemovalMarksBusyAndRechecksTheParentOnlyWhenTheDeviceConfirms) {
  struct Case {
    const char* id;
    std::string device_answer;
    // Codes 200 and 2 in the body both count as confirmation and 500 does not, although all three
    // answers have HTTP status 200.
    bool recheck;
  };
  const Case cases[] = {
      {"a1", TestHttpServer::Response(200, "{\"code\":200,\"msg\":\"ok\"}"), true},
      {"a2", TestHttpServer::Response(200, "{\"code\":2,\"msg\":\"gone\"}"), true},
      {"a3", TestHttpServer::Response(200, "{\"code\":500,\"msg\":\"no\"}"), false},
  };
  for (const Case& c : cases) {
    // reached tells that the forward has arrived, and go lets the device answer. The handler holds
    // both by reference, so each branch below waits for the effect of that answer before they go
    // out of scope.
    std::atomic<bool> reached{false}, go{false};
    device_.On(std::string("/remove/127.0.0.1/cid-") + c.id, [&](const TestRequest&, int) {
      reached = true;
      testing::WaitUntil([&] { return go.load(); }, std::chrono::seconds(10));
      return c.device_answer;
    });
    // Earlier cases have already added to the list, so growth by one is what counts.
    const size_t before = Rechecked().size();
    RawResponse r = Get(std::string("/proxy/remove/127.0.0.1/") + c.id + "?token=" + tokens_["op"]);
    // This reply arrives while the device is still held back by go. The busy status must therefore
    // be set before the device has answered, and the client does not learn the device's verdict.
    EXPECT_EQ(r.body, kDefaultBody);
    EXPECT_EQ(tree_->GetNode(c.id)->Info->Status(), NS_INTASK) << c.id;
    ASSERT_TRUE(testing::WaitUntil([&] { return reached.load(); }, std::chrono::seconds(10)));
    go = true;
    if (c.recheck) {
      ASSERT_TRUE(testing::WaitUntil([&] { return Rechecked().size() == before + 1; },
                                     std::chrono::seconds(10)))
          << c.id;
      EXPECT_EQ(Rechecked().back(), "core");
    } else {
      // The answer that refuses has been read once the next request is
      // answered by the same one-connection device.
      device_.On("/dc_api/v1/list/127.0.0.1",
                 [](const TestRequest&, int) { return TestHttpServer::Response(200, "{}"); });
      Get("/sync/dc_api/v1/list/127.0.0.1?token=" + tokens_["op"]);
      // An event that must not happen cannot be waited for, so a wrong recheck gets 200 ms to show
      // up before the sizes are compared.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(Rechecked().size(), before) << c.id;
      // Refused: the instance is not busy any more.
      EXPECT_TRUE(
          testing::WaitUntil([&] { return tree_->GetNode(c.id)->Info->Status() == NS_RELAX; },
                             std::chrono::seconds(10)))
          << c.id;
    }
  }
  // A second removal of a busy instance publishes nothing new (three marked
  // busy, the refused one back).
  size_t updates = 0;
  for (const auto& e : notifier_.Events()) updates += e.starts_with("update ");
  EXPECT_EQ(updates, 4u);
  // a1 is still busy from its first, confirmed removal. The second one did not set that status, so
  // the device's refusal of it must not undo it: the status stays NS_INTASK and the update count
  // stays at 4.
  device_.On("/remove/127.0.0.1/cid-a1", [](const TestRequest&, int) {
    return TestHttpServer::Response(200, "{\"code\":500,\"msg\":\"no\"}");
  });
  Get("/proxy/remove/127.0.0.1/a1?token=" + tokens_["op"]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t after = 0;
  for (const auto& e : notifier_.Events()) after += e.starts_with("update ");
  EXPECT_EQ(after, 4u);
  EXPECT_EQ(tree_->GetNode("a1")->Info->Status(), NS_INTASK) << "the first removal still counts";
}

TEST_F(DeviceProxyTest, ARemovalTheDeviceRefusesOrNeverGetsPutsTheInstanceBackWithAnEvent) {
  // Starts a2 from a status other than NS_RELAX, so going back to one fixed value would fail: the
  // status from before the removal has to return.
  tree_->GetNode("a2")->Info->SetStatus(NS_SHUTDOWN);
  // An HTTP error, a 200 whose body is not JSON and a failed connection all have to end as an
  // unconfirmed removal.
  device_.On("/remove/127.0.0.1/cid-a1",
             [](const TestRequest&, int) { return TestHttpServer::Response(503, "busy"); });
  device_.On("/remove/127.0.0.1/cid-a3",
             [](const TestRequest&, int) { return TestHttpServer::Response(200, "not json"); });
  struct Case {
    const char* id;
    const char* ip;  // 127.0.0.2: nothing listens there
    int8_t back;
  };
  for (const Case& c : {Case{"a1", "127.0.0.1", NS_RELAX}, Case{"a2", "127.0.0.2", NS_SHUTDOWN},
                        Case{"a3", "127.0.0.1", NS_RELAX}}) {
    // The event list is never cleared, so this marks where the events of the present case begin.
    const size_t mark = notifier_.Events().size();
    Get(std::string("/proxy/remove/") + c.ip + "/" + c.id + "?token=" + tokens_["admin"]);
    ASSERT_TRUE(testing::WaitUntil([&] { return tree_->GetNode(c.id)->Info->Status() == c.back; },
                                   std::chrono::seconds(10)))
        << c.id << " " << static_cast<int>(tree_->GetNode(c.id)->Info->Status());
    std::vector<int> statuses;
    // The status can be visible before its event has been recorded, so the two events are waited
    // for separately.
    ASSERT_TRUE(testing::WaitUntil([&] { return notifier_.Events().size() >= mark + 2; },
                                   std::chrono::seconds(5)));
    for (size_t i = mark; i < notifier_.Events().size(); ++i) {
      const std::string e = notifier_.Events()[i];
      ASSERT_TRUE(e.starts_with("update ")) << e;
      // "update " is seven characters long; what follows it is the JSON text.
      statuses.push_back(nlohmann::json::parse(e.substr(7))["data"]["status"]);
    }
    // Exactly two updates in this order: the busy mark, then the old status. For a2 that is
    // NS_INTASK followed by NS_SHUTDOWN.
    EXPECT_EQ(statuses, (std::vector<int>{NS_INTASK, c.back})) << c.id;
  }
  // None of the three removals was confirmed, so no parent is looked at again.
  EXPECT_TRUE(Rechecked().empty());
}

TEST_F(DeviceProxyTest, RemovalsAndConsoleCallsAreOnTheTrailWithTheirOutcome) {
  // A local of the test body is destroyed before TearDown runs, yet the proxy holds a pointer to
  // this one. That is why the test must drop the server itself at its end.
  AuditLog audit(testing::TestAuditOptions(dir_.path(), clock_.AsClock()));
  DeviceProxy::Options options;
  options.audit = &audit;
  Start(options);
  // Reads the file afresh on each call, one JSON object per line. A file that does not exist yet
  // counts as no records.
  auto records = [&] {
    std::vector<nlohmann::json> out;
    const std::string path = audit.Dir() + AuditFileName(clock_.Now());
    if (!std::filesystem::exists(path)) return out;
    std::istringstream in(testing::ReadFile(path));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  };
  // A removal's record holds the device's code, which is known only after the client has been
  // answered, so a record may appear later than the reply.
  auto wait_for = [&](size_t n) {
    return testing::WaitUntil([&] { return records().size() >= n; }, std::chrono::seconds(10));
  };
  for (const char* id : {"a1", "a3"}) {
    device_.On(std::string("/start/127.0.0.1/cid-") + id, [](const TestRequest&, int) {
      return TestHttpServer::Response(200, "{\"code\":200}");
    });
  }
  device_.On("/remove/127.0.0.1/cid-a1", [](const TestRequest&, int) {
    return TestHttpServer::Response(200, "{\"code\":200,\"msg\":\"ok\"}");
  });
  device_.On("/remove/127.0.0.1/cid-a3", [](const TestRequest&, int) {
    return TestHttpServer::Response(200, "{\"code\":500,\"msg\":\"no\"}");
  });

  struct Case {
    const char* who;
    std::string target;   // the token is added
    nlohmann::json want;  // members of the record; null: none
  };
  const Case cases[] = {
      {"alice",
       "/sync/start/127.0.0.1/a1?password=hunter2&x=1",
       {{"uname", "alice"},
        {"utype", ACC_TYPE_NORMAL},
        {"addr", nullptr},  // checked below
        {"event", "device"},
        {"c", "sync"},
        {"act", "call"},
        {"nodes", {"a1"}},
        {"code", 200},
        {"device", "127.0.0.1"},
        {"method", "GET"},
        {"path", "/sync/start/127.0.0.1/a1?password=***&x=1"}}},
      {"alice",
       "/sync/start/127.0.0.1/a3",
       {{"uname", "alice"},
        {"event", "denied"},
        {"act", "call"},
        {"nodes", {"a3"}},
        {"code", 400},
        {"msg", "Access denied"}}},
      // An operator's calls other than removals are not recorded.
      {"op", "/sync/start/127.0.0.1/a3", nullptr},
      {"op",
       "/proxy/remove/127.0.0.1/a1",
       {{"uname", "op"},
        {"utype", ACC_TYPE_OPERATION},
        {"event", "device"},
        {"c", "proxy"},
        {"act", "remove"},
        {"nodes", {"a1"}},
        {"code", 200},
        {"device_code", 200}}},
      {"admin",
       "/proxy/remove/127.0.0.1/a3",
       {{"uname", "admin"}, {"act", "remove"}, {"code", 200}, {"device_code", 500}}},
      // Nothing listens on 127.0.0.2.
      {"admin",
       "/proxy/remove/127.0.0.2/a2",
       {{"act", "remove"}, {"nodes", {"a2"}}, {"code", 502}, {"msg", "no answer from the device"}}},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The first target already has a query, so its token follows with "&". The recorded path then
    // shows the password as "***" and has lost the token: "?password=***&x=1".
    const std::string sep = c.target.find('?') == std::string::npos ? "?" : "&";
    Get(c.target + sep + "token=" + tokens_[c.who]);
    if (c.want.is_null()) {
      // A later record would have shown up behind it; the next case checks.
      continue;
    }
    ++expected;
    ASSERT_TRUE(wait_for(expected));
    auto all = records();
    // wait_for is content with more records than asked for; this equality is what catches a
    // surplus one.
    ASSERT_EQ(all.size(), expected) << all.back();
    const nlohmann::json& got = all.back();
    // Only the listed members are compared, so a case names just those that matter to it. A null
    // value skips the member; addr is one, because the client's port differs on each connection.
    for (const auto& [key, value] : c.want.items()) {
      if (value.is_null()) continue;
      EXPECT_EQ(got[key], value) << key << " in " << got;
    }
    EXPECT_TRUE(got["addr"].get<std::string>().starts_with("127.0.0.1:")) << got;
  }
  // Refused tokens are counted by the minute, not recorded by the call.
  for (int i = 0; i < 3; ++i) Get("/sync/start/127.0.0.1/a1?token=" + std::string(32, 'f'));
  Get("/sync/start/127.0.0.1/a1");
  // The fake clock has not moved, so the minute is still open and nothing may be written yet.
  audit.CloseRefusals(false);
  EXPECT_EQ(records().size(), expected);
  // Sixty seconds always lead into the next minute, which closes the count: three calls with an
  // unknown token and one without a token make 4.
  clock_.Advance(60);
  audit.CloseRefusals(false);
  auto all = records();
  ASSERT_EQ(all.size(), expected + 1);
  EXPECT_EQ(all.back()["event"], "token_refused");
  // The address stands without a port. Each Get used its own connection, and the four calls still
  // share one record.
  EXPECT_EQ(all.back()["addr"], "127.0.0.1");
  EXPECT_EQ(all.back()["count"], 4);
  EXPECT_EQ(all.back()["routes"], "/proxy");
  // Goes back by the sixty seconds just added, to the time at which the calls were made.
  const std::string text = testing::ReadFile(audit.Dir() + AuditFileName(clock_.Now() - 60));
  // Searches the whole text, so a token must not turn up in any member of any record, not just in
  // the path.
  for (const auto& [who, token] : tokens_) EXPECT_EQ(text.find(token), std::string::npos) << who;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  // The forwards end before the trail they write to.
  server_.reset();
}

TEST_F(DeviceProxyTest, DeviceRedirectsAreFollowedOnTheDeviceOnlyAndAtMostFiveTimes) {
  const std::string port = std::to_string(device_.port());
  device_.On("/start/127.0.0.1/cid-a1", [](const TestRequest&, int) {
    return TestHttpServer::Response(302, "moved", "Location: /moved/here?x=1\r\n");
  });
  device_.On("/moved/here", [](const TestRequest& req, int) {
    return TestHttpServer::Response(200,
                                    "arrived:" + req.method + ":" + req.target + ":" + req.body);
  });
  // Absolute, to the same address; then relative to the current path.
  device_.On("/dc_api/v1/set/127.0.0.1/cid-a1", [port](const TestRequest&, int) {
    return TestHttpServer::Response(307, "", "Location: http://127.0.0.1:" + port + "/keep/a\r\n");
  });
  // "b" is resolved against /keep/a and leads to /keep/b. 307 and 308 both keep the method and the
  // body, so the POST arrives there as "kept:POST:payload".
  device_.On("/keep/a", [](const TestRequest&, int) {
    return TestHttpServer::Response(308, "", "Location: b\r\n");
  });
  device_.On("/keep/b", [](const TestRequest& req, int) {
    return TestHttpServer::Response(200, "kept:" + req.method + ":" + req.body);
  });
  // A 303 turns the POST into a GET without a body, hence nothing after the last colon in
  // "arrived:GET:/moved/here:".
  device_.On("/dc_api/v1/post/127.0.0.1/cid-a1", [](const TestRequest&, int) {
    return TestHttpServer::Response(303, "", "Location: /moved/here\r\n");
  });
  // Another host: the redirect is the answer, and nothing goes there.
  device_.On("/stop/127.0.0.1/cid-a1", [port](const TestRequest&, int) {
    return TestHttpServer::Response(302, "elsewhere",
                                    "Location: http://127.0.0.2:" + port + "/moved/here\r\n");
  });
  // A loop: given up after five.
  std::atomic<int> loops{0};
  device_.On("/loop", [&loops](const TestRequest&, int) {
    ++loops;
    return TestHttpServer::Response(302, "again", "Location: /loop\r\n");
  });
  device_.On("/reboot/127.0.0.1/cid-a1", [](const TestRequest&, int) {
    return TestHttpServer::Response(301, "", "Location: /loop\r\n");
  });
  const std::string token = "token=" + tokens_["admin"];
  EXPECT_EQ(Get("/sync/start/127.0.0.1/a1?" + token).body, "arrived:GET:/moved/here?x=1:");
  // Get can send neither another method nor a body, and both are needed to see what a redirect
  // keeps.
  auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
    RawHttpClient c(server_->port());
    return c.Request(method + " " + path + "?" + token +
                     " HTTP/1.1\r\nHost: k\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  EXPECT_EQ(send("POST", "/sync/dc_api/v1/set/127.0.0.1/a1", "payload").body, "kept:POST:payload");
  EXPECT_EQ(send("POST", "/sync/dc_api/v1/post/127.0.0.1/a1", "payload").body,
            "arrived:GET:/moved/here:");
  EXPECT_EQ(Get("/sync/stop/127.0.0.1/a1?" + token).body, "elsewhere");
  // After giving up, the client gets the default body and not the "again" of the last redirect.
  EXPECT_EQ(Get("/sync/reboot/127.0.0.1/a1?" + token).body, kDefaultBody);
  // The redirect from /reboot to /loop is the first of the five followed, and four from /loop
  // itself come after it. That makes five visits to /loop, and the redirect from the fifth is not
  // followed.
  EXPECT_EQ(loops.load(), 5);
}

TEST_F(DeviceProxyTest, SilentDeviceEndsAtTheStallLimitWithoutHoldingAThread) {
  DeviceProxy::Options o;
  // Short enough to keep the test quick, while leaving time for the /ajax.php request to run with
  // the forwards still pending.
  o.stall_timeout = std::chrono::milliseconds(1500);
  Start(o);
  // Shared: the device serves the forwards still queued after the test.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Accepts, reads the request, and says nothing until released.
  device_.On("/start/127.0.0.1/cid-a1", [release](const TestRequest&, int) {
    // The 20 seconds lie far beyond the 1500 ms stall limit, so the proxy gives up first; they
    // also keep the device from waiting for ever if the test ends early.
    testing::WaitUntil([&] { return release->load(); }, std::chrono::seconds(20));
    return TestHttpServer::Response(200, "late");
  });
  // More waiting forwards than the server has threads; the device takes
  // one connection at a time, the rest wait in its backlog.
  std::vector<std::unique_ptr<RawHttpClient>> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(std::make_unique<RawHttpClient>(server_->port()));
    // Sends without reading the reply, so all six requests can be pending at once.
    waiting.back()->Send(
        RawHttpClient::Get("/sync/start/127.0.0.1/a1?token=" + tokens_["admin"], ""));
  }
  // One client gives up in the middle of its forward.
  waiting.back()->Abort();
  // Five clients remain, and the aborted one must not disturb their answers.
  waiting.pop_back();
  // The server still answers while every forward waits on the device.
  EXPECT_EQ(Get("/ajax.php").body, "api");
  for (auto& c : waiting) {
    // The request went out earlier through Send, so the empty text adds nothing and the call just
    // collects the reply. A stalled device shows up as status 200 with the default body.
    RawResponse r = c->Request("");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kDefaultBody);
  }
  *release = true;
}

}  // namespace
}  // namespace korven
