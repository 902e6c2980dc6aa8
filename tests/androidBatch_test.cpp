/*
 * Follows a batch create or update of Android instances from its text arguments to the events and
 * log lines it leaves. The decoding and URL tests are plain calls on text. The batch tests run
 * AndroidBatch on a real node tree, with FakeFleet answering for image installs, posts and list
 * reads and RecordingNotifier keeping the events. Work goes on after a batch has been started, so
 * they call WaitIdle before reading the records. The last fixture sends form fields through
 * HandleApiCall to the process-wide managers, with a token from a login.
 */
#include "androidBatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "accountMgr.h"
#include "adminAuth.h"
#include "cmsServer.h"
#include "cmsServer_api.h"
#include "config.h"
#include "stores_testing.h"
#include "termMgr.h"

namespace korven {
namespace {

using nlohmann::json;
using stores_testing::FakeClock;
using stores_testing::LogCapture;
using stores_testing::ManualOptions;
using stores_testing::ScratchDir;

// A refusal is recorded as a failure and gives empty arguments, so the test goes on. The flag
// selects the rules of a create, which needs path values once an image is named.
ArgsData_Android_Create Decoded(const std::string& text, bool create = true) {
  auto args = DecodeAndroidArgs(text, create);
  EXPECT_TRUE(args.ok()) << text << ": " << args.error().Message();
  return args.ok() ? *args : ArgsData_Android_Create{};
}

TEST(AndroidArgs, DecodingAcceptsTextsAndNullsAndRefusesEveryOtherKind) {
  const std::string path = R"("path":{"num":"3","pre_name":"t","force":"1"})";
  // Two rules are easy to mix up. The path values are required only for a create that names an
  // image, and null then counts as missing. A wrong kind is refused in either case: a number as
  // num fails even when the query is empty.
  struct Case {
    std::string args;
    bool create;
    std::string error;  // empty: accepted
  } cases[] = {
      {"{" + path + R"(,"query":{"image_addr":"r/a:b"},"body":{"k":[1,{"x":null}]}})", true, ""},
      {R"({"query":{}})", true, ""},  // no image: nothing to send, nothing missing
      {"null", true, ""},
      {R"({"path":null,"query":null,"body":null})", true, ""},
      {R"({"query":{"image_addr":"r/a:b","x":null}})", false, ""},  // update needs no path
      {"", true, "args: invalid JSON"},
      {"{", true, "args: invalid JSON"},
      {"[]", true, "args: expected an object, got a list"},
      {"7", true, "args: expected an object, got a number"},
      {R"({"query":[]})", true, "args.query: expected an object, got a list"},
      {R"({"query":"image_addr=x"})", true, "args.query: expected an object, got a text"},
      {R"({"path":5})", false, "args.path: expected an object, got a number"},
      {R"({"body":[1]})", true, "args.body: expected an object, got a list"},
      {R"({"body":"x"})", true, "args.body: expected an object, got a text"},
      {R"({"query":{"image_addr":7}})", true,
       "args.query.image_addr: expected a text, got a number"},
      {R"({"query":{"image_addr":["a"]}})", false,
       "args.query.image_addr: expected a text, got a list"},
      {R"({"query":{"image_addr":"a","tag":{"x":1}}})", true,
       "args.query.tag: expected a text, got an object"},
      {R"({"query":{"image_addr":"a","on":true}})", true,
       "args.query.on: expected a text, got a boolean"},
      {R"({"path":{"num":3,"pre_name":"t","force":"1"},"query":{"image_addr":"a"}})", true,
       "args.path.num: expected a text, got a number"},
      {R"({"path":{"num":3},"query":{}})", true, "args.path.num: expected a text, got a number"},
      {R"({"path":{"num":"3","pre_name":"t","force":"1","x":[]}})", false,
       "args.path.x: expected a text, got a list"},
      {R"({"path":{"num":"3","force":"1"},"query":{"image_addr":"a"}})", true,
       "args.path.pre_name: missing"},
      {R"({"path":{"num":"3","pre_name":null,"force":"1"},"query":{"image_addr":"a"}})", true,
       "args.path.pre_name: missing"},
      {R"({"query":{"image_addr":"a"}})", true, "args.path.num: missing"},
      {R"({"path":{"num":"..","pre_name":"t","force":"1"},"query":{"image_addr":"a"}})", true,
       "args.path.num: \"..\" cannot be a path segment"},
      {R"({"path":{"num":"3","pre_name":"","force":"1"},"query":{"image_addr":"a"}})", true,
       "args.path.pre_name: \"\" cannot be a path segment"},
      {R"({"body":{"a":)" + std::string(100, '[') + std::string(100, ']') + "}}", true,
       "args: nested deeper than 64 levels"},
      {std::string(200000, '['), true, "args: "},
  };
  for (const Case& c : cases) {
    // One input is 200000 characters long, so the trace shows just its start.
    SCOPED_TRACE(c.args.substr(0, 120));
    auto got = DecodeAndroidArgs(c.args, c.create);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok());
      // Compares the beginning only, which leaves the parser free in how it words the rest. For
      // the very long run of brackets the test asks no more than an error that starts with the
      // name of the field.
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    }
  }

