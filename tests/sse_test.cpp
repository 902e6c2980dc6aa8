// The event hub as start-up wires it: real sessions, rights and node tree,
// streams read over HTTP. What each account's stream carries, and that it
// ends with its session.
#include "sse.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accRightMgr.h"
#include "accountMgr.h"
#include "adminAuth.h"
#include "appRoutes.h"
#include "cmsServer.h"
#include "config.h"
#include "httpProxy.h"
#include "nodeMgr.h"
#include "termMgr.h"
#include "test_http_client.h"
#include "test_util.h"

namespace korven {
namespace {

using json = nlohmann::json;
using testing::RawHttpClient;
using testing::RawResponse;
using testing::TempDir;

// One browser's "/events" stream.
struct Stream {
  RawHttpClient client;
  Stream(int port, const std::string& token) : client(port) {
    client.Send(RawHttpClient::Get("/events?token=" + token));
  }
  // The next frame as {"event", "data"}, or null when none comes in time.
  json Next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if (!head_read) {
      if (!client.ReadHead(head)) return nullptr;
      head_read = true;
    }
    std::string chunk;
    if (!client.ReadChunk(chunk, wait)) return nullptr;
    const std::string event_prefix = "event: ", data_prefix = "\ndata: ";
    const size_t data_at = chunk.find(data_prefix);
    if (chunk.rfind(event_prefix, 0) != 0 || data_at == std::string::npos) return chunk;
    return json{{"event", chunk.substr(event_prefix.size(), data_at - event_prefix.size())},
                {"data", json::parse(chunk.substr(data_at + data_prefix.size()))}};
  }
  // The mark of the next frame: a node event's "desc", or another event's name.
  std::string NextMark() {
    json f = Next();
    if (!f.is_object()) return f.is_null() ? "<nothing>" : f.dump();
    if (f["event"] == "update") return f["data"]["data"]["desc"];
    return f["event"].get<std::string>() + ":" + f["data"].value("mark", f["data"].dump());
  }
  RawResponse head;
  bool head_read = false;
};

// The process-wide managers over a temporary configuration directory, made
// once for this binary, and an HTTP server serving "/events" for each test.
class EventHubTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    CONFIG_PATH = dir_->path() + "/";
    INIT_ADMIN_PWD = "admin-pass";
    ASSERT_FALSE(Init_cms_obj());
    auto* accounts = Author()->AccountMgr();
    ASSERT_TRUE(accounts->AddAccount(ACC_TYPE_OPERATION, "oper", "pw", "").ok());
    for (const char* name : {"con1", "con2", "con3", "con4"}) {
      ASSERT_TRUE(accounts->AddAccount(ACC_TYPE_NORMAL, name, "pw", "").ok());
    }
    NodeManager& tree = TermMgr()->Tree();
    core_ = tree.CreateNode(CreateInfo(0x1205, "core", "10.9.0.2", "", "core"), nullptr);
    for (const char* id : {"i1", "i2", "i3", "i4", "i5"}) {
      tree.CreateNode(CreateInfo(0x404, id, "", "", id), core_);
    }
  }

  void SetUp() override {
    AppHandlers h;
    h.events = [](HttpExchange& ex) { return SSEHub()->SSEHandler(ex); };
    server_ = std::make_unique<HttpServer>(AppRouteTable(h, web_.path() + "/", web_.path() + "/"),
                                           HttpServer::Options{2});
    ASSERT_FALSE(server_->Listen("127.0.0.1", 0));
    server_->Start();
  }
  void TearDown() override {
    server_.reset();
    EXPECT_EQ(SSEHub()->ClientCount(), 0u);
  }

  static AdminPtr Login(const std::string& uname, const std::string& pwd = "pw",
                        const std::string& from = "127.0.0.1:40000") {
    auto s = Author()->User_login(uname, pwd, from, LOGIN_MODE_CS);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : nullptr;
  }
  static AccRightPtr Rights(const std::string& uname) {
    auto r = AccRightMgr()->InitAccRightByName(uname);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : nullptr;
  }
  // An "update" for the node, told apart by its remark.
  static void Publish(const std::string& id, const std::string& mark) {
    NodePtr node = TermMgr()->Tree().GetNode(id);
    ASSERT_TRUE(node);
    node->Info->Update([&](BaseInfoData& d) { d.Desc = mark; });
    node->NotifyEvent("update", TermMgr()->Tree().Notifyer());
  }
  // A frame that always reaches the account's streams: what came before it
  // on a stream has arrived once it does.
  static void Mark(const std::string& uname, const std::string& mark) {
    SSEHub()->SendToAccount(uname, "mark", json{{"mark", mark}}.dump());
  }
  // Streams are served once registered; nothing is written before a frame.
  static bool Registered(size_t n) {
    return testing::WaitUntil([&] { return SSEHub()->ClientCount() == n; });
  }

  static TempDir* dir_;
  static NodePtr core_;
  TempDir web_;
  std::unique_ptr<HttpServer> server_;
};
TempDir* EventHubTest::dir_ = nullptr;
NodePtr EventHubTest::core_;

