// The event hub as start-up wires it: real sessions, rights and node tree,
// streams read over HTTP. What each account's stream carries, and that it
// ends with its session; what a stream that comes back gets, and heartbeats.
#include "sse.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "accRightMgr.h"
#include "accountMgr.h"
#include "adminAuth.h"
#include "appRoutes.h"
#include "cmsServer.h"
#include "config.h"
#include "httpProxy.h"
#include "nodeMgr.h"
#include "sse_replay.h"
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
  // `more`: further query fields, such as "&since=...".
  Stream(int port, const std::string& token, const std::string& more = "") : client(port) {
    client.Send(RawHttpClient::Get("/events?token=" + token + more));
  }
  // The next frame as {"event", "data"}, or null when none comes in time.
  // An id is kept in `last_id`; a frame that carries nothing else is skipped.
  json Next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if (!head_read) {
      if (!client.ReadHead(head)) return nullptr;
      head_read = true;
    }
    std::string chunk;
    if (!client.ReadChunk(chunk, wait)) return nullptr;
    if (chunk.rfind("id: ", 0) == 0) {
      const size_t eol = chunk.find('\n');
      last_id = chunk.substr(4, eol - 4);
      chunk.erase(0, eol + 1);
      if (chunk == "\n") return Next(wait);
    }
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
  std::string last_id;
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
    for (const char* name : {"con1", "con2", "con3", "con4", "con5"}) {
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

// A console account that comes back gets, of what it missed, what it would
// have got live: its running grants' frames and its own, judged by its grants
// as they are when it comes back.
TEST_F(EventHubTest, AConsoleAccountsReplayHoldsOnlyItsOwnFrames) {
  ASSERT_TRUE(Rights("con5")->AddPermission(kPermAndroid, "i4", "", 0, 0));
  ASSERT_TRUE(Rights("con5")->AddPermission(kPermAndroid, "i5", "", 0, 0));
  AdminPtr con5 = Login("con5"), admin = Login("admin", "admin-pass");
  ASSERT_TRUE(con5 && admin);
  std::string con_id, admin_id;
  {
    Stream c(server_->port(), con5->Token, "&since=");
    Stream a(server_->port(), admin->Token, "&since=");
    ASSERT_TRUE(Registered(2));
    Mark("con5", "before");
    Publish("i4", "i4-live");
    EXPECT_EQ(c.NextMark(), "mark:before");
    EXPECT_EQ(c.NextMark(), "i4-live");
    EXPECT_EQ(a.NextMark(), "i4-live");
    con_id = c.last_id;
    admin_id = a.last_id;
  }
  ASSERT_TRUE(Registered(0));

  Publish("i1", "i1-away");  // another account's
  Publish("i4", "i4-away");
  Publish("core", "core-away");
  SSEHub()->Broadcast("update", R"({"data":{"desc":"notice-away"},"pid":""})");
  Mark("con1", "not-yours");
  Publish("i5", "i5-away");
  // Withdrawn before it comes back: "expire" is its own, the frame before it
  // is no longer its to see.
  Rights("con5")->DelPermission("i5");
  Mark("con5", "own");

  Stream c(server_->port(), con5->Token, "&since=" + con_id);
  Stream a(server_->port(), admin->Token, "&since=" + admin_id);
  ASSERT_TRUE(Registered(2));
  EXPECT_EQ(c.NextMark(), "i4-away");
  json expire = c.Next();
  EXPECT_EQ(expire["event"], "expire");
  EXPECT_EQ(expire["data"]["data"]["id"], "i5");
  EXPECT_EQ(c.NextMark(), "mark:own");
  for (const char* want : {"i1-away", "i4-away", "core-away", "notice-away", "i5-away"}) {
    EXPECT_EQ(a.NextMark(), want);
  }
  // Live again, with nothing replayed twice.
  Publish("i4", "i4-back");
  EXPECT_EQ(c.NextMark(), "i4-back");
  EXPECT_EQ(a.NextMark(), "i4-back");
  EXPECT_EQ(c.last_id, a.last_id);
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

// ---- Ids, kept frames, heartbeats ------------------------------------------

TEST(EventIdTest, ParsesOnlyWholeIds) {
  const std::string huge(5000, '9');
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, uint64_t>> id;
  } cases[] = {
      {"0a1b-42", std::pair{"0a1b", 42}},
      {" 0a1b-42\t", std::pair{"0a1b", 42}},
      {"e-0", std::pair{"e", 0}},
      {"e-18446744073709551615", std::pair{"e", UINT64_MAX}},
      {"e-18446744073709551616", std::nullopt},
      {"e-" + huge, std::nullopt},
      {"", std::nullopt},
      {"42", std::nullopt},
      {"-42", std::nullopt},
      {"e-", std::nullopt},
      {"e--1", std::nullopt},
      {"e-+1", std::nullopt},
      {"e-1-2", std::nullopt},
      {"e-12x", std::nullopt},
      {"e-1 2", std::nullopt},
      {"e f-1", std::nullopt},
      {"\xff-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto got = ParseEventId(c.text);
    ASSERT_EQ(got.has_value(), c.id.has_value());
    if (got) {
      EXPECT_EQ(got->epoch, c.id->first);
      EXPECT_EQ(got->seq, c.id->second);
    }
  }
  // What the hub writes reads back, and no two starts share an epoch.
  const std::string epoch = NewEventEpoch();
  const std::string written = FormatEventId(epoch, 7);
  auto back = ParseEventId(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->epoch, epoch);
  EXPECT_EQ(back->seq, 7u);
  EXPECT_NE(NewEventEpoch(), epoch);
}

TEST(EventIdTest, HeartbeatsAreClamped) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"25", 25},
      {" 30 ", 30},
      {"+7", 7},
      {"5", 5},
      {"4", 5},
      {"0", 5},
      {"-3", 5},
      {"-99999999999999999999999", 5},
      {"3600", 3600},
      {"3601", 3600},
      {"99999999999999999999999", 3600},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"2.5", std::nullopt},
      {"1e3", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseHeartbeat(c.text), c.seconds) << c.text;
  }
}