  ArgsData_Android_Create a = Decoded("{" + path +
                                      R"(,"query":{"image_addr":"r/a:b","x":null,"k":"v"},)"
                                      R"("body":{"k":[1,{"x":null}]}})");
  EXPECT_EQ(a.num, "3");
  EXPECT_EQ(a.pre_name, "t");
  EXPECT_EQ(a.force, "1");
  EXPECT_EQ(a.image_addr, "r/a:b");
  // The image stays in the map as well as in its own field, and the null entry is kept, so three
  // keys are counted.
  EXPECT_EQ(a.Query.size(), 3u);
  // A null value is present but empty, which differs from a key that was never sent; at() would
  // throw for the latter.
  EXPECT_EQ(a.Query.at("x"), std::nullopt);
  ASSERT_TRUE(a.Body);
  // Nulls inside the body are data and pass through unchanged, unlike a body that is null itself,
  // which counts as no body.
  EXPECT_EQ(a.Body->dump(), R"({"k":[1,{"x":null}]})");
  EXPECT_FALSE(Decoded(R"({"query":{"image_addr":null}})").image_addr);
  EXPECT_FALSE(Decoded(R"({"query":{"image_addr":"a"},"body":null})", false).Body);
}

TEST(AndroidArgs, IdsAreAListOfTexts) {
  // Empty text, null and an empty list all mean no identifiers. An empty text inside the list is
  // kept, but a null inside it is refused, and the error gives its position counted from zero.
  struct Case {
    std::string text;
    std::vector<std::string> ids;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {"null", {}, ""},
      {"[]", {}, ""},
      {R"(["a","","b"])", {"a", "", "b"}, ""},
      {"a", {}, "ids: invalid JSON"},
      {R"({"a":1})", {}, "ids: expected a list of texts, got an object"},
      {R"("a")", {}, "ids: expected a list of texts, got a text"},
      {R"(["a",2])", {}, "ids[1]: expected a text, got a number"},
      {R"([["a"]])", {}, "ids[0]: expected a text, got a list"},
      {R"(["a",null])", {}, "ids[1]: expected a text, got null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeBatchIds(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.ids);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    }
  }
}

TEST(AndroidArgs, UrlsEncodeEveryOutsideValueAsOneSegment) {
  ArgsData_Android_Create a = Decoded(
      R"({"path":{"num":"3","pre_name":"t","force":"1"},)"
      R"("query":{"image_addr":"reg.example.com/a/android:13_1","skip":null,"note":"a b&c=d"}})");
  // The board address appears twice, as the host and as the first value in the path, followed by
  // num, pre_name and force. The null entry is left out of the query. A space becomes a plus sign
  // in the query but %20 in the path.
  auto create = BatchCreateUrl("10.0.0.7", "81", a);
  ASSERT_TRUE(create.ok()) << create.error().Message();
  EXPECT_EQ(*create,
            "http://10.0.0.7:81/dc_api/v1/batch_create/10.0.0.7/3/t/1"
            "?image_addr=reg.example.com%2Fa%2Fandroid%3A13_1&note=a+b%26c%3Dd");

  // Each value has to stay one segment. A slash becomes %2F, and a question mark and a hash become
  // %3F and %23, so they cannot start a query or a fragment. A percent sign is encoded as well:
  // the text %2F turns into %252F, and decoding once gives the original back. The Chinese
  // character becomes its three UTF-8 bytes.
  ArgsData_Android_Create hostile = a;
  hostile.num = "3/../../remove/10.0.0.7/x";
  hostile.pre_name = "t?image_addr=evil#";
  hostile.force = "中 %2F";
  auto escaped = BatchCreateUrl("10.0.0.7", "81", hostile);
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(*escaped,
            "http://10.0.0.7:81/dc_api/v1/batch_create/10.0.0.7/"
            "3%2F..%2F..%2Fremove%2F10.0.0.7%2Fx/t%3Fimage_addr%3Devil%23/%E4%B8%AD%20%252F"
            "?image_addr=reg.example.com%2Fa%2Fandroid%3A13_1&note=a+b%26c%3Dd");

  // An update has a path of its own with just the address and the instance name; the path values
  // held in the arguments do not appear.
  auto update = BatchUpdateUrl("10.0.0.8", "8181", "../x?y", a);
  ASSERT_TRUE(update.ok());
  EXPECT_EQ(*update,
            "http://10.0.0.8:8181/update/10.0.0.8/..%2Fx%3Fy"
            "?image_addr=reg.example.com%2Fa%2Fandroid%3A13_1&note=a+b%26c%3Dd");

  // Encoding leaves dots as they are, and URL handling resolves dot segments away, so these names
  // cannot be rescued by escaping and must be refused.
  for (const char* bad : {"", ".", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(BatchUpdateUrl("10.0.0.8", "81", bad, a).ok());
    // The other two values are the odd ones accepted above, so the refusal can come only from this
    // one.
    hostile.force = bad;
    EXPECT_FALSE(BatchCreateUrl("10.0.0.7", "81", hostile).ok());
  }
  // An address a board reported is not trusted to be one.
  EXPECT_FALSE(BatchCreateUrl("10.0.0.7/x?", "81", a).ok());
  EXPECT_FALSE(BatchUpdateUrl("10.0.0.7:1", "81", "n", a).ok());
}

// Events as browsers would receive them.
struct RecordingNotifier final : EventNotifier {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  void Broadcast(const std::string& type, const std::string& data) override {
    std::lock_guard lock(mu);
    events.emplace_back(type, json::parse(data));
  }
  void SendToAccount(const std::string&, const std::string&, const std::string&) override {}
  // The statuses that "update" events announced for `id`, in order.
  std::vector<int> Statuses(const std::string& id) {
    std::lock_guard lock(mu);
    std::vector<int> out;
    for (const auto& [type, data] : events) {
      // The type is tested first because operator[] on a const json requires that the key exists,
      // and other events need not have this shape.
      if (type == "update" && data["data"]["id"] == id) out.push_back(data["data"]["status"]);
    }
    return out;
  }
};

// The devices of a batch and of the re-reads it causes.
struct FakeFleet {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> installs;  // ip, image
  std::vector<std::pair<std::string, std::string>> posts;     // url, body ("" for none)
  std::set<std::string> install_fails;
  std::map<std::string, int> list_reads;  // re-reads per core address
  std::map<std::string, std::vector<CoreAndroid>> androids;
  // The answer to a post; a status 200 with {"code":200} by default.
  std::function<Result<std::string>(const std::string& url)> answer;
  // Installs wait here while set, so a batch's cores stay busy until the test lets them go.
  std::shared_future<void> install_gate;

  BatchDevices Batch() {
    BatchDevices d;
    d.install_image = [this](const std::string& ip, const std::string& image) -> Error {
      // Waits before taking the mutex. With the mutex held, one waiting install would block every
      // other recorded call. A future that was never set is not valid, so other tests pass
      // straight through.
      if (install_gate.valid()) install_gate.wait();
      std::lock_guard lock(mu);
      // A failing install is recorded too, so the number of installs counts attempts and not
      // successes.
      installs.emplace_back(ip, image);
      return install_fails.count(ip) ? Error("下载镜像失败，请检查网络！") : Error();
    };
    d.post_json = [this](const std::string& url, const json* body) -> Result<std::string> {
      std::function<Result<std::string>(const std::string&)> reply;
      {
        std::lock_guard lock(mu);
        posts.emplace_back(url, body ? body->dump() : "");
        // Copied under the mutex and called after it is released, so one answer does not hold up
        // the posts of other cores.
        reply = answer;
      }
      return reply ? reply(url) : Result<std::string>(std::string(R"({"code":200,"msg":"ok"})"));
    };
    return d;
  }
  TermDevices Term() {
    TermDevices d;
    auto up = [](const std::string&) -> Result<bool> { return true; };
    d.ping = up;
    d.ping2 = up;
    d.ping3 = up;
    d.check_core_env = [](const std::string&, std::string*) { return Error(); };
    // An empty optional means that no list of cores was obtained, which is not the same as a list
    // without cores.
    d.get_cores = [](const std::string&) { return std::optional<std::vector<Z36Core>>(); };
    d.get_androids = [this](const std::string& ip) -> std::optional<std::vector<CoreAndroid>> {
      std::lock_guard lock(mu);
      ++list_reads[ip];
      // An address without prepared instances gets an empty list, not a failed read, because the
      // lookup inserts one.
      return androids[ip];
    };
    return d;
  }
  // Copies the addresses under the mutex in the order they were recorded. Between different cores
  // that order depends on the threads.
  std::vector<std::string> PostedUrls() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& p : posts) out.push_back(p.first);
    return out;
  }
};

