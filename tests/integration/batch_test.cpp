// Batch creation and update of instances through the management API of the
// real korven binary, against a korven-devsim fleet whose cores get the
// Android image from a real registry (docker-registry, image pushed with
// skopeo) through korven's own download and distribution.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "Util.h"
#include "fleet_fixture.h"
#include "registry_peer.h"
#include "test_http_client.h"
#include "test_util.h"

namespace korven {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::KorvenServer;
using testing::RawHttpClient;
using testing::RawResponse;
using testing::SimFleet;
using testing::WaitUntil;

// Handed both to devsim as --password and to korven as KORVEN_ORB_SYS_PWD; the two sides have to
// agree.
constexpr const char* kPassword = "b4tch-sim";
constexpr const char* kSdkImage = "reg.example.com/orb/sdk:orb_sdk_1.2";
// Each test works on boards of its own: cores_[0], cores_[1] and the single board for the first,
// [2] and [3] for the second, [4] for the third. With fewer cores, cores_[4] would no longer be a
// core of the board.
constexpr int kCores = 5;

// Encodes one value by way of a one-entry map: "x=" comes out in front of it and substr(2) cuts
// those two characters off.
std::string FormEncode(const std::string& s) { return MapToQueryString({{"x", s}}).substr(2); }

// A browser's event stream, read in the background.
class EventStream {
 public:
  // Sends the request and leaves all reading to the thread, so text_ also holds the response head;
  // Frames() finds its way past it by searching.
  EventStream(int port, const std::string& token) : client_(port) {
    client_.Send(RawHttpClient::Get("/events?token=" + token));
    reader_ = std::thread([this] {
      while (!stop_) {
        // The 200 ms limit lets the loop look at stop_ again on a quiet stream. The lock is taken
        // only after the read, so Frames() never waits for the network.
        std::string got = client_.ReadBytes(1 << 16, std::chrono::milliseconds(200));
        std::lock_guard lock(mu_);
        text_ += got;
      }
    });
  }
  ~EventStream() {
    // The flag goes first, or join() would not return. The join is needed because destroying a
    // thread that is still joinable ends the process.
    stop_ = true;
    reader_.join();
  }
  // The data of every frame of `event` received so far.
  std::vector<json> Frames(const std::string& event) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    // Matches only when the data line directly follows the event line. For "create" the head is 20
    // characters long, so the JSON starts 20 past the match.
    const std::string head = "event: " + event + "\ndata: ";
    for (size_t p = text_.find(head); p != std::string::npos; p = text_.find(head, p + 1)) {
      size_t start = p + head.size(), end = text_.find('\n', start);
      // The last frame may have arrived only in part. It is left out now and found whole by a
      // later call, since text_ is never trimmed.
      if (end == std::string::npos) break;
      out.push_back(json::parse(text_.substr(start, end - start), nullptr, false));
    }
    return out;
  }