TEST(ReplayBufferTest, KeepsTheNewestFramesWithinItsLimits) {
  using Buffer = ReplayBuffer<int>;
  using Gap = Buffer::Gap;
  struct Case {
    const char* name;
    ReplayLimits limits;
    uint64_t after;
    int64_t now;
    Gap gap;
    std::vector<int> frames;
  };
  // Frames 1..5, published at 100..104, 10 bytes each.
  const ReplayLimits roomy{100, 60, 1000};
  const Case cases[] = {
      {"all kept", roomy, 2, 104, Gap::kNone, {3, 4, 5}},
      {"from before the first", roomy, 0, 104, Gap::kNone, {1, 2, 3, 4, 5}},
      {"up to date", roomy, 5, 104, Gap::kNone, {}},
      {"never published", roomy, 6, 104, Gap::kFuture, {}},
      {"by count: the last let go", {3, 60, 1000}, 2, 104, Gap::kNone, {3, 4, 5}},
      {"by count: one missing", {3, 60, 1000}, 1, 104, Gap::kExpired, {}},
      {"by bytes", {100, 60, 25}, 3, 104, Gap::kNone, {4, 5}},
      {"by bytes: one missing", {100, 60, 25}, 2, 104, Gap::kExpired, {}},
      {"by age: the oldest let go", roomy, 0, 161, Gap::kExpired, {}},
      {"by age: the rest kept", roomy, 1, 161, Gap::kNone, {2, 3, 4, 5}},
      {"by age: the older ones let go", roomy, 1, 162, Gap::kExpired, {}},
      {"by age: the young ones kept", roomy, 3, 162, Gap::kNone, {4, 5}},
      {"by age: all gone, none missed", roomy, 5, 999, Gap::kNone, {}},
      {"none kept", {0, 60, 1000}, 4, 104, Gap::kExpired, {}},
      {"none kept, none missed", {0, 60, 1000}, 5, 104, Gap::kNone, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buffer(c.limits);
    for (int i = 1; i <= 5; ++i) buffer.Add(i, 99 + i, 10, i);
    std::vector<int> got;
    EXPECT_EQ(buffer.After(c.after, c.now, got), c.gap);
    EXPECT_EQ(got, c.frames);
    EXPECT_EQ(buffer.last(), 5u);
    EXPECT_LE(buffer.size(), c.limits.frames);
    EXPECT_LE(buffer.bytes(), c.limits.bytes);
  }
  // A frame larger than all the room there is is not kept at all.
  Buffer small({100, 60, 25});
  small.Add(1, 100, 10, 1);
  small.Add(2, 100, 30, 2);
  std::vector<int> got;
  EXPECT_EQ(small.After(1, 100, got), Gap::kExpired);
  EXPECT_EQ(small.After(2, 100, got), Gap::kNone);
  EXPECT_EQ(small.bytes(), 0u);
}

// One frame of a stream, by its fields.
struct Sse {
  std::string raw;
  std::string id, event, data;
  bool comment = false;
};

Sse ParseSse(const std::string& raw) {
  Sse f;
  f.raw = raw;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t eol = raw.find('\n', pos);
    if (eol == std::string::npos) eol = raw.size();
    const std::string line = raw.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) continue;
    if (line[0] == ':') {
      f.comment = true;
      continue;
    }
    const size_t colon = line.find(": ");
    const std::string name = line.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : line.substr(colon + 2);
    if (name == "id") f.id = value;
    if (name == "event") f.event = value;
    if (name == "data") f.data = value;
  }
  return f;
}