CoreAndroid Android(const std::string& id, const std::string& name, int index) {
  CoreAndroid a;
  a.id = id;
  a.name = name;
  a.ip = "10.9.0." + std::to_string(index);
  a.state = "running";
  a.index = index;
  a.adb = 5555;
  return a;
}

class AndroidBatchTest : public ::testing::Test {
 protected:
  // The notifier and the fake devices are in place before the batch object and the first nodes
  // exist. A failed open can only be expected here, not asserted, because the ASSERT macros cannot
  // return from a constructor. The text 81 is the port seen in the posted URLs.
  AndroidBatchTest() {
    TermOptions options;
    options.check_workers = 2;
    options.unix_now = clock_.AsClock();
    auto term = NewTermManager(dir_.path(), ManualOptions(clock_), options);
    EXPECT_TRUE(term.ok());
    term_ = std::move(*term);
    term_->Tree().SetEventNotifyer(&events_);
    term_->SetDevices(fleet_.Term());
    batch_ = std::make_unique<AndroidBatch>(*term_, fleet_.Batch(), BatchOptions{"81", 4});
    singles_ = Add(NT_TAG, "single", "", nullptr);
    clusters_ = Add(NT_TAG, "z36", "", nullptr);
  }
  // The batch object works on the term manager, so it goes first. Then the checks still running
  // must finish, since they call into the fake devices and the notifier, which are members of this
  // fixture.
  ~AndroidBatchTest() override {
    batch_.reset();
    term_->WaitChecksIdle();
  }