 private:
  RawHttpClient client_;
  std::mutex mu_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// One registry, one simulated fleet and one korven serve the whole suite, because bringing them up
// is slow. The tests talk to korven through Post() and its wrappers, and to the simulator through
// Control(), which shows what the devices were really asked. Instances made by a test stay, so a
// test that counts them needs devices no other test has touched.
class BatchBinaryTest : public ::testing::Test {
 protected:
  // Each step needs the one before: the image must be in the registry and the fleet up before
  // korven is told of the boards. A failing step stores its reason through fail() and returns,
  // which leaves ready_ false for SetUp() to report.
  static void SetUpTestSuite() {
    if (!fs::exists("/usr/bin/skopeo") || !fs::exists("/usr/bin/docker-registry")) {
      skip_ = "skopeo or docker-registry is not installed";
      return;
    }
    dir_ = new testing::TempDir();
    const std::string d = dir_->path();
    // The Android image in a real registry; korven fetches it once.
    testing::MakeImageDir(d + "/image", 1);
    registry_ = new testing::RegistryPeer(d + "/registry", d + "/storage");
    if (std::string e = registry_->Start(); !e.empty()) return fail(e);
    image_ = registry_->Host() + "/korven/android:android_13_1";
    std::string out;
    if (!testing::RunOk({"/usr/bin/skopeo", "--policy", testing::SkopeoPolicy(d), "copy",
                         "--dest-tls-verify=false", "dir:" + d + "/image", "docker://" + image_},
                        &out)) {
      return fail("skopeo: " + out);
    }
    fleet_ = new SimFleet();
    if (std::string e =
            fleet_->Start(d + "/sim",
                          {"--clusters", "1", "--cores", std::to_string(kCores), "--singles", "1",
                           "--instances", "2", "--password", kPassword, "--sdk-image", kSdkImage},
                          130);
        !e.empty()) {
      return fail("devsim: " + e);
    }
    summary_ = fleet_->Summary();

    korven_ = new KorvenServer(d, testing::FreeLoopbackPort());
    port_ = korven_->port();
    if (!korven_->Start({{"KORVEN_INIT_ADMIN_PWD", "batch pass"},
                         {"KORVEN_ORB_SYS_PWD", kPassword},
                         {"KORVEN_ORB_SDK_IMAGE", kSdkImage}})) {
      return fail("korven did not listen: " + korven_->Stderr());
    }
    // The plus sign is the form encoding of the space in "batch pass".
    json login = Post("c=home&a=login&adminname=admin&password=batch+pass");
    if (login["code"] != 200) return fail(login.dump());
    token_ = login["data"]["token"];

    json board = Term("a=info&act=add&ttype=z36&name=rack&ip=" +
                      summary_["clusters"][0]["ip"].get<std::string>());
    json single = Term("a=info&act=add&ttype=single&name=desk&ip=" +
                       summary_["singles"][0]["ip"].get<std::string>());
    if (board["code"] != 200 || single["code"] != 200) return fail(board.dump() + single.dump());
    // Every core and the single board checked, with their two instances.
    bool in_step = WaitUntil(
        [&] {
          json cores = Children(board["data"]["id"]);
          // The cores show up over time, so an incomplete list only means another poll. cores_ is
          // filled once, when all six devices have passed the check below.
          if (!cores.is_array() || cores.size() != kCores) return false;
          std::vector<json> devices(cores.begin(), cores.end());
          devices.push_back(
              Term("a=info&act=view&id=" + single["data"]["id"].get<std::string>())["data"]);
          for (const json& dev : devices) {
            json list = Children(dev["id"]);
            if (dev["status"] != 3 || !list.is_array() || list.size() != 2) return false;
          }
          cores_ = devices;
          // The range stops one short of the end: the single board was pushed last and must stay
          // there, as the tests reach it with cores_.back().
          std::sort(cores_.begin(), cores_.end() - 1,
                    [](const json& a, const json& b) { return a["index"] < b["index"]; });
          return true;
        },
        std::chrono::seconds(90));
    if (!in_step) return fail("the fleet did not come up");
    ready_ = true;
  }
  static void fail(const std::string& why) { failure_ = why; }
  static void TearDownTestSuite() {
    // Reverse order of creation, with the directory last because the others keep their files in
    // it. After a skipped or broken setup some pointers are still null, which delete accepts.
    delete korven_;
    delete fleet_;
    delete registry_;
    delete dir_;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(ready_) << failure_ << "\n" << (dir_ ? testing::Log(*dir_) : "");
  }