// "/events" with any query and headers; frames as they come.
struct RawStream {
  RawHttpClient client;
  RawStream(int port, const std::string& query, const std::string& headers = "") : client(port) {
    client.Send(RawHttpClient::Get("/events?" + query, headers));
  }
  // The next frame; its `raw` is empty when none comes within `wait`.
  Sse Next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if (!head_read) {
      if (!client.ReadHead(head)) return Sse{};
      head_read = true;
    }
    std::string chunk;
    if (!client.ReadChunk(chunk, wait)) return Sse{};
    return ParseSse(chunk);
  }
  RawResponse head;
  bool head_read = false;
};

// A hub of its own, with accounts that need no store, a Unix clock and a
// heartbeat clock that move only when told to.
class ResumableStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { StartHub(HubOptions{}); }
  void TearDown() override {
    server_.reset();
    EXPECT_EQ(hub_->ClientCount(), 0u);
  }
  void StartHub(HubOptions options) {
    server_.reset();
    hub_.reset();
    options.time = &time_;
    hub_ = std::make_unique<Hub>(
        CheckToken, [this] { return unix_now_.load(); }, std::move(options));
    AppHandlers h;
    h.events = [this](HttpExchange& ex) { return hub_->SSEHandler(ex); };
    server_ = std::make_unique<HttpServer>(AppRouteTable(h, web_.path() + "/", web_.path() + "/"),
                                           HttpServer::Options{2});
    ASSERT_FALSE(server_->Listen("127.0.0.1", 0));
    server_->Start();
  }
  // Alice, an administrator, is the only one who opens streams here.
  static Result<AdminPtr> CheckToken(const std::string& token) {
    if (token != "t1") return Error("Token error");
    auto s = std::make_shared<Admin>();
    s->Token = token;
    s->Uname = "alice";
    s->TypeAtLogin = ACC_TYPE_ADMIN;
    return s;
  }
  std::string Id(uint64_t seq) const { return FormatEventId(hub_->epoch(), seq); }
  void Publish(int n) { hub_->Broadcast("update", fmt::format(R"({{"n":{}}})", n)); }
  static std::string Data(int n) { return fmt::format(R"({{"n":{}}})", n); }
  bool Registered(size_t n) {
    return testing::WaitUntil([&] { return hub_->ClientCount() == n; });
  }
  // Moves the heartbeat clock and waits until the hub has swept its streams.
  void Advance(std::chrono::seconds d) {
    time_.Advance(d);
    ASSERT_TRUE(time_.AwaitSleepers(1));
  }

  TempDir web_;
  ManualSteadyTime time_;
  std::atomic<int64_t> unix_now_{1'000'000};
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<HttpServer> server_;
};