  // The status is set before the node enters the tree, so a core that starts out busy causes no
  // event of its own. Without a parent the node stands at the top.
  NodePtr Add(int32_t type, const std::string& name, const std::string& ip, const NodePtr& parent,
              int8_t status = NS_RELAX) {
    BaseInfoPtr info = CreateInfo(type, name, ip, "", "");
    info->SetStatus(status);
    return term_->Tree().CreateNode(info, parent);
  }
  NodePtr Single(const std::string& ip, int8_t status = NS_RELAX) {
    return Add(NT_BIG_CORE_BOARD | NT_SINGLE_CORE | NT_BORN_MANUAL, "s-" + ip, ip, singles_,
               status);
  }
  static json Ids(const std::vector<NodePtr>& nodes) {
    json ids = json::array();
    for (const auto& n : nodes) ids.push_back(n->Info->Id());
    return ids;
  }
  static std::vector<std::string> IdList(const std::vector<NodePtr>& nodes) {
    return Ids(nodes).get<std::vector<std::string>>();
  }

  ScratchDir dir_;
  FakeClock clock_;
  RecordingNotifier events_;
  FakeFleet fleet_;
  std::unique_ptr<TermManager> term_;
  std::unique_ptr<AndroidBatch> batch_;
  NodePtr singles_, clusters_;
};

// Serves updates as well, where the path values are decoded but not used.
const char* kCreateArgs =
    R"({"path":{"num":"2","pre_name":"t","force":"1"},)"
    R"("query":{"image_addr":"reg.example.com/a/android:13_1"},"body":{"cpu":2}})";

TEST_F(AndroidBatchTest, TwoConcurrentCreatesAdmitEachCoreOnce) {
  std::vector<NodePtr> cores;
  for (int i = 1; i <= 12; ++i) cores.push_back(Single("10.0.1." + std::to_string(i)));
  NodePtr busy = Single("10.0.1.99", NS_INTASK);
  cores.push_back(busy);
  // Installs wait until both batches have decided on all 13 cores, so every admitted core
  // is still busy when the other batch reaches it; a timed delay let a late second thread
  // find a core the first had already freed and admit it again, as it should.
  std::promise<void> release;
  // From here each install blocks until the promise is fulfilled.
  fleet_.install_gate = release.get_future().share();
  const ArgsData_Android_Create args = Decoded(kCreateArgs);
  LogCapture log;
  // The second batch takes the cores in reverse order, so the two threads start from opposite ends
  // of the list and each can win some cores.
  std::vector<std::string> forward = IdList(cores), backward(forward.rbegin(), forward.rend());
  std::thread a([&] { batch_->Create_android_batch(forward, args); });
  std::thread b([&] { batch_->Create_android_batch(backward, args); });
  // Each batch logs one line for each core, either accepting or ignoring it, so two batches over
  // 13 cores give 26 lines: 12 accepted, 12 ignored because the other batch was first, and 2
  // ignored for the core that was busy from the start.
  const auto decisions = [&] {
    const std::string text = log.Text();
    size_t n = 0;
    for (const char* mark : {"]接受创建实例请求", "]正在执行任力，本次忽略创建请求"})
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
        ++n;
    return n;
  };
  // The limit turns a batch that never decides into a failed check instead of a test that hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (decisions() < 26 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Has to be EXPECT: an ASSERT would leave the function with both threads still joinable, which
  // ends the process, and with the installs still waiting.
  EXPECT_EQ(decisions(), 26u);
  release.set_value();
  a.join();
  b.join();
  // Comes after the joins, so both batches have handed over all their work before the wait begins.
  batch_->WaitIdle();

  // Counts by full URL. Twelve different URLs with one post each show that no core was served
  // twice.
  std::map<std::string, int> per_core;
  for (const std::string& url : fleet_.PostedUrls()) ++per_core[url];
  EXPECT_EQ(per_core.size(), 12u);
  for (const auto& [url, n] : per_core) EXPECT_EQ(n, 1) << url;
  for (int i = 0; i < 12; ++i) {
    const std::string ip = cores[i]->Info->Ip();
    EXPECT_EQ(per_core.count("http://" + ip + ":81/dc_api/v1/batch_create/" + ip +
                             "/2/t/1?image_addr=reg.example.com%2Fa%2Fandroid%3A13_1"),
              1u)
        << ip;
    EXPECT_EQ(cores[i]->Info->Status(), NS_RELAX) << ip;
    // Admitted once: one "busy" event; re-read once after the SDK's success.
    auto statuses = events_.Statuses(cores[i]->Info->Id());
    // Counts the busy events alone, because the re-read after the success may announce the node
    // again.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), NS_INTASK), 1) << ip;
    EXPECT_EQ(fleet_.list_reads[ip], 1) << ip;
  }
  // The core that was busy already is left alone by both.
  EXPECT_EQ(busy->Info->Status(), NS_INTASK);
  EXPECT_TRUE(events_.Statuses(busy->Info->Id()).empty());
  EXPECT_EQ(fleet_.list_reads.count("10.0.1.99"), 0u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("[IP:10.0.1.99 ID:" + busy->Info->Id() + "]正在执行任力，本次忽略创建请求"),
            std::string::npos);
  EXPECT_NE(text.find("[IP:10.0.1.1 ID:" + cores[0]->Info->Id() + "]接受创建实例请求"),
            std::string::npos);
  for (const auto& [url, body] : fleet_.posts) EXPECT_EQ(body, R"({"cpu":2})");
}