TEST_F(EventHubTest, ConsoleStreamsCarryOnlyTheirRunningGrants) {
  ASSERT_TRUE(Rights("con1")->AddPermission(kPermAndroid, "i1", "", 0, 0));
  AdminPtr admin = Login("admin", "admin-pass"), oper = Login("oper");
  AdminPtr con1 = Login("con1"), con2 = Login("con2");
  ASSERT_TRUE(admin && oper && con1 && con2);
  Stream a(server_->port(), admin->Token), o(server_->port(), oper->Token);
  Stream c1(server_->port(), con1->Token), c2(server_->port(), con2->Token);
  ASSERT_TRUE(Registered(4));

  // Another account's instance, a core, a frame about no instance, then
  // the held instance.
  Publish("i2", "i2-a");
  Publish("core", "core-a");
  SSEHub()->Broadcast("update", R"({"data":{"desc":"notice"},"pid":""})");
  Publish("i1", "i1-a");
  for (Stream* whole : {&a, &o}) {
    for (const char* want : {"i2-a", "core-a", "notice", "i1-a"})
      EXPECT_EQ(whole->NextMark(), want);
  }
  EXPECT_EQ(c1.NextMark(), "i1-a");
  EXPECT_EQ(c1.head.status, 200);

  // Granted while the stream is open: seen from the next frame on.
  ASSERT_TRUE(Rights("con1")->AddPermission(kPermAndroid, "i2", "", 0, 0));
  Publish("i2", "i2-b");
  EXPECT_EQ(c1.NextMark(), "i2-b");

  // Revoked: the account hears "expire", then nothing more of it.
  Rights("con1")->DelPermission("i1");
  json expire = c1.Next();
  EXPECT_EQ(expire["event"], "expire");
  EXPECT_EQ(expire["data"]["data"]["id"], "i1");
  Publish("i1", "i1-c");
  Publish("i2", "i2-c");
  EXPECT_EQ(c1.NextMark(), "i2-c");

  // The instance is removed: "expire", and its grant is gone with it.
  AccRightMgr()->DeleteAndroid("i2");
  expire = c1.Next();
  EXPECT_EQ(expire["event"], "expire");
  EXPECT_EQ(expire["data"]["data"]["id"], "i2");
  Publish("i2", "i2-d");
  Mark("con1", "after-delete");
  EXPECT_EQ(c1.NextMark(), "mark:after-delete");

  // Con2 held nothing all along: its first frame is about its first grant.
  ASSERT_TRUE(Rights("con2")->AddPermission(kPermAndroid, "i3", "", 0, 0));
  Publish("i3", "i3-a");
  EXPECT_EQ(c2.NextMark(), "i3-a");
  // Its grant is not con1's.
  Mark("con1", "end");
  EXPECT_EQ(c1.NextMark(), "mark:end");
  for (Stream* whole : {&a, &o}) {
    for (const char* want : {"i2-b", "i1-c", "i2-c", "i2-d", "i3-a"}) {
      EXPECT_EQ(whole->NextMark(), want);
    }
  }
}

TEST_F(EventHubTest, AnEndedGrantStopsTheFramesWithoutAnyChange) {
  // Ends two seconds from now; nothing is told to anybody when it does.
  const int64_t end = UnixNow() + 2;
  ASSERT_TRUE(Rights("con3")->AddPermission(kPermAndroid, "i4", "", 0, end));
  ASSERT_TRUE(Rights("con3")->AddPermission(kPermAndroid, "i5", "", 0, 0));
  AdminPtr con3 = Login("con3");
  ASSERT_TRUE(con3);
  Stream c(server_->port(), con3->Token);
  ASSERT_TRUE(Registered(1));
  Publish("i4", "i4-a");
  EXPECT_EQ(c.NextMark(), "i4-a");
  ASSERT_TRUE(testing::WaitUntil([&] { return UnixNow() >= end; }, std::chrono::seconds(5)));
  Publish("i4", "i4-b");
  Publish("i5", "i5-b");
  EXPECT_EQ(c.NextMark(), "i5-b");
}

TEST_F(EventHubTest, StreamsEndWithTheirSession) {
  // Two sessions of one account, and one of another.
  AdminPtr first = Login("con4", "pw", "127.0.0.1:40001");
  AdminPtr second = Login("con4", "pw", "127.0.0.1:40002");
  AdminPtr other = Login("oper", "pw", "127.0.0.1:40003");
  ASSERT_TRUE(first && second && other);
  ASSERT_NE(first->Token, second->Token);
  Stream s1(server_->port(), first->Token), s1b(server_->port(), first->Token);
  Stream s2(server_->port(), second->Token), so(server_->port(), other->Token);
  ASSERT_TRUE(Registered(4));
  // An open stream is use of its session.
  EXPECT_EQ(first->Holds.load(), 2);
  EXPECT_EQ(second->Holds.load(), 1);

  // Logging out ends that session's streams, and only those.
  Author()->User_loginout(first->Token);
  EXPECT_TRUE(s1.client.AtEnd());
  EXPECT_TRUE(s1b.client.AtEnd());
  ASSERT_TRUE(Registered(2));
  EXPECT_TRUE(testing::WaitUntil([&] { return first->Holds == 0; }));
  Mark("con4", "still-open");
  EXPECT_EQ(s2.NextMark(), "mark:still-open");
  // Its token opens no new stream.
  RawHttpClient again(server_->port());
  EXPECT_EQ(again.Request(RawHttpClient::Get("/events?token=" + first->Token)).status, 401);

  // The account is disabled: its remaining session ends, and its stream.
  auto account = Author()->AccountMgr()->GetAccount("con4");
  ASSERT_TRUE(account.ok());
  (*account)->Update([](AccountInfo& info) { info.Status = ACC_DISABLE; });
  Author()->Sweep();
  EXPECT_TRUE(s2.client.AtEnd());
  ASSERT_TRUE(Registered(1));
  EXPECT_TRUE(testing::WaitUntil([&] { return second->Holds == 0; }));

  // The sessions of an account ended at once by its administrator.
  Author()->EndSessionsOf("oper");
  EXPECT_TRUE(so.client.AtEnd());
  ASSERT_TRUE(Registered(0));
  (*account)->Update([](AccountInfo& info) { info.Status = ACC_ENABLE; });
}

}  // namespace
}  // namespace korven