// A browser that asks for nothing gets the frames byte for byte as always,
// and nothing before the first; one that asks for ids gets the same frames
// behind their ids, after a frame that only tells where it stands.
TEST_F(ResumableStreamTest, PlainStreamsAreAsBeforeAndIdsAreAddedOnlyOnRequest) {
  RawStream plain(server_->port(), "token=t1");
  RawStream ids(server_->port(), "token=t1&since=");
  RawHttpClient old(server_->port());
  old.Send("GET /events?token=t1&since= HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(Registered(3));
  // A stream that asked for ids has its head at once; a plain one has nothing.
  EXPECT_EQ(ids.Next().raw, "id: " + Id(0) + "\n\n");
  EXPECT_EQ(ids.head.status, 200);
  EXPECT_FALSE(plain.client.Fill(std::chrono::milliseconds(200)));
  RawResponse old_head;
  ASSERT_TRUE(old.ReadHead(old_head));

  Publish(1);
  hub_->SendToAccount("alice", "expire", R"({"id":"x1"})");
  hub_->SendToAccount("bob", "expire", R"({"id":"x2"})");
  Publish(2);
  const std::string frames[] = {Hub::Frame("update", Data(1)),
                                Hub::Frame("expire", R"({"id":"x1"})"),
                                Hub::Frame("update", Data(2))};
  const uint64_t seqs[] = {1, 2, 4};
  std::string old_want = "id: " + Id(0) + "\n\n";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(plain.Next().raw, frames[i]);
    const std::string with_id = "id: " + Id(seqs[i]) + "\n" + frames[i];
    EXPECT_EQ(ids.Next().raw, with_id);
    old_want += with_id;
  }
  EXPECT_EQ(plain.head.Header("content-type"), "text/event-stream");
  EXPECT_EQ(plain.head.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(old.ReadBytes(old_want.size()), old_want);
}

// Frames published while a browser was away arrive once it comes back
// naming the last id it got, in order and once each, whether it names the id
// in the header (as a browser does by itself) or in the address; the header
// wins, since the address keeps the id the page first started from.
TEST_F(ResumableStreamTest, WhatWasMissedArrivesInOrderExactlyOnce) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&id)> query, headers;
  } cases[] = {
      {"since", [](const std::string& id) { return "&since=" + id; },
       [](const std::string&) { return std::string(); }},
      {"header", [](const std::string&) { return std::string(); },
       [](const std::string& id) { return "Last-Event-ID: " + id + "\r\n"; }},
      {"header over since", [](const std::string&) { return std::string("&since=junk"); },
       [](const std::string& id) { return "last-event-id: " + id + "\r\n"; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string last;
    {
      RawStream s(server_->port(), "token=t1&since=");
      ASSERT_TRUE(Registered(1));
      Publish(++n);
      Sse position = s.Next();
      EXPECT_TRUE(position.event.empty());
      Sse live = s.Next();
      EXPECT_EQ(live.data, Data(n));
      last = live.id;
    }
    ASSERT_TRUE(Registered(0));
    const int first_missed = n + 1;
    for (int i = 0; i < 3; ++i) Publish(++n);
    hub_->SendToAccount("bob", "expire", "{}");  // not alice's
    RawStream back(server_->port(), "token=t1" + c.query(last), c.headers(last));
    ASSERT_TRUE(Registered(1));
    Publish(++n);  // live, after the missed ones
    std::string previous = last;
    for (int want = first_missed; want <= n;) {
      Sse f = back.Next();
      auto id = ParseEventId(f.id), before = ParseEventId(previous);
      ASSERT_TRUE(id && before) << f.raw;
      EXPECT_EQ(id->epoch, hub_->epoch());
      EXPECT_GT(id->seq, before->seq);
      previous = f.id;
      // Bob's frame is not replayed, but its id is where alice now stands.
      if (f.event.empty() && f.data.empty()) continue;
      EXPECT_EQ(f.event, "update");
      EXPECT_EQ(f.data, Data(want++));
    }
    EXPECT_TRUE(back.Next(std::chrono::milliseconds(300)).raw.empty());
    back.client.Close();
    ASSERT_TRUE(Registered(0));
  }
}

// Whenever the frames missed cannot all be replayed, the browser gets one
// "reset" frame, holding the id to go on from, and then the live frames;
// never an error.
TEST_F(ResumableStreamTest, IdsThatCannotBeResumedFromGiveOneReset) {
  HubOptions options;
  options.replay = {4, 60, 1 << 20};
  StartHub(options);
  Hub other([](const std::string&) -> Result<AdminPtr> { return Error("Token error"); });
  for (int i = 1; i <= 10; ++i) Publish(i);
  uint64_t last = 10;  // the last four are kept
  const std::string epoch = hub_->epoch();
  struct Case {
    const char* name;
    // Query and headers, given the last id published.
    std::function<std::string(uint64_t)> query, headers;
    std::string reason;
  };
  auto since = [](std::function<std::string(uint64_t)> id) {
    return [id](uint64_t last) { return "&since=" + id(last); };
  };
  auto header = [](std::function<std::string(uint64_t)> id) {
    return [id](uint64_t last) { return "Last-Event-ID: " + id(last) + "\r\n"; };
  };
  auto none = [](uint64_t) { return std::string(); };
  auto ours = [epoch](int64_t delta) {
    return [epoch, delta](uint64_t last) { return FormatEventId(epoch, last + delta); };
  };
  auto text = [](std::string t) { return [t](uint64_t) { return t; }; };
  const Case cases[] = {
      {"older than what is kept", since(ours(-5)), none, "expired"},
      {"older than what is kept, header", none, header(ours(-5)), "expired"},
      {"from before a restart", since(text(FormatEventId(other.epoch(), 8))), none, "epoch"},
      {"from before a restart, header", none, header(text(FormatEventId(other.epoch(), 8))),
       "epoch"},
      {"from the future", since(ours(1)), none, "future"},
      {"far in the future", since(text(FormatEventId(epoch, UINT64_MAX))), none, "future"},
      {"no id", since(text("yesterday")), none, "malformed"},
      {"no number", since(text(epoch + "-x")), none, "malformed"},
      {"negative", since(text(epoch + "--3")), none, "malformed"},
      {"beyond 64 bits", since(text(epoch + "-" + std::string(400, '9'))), none, "malformed"},
      {"undecodable", since(text("%ff%00")), none, "malformed"},
      {"huge header", none, header(text(std::string(6000, 'z'))), "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawStream s(server_->port(), "token=t1" + c.query(last), c.headers(last));
    ASSERT_TRUE(Registered(1));
    Sse reset = s.Next();
    EXPECT_EQ(s.head.status, 200);
    EXPECT_EQ(reset.event, "reset");
    EXPECT_EQ(reset.data, R"({"reason":")" + c.reason + R"("})");
    EXPECT_EQ(reset.id, Id(last));
    // Nothing replayed, nothing more before the next live frame.
    Publish(static_cast<int>(++last));
    Sse next = s.Next();
    EXPECT_EQ(next.data, Data(static_cast<int>(last)));
    EXPECT_EQ(next.id, Id(last));
    s.client.Close();
    ASSERT_TRUE(Registered(0));
  }
  // Kept by age too: the frames of a minute ago are gone.
  unix_now_ += 61;
  RawStream late(server_->port(), "token=t1&since=" + Id(last - 1));
  EXPECT_EQ(late.Next().event, "reset");
}

// A stream that asked for a heartbeat gets a comment line once it was silent
// for that many seconds, clamped to 5..3600, and its head at once; others
// get none. The heartbeat clock is moved by hand.
TEST_F(ResumableStreamTest, QuietStreamsGetHeartbeatsWithinTheClamp) {
  RawStream low(server_->port(), "token=t1&heartbeat=1");       // 5
  RawStream high(server_->port(), "token=t1&heartbeat=86400");  // 3600
  RawStream junk(server_->port(), "token=t1&heartbeat=soon");   // none
  RawStream plain(server_->port(), "token=t1");
  ASSERT_TRUE(Registered(4));
  RawResponse head;
  ASSERT_TRUE(low.client.ReadHead(head));
  EXPECT_EQ(head.status, 200);
  low.head_read = true;
  ASSERT_TRUE(high.client.ReadHead(head));
  high.head_read = true;
  // Every stream is told when the clock has been seen to move: what came
  // before that frame was sent before it.
  int marks = 0;
  auto expect_only_mark = [&](RawStream& s) {
    Sse f = s.Next();
    EXPECT_EQ(f.data, Data(marks)) << f.raw;
  };
  auto expect_beat_then_mark = [&](RawStream& s) {
    EXPECT_EQ(s.Next().raw, ": \n\n");
    expect_only_mark(s);
  };

  Advance(std::chrono::seconds(4));
  Publish(++marks);
  for (RawStream* s : {&low, &high, &junk, &plain}) expect_only_mark(*s);

  // Silent 5 s after the last frame: the low one beats, once.
  Advance(std::chrono::seconds(4));
  Advance(std::chrono::seconds(1));
  Advance(std::chrono::seconds(1));
  Publish(++marks);
  expect_beat_then_mark(low);
  for (RawStream* s : {&high, &junk, &plain}) expect_only_mark(*s);

  // 3599 s: still nothing for the high one.
  Advance(std::chrono::seconds(3599));
  Publish(++marks);
  expect_beat_then_mark(low);
  for (RawStream* s : {&high, &junk, &plain}) expect_only_mark(*s);
  Advance(std::chrono::seconds(3600));
  Publish(++marks);
  for (RawStream* s : {&low, &high}) expect_beat_then_mark(*s);
  for (RawStream* s : {&junk, &plain}) expect_only_mark(*s);
}

// A browser that keeps coming back while publishers on several threads go
// on: every frame arrives once, each publisher's in its order, however the
// reconnections fall between publications.
TEST_F(ResumableStreamTest, ResumingOverAndOverWhilePublishersRunLosesAndRepeatsNothing) {
  HubOptions options;
  options.replay.frames = 100000;
  StartHub(options);
  const int kPublishers = 2, kFrames = 2000;
  std::string last;
  {
    RawStream first(server_->port(), "token=t1&since=");
    last = first.Next().id;
  }
  // Streams that stay on both I/O threads, so that frames are on their way
  // to a thread while a browser comes back there.
  std::atomic<bool> done{false};
  std::vector<std::thread> anchors;
  for (int a = 0; a < 2; ++a) {
    anchors.emplace_back([&] {
      RawHttpClient c(server_->port());
      c.Send(RawHttpClient::Get("/events?token=t1"));
      while (!done) c.Fill(std::chrono::milliseconds(50));
    });
  }
  ASSERT_TRUE(Registered(2));
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kFrames; ++i) {
        hub_->Broadcast("update", fmt::format(R"({{"p":{},"i":{}}})", p, i));
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  std::vector<int> next(kPublishers, 0);
  const std::vector<int> all(kPublishers, kFrames);
  int wrong = 0, reconnects = 0;
  while (wrong == 0 && next != all) {
    RawStream s(server_->port(), "token=t1", "Last-Event-ID: " + last + "\r\n");
    ++reconnects;
    for (int k = 0; k <= reconnects % 17 && next != all; ++k) {
      Sse f = s.Next();
      if (f.id.empty() || f.event == "reset") {
        ADD_FAILURE() << "after " << reconnects << " reconnections: " << f.raw;
        ++wrong;
        break;
      }
      last = f.id;
      if (f.event.empty()) continue;  // a frame that only tells where it stands
      int p = -1, i = -1;
      if (std::sscanf(f.data.c_str(), R"({"p":%d,"i":%d})", &p, &i) != 2 || p < 0 ||
          p >= kPublishers || i != next[p]) {
        ADD_FAILURE() << "after " << reconnects << " reconnections: " << f.raw;
        ++wrong;
        break;
      }
      ++next[p];
    }
  }
  for (auto& t : publishers) t.join();
  done = true;
  for (auto& t : anchors) t.join();
  EXPECT_EQ(next, all);
  EXPECT_GT(reconnects, 10);
}

// A browser far behind gets more replayed frames than any stream may have
// waiting, and its socket takes only part of them: it is not dropped for
// that, nor for live frames arriving before it reads, as long as fewer live
// frames wait than any stream may have.
TEST_F(ResumableStreamTest, AReplayLargerThanTheQueueIsNotDropped) {
  HubOptions options;
  options.replay = {4096, 600, size_t{256} << 20};
  StartHub(options);
  auto data = [](int i) {
    return fmt::format(R"({{"n":{},"pad":"{}"}})", i, std::string(64 * 1024, 'x'));
  };
  std::string since;
  {
    RawStream first(server_->port(), "token=t1&since=");
    since = first.Next().id;
  }
  ASSERT_TRUE(Registered(0));
  const int kMissed = 600, kLive = 200;
  for (int i = 0; i < kMissed; ++i) hub_->Broadcast("update", data(i));
  RawStream back(server_->port(), "token=t1&since=" + since);
  ASSERT_TRUE(Registered(1));
  for (int i = kMissed; i < kMissed + kLive; ++i) hub_->Broadcast("update", data(i));
  // Every live frame has reached the stream's thread once this one has.
  hub_->SendToAccount("alice", "end", "{}");
  for (int i = 0; i < kMissed + kLive; ++i) {
    Sse f = back.Next();
    ASSERT_EQ(f.data, data(i)) << "frame " << i << ": " << f.raw.substr(0, 60);
  }
  EXPECT_EQ(back.Next().event, "end");
}

// Many browsers come back at once, far behind, while frames keep coming and
// some of them leave again in the middle of their replay: every one that
// stays gets every frame once, in order, however long it takes to read
// them, and the hub is left with only the streams still open.
TEST_F(ResumableStreamTest, ManyStreamsResumeAtOnceWhileOthersVanish) {
  HubOptions options;
  options.replay = {4096, 600, size_t{256} << 20};
  StartHub(options);
  // Larger than a socket takes at once: replay waits for room in between.
  auto data = [](int i) {
    return fmt::format(R"({{"n":{},"pad":"{}"}})", i, std::string(4000, 'x'));
  };
  std::string since;
  {
    RawStream first(server_->port(), "token=t1&since=");
    ASSERT_TRUE(Registered(1));
    since = first.Next().id;
  }
  ASSERT_TRUE(Registered(0));
  // Fewer live frames than a stream may have waiting: a reader that is slow
  // through its replay is not dropped for the live frames behind it.
  const int kMissed = 600, kLive = 200, kStreams = 24;
  for (int i = 0; i < kMissed; ++i) hub_->Broadcast("update", data(i));
  std::vector<std::unique_ptr<RawStream>> streams;
  for (int s = 0; s < kStreams; ++s) {
    streams.push_back(std::make_unique<RawStream>(server_->port(), "token=t1",
                                                  "Last-Event-ID: " + since + "\r\n"));
  }
  std::thread publisher([&] {
    for (int i = kMissed; i < kMissed + kLive; ++i) hub_->Broadcast("update", data(i));
  });
  // A third vanish at once, a third after reading a little.
  for (int s = 0; s < kStreams; s += 3) streams[s]->client.Abort();
  for (int s = 1; s < kStreams; s += 3) {
    streams[s]->client.Fill(std::chrono::milliseconds(100));
    streams[s]->client.Abort();
  }
  int wrong = 0;
  for (int s = 2; s < kStreams; s += 3) {
    for (int i = 0; i < kMissed + kLive; ++i) {
      Sse f = streams[s]->Next();
      if (f.data != data(i)) {
        ADD_FAILURE() << "stream " << s << " frame " << i << ": " << f.raw.substr(0, 60);
        ++wrong;
        break;
      }
    }
  }
  publisher.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(Registered(kStreams / 3));
  streams.clear();
}

}  // namespace
}  // namespace korven