TEST_F(AndroidBatchTest, CreateReadsTheNewInstancesAndFreesTheCoreWithAnEventWhateverHappened) {
  NodePtr ok = Single("10.0.2.1");
  NodePtr no_image = Single("10.0.2.2");
  NodePtr refused = Single("10.0.2.3");
  NodePtr broken = Single("10.0.2.4");
  NodePtr silent = Single("10.0.2.5");
  NodePtr gone = Single("10.0.2.6");
  NodePtr board = Add(NT_BIG_CLUSTER | NT_CLUSTER | NT_BORN_MANUAL, "rack", "10.0.2.7", clusters_);
  fleet_.androids["10.0.2.1"] = {Android("c1", "t_1", 1), Android("c2", "t_2", 2)};
  fleet_.install_fails = {"10.0.2.2"};
  // Gives each core another way to fail: an error code, text that is not JSON, an empty answer,
  // and a request that never got through. The slashes around the address match the path segment,
  // not the host, which is followed by a colon.
  fleet_.answer = [](const std::string& url) -> Result<std::string> {
    if (url.find("/10.0.2.3/") != std::string::npos) return std::string(R"({"code":500})");
    if (url.find("/10.0.2.4/") != std::string::npos) return std::string("<html>");
    if (url.find("/10.0.2.5/") != std::string::npos) return std::string();
    if (url.find("/10.0.2.6/") != std::string::npos) return Error("发送请求出错: refused");
    return std::string(R"({"code":200})");
  };
  LogCapture log;
  batch_->Create_android_batch(IdList({ok, no_image, refused, broken, silent, gone, board}),
                               Decoded(kCreateArgs));
  batch_->WaitIdle();

  // Only single boards and cores run an SDK: the board is not touched.
  EXPECT_EQ(fleet_.installs.size(), 6u);
  EXPECT_TRUE(events_.Statuses(board->Info->Id()).empty());
  // The two new instances are in the tree under the core.
  auto children = term_->Tree().GetSubNodesInfo(ok->Info->Id());
  ASSERT_TRUE(children);
  EXPECT_EQ(children->size(), 2u);
  for (const NodePtr& n : {ok, no_image, refused, broken, silent, gone}) {
    SCOPED_TRACE(n->Info->Ip());
    EXPECT_EQ(n->Info->Status(), NS_RELAX);
    // Busy, then free again, both announced.
    auto statuses = events_.Statuses(n->Info->Id());
    // Stops before the first and last elements of an empty list would be read. Just those two are
    // fixed below, which leaves room for events in between.
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), NS_INTASK);
    EXPECT_EQ(statuses.back(), NS_RELAX);
  }
  // No SDK call for the core whose image failed; no re-read but after success.
  for (const std::string& url : fleet_.PostedUrls())
    EXPECT_EQ(url.find("10.0.2.2"), std::string::npos);
  // The size tells something because nothing above has indexed this map; looking up an address
  // with brackets would add an entry.
  EXPECT_EQ(fleet_.list_reads.size(), 1u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("接口[batch_create]调用失败ret:{\"code\":500} err:"), std::string::npos);
  EXPECT_NE(text.find("解析 JSON 数据 <html> 时出错: "), std::string::npos);
  EXPECT_NE(text.find("接口[batch_create]调用出错err:发送请求出错: refused"), std::string::npos);
  EXPECT_NE(text.find("接口[batch_create]调用成功ret:{\"code\":200}"), std::string::npos);
  EXPECT_NE(text.find("调用API create：http://10.0.2.1:81/dc_api/v1/batch_create/10.0.2.1/2/t/1?"),
            std::string::npos);
}