  // Opens a connection per call and changes no shared state, so two threads may call it at once.
  // The form must be encoded already; an answer that is not JSON comes back as a discarded value
  // instead of an exception.
  static json Post(const std::string& form) {
    RawResponse r = RawHttpClient(port_).Request(
        "POST /ajax.php HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form);
    return json::parse(r.body, nullptr, false);
  }
  static json Term(const std::string& rest) { return Post("c=term&token=" + token_ + "&" + rest); }
  // json::array spells out the list, since plain braces around a single json value may be taken as
  // a copy of that value.
  static json Children(const json& id) {
    return Term("a=lst&ids=" + FormEncode(json::array({id}).dump()))["data"];
  }
  static json Node(const json& id) {
    return Term("a=info&act=view&id=" + id.get<std::string>())["data"];
  }
  // Both ids and args travel as JSON text inside one form field each, hence the encoding of their
  // quotes and brackets.
  static json Batch(const std::string& act, const json& ids, const json& args) {
    return Post("c=device&a=android&act=" + act + "&token=" + token_ +
                "&ids=" + FormEncode(ids.dump()) + "&args=" + FormEncode(args.dump()));
  }
  static json Control(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    return fleet_->Control(method, path, body);
  }
  // The SDK requests a device received whose target starts with `prefix`.
  static std::vector<json> Requests(const json& device, const std::string& prefix) {
    std::vector<json> out;
    // Held: a range over a member of a temporary would outlive it.
    const json log = Control("GET", "/requests/" + device["ip"].get<std::string>());
    if (!log.contains("requests")) return out;
    for (const json& r : log["requests"]) {
      if (r["target"].get<std::string>().starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  static void ClearRequests(const json& device) {
    Control("DELETE", "/requests/" + device["ip"].get<std::string>());
  }
  // The path values end up in the SDK's URL as "/2/<prefix>/1". With num 2, a device that had two
  // instances has four afterwards.
  static json CreateArgs(const std::string& prefix) {
    return {{"path", {{"num", "2"}, {"pre_name", prefix}, {"force", "1"}}},
            {"query", {{"image_addr", image_}, {"tag", "a b"}}},
            {"body", {{"cpu", "2"}}}};
  }
  // The query the devices should see for the arguments above; the space in the tag "a b" arrives
  // as a plus sign.
  static std::string Query() {
    return "?image_addr=" + MapToQueryString({{"x", image_}}).substr(2) + "&tag=a+b";
  }
  // Status alone would not do: a device also has status 3 before its work begins, so the instance
  // count has to match as well.
  static bool Settled(const json& device, size_t instances) {
    json list = Children(device["id"]);
    return Node(device["id"])["status"] == 3 && list.is_array() && list.size() == instances;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::RegistryPeer* registry_ = nullptr;
  static inline SimFleet* fleet_ = nullptr;
  static inline KorvenServer* korven_ = nullptr;
  static inline std::string skip_, failure_, token_, image_;
  static inline json summary_;
  // Cores 1..kCores of the board by index, then the single board.
  static inline std::vector<json> cores_;
  static inline int port_ = 0;
  static inline bool ready_ = false;
};

TEST_F(BatchBinaryTest, CreateOnSeveralCoresInOneRequestAddsTheirInstancesLive) {
  const std::vector<json> targets = {cores_[0], cores_[1], cores_.back()};
  // Opened before the request, so that the change to busy is not missed.
  EventStream events(port_, token_);
  json ids = json::array();
  for (const json& t : targets) {
    ClearRequests(t);
    ids.push_back(t["id"]);
  }
  json answer = Batch("create", ids, CreateArgs("bt"));
  EXPECT_EQ(answer, json::parse(R"({"code":200,"data":{},"msg":"OK"})"));
  for (const json& t : targets) {
    ASSERT_TRUE(WaitUntil([&] { return Settled(t, 4); }, std::chrono::seconds(60)))
        << t << Children(t["id"]) << testing::Log(*dir_);
    // One call, with the path, the query and the body as given.
    auto calls = Requests(t, "/dc_api/v1/batch_create/");
    // One call makes both instances; a call for each would give 2 here.
    ASSERT_EQ(calls.size(), 1u) << t;
    const std::string ip = t["ip"];
    EXPECT_EQ(calls[0]["method"], "POST");
    EXPECT_EQ(calls[0]["target"], "/dc_api/v1/batch_create/" + ip + "/2/bt/1" + Query());
    EXPECT_EQ(json::parse(calls[0]["body"].get<std::string>()), json({{"cpu", "2"}}));
  }
  // Browsers saw each core go busy and its new instances appear.
  ASSERT_TRUE(WaitUntil(
      [&] {
        size_t created = 0;
        for (const json& f : events.Frames("create")) {
          if (f["data"]["name"].get<std::string>().starts_with("bt")) ++created;
        }
        // Two instances on each of three devices, so six frames. Frames() returns everything since
        // the start, which is why the count begins at zero on every poll.
        return created == 2 * targets.size();
      },
      std::chrono::seconds(10)));
  for (const json& t : targets) {
    bool busy = false, free_again = false;
    for (const json& f : events.Frames("update")) {
      if (f["data"]["id"] != t["id"]) continue;
      if (f["data"]["status"] == 4) busy = true;
      // Status 3 counts only after a 4 for the same device: 3, 4, 3 passes, while 3, 3 or 3, 4
      // does not.
      if (busy && f["data"]["status"] == 3) free_again = true;
    }
    EXPECT_TRUE(busy && free_again) << t;
  }
}

TEST_F(BatchBinaryTest, TwoConcurrentCreatesAdmitEachCoreOnce) {
  const std::vector<json> targets = {cores_[2], cores_[3]};
  for (const json& t : targets) {
    ClearRequests(t);
    // A slow SDK keeps the first request's work under way while the second
    // arrives.
    Control("POST", "/faults/" + t["ip"].get<std::string>(), R"({"slow_ms":700})");
  }
  // Each thread writes its own element, and both are read only after the joins, so no lock is
  // needed.
  json answers[2];
  std::thread first([&] {
    answers[0] = Batch("create", {targets[0]["id"], targets[1]["id"]}, CreateArgs("cc"));
  });
  std::thread second([&] {
    // The same two cores in the opposite order, so the requests may well end up with one core
    // each; then both answer 200.
    answers[1] = Batch("create", {targets[1]["id"], targets[0]["id"]}, CreateArgs("cc"));
  });
  first.join();
  second.join();
  // Each core went to one request; one that got none says so.
  for (const json& a : answers) {
    EXPECT_TRUE(a["code"] == 200 || a["code"] == 602) << a;
  }
  EXPECT_TRUE(answers[0]["code"] == 200 || answers[1]["code"] == 200);
  for (const json& t : targets) {
    // Four means one request got through: two instances from the start plus two. Had a core taken
    // both requests, it would have been asked to make four more.
    ASSERT_TRUE(WaitUntil([&] { return Settled(t, 4); }, std::chrono::seconds(90)))
        << t << Children(t["id"]) << testing::Log(*dir_);
    Control("POST", "/faults/" + t["ip"].get<std::string>(), R"({"slow_ms":0})");
  }
  for (const json& t : targets) {
    EXPECT_EQ(Requests(t, "/dc_api/v1/batch_create/").size(), 1u) << t;
    EXPECT_EQ(Children(t["id"]).size(), 4u) << t;
  }
  // Shows that the requests did overlap: korven logs this line when it passes over a create for a
  // busy core.
  EXPECT_NE(testing::Log(*dir_).find("正在执行任力，本次忽略创建请求"), std::string::npos);
}

TEST_F(BatchBinaryTest, UpdateCallsEachInstanceOnceInOrderAndThenReReadsTheCore) {
  const json core = cores_[4];
  json instances = Children(core["id"]);
  ASSERT_EQ(instances.size(), 2u);
  ClearRequests(core);
  // Named in reverse order: the calls follow the request's order.
  json ids = {instances[1]["id"], instances[0]["id"]};
  json answer =
      Batch("update", ids,
            {{"query", {{"image_addr", image_}, {"tag", "a b"}}}, {"body", {{"keep", true}}}});
  EXPECT_EQ(answer["code"], 200) << answer;
  std::vector<json> log;
  ASSERT_TRUE(WaitUntil(
      [&] {
        log = Requests(core, "/");
        size_t updates = 0;
        bool reread = false;
        for (const json& r : log) {
          if (r["target"].get<std::string>().starts_with("/update/")) ++updates;
          // The log is read in order, so a list call counts only once both updates have been seen;
          // one that came before or between them proves nothing.
          if (updates == 2 && r["target"].get<std::string>().starts_with("/dc_api/v1/list/"))
            reread = true;
        }
        return reread;
      },
      std::chrono::seconds(60)))
      << json(log) << testing::Log(*dir_);
  std::vector<std::string> updates;
  for (const json& r : log) {
    const std::string target = r["target"];
    if (!target.starts_with("/update/")) continue;
    updates.push_back(target);
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(json::parse(r["body"].get<std::string>()), json({{"keep", true}}));
  }
  const std::string ip = core["ip"];
  // Comparing whole vectors checks the order, the targets and that no instance was called twice.
  EXPECT_EQ(updates,
            (std::vector<std::string>{
                "/update/" + ip + "/" + instances[1]["name"].get<std::string>() + Query(),
                "/update/" + ip + "/" + instances[0]["name"].get<std::string>() + Query()}));
  // These conditions may hold before the update too, so they mean something only after the wait
  // for the re-read above: the core is free again and still has its two instances.
  EXPECT_TRUE(WaitUntil([&] { return Settled(core, 2); }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace korven