TEST_F(AndroidBatchTest, WithoutAnImageNothingHappens) {
  NodePtr core = Single("10.0.3.1");
  // The arguments have no path at all and still decode, since no image is named. The batch then
  // has nothing to send.
  batch_->Create_android_batch(IdList({core}), Decoded(R"({"query":{"x":"1"}})"));
  NodePtr inst = Add(NT_BIG_ANDROID | NT_ANDROID, "a1", "10.9.0.1", core);
  batch_->Update_android_batch(IdList({inst}), Decoded(R"({"query":{}})", false));
  batch_->WaitIdle();
  EXPECT_TRUE(fleet_.installs.empty());
  EXPECT_TRUE(fleet_.posts.empty());
  EXPECT_EQ(core->Info->Status(), NS_RELAX);
}

// What a request starts is known when it is answered: the count of targets
// taken, 0 when none of its identifiers names one that can take the work.
TEST_F(AndroidBatchTest, StartingTellsHowManyTargetsWereTaken) {
  NodePtr free_core = Single("10.0.8.1");
  NodePtr busy_core = Single("10.0.8.2", NS_INTASK);
  NodePtr inst = Add(NT_BIG_ANDROID | NT_ANDROID, "a1", "10.9.0.1", free_core);
  NodePtr board = Add(NT_BIG_CLUSTER | NT_CLUSTER | NT_BORN_MANUAL, "b", "10.0.8.3", clusters_);
  NodePtr board_core = Add(NT_BIG_CORE_BOARD | NT_CLUSTER_CORE, "c", "10.0.8.4", board);
  const std::string no_image = R"({"path":{"num":"1","pre_name":"t","force":"1"},"query":{}})";
  // The count leaves out identifiers that are unknown, of the wrong type or busy. In the mixed
  // update the instance is taken and the unknown name is dropped without failing the rest.
  struct Case {
    const char* what;
    bool create;
    std::vector<std::string> ids;
    std::string args;
    size_t taken;
  } cases[] = {
      {"create on nothing known", true, {"nosuch"}, kCreateArgs, 0},
      {"create on an instance", true, {inst->Info->Id()}, kCreateArgs, 0},
      {"create on a cluster board", true, {board->Info->Id()}, kCreateArgs, 0},
      {"create on a busy core", true, {busy_core->Info->Id()}, kCreateArgs, 0},
      {"create without an image", true, {free_core->Info->Id()}, no_image, 0},
      {"update of a core of a board", false, {board_core->Info->Id()}, kCreateArgs, 0},
      {"update of a board", false, {board->Info->Id(), "nosuch"}, kCreateArgs, 0},
      {"update of an instance", false, {inst->Info->Id(), "nosuch"}, kCreateArgs, 1},
      {"create on a free core and a busy one",
       true,
       {busy_core->Info->Id(), free_core->Info->Id()},
       kCreateArgs,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArgsData_Android_Create args = Decoded(c.args, c.create);
    const size_t taken =
        c.create ? batch_->StartCreate(c.ids, args) : batch_->StartUpdate(c.ids, args);
    EXPECT_EQ(taken, c.taken);
    // Lets the work of this case finish. The update keeps the free core busy for a while, and the
    // last case needs that same core idle to count it as taken.
    batch_->WaitIdle();
  }
  // Only the two batches that took a target reached a device.
  EXPECT_EQ(fleet_.installs.size(), 2u);
  EXPECT_EQ(busy_core->Info->Status(), NS_INTASK) << "left to its own batch";
}

TEST_F(AndroidBatchTest, UpdateCallsEachInstanceInOrderAndReReadsItsCoreOnly) {
  NodePtr core = Single("10.0.4.1");
  // The space in the name shows up as %20 in the expected path.
  NodePtr a1 = Add(NT_BIG_ANDROID | NT_ANDROID, "a 1", "10.9.0.1", core);
  NodePtr a2 = Add(NT_BIG_ANDROID | NT_ANDROID, "a2", "10.9.0.2", core);
  NodePtr other = Single("10.0.4.2");
  NodePtr b1 = Add(NT_BIG_ANDROID | NT_ANDROID, "b1", "10.9.1.1", other);
  // A core of a cluster board, and a node without a parent: neither is an
  // instance on an SDK.
  NodePtr board = Add(NT_BIG_CLUSTER | NT_CLUSTER | NT_BORN_MANUAL, "rack", "10.0.4.9", clusters_);
  NodePtr cluster_core =
      Add(NT_BIG_CORE_BOARD | NT_CLUSTER_CORE | NT_BORN_SCAN, "Core_1", "10.0.4.10", board);
  // The re-read returns instances with the names already in the tree, while the second core has a
  // list ready that must not be fetched.
  fleet_.androids["10.0.4.1"] = {Android("x1", "a 1", 1), Android("x2", "a2", 2)};
  fleet_.androids["10.0.4.2"] = {Android("y1", "b1", 1)};
  // The first core's instances answer 200 and 2 (done, core to be re-read);
  // the other core's only instance fails, so that core is not re-read.
  fleet_.answer = [](const std::string& url) -> Result<std::string> {
    if (url.find("/a2?") != std::string::npos) return std::string(R"({"code":2,"msg":"later"})");
    if (url.find("/b1?") != std::string::npos) return std::string(R"({"code":404})");
    return std::string(R"({"code":200})");
  };
  LogCapture log;
  // The identifiers mix the two cores and put a2 before a1. The batch has to group them by core
  // and keep the given order within each group. The cluster core and the tag node are to be
  // skipped.
  batch_->Update_android_batch(
      IdList({a2, b1, cluster_core, singles_, a1}),
      Decoded(R"({"query":{"image_addr":"r/a:2","k":"v"},"body":{"w":1}})", false));
  batch_->WaitIdle();

  const std::string q = "?image_addr=r%2Fa%3A2&k=v";
  std::vector<std::string> to_core, to_other;
  for (const auto& [url, body] : fleet_.posts) {
    EXPECT_EQ(body, R"({"w":1})");
    (url.find("10.0.4.1") != std::string::npos ? to_core : to_other).push_back(url);
  }
  EXPECT_EQ(to_core, (std::vector<std::string>{"http://10.0.4.1:81/update/10.0.4.1/a2" + q,
                                               "http://10.0.4.1:81/update/10.0.4.1/a%201" + q}));
  EXPECT_EQ(to_other, (std::vector<std::string>{"http://10.0.4.2:81/update/10.0.4.2/b1" + q}));
  // The image is installed once for each core, not once for each of the three instances.
  EXPECT_EQ(fleet_.installs.size(), 2u);
  // Both instances of this core ask for a re-read, and one read serves them both.
  EXPECT_EQ(fleet_.list_reads["10.0.4.1"], 1);
  EXPECT_EQ(fleet_.list_reads.count("10.0.4.2"), 0u);
  for (const NodePtr& n : {core, other, a1, a2, b1}) EXPECT_EQ(n->Info->Status(), NS_RELAX);
  // Without a re-read nothing else touches this core, so the whole list can be compared: busy,
  // then free.
  EXPECT_EQ(events_.Statuses(other->Info->Id()), (std::vector<int>{NS_INTASK, NS_RELAX}));
  // The instances' own busy spell is not announced.
  EXPECT_FALSE(events_.Statuses(b1->Info->Id()).size());
  EXPECT_EQ(cluster_core->Info->Status(), NS_RELAX);
  EXPECT_TRUE(events_.Statuses(cluster_core->Info->Id()).empty());
  const std::string text = log.Text();
  EXPECT_NE(text.find("接口[batch_update]后需要更新节点 ret:{\"code\":2,\"msg\":\"later\"}"),
            std::string::npos);
  EXPECT_NE(text.find("接口[batch_update]调用失败ret:{\"code\":404} err:"), std::string::npos);
}

TEST_F(AndroidBatchTest, UpdateWhoseImageFailsFreesTheCoreWithAnEventAndCallsNothing) {
  NodePtr core = Single("10.0.5.1");
  NodePtr a1 = Add(NT_BIG_ANDROID | NT_ANDROID, "a1", "10.9.0.1", core);
  fleet_.install_fails = {"10.0.5.1"};
  batch_->Update_android_batch(IdList({a1}), Decoded(R"({"query":{"image_addr":"r/a:2"}})", false));
  batch_->WaitIdle();
  // The install comes before the posts, so its failure keeps the instance from being called. The
  // core was already marked busy by then and has to be freed on this way out as well.
  EXPECT_TRUE(fleet_.posts.empty());
  EXPECT_EQ(events_.Statuses(core->Info->Id()), (std::vector<int>{NS_INTASK, NS_RELAX}));
}

// The controller over the process-wide managers (no device access: the
// answers are what is checked here).
class DeviceControllerTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The globals must be set before the managers are created,
  // because the directory and the password of the administrator are taken from them. The two added
  // accounts give one role that may run device calls and one that may not.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    CONFIG_PATH = dir_->path() + "/";
    INIT_ADMIN_PWD = "admin-pass";
    ASSERT_FALSE(Init_cms_obj());
    ASSERT_TRUE(Author()->AccountMgr()->AddAccount(ACC_TYPE_OPERATION, "oper", "op-pass", "").ok());
    ASSERT_TRUE(Author()->AccountMgr()->AddAccount(ACC_TYPE_NORMAL, "user", "us-pass", "").ok());
  }
  // Builds the form of a request from key and value pairs and returns the answer as the JSON text
  // the caller would get, so tests can compare it whole.
  static std::string Call(std::initializer_list<std::pair<std::string, std::string>> fields) {
    ApiCall c;
    for (const auto& [k, v] : fields) c.form.Add(k, v);
    return HandleApiCall(c);
  }
  // A refused login has no token in its data and gives an empty text here.
  static std::string Login(const std::string& name, const std::string& pwd) {
    json a =
        json::parse(Call({{"c", "home"}, {"a", "login"}, {"adminname", name}, {"password", pwd}}));
    return a["data"].value("token", "");
  }
  // Static because the suite is set up before any fixture object exists.
  static inline ScratchDir* dir_ = nullptr;
};

TEST_F(DeviceControllerTest, AnswersAndRefusals) {
  const std::string oper = Login("oper", "op-pass"), user = Login("user", "us-pass");
  // Without a token the cases below would fail for the wrong reason, so the test stops here.
  ASSERT_FALSE(oper.empty());
  const std::string ok = R"({"code":200,"data":{},"msg":"OK"})";
  const std::string args = R"({"query":{"image_addr":"r/a:b"}})";
  // No node has this identifier, so a request that passes all checks ends with code 602.
  const std::string ids = R"(["x"])";
  const std::string no_core =
      R"({"code":602,"data":{},"msg":"没有可接受创建请求的设备（节点不存在、类型不符或正在执行任务）"})";
  const std::string no_instance =
      R"({"code":602,"data":{},"msg":"没有可更新的实例（节点不存在或不在单板/核心板上）"})";
  // The rows also fix the order of the checks. An empty list of identifiers is answered with OK
  // before the arguments are looked at, even if those are broken JSON. Code 601 reports text that
  // cannot be decoded, 602 that no target could take the work. An unknown act is answered with OK,
  // while an unknown value of a is an error. Upper case is accepted for a.
  struct Case {
    std::string a, act, ids, args, want;
    std::string token = "";
  } cases[] = {
      {"", "create", ids, args, R"({"code":800000,"data":{},"msg":"Unknow error"})"},
      {"other", "create", ids, args, R"({"code":800000,"data":{},"msg":"Unknow error"})"},
      {"android", "delete", ids, args, ok},
      {"android", "create", "", args, ok},
      {"android", "create", "[]", "{", ok},
      {"ANDROID", "CREATE", ids, R"({"query":{}})", ok},
      // Nothing that "x" names can take the work: said, not "OK".
      {"android", "create", ids,
       R"({"path":{"num":"1","pre_name":"p","force":"0"},"query":{"image_addr":"r/a:b"}})",
       no_core},
      {"android", "update", ids, args, no_instance},
      {"android", "create", "[1]", args,
       R"({"code":601,"data":{},"msg":"ids[0]: expected a text, got a number"})"},
      {"android", "update", "{}", args,
       R"({"code":601,"data":{},"msg":"ids: expected a list of texts, got an object"})"},
      {"android", "create", ids, args, R"({"code":601,"data":{},"msg":"args.path.num: missing"})"},
      {"android", "update", ids, R"({"query":{"image_addr":1}})",
       R"({"code":601,"data":{},"msg":"args.query.image_addr: expected a text, got a number"})"},
      {"android", "update", ids, R"({"body":[]})",
       R"({"code":601,"data":{},"msg":"args.body: expected an object, got a list"})"},
      {"android", "update", ids, args, R"({"code":400,"data":{},"msg":"Access denied"})", "user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + "." + c.act + " ids=" + c.ids + " args=" + c.args);
    // The normal account is used only where a row asks for it; the other rows run as the operator.
    std::string got = Call({{"c", "device"},
                            {"a", c.a},
                            {"act", c.act},
                            {"token", c.token == "user" ? user : oper},
                            {"ids", c.ids},
                            {"args", c.args}});
    EXPECT_EQ(got, c.want);
  }
  // The administrator passes too; the args decoding error is logged.
  LogCapture log;
  std::string got = Call({{"c", "device"},
                          {"a", "android"},
                          {"act", "create"},
                          {"token", Login("admin", "admin-pass")},
                          {"ids", ids},
                          {"args", "[]"}});
  EXPECT_EQ(got, R"({"code":601,"data":{},"msg":"args: expected an object, got a list"})");
  // The log line quotes the arguments as they were received, so the refused text can be found
  // there.
  EXPECT_NE(log.Text().find("参数解码错误 args:[]"), std::string::npos);
}

}  // namespace
}  // namespace korven
