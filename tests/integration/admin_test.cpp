// Account administration and the console over real HTTP: the korven binary
// with a simulated fleet (korven-devsim) whose instances are already in the
// node tree, as the terminal manager's start-up check finds and keeps them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "Util.h"
#include "child_process.h"
#include "clock.h"
#include "fleet_fixture.h"
#include "nodeTypes.h"
#include "orbSDK_api.h"
#include "test_http_client.h"
#include "test_util.h"
#include "yamlText.h"

namespace korven {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using testing::ChildProcess;
using testing::FormOf;
using testing::RawHttpClient;
using testing::RawResponse;
using testing::TempDir;
using testing::UrlEncode;
using testing::WaitUntil;

// Runs the real server once against simulated devices and drives it purely from outside, through
// form posts and event streams. The suite's set-up asks the simulated board for its instances,
// writes them into the node tree file, starts the server on it and logs in as administrator. Tests
// then create accounts and grants through the helpers and compare replies, lists and events. The
// server, the administrator's token and the three instances are shared by all tests, so each test
// works with account names of its own and must not count on an untouched tree.
constexpr const char* kSdkImage = "registry.example.com/korven/orb_sdk:orb_sdk_1.0";
constexpr const char* kDevicePassword = "pw";

// Gives the list as JSON array text, the form in which the server takes identifiers: a and b
// become ["a","b"].
std::string IdsOf(std::initializer_list<std::string> ids) { return json(ids).dump(); }

// One instance node as the terminal manager records what the SDK reports.
ordered_json InstanceRecord(const std::string& id, const CoreAndroid& a, const std::string& hip) {
  ordered_json info = ordered_json::object();
  info["id"] = id;
  info["cid"] = a.id;
  info["name"] = a.name;
  info["ip"] = a.ip;
  info["desc"] = "";
  info["type"] = 0x404;
  info["status"] = a.Tran_state();
  info["index"] = a.index;
  // The second WebRTC port wins when it is set, and the first one is used otherwise.
  info["webrtc"] = a.webrtc2 > 0 ? a.webrtc2 : a.webrtc;
  // Only an instance with ADB on 5555 and no reported API port gets 9082. A reported port is kept
  // as it is.
  info["apiport"] = a.api_port == 0 && a.adb == 5555 ? 9082 : a.api_port;
  // A reported control port wins. Without one, ADB on 5555 means 10001, and otherwise the port one
  // below the API port is taken, so an API port of 30002 gives 30001.
  info["ctrport"] = a.ctr_port != 0 ? a.ctr_port : (a.adb == 5555 ? 10001 : a.api_port - 1);
  // The address of the board that hosts the instance, whereas "ip" above is the instance's own.
  info["hip"] = hip;
  info["acc"] = "";
  return info;
}

// Wraps a record and its children into one tree node. The tree is built from the bottom up,
// instances first, then the board, then the root.
ordered_json Leaf(ordered_json info, ordered_json childs = ordered_json::array()) {
  ordered_json ref = ordered_json::object();
  ref["info"] = std::move(info);
  ref["childs"] = std::move(childs);
  return ref;
}

ordered_json PlainRecord(const std::string& id, int type, const std::string& name,
                         const std::string& ip, int status) {
  ordered_json info = ordered_json::object();
  // Every text member starts out empty so that the record has the same members in the same order
  // as an instance's. Assigning below does not move them, since ordered_json keeps the place of
  // first insertion.
  for (const char* key : {"id", "cid", "name", "ip", "desc"}) info[key] = "";
  info["id"] = id;
  info["name"] = name;
  info["ip"] = ip;
  info["type"] = type;
  info["status"] = status;
  for (const char* key : {"index", "webrtc", "apiport", "ctrport"}) info[key] = 0;
  info["hip"] = "";
  info["acc"] = "";
  return info;
}

// An account's open event stream.
class EventStream {
 public:
  // Only sends the request. The reply is first looked at in Read, so returning from here does not
  // mean that the server has registered the stream, and tests that need to be sure must wait for
  // an event of their own.
  EventStream(int port, const std::string& token) : client_(port) {
    client_.Send(RawHttpClient::Get("/events?token=" + token));
  }
  // Frames until one of `event` for which `match` holds arrives, or `wait`
  // passes; returns all frames of that event type seen.
  std::vector<json> Until(const std::string& event, const std::function<bool(const json&)>& match,
                          std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    // Frames of other event types are taken off the buffer and dropped. The same goes for frames
    // that were parsed together with the match but came after it, so a later call does not see
    // them.
    std::vector<json> seen;
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    auto end = std::chrono::steady_clock::now() + wait;
    while (true) {
      for (json& f : TakeFrames()) {
        if (f["event"] != event) continue;
        seen.push_back(f["data"]);
        if (match(f["data"])) return seen;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // The time left shrinks with each pass, so a stream of unrelated frames cannot stretch the
      // wait. Running out of time and losing the stream both return what was seen, so callers must
      // check whether the last frame is really the one they wanted.
      if (left.count() <= 0 || !Read(left)) return seen;
    }
  }
  // Every frame that arrives within `wait`.
  std::vector<json> Drain(std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    std::vector<json> out;
    while (true) {
      for (json& f : TakeFrames()) out.push_back(std::move(f));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Read(left)) return out;
    }
  }

 private:
  // Adds the next chunk to the buffer and returns false when none came in time or the connection
  // failed. The first call reads the response head before any chunk.
  bool Read(std::chrono::milliseconds wait) {
    if (!headed_) {
      RawResponse head;
      if (!client_.ReadHead(head)) return false;
      headed_ = true;
      EXPECT_EQ(head.status, 200);
    }
    std::string chunk;
    if (!client_.ReadChunk(chunk, wait)) return false;
    // A chunk can end in the middle of a frame, so the text is collected here and cut into frames
    // elsewhere.
    text_ += chunk;
    return true;
  }
  std::vector<json> TakeFrames() {
    std::vector<json> out;
    size_t end;
    // A blank line ends a frame. An unfinished one stays in text_ until later chunks complete it.
    while ((end = text_.find("\n\n")) != std::string::npos) {
      std::string frame = text_.substr(0, end);
      text_.erase(0, end + 2);
      size_t nl = frame.find('\n');
      json f;
      // In "event: update" the name starts at 7 and the newline is at 13, so six characters are
      // taken. The data starts seven past the newline: one for the newline and six for its label.
      f["event"] = frame.substr(7, nl - 7);                           // "event: "
      // Parsing without exceptions turns bad data into a discarded value, so a malformed frame
      // fails a comparison instead of ending the test run.
      f["data"] = json::parse(frame.substr(nl + 7), nullptr, false);  // "data: "
      out.push_back(std::move(f));
    }
    return out;
  }

  RawHttpClient client_;
  bool headed_ = false;
  std::string text_;
};

// One korven and one fleet for the whole suite; each test uses accounts of
// its own.
class AdminConsoleTest : public ::testing::Test {
 protected:
  // A failed assertion leaves this function early, with korven_ still null or admin_ empty. SetUp
  // looks at both, so each test then fails at once instead of using a server that is not there.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    fleet_ = new testing::SimFleet();
    // Start returns an empty text on success and the reason otherwise.
    const std::string failed = fleet_->Start(
        *dir_ / "sim",
        {"--clusters", "0", "--singles", "1", "--instances", "3", "--password", kDevicePassword,
         "--ssh-port", "22", "--board-port", "80", "--sdk-port", "81", "--sdk-image", kSdkImage},
        110);
    ASSERT_EQ(failed, "");
    const json summary = fleet_->Summary();
    const std::string board = summary["singles"][0]["ip"];
    // The port has to be the one given to the fleet as its SDK port above.
    const DeviceApi api([](const std::string& url) { return Rpc_request_get(url); }, "81");
    auto androids = api.Get_core_sub_android(board);
    ASSERT_TRUE(androids && androids->size() == 3u);

    // The tree as adding the single board and checking it leaves it.
    ordered_json instances = ordered_json::array();
    for (size_t i = 0; i < androids->size(); ++i) {
      const CoreAndroid& a = (*androids)[i];
      // Later tests expect all three instances in an administrator's list, which shows healthy
      // ones only, so an instance in any other state stops the suite here.
      ASSERT_EQ(a.Tran_state(), NS_RELAX) << a.state;
      // The numbered names are in sorted order already, which lets tests compare instances_
      // directly with the sorted lists from the helpers.
      instances_.push_back("inst" + std::to_string(i));
      instances.push_back(Leaf(InstanceRecord(instances_.back(), a, board)));
    }
    // The identifier board1 is what events about its instances later carry as "pid".
    ordered_json single =
        Leaf(PlainRecord("board1", NT_BORN_MANUAL | 0x203, board, board, NS_RELAX),
             std::move(instances));
    ordered_json root = Leaf(PlainRecord("single", NT_TAG, "single", "", NS_NONE),
                             ordered_json::array({std::move(single)}));
    ordered_json doc = ordered_json::object();
    doc["nodes"] = ordered_json::array({std::move(root)});
    auto text = EmitYamlText(doc);
    ASSERT_TRUE(text.ok());
    fs::create_directories(*dir_ / "config");
    // Must be in place before the server starts, because the start-up check works on the nodes it
    // finds there.
    testing::WriteFile(*dir_ / "config/Terms.yaml", *text);

    port_ = testing::UseFreeHttpPort();
    ::setenv("KORVEN_INIT_ADMIN_PWD", "adm pass", 1);
    ::setenv("KORVEN_ORB_SYS_PWD", kDevicePassword, 1);
    ::setenv("KORVEN_ORB_SDK_IMAGE", kSdkImage, 1);
    // The child takes over the environment as it is now, with the variables set just above. It
    // runs in the temporary folder, where config and the log are found.
    korven_ = new ChildProcess({KORVEN_BIN}, dir_->path());
    // The child has its own copy of the environment by now, so clearing the variables here affects
    // only this process and whatever it starts later.
    for (const char* k : {"KORVEN_INIT_ADMIN_PWD", "KORVEN_ORB_SYS_PWD", "KORVEN_ORB_SDK_IMAGE"}) {
      ::unsetenv(k);
    }
    // The server needs a moment before it accepts connections. If it does not within 20 seconds,
    // its log is printed with the failure.
    ASSERT_TRUE(
        WaitUntil([] { return RawHttpClient(port_).connected(); }, std::chrono::seconds(20)))
        << ChildProcess::SlurpLog(*dir_ / "korven.log");
    admin_ = Login("admin", "adm pass");
    ASSERT_FALSE(admin_.empty());
  }
  static void TearDownTestSuite() {
    // The server goes first, while the devices it talks to and the folder it writes to still
    // exist. Deleting a null pointer does nothing, so this also works after a set-up that broke
    // off.
    delete korven_;
    delete fleet_;
    delete dir_;
    korven_ = nullptr;
    fleet_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    // Catches a server that died in an earlier test, which would otherwise show up as a string of
    // confusing connection failures.
    ASSERT_TRUE(korven_ && korven_->running());
    ASSERT_FALSE(admin_.empty());
  }

  // Sends an already encoded form and returns the parsed reply. The server answers HTTP 200 even
  // for refusals and puts the outcome into "code", so the HTTP status is checked here once for all
  // callers.
  static json Post(const std::string& form) {
    RawResponse r = RawHttpClient(port_).Request(
        "POST /ajax.php HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body, nullptr, false);
  }
  static std::string Login(const std::string& name, const std::string& pw) {
    json r = Post(FormOf({{"c", "home"}, {"a", "login"}, {"adminname", name}, {"password", pw}}));
    EXPECT_EQ(r["code"], 200) << r;
    // An empty token stands for a failed login. A fatal assertion is not possible here, since
    // those need a function that returns nothing.
    return r["code"] == 200 ? r["data"]["token"].get<std::string>() : "";
  }
  static json Admin(std::initializer_list<std::pair<std::string, std::string>> fields) {
    return Post("c=admin&token=" + admin_ + "&" + FormOf(fields));
  }
  static json Console(const std::string& token,
                      std::initializer_list<std::pair<std::string, std::string>> fields) {
    return Post("c=console&token=" + token + "&" + FormOf(fields));
  }
  // A console user (type 3), enabled, logged in; returns its token.
  static std::string ConsoleUser(const std::string& name) {
    // The status has to be sent, because an account created without it is disabled.
    json r = Admin({{"a", "info"},
                    {"act", "add"},
                    {"admin_type", "3"},
                    {"adminname", name},
                    {"password", name + " secret"},
                    {"realname", name},
                    {"status", "1"}});
    EXPECT_EQ(r["code"], 200) << r;
    return Login(name, name + " secret");
  }
  // An end time and a total time of 0 are sent when the caller names none. The server does not
  // read 0 as an end already past, while 1 and -1 are refused as such.
  static json Grant(const std::string& uname, std::initializer_list<std::string> ids,
                    int64_t expireat = 0, int64_t ttime = 0) {
    return Admin({{"a", "perm"},
                  {"act", "add"},
                  {"uname", uname},
                  {"ptype", "android"},
                  {"ids", IdsOf(ids)},
                  {"expireat", std::to_string(expireat)},
                  {"ttime", std::to_string(ttime)}});
  }
  // Identifiers in the console list of the account, sorted.
  static std::vector<std::string> Listed(const std::string& token, const std::string& gid = "") {
    json r = Console(token, {{"a", "lst"}, {"gid", gid}});
    EXPECT_EQ(r["code"], 200) << r;
    std::vector<std::string> out;
    // The server sends null, not an empty array, when there is nothing to list. Both end up as an
    // empty result here.
    if (r["data"].is_array()) {
      for (const auto& i : r["data"]) out.push_back(i["id"]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> Granted(const std::string& uname) {
    json r = Admin({{"a", "perm"}, {"act", "lst"}, {"uname", uname}, {"ptype", "android"}});
    EXPECT_EQ(r["code"], 200) << r;
    std::vector<std::string> out;
    // Unlike Listed, this also contains grants that have run out, so the two may differ for the
    // same account.
    if (r["data"].is_array()) {
      for (const auto& p : r["data"]) out.push_back(p["id"]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Log() { return ChildProcess::SlurpLog(*dir_ / "korven.log"); }

  static inline TempDir* dir_ = nullptr;
  static inline testing::SimFleet* fleet_ = nullptr;
  static inline ChildProcess* korven_ = nullptr;
  static inline int port_ = 0;
  static inline std::string admin_;
  static inline std::vector<std::string> instances_;
};

// The fields that follow the controller and token in a request, and the exact code and message
// expected back.
struct CodeCase {
  std::vector<std::pair<std::string, std::string>> fields;
  int code;
  std::string msg;
};

// The server's wording of the rule: at least eight characters, and not the same as the account
// name. It is compared in full.
constexpr const char* kPasswordRule = "密码至少8个字符，且不能与帐号相同";

// The cases run in order against one live server. Most are refusals, and the part after the table
// checks that these left no trace in accounts or grants.
TEST_F(AdminConsoleTest, AdminCodes) {
  // No status and no real name are given, which later checks rely on: the account is expected to
  // be disabled and its real name empty.
  ASSERT_EQ(Admin({{"a", "info"},
                   {"act", "add"},
                   {"admin_type", "3"},
                   {"adminname", "ac_user"},
                   {"password", "first pass"}})["code"],
            200);
  // Some cases also fix which check comes first. A wrong old password with the new one "b" reports
  // the wrong password, although "b" is too short as well, and an empty new password gets the
  // answer for an unchanged one. AC_SAME1 has eight characters, so only its likeness to the name,
  // letter case aside, can refuse it.
  const CodeCase cases[] = {
      {{{"a", "lst"}}, 0, "OK"},
      {{{"a", "info"}, {"act", "add"}, {"adminname", "admin"}}, 100, "Uname admin exists"},
      // The password rules, in the code each act has for a bad password.
      {{{"a", "info"}, {"act", "add"}, {"adminname", "ac_short"}, {"password", "1234567"}},
       100,
       kPasswordRule},
      {{{"a", "info"}, {"act", "add"}, {"adminname", "ac_same1"}, {"password", "AC_SAME1"}},
       100,
       kPasswordRule},
      {{{"a", "info"}, {"act", "add"}, {"adminname", "ac_none"}}, 100, kPasswordRule},
      {{{"a", "info"},
        {"act", "edit"},
        {"adminname", "ac_user"},
        {"password", "short"},
        {"realname", "not set"}},
       109,
       kPasswordRule},
      {{{"a", "info"}, {"act", "edit"}, {"adminname", "ac_user"}, {"password", "ac_user"}},
       109,
       kPasswordRule},
      {{{"a", "info"},
        {"act", "editpwd"},
        {"id", "admin"},
        {"oldpwd", "adm pass"},
        {"newpwd", "admin"}},
       106,
       kPasswordRule},
      {{{"a", "info"}, {"act", "view"}, {"id", "nobody"}}, 101, "Uname nobody not found"},
      {{{"a", "info"}, {"act", "view"}}, 200, ""},
      {{{"a", "info"}, {"act", "edit"}}, 102, "无帐号信息"},
      {{{"a", "info"}, {"act", "edit"}, {"adminname", "nobody"}, {"status", "1"}}, 200, "OK"},
      {{{"a", "info"}, {"act", "editpwd"}}, 102, "无帐号信息"},
      {{{"a", "info"}, {"act", "editpwd"}, {"id", "ac_user"}, {"oldpwd", "a"}, {"newpwd", "b"}},
       103,
       "当前登陆帐号不匹配"},
      {{{"a", "info"}, {"act", "editpwd"}, {"id", "admin"}, {"newpwd", "b"}}, 104, "密码为空"},
      {{{"a", "info"}, {"act", "editpwd"}, {"id", "admin"}, {"oldpwd", "b"}, {"newpwd", "b"}},
       105,
       "输入的新旧密码相同不处理"},
      {{{"a", "info"}, {"act", "editpwd"}, {"id", "admin"}, {"oldpwd", "x"}, {"newpwd", ""}},
       105,
       "输入的新旧密码相同不处理"},
      {{{"a", "info"}, {"act", "editpwd"}, {"id", "admin"}, {"oldpwd", "wrong"}, {"newpwd", "b"}},
       106,
       "帐号： admin 密码错误"},
      {{{"a", "perm"}, {"act", "bind"}, {"ids", "[\"inst0\"]"}}, 106, "对象解码错误或为空"},
      {{{"a", "perm"}, {"act", "bind"}, {"ids", "[]"}, {"unames", "[\"ac_user\"]"}},
       106,
       "对象解码错误或为空"},
      {{{"a", "perm"}, {"act", "lst"}, {"uname", "nobody"}}, 107, "Uname nobody not found"},
      {{{"a", "perm"}, {"act", "add"}, {"uname", "ac_user"}, {"ids", "not json"}},
       106,
       "对象解码错误或为空"},
      {{{"a", "perm"}, {"act", "add"}, {"uname", "nobody"}, {"ids", "[\"inst0\"]"}},
       105,
       "Uname nobody not found"},
      {{{"a", "perm"}, {"act", "edit"}, {"uname", "ac_user"}, {"perms", "[1,2]"}},
       106,
       "对象解码错误或为空"},
      {{{"a", "perm"}, {"act", "edit"}, {"uname", "nobody"}, {"perms", "[{\"id\":\"inst0\"}]"}},
       105,
       "Uname nobody not found"},
      {{{"a", "perm"}, {"act", "del"}, {"uname", "ac_user"}, {"ids", ""}},
       106,
       "对象解码错误或为空"},
      {{{"a", "perm"}, {"act", "del"}, {"uname", "ac_user"}, {"ids", "[\"inst0\"]"}}, 200, "OK"},
      // An end time already past is refused, whatever the total time says.
      {{{"a", "perm"},
        {"act", "add"},
        {"uname", "ac_user"},
        {"ptype", "android"},
        {"ids", "[\"inst0\"]"},
        {"expireat", "1"},
        {"ttime", "600"}},
       112,
       "授权结束时间已过"},
      {{{"a", "perm"},
        {"act", "add"},
        {"uname", "ac_user"},
        {"ptype", "android"},
        {"ids", "[\"inst0\"]"},
        {"expireat", std::to_string(UnixNow() - 600)}},
       112,
       "授权结束时间已过"},
      {{{"a", "perm"},
        {"act", "add"},
        {"uname", "ac_user"},
        {"ptype", "android"},
        {"ids", "[\"inst0\"]"},
        {"expireat", "-1"}},
       112,
       "授权结束时间已过"},
      {{{"a", "perm"},
        {"act", "edit"},
        {"uname", "ac_user"},
        {"ptype", "android"},
        {"perms",
         "[{\"id\":\"inst1\",\"expireat\":0,\"ttime\":60},"
         "{\"id\":\"inst0\",\"expireat\":5,\"ttime\":0}]"}},
       112,
       "授权结束时间已过"},
      {{{"a", "perm"},
        {"act", "bind"},
        {"ptype", "android"},
        {"ids", "[\"inst0\"]"},
        {"unames", "[\"ac_user\"]"},
        {"expireat", "1"}},
       112,
       "授权结束时间已过"},
      {{{"a", "perm"}, {"act", "nope"}}, 800000, "Unknow error"},
      {{{"a", "nope"}}, 800000, "Unknow error"},
  };
  for (const auto& c : cases) {
    std::string form = "c=admin&token=" + admin_;
    // Values are encoded because many hold JSON or spaces. The keys are plain words and go in as
    // they are.
    for (const auto& [k, v] : c.fields) form += "&" + k + "=" + UrlEncode(v);
    json r = Post(form);
    EXPECT_EQ(r["code"], c.code) << form << " -> " << r;
    EXPECT_EQ(r["msg"], c.msg) << form << " -> " << r;
  }
  // The text that could not be decoded goes to the log, while the reply only gives the general
  // message.
  EXPECT_NE(Log().find("参数解码错误 not json"), std::string::npos);
  // The refused grants made nothing, not even the valid element before the
  // refused one.
  EXPECT_EQ(Granted("ac_user"), std::vector<std::string>{});
  // Refused passwords made nothing and changed nothing.
  for (const char* name : {"ac_short", "ac_same1", "ac_none"}) {
    EXPECT_EQ(Admin({{"a", "info"}, {"act", "view"}, {"id", name}})["code"], 101) << name;
  }
  // The refused edit carried a real name next to its short password. It must not have been applied
  // either, so an edit is taken whole or not at all.
  EXPECT_EQ(Admin({{"a", "info"}, {"act", "view"}, {"id", "ac_user"}})["data"]["realname"], "");

  // The account list: its members, paging defaults and filters.
  json all = Admin({{"a", "lst"}});
  ASSERT_TRUE(all["data"].is_array());
  EXPECT_EQ(all["count"].get<size_t>(), all["data"].size());
  std::set<std::string> keys;
  for (const auto& [k, v] : all["data"][0].items()) keys.insert(k);
  // The exact set of members is compared, so a new one, the password for instance, cannot slip
  // into the list unnoticed.
  EXPECT_EQ(keys,
            (std::set<std::string>{"adminname", "created_at", "id", "realname", "status", "type"}));
  json one = Admin({{"a", "lst"}, {"adminname", "admin"}});
  ASSERT_EQ(one["count"], 1);
  EXPECT_EQ(one["data"][0]["id"], "admin");
  // The account ac_user is of type 3 and disabled, so each filter has at least one match and the
  // loop below cannot pass on an empty list.
  for (const auto& [field, value] : {std::pair{"type", 3}, std::pair{"status", 0}}) {
    json some = Admin({{"a", "lst"}, {field, std::to_string(value)}, {"limit", "100"}});
    ASSERT_GE(some["count"].get<int>(), 1) << field;
    for (const auto& a : some["data"]) EXPECT_EQ(a[field], value) << a;
  }

  // Created without "status": disabled. "view" shows a tag of the digest:
  // neither the password nor anything to test passwords against.
  json view = Admin({{"a", "info"}, {"act", "view"}, {"id", "ac_user"}});
  ASSERT_EQ(view["code"], 200);
  keys.clear();
  for (const auto& [k, v] : view["data"].items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"adminname", "created_at", "id", "login_ip", "login_time",
                                         "password", "realname", "status", "type", "updated_at"}));
  EXPECT_EQ(view["data"]["status"], 0);
  const std::string digest = view["data"]["password"];
  EXPECT_TRUE(std::regex_match(digest, std::regex("[0-9a-f]{32}"))) << digest;
  EXPECT_EQ(digest.find("first"), std::string::npos);
  // Accounts reach the file some time after the reply. Without this wait the next check could pass
  // simply because the account had not been saved yet.
  ASSERT_TRUE(WaitUntil(
      [] {
        return testing::ReadFile(*dir_ / "config/admin.yaml").find("ac_user") != std::string::npos;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(testing::ReadFile(*dir_ / "config/admin.yaml").find(digest), std::string::npos)
      << "not the stored digest";

  // "edit": an empty password leaves it, an empty realname clears it.
  ASSERT_EQ(Admin({{"a", "info"},
                   {"act", "edit"},
                   {"adminname", "ac_user"},
                   {"password", ""},
                   {"realname", ""},
                   {"status", "1"}})["code"],
            200);
  view = Admin({{"a", "info"}, {"act", "view"}, {"id", "ac_user"}});
  EXPECT_EQ(view["data"]["password"], digest);
  EXPECT_EQ(view["data"]["realname"], "");
  // Logging in with the first password shows two things: the empty password changed nothing, and
  // status 1 enabled the account.
  EXPECT_FALSE(Login("ac_user", "first pass").empty());
  // A new password shows as a new tag.
  ASSERT_EQ(Admin({{"a", "info"},
                   {"act", "edit"},
                   {"adminname", "ac_user"},
                   {"password", "second pass"}})["code"],
            200);
  EXPECT_NE(Admin({{"a", "info"}, {"act", "view"}, {"id", "ac_user"}})["data"]["password"], digest);
  EXPECT_FALSE(Login("ac_user", "second pass").empty());

  // The caller's own password; the session stays valid.
  json changed = Admin({{"a", "info"},
                        {"act", "editpwd"},
                        {"id", "admin"},
                        {"oldpwd", "adm pass"},
                        {"newpwd", "adm pass 2"}});
  EXPECT_EQ(changed["code"], 200) << changed;
  // admin_ was issued before the password changed and still works. The account list reports
  // success as 0, not 200.
  EXPECT_EQ(Admin({{"a", "lst"}})["code"], 0);
  EXPECT_FALSE(Login("admin", "adm pass 2").empty());
  // The server outlives this test, so the administrator's password is set back to what it was.
  EXPECT_EQ(Admin({{"a", "info"},
                   {"act", "editpwd"},
                   {"id", "admin"},
                   {"oldpwd", "adm pass 2"},
                   {"newpwd", "adm pass"}})["code"],
            200);
}

TEST_F(AdminConsoleTest, RefusedUserNames) {
  // A name to refuse and a fragment of the message: a comma, a bad first character, a clash with a
  // file of the same name, or a name that is unusable altogether.
  struct Case {
    std::string name;
    std::string reason;
  };
  // A comma would split the name in the comma-separated account list that each node keeps. The
  // names with endings are those of files in the configuration folder.
  const Case cases[] = {
      {"x,y", "逗号"},
      {".dot", "开头"},
      {"admin.yaml", "同名"},
      {"Terms.yaml", "同名"},
      {"main.yaml", "同名"},
      {"known_hosts", "同名"},
      {"initial_admin_password", "同名"},
      {"CData.yaml.bak.yaml", "同名"},
      {"../up", "用户名不可用"},
      {"", "用户名不可用"},
  };
  for (const auto& c : cases) {
    // The password "pw" would be refused as well for its length. The message is still expected to
    // be about the name, so names are judged first.
    json r = Admin({{"a", "info"},
                    {"act", "add"},
                    {"admin_type", "3"},
                    {"adminname", c.name},
                    {"password", "pw"},
                    {"status", "1"}});
    EXPECT_EQ(r["code"], 100) << c.name;
    EXPECT_NE(r["msg"].get<std::string>().find(c.reason), std::string::npos) << r;
    // The empty name is left out because "view" without an identifier is answered with 200, as the
    // table in AdminCodes shows.
    if (!c.name.empty()) {
      EXPECT_EQ(Admin({{"a", "info"}, {"act", "view"}, {"id", c.name}})["code"], 101) << c.name;
    }
  }
  // The configuration directory's files are untouched.
  EXPECT_TRUE(fs::is_regular_file(*dir_ / "config/admin.yaml"));
  EXPECT_TRUE(fs::is_regular_file(*dir_ / "config/Terms.yaml"));
}

TEST_F(AdminConsoleTest, ConsoleCodes) {
  const std::string cc = ConsoleUser("cc_user");
  // Only the first instance is granted. The second exists but is not held, which is why renaming
  // it below must look the same as naming an unknown device.
  ASSERT_EQ(Grant("cc_user", {instances_[0]})["code"], 200);
  json add = Console(cc, {{"a", "tag"}, {"act", "add"}, {"gname", "mine"}});
  ASSERT_EQ(add["code"], 200) << add;
  EXPECT_EQ(add["data"]["name"], "mine");
  EXPECT_EQ(add["data"]["childs"], json::array());
  // The table below needs the new group's identifier, so the group is made before the table is.
  const std::string gid = add["data"]["id"];

  // Order matters: the rename and the adding of the instance are what the "view" check after the
  // loop looks for. A missing group is an error when editing or adding to it, but deleting it, or
  // removing members from it, counts as done.
  const CodeCase cases[] = {
      {{{"a", "lst"}}, 200, ""},
      {{{"a", "tag"}, {"act", "edit"}, {"gid", "nope"}, {"gname", "x"}}, 800000, "Unknow error"},
      {{{"a", "tag"}, {"act", "edit"}, {"gid", gid}, {"gname", "renamed"}}, 200, ""},
      {{{"a", "tag"}, {"act", "del"}, {"gid", "nope"}}, 200, ""},
      {{{"a", "term"}, {"act", "addto"}, {"gid", gid}, {"ids", ""}}, 501, "无效ids"},
      {{{"a", "term"}, {"act", "addto"}, {"gid", "nope"}, {"ids", IdsOf({instances_[0]})}},
       501,
       "分组不存在"},
      {{{"a", "term"}, {"act", "addto"}, {"gid", gid}, {"ids", IdsOf({instances_[0]})}}, 200, ""},
      {{{"a", "term"}, {"act", "delfrom"}, {"gid", gid}, {"ids", "[]"}}, 502, "无效ids"},
      {{{"a", "term"}, {"act", "delfrom"}, {"gid", "nope"}, {"ids", "[\"x\"]"}}, 200, ""},
      {{{"a", "term"}, {"act", "editname"}, {"id", instances_[1]}, {"name", "x"}},
       404,
       "设备不存在"},
      {{{"a", "term"}, {"act", "editremark"}, {"id", "nope"}, {"remark", "x"}}, 404, "设备不存在"},
      {{{"a", "term"}, {"act", "editremark"}, {"id", instances_[0]}, {"remark", "r"}}, 200, ""},
      {{{"a", "term"}, {"act", "nope"}}, 800000, "Unknow error"},
      {{{"a", "tag"}, {"act", "nope"}}, 800000, "Unknow error"},
      {{{"a", "nope"}}, 800000, "Unknow error"},
  };
  for (const auto& c : cases) {
    std::string form = "c=console&token=" + cc;
    for (const auto& [k, v] : c.fields) form += "&" + k + "=" + UrlEncode(v);
    json r = Post(form);
    EXPECT_EQ(r["code"], c.code) << form << " -> " << r;
    EXPECT_EQ(r["msg"], c.msg) << form << " -> " << r;
  }
  // A console user reaches no other controller.
  EXPECT_EQ(Post("c=admin&a=lst&token=" + cc)["code"], 400);

  // "view": every group with its members; the group of the account only.
  json view = Console(cc, {{"a", "tag"}, {"act", "view"}});
  ASSERT_EQ(view["code"], 200);
  std::map<std::string, json> groups;
  for (const auto& g : view["data"]) groups[g["id"]] = g;
  // The account's own group and the built-in "ALL", which holds whatever is granted. Groups of
  // other accounts must not appear.
  ASSERT_EQ(groups.size(), 2u) << view;
  EXPECT_EQ(groups["ALL"]["nodes"], json::array({instances_[0]}));
  EXPECT_EQ(groups[gid]["name"], "renamed");
  EXPECT_EQ(groups[gid]["nodes"], json::array({instances_[0]}));
  EXPECT_EQ(Listed(cc, gid), std::vector<std::string>{instances_[0]});
  ASSERT_EQ(Console(cc, {{"a", "tag"}, {"act", "del"}, {"gid", gid}})["code"], 200);
  EXPECT_EQ(Console(cc, {{"a", "tag"}, {"act", "view"}})["data"].size(), 1u);
}

// One list text means the same to the operators' groups and to an
// account's own: both controllers answer it alike.
TEST_F(AdminConsoleTest, ConsoleAndTerminalReadGroupIdsAlike) {
  const std::string token = ConsoleUser("ids_user");
  ASSERT_EQ(Grant("ids_user", {instances_[0]})["code"], 200);
  json mine = Console(token, {{"a", "tag"}, {"act", "add"}, {"gname", "ids"}});
  ASSERT_EQ(mine["code"], 200) << mine;
  // The same kind of group, made through the terminal controller, where it belongs to the
  // operators.
  json theirs = Post("c=term&a=tag&act=add&token=" + admin_ + "&" + FormOf({{"gname", "ids"}}));
  ASSERT_EQ(theirs["code"], 200) << theirs;
  const std::string inst = instances_[0];
  struct Case {
    std::string ids;
    int add_code;  // 200 or 501 "无效ids"
  } cases[] = {
      {"[\"" + inst + "\", 1]", 501},
      {"[\"" + inst + "\", null]", 501},
      {"{\"a\": \"" + inst + "\"}", 501},
      {"\"" + inst + "\"", 501},
      {"[\"\"]", 200},
      {"[\"" + inst + "\", \"\"]", 200},
  };
  for (const Case& c : cases) {
    for (const char* act : {"addto", "delfrom"}) {
      SCOPED_TRACE(std::string(act) + " " + c.ids);
      json console = Console(
          token, {{"a", "term"}, {"act", act}, {"gid", mine["data"]["id"]}, {"ids", c.ids}});
      json term = Post("c=term&a=tag&token=" + admin_ + "&" +
                       FormOf({{"act", act}, {"gid", theirs["data"]["id"]}, {"ids", c.ids}}));
      const bool add = std::string(act) == "addto";
      // The two acts use different codes for the same bad list, so 501 in the table means 502 when
      // removing.
      const int failed = add ? 501 : 502;
      EXPECT_EQ(console["code"], c.add_code == 200 ? 200 : failed) << console;
      // Compared with the console's answer and not with the table, so a change to just one of the
      // controllers fails here.
      EXPECT_EQ(term["code"], console["code"]) << term;
      EXPECT_EQ(term["msg"], console["msg"]) << term;
      if (c.add_code != 200) {
        EXPECT_EQ(console["msg"], "无效ids");
      }
    }
  }
}

TEST_F(AdminConsoleTest, GrantsDecideWhatTheConsoleLists) {
  const std::string alice = ConsoleUser("gl_alice");
  const std::string bob = ConsoleUser("gl_bob");
  ASSERT_EQ(Grant("gl_alice", {instances_[0]})["code"], 200);
  // Ends in a moment (a past end is refused): then kept as a grant, not listed.
  const int64_t ended = UnixNow() + 2;
  ASSERT_EQ(Grant("gl_alice", {instances_[1]}, ended)["code"], 200);
  ASSERT_TRUE(WaitUntil([&] { return UnixNow() > ended; }, std::chrono::seconds(5)));
  // A grant of an instance the tree does not have is ignored.
  ASSERT_EQ(Grant("gl_alice", {"no-such-node"})["code"], 200);

  EXPECT_EQ(Listed(alice), std::vector<std::string>{instances_[0]});
  EXPECT_EQ(Listed(bob), std::vector<std::string>{});
  // Listed turns null into an empty list, so the raw reply is checked separately.
  EXPECT_EQ(Console(bob, {{"a", "lst"}})["data"], nullptr);
  EXPECT_EQ(Granted("gl_alice"), (std::vector<std::string>{instances_[0], instances_[1]}));
  json perms = Admin({{"a", "perm"}, {"act", "lst"}, {"uname", "gl_alice"}, {"ptype", "android"}});
  EXPECT_EQ(perms["count"], 2);
  for (const auto& p : perms["data"]) {
    EXPECT_EQ(p["info"]["id"], p["id"]);
    // Each name in the node's account list is followed by a comma, the last one included. The
    // ended grant keeps its name there as well.
    EXPECT_EQ(p["info"]["acc"].get<std::string>().find("gl_alice,") != std::string::npos, true);
    if (p["id"] == instances_[1]) {
      EXPECT_EQ(p["expireat"], ended);
    }
  }
  EXPECT_EQ(Admin({{"a", "perm"}, {"act", "lst"}, {"uname", "gl_bob"}, {"ptype", "android"}}),
            json::parse(R"({"code":200,"count":0,"data":null,"msg":"OK"})"));

  // "edit" with a total time only: the grant runs again, for 600 seconds.
  const int64_t before = UnixNow();
  json edit = Admin(
      {{"a", "perm"},
       {"act", "edit"},
       {"uname", "gl_alice"},
       {"ptype", "android"},
       {"perms", json::array({{{"id", instances_[1]}, {"expireat", 0}, {"ttime", 600}}}).dump()}});
  ASSERT_EQ(edit["code"], 200) << edit;
  EXPECT_EQ(Listed(alice), (std::vector<std::string>{instances_[0], instances_[1]}));
  perms = Admin({{"a", "perm"}, {"act", "lst"}, {"uname", "gl_alice"}, {"ptype", "android"}});
  for (const auto& p : perms["data"]) {
    if (p["id"] != instances_[1]) continue;
    // The server works out the end somewhere between the two readings of the clock. With 1000
    // before and 1001 now, anything from 1600 to 1601 is right.
    EXPECT_GE(p["expireat"].get<int64_t>(), before + 600);
    EXPECT_LE(p["expireat"].get<int64_t>(), UnixNow() + 600);
  }

  // An administrator's console sees every healthy instance.
  const std::string admin_console = admin_;
  // Works without a grant of any kind, and depends on instances_ being in sorted order.
  EXPECT_EQ(Listed(admin_console), instances_);
  ASSERT_EQ(Admin({{"a", "perm"},
                   {"act", "del"},
                   {"uname", "gl_alice"},
                   {"ids", IdsOf({instances_[0], instances_[1]})}})["code"],
            200);
  EXPECT_EQ(Listed(alice), std::vector<std::string>{});
}

TEST_F(AdminConsoleTest, BindAndRevokeSendExpireToTheLosers) {
  const std::string carol = ConsoleUser("br_carol");
  const std::string alice = ConsoleUser("br_alice");
  ConsoleUser("br_bob");
  // Carol is the holder at first. Binding the instance to other accounts takes it away from her.
  const std::string x = instances_[2];
  ASSERT_EQ(Grant("br_carol", {x})["code"], 200);
  EventStream carol_events(port_, carol);
  EventStream alice_events(port_, alice);
  ASSERT_EQ(Listed(carol), std::vector<std::string>{x});

  json bind = Admin({{"a", "perm"},
                     {"act", "bind"},
                     {"ptype", "android"},
                     {"ids", IdsOf({x})},
                     {"unames", IdsOf({"br_alice", "nobody", "br_bob"})}});
  // The unknown name is reported, yet the known ones before and after it are both bound, as the
  // checks on alice and bob show.
  EXPECT_EQ(bind["code"], 105);
  EXPECT_EQ(bind["msg"], "Uname nobody not found");
  auto expired = carol_events.Until("expire", [&](const json& d) { return d["data"]["id"] == x; });
  ASSERT_FALSE(expired.empty());
  EXPECT_EQ(expired.back()["data"]["id"], x);
  // The event names the parent node next to the instance, so a client can find it in its tree.
  EXPECT_EQ(expired.back()["pid"], "board1");
  EXPECT_EQ(Listed(carol), std::vector<std::string>{});
  EXPECT_EQ(Granted("br_carol"), std::vector<std::string>{});
  EXPECT_EQ(Listed(alice), std::vector<std::string>{x});
  EXPECT_EQ(Granted("br_bob"), std::vector<std::string>{x});

  // Revoking tells the holder; the other holder keeps it.
  ASSERT_EQ(
      Admin({{"a", "perm"}, {"act", "del"}, {"uname", "br_alice"}, {"ids", IdsOf({x})}})["code"],
      200);
  expired = alice_events.Until("expire", [&](const json& d) { return d["data"]["id"] == x; });
  // Until also returns when the time is up, so an empty result here means that the event did not
  // come.
  ASSERT_FALSE(expired.empty());
  EXPECT_EQ(expired.back()["data"]["id"], x);
  EXPECT_EQ(Listed(alice), std::vector<std::string>{});
  EXPECT_EQ(Granted("br_bob"), std::vector<std::string>{x});
  // Her own expire event was consumed above. Any other within these 200 milliseconds would come
  // from alice's loss, which is none of her business.
  for (const auto& f : carol_events.Drain(std::chrono::milliseconds(200))) {
    EXPECT_NE(f["event"], "expire") << "carol held nothing any more: " << f;
  }
}

TEST_F(AdminConsoleTest, RenamingPublishesOneUpdateAndOnlyForHeldInstances) {
  const std::string dora = ConsoleUser("rn_dora");
  const std::string eve = ConsoleUser("rn_eve");
  const std::string x = instances_[1];
  ASSERT_EQ(Grant("rn_dora", {x})["code"], 200);
  EventStream events(port_, admin_);
  // The stream is registered once a remark made after it opened shows on
  // it; only changes from then on are sure to reach it.
  bool registered = false;
  // At most 50 tries of 200 milliseconds each, about ten seconds in all. Each try uses a new mark,
  // so a late event from an earlier try is not taken for the current one.
  for (int i = 0; i < 50 && !registered; ++i) {
    const std::string mark = "warm-" + std::to_string(i);
    ASSERT_EQ(
        Console(dora, {{"a", "term"}, {"act", "editremark"}, {"id", x}, {"remark", mark}})["code"],
        200);
    auto seen = events.Until(
        "update", [&](const json& d) { return d["data"]["desc"] == mark; },
        std::chrono::milliseconds(200));
    registered = !seen.empty() && seen.back()["data"]["desc"] == mark;
  }
  ASSERT_TRUE(registered);

  // The time in the name makes sure that it differs from the present one, so the first rename is a
  // real change.
  const std::string name = "renamed-" + std::to_string(UnixNow());
  json r = Console(dora, {{"a", "term"}, {"act", "editname"}, {"id", x}, {"name", name}});
  ASSERT_EQ(r["code"], 200) << r;
  EXPECT_EQ(r["data"]["name"], name);
  // The same name again, then a remark: the remark's update closes the window.
  ASSERT_EQ(Console(dora, {{"a", "term"}, {"act", "editname"}, {"id", x}, {"name", name}})["code"],
            200);
  ASSERT_EQ(
      Console(dora, {{"a", "term"}, {"act", "editremark"}, {"id", x}, {"remark", "end"}})["code"],
      200);
  auto updates = events.Until("update", [&](const json& d) { return d["data"]["desc"] == "end"; });
  int renames = 0;
  for (const auto& d : updates) {
    // The closing remark's event carries the new name too and is therefore left out. An event for
    // the repeated rename would still have the old remark and bring the count to two.
    if (d["data"]["id"] == x && d["data"]["name"] == name && d["data"]["desc"] != "end") ++renames;
  }
  EXPECT_EQ(renames, 1);
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back()["pid"], "board1");

  // Eve holds no grant: 404 and nothing changes.
  json refused = Console(eve, {{"a", "term"}, {"act", "editname"}, {"id", x}, {"name", "eve's"}});
  EXPECT_EQ(refused["code"], 404);
  EXPECT_EQ(refused["msg"], "设备不存在");
  json listed = Console(dora, {{"a", "lst"}});
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["name"], name);
  // An ended grant no longer allows renaming either (a grant cannot be
  // given an end already past: it is let run out).
  const int64_t ends = UnixNow() + 2;
  // Granting again what she already holds replaces the open-ended grant with one that ends.
  ASSERT_EQ(Grant("rn_dora", {x}, ends)["code"], 200);
  ASSERT_TRUE(WaitUntil([&] { return UnixNow() > ends; }, std::chrono::seconds(5)));
  EXPECT_EQ(
      Console(dora, {{"a", "term"}, {"act", "editname"}, {"id", x}, {"name", "late"}})["code"],
      404);
}

// A console account's stream carries node events only for the instances it
// holds now; an administrator's carries every node's.
TEST_F(AdminConsoleTest, ConsoleStreamsCarryOnlyHeldInstances) {
  const std::string fay = ConsoleUser("ev_fay");
  const std::string gus = ConsoleUser("ev_gus");
  const std::string x = instances_[0], other = instances_[1], y = instances_[2];
  ASSERT_EQ(Grant("ev_fay", {x})["code"], 200);
  ASSERT_EQ(Grant("ev_gus", {y})["code"], 200);
  // All three streams stay open through the whole test, so what each receives can be compared for
  // the same changes.
  EventStream fay_events(port_, fay), gus_events(port_, gus), admin_events(port_, admin_);
  auto remark = [&](const std::string& id, const std::string& mark) {
    // The administrator makes the remarks, as this works on every node, the board itself included,
    // without a grant.
    json r = Console(admin_, {{"a", "term"}, {"act", "editremark"}, {"id", id}, {"remark", mark}});
    EXPECT_EQ(r["code"], 200) << r;
  };
  auto has = [](const std::string& mark) {
    // The mark is captured by copy, because the returned function runs after the parameter is
    // gone.
    return [mark](const json& d) { return d["data"]["desc"] == mark; };
  };
  // A stream is registered once a remark made after it opened shows on it.
  auto registered = [&](EventStream& s, const std::string& id) {
    for (int i = 0; i < 50; ++i) {
      const std::string mark = "warm-" + id + "-" + std::to_string(i);
      remark(id, mark);
      auto seen = s.Until("update", has(mark), std::chrono::milliseconds(200));
      if (!seen.empty() && seen.back()["data"]["desc"] == mark) return true;
    }
    return false;
  };
  ASSERT_TRUE(registered(fay_events, x));
  ASSERT_TRUE(registered(gus_events, y));
  ASSERT_TRUE(registered(admin_events, "board1"));

  // The order is chosen for fay: her instance comes last, so an event she should not get would
  // arrive before the one that ends her wait.
  for (const std::string& id : {y, std::string("board1"), other, x}) remark(id, "ev-" + id);
  // Gus's instance was changed first, so a second remark on it closes the window for him and for
  // the administrator.
  remark(y, "ev-end");
  auto ids_of = [](const std::vector<json>& updates) {
    std::set<std::string> ids;
    for (const auto& d : updates) ids.insert(d["data"]["id"].get<std::string>());
    return ids;
  };
  // Everything sent up to the closing mark is returned, which is why a stray identifier would show
  // in the set below.
  auto fay_seen = fay_events.Until("update", has("ev-" + x));
  ASSERT_FALSE(fay_seen.empty());
  EXPECT_EQ(fay_seen.back()["data"]["desc"], "ev-" + x);
  EXPECT_EQ(ids_of(fay_seen), std::set<std::string>{x});
  auto gus_seen = gus_events.Until("update", has("ev-end"));
  ASSERT_FALSE(gus_seen.empty());
  EXPECT_EQ(gus_seen.back()["data"]["desc"], "ev-end");
  EXPECT_EQ(ids_of(gus_seen), std::set<std::string>{y});
  auto admin_seen = admin_events.Until("update", has("ev-end"));
  EXPECT_EQ(ids_of(admin_seen), (std::set<std::string>{x, other, y, "board1"}));

  // Revoked and granted while the stream is open.
  ASSERT_EQ(
      Admin({{"a", "perm"}, {"act", "del"}, {"uname", "ev_fay"}, {"ids", IdsOf({x})}})["code"],
      200);
  ASSERT_EQ(Grant("ev_fay", {other})["code"], 200);
  // The forbidden remark goes out before the permitted one. Once the second has arrived, the first
  // would have been seen already if it had been sent at all.
  remark(x, "after-revoke");
  remark(other, "after-grant");
  fay_seen = fay_events.Until("update", has("after-grant"));
  ASSERT_FALSE(fay_seen.empty());
  EXPECT_EQ(fay_seen.back()["data"]["desc"], "after-grant");
  for (const auto& d : fay_seen) EXPECT_NE(d["data"]["desc"], "after-revoke") << d;
}

// Grants changed, re-bound and revoked from many requests at once: the
// grant records, the account's "ALL" group and the node's account list agree
// afterwards.
TEST_F(AdminConsoleTest, ConcurrentGrantRequestsLeaveTheThreePlacesInStep) {
  const std::vector<std::string> names = {"cr_a", "cr_b"};
  std::map<std::string, std::string> tokens;
  for (const auto& n : names) tokens[n] = ConsoleUser(n);
  const std::vector<std::string>& ids = instances_;
  // Each request repeats its items many times, so that the server works on
  // the same grants in several requests at the same moment.
  constexpr int kRepeat = 1000;
  // With three instances each list grows to 3000 items. The total times run from 900 to 1899, so
  // repeated edits of one grant really change it.
  json many_ids = json::array(), many_perms = json::array();
  for (int i = 0; i < kRepeat; ++i) {
    for (const auto& id : ids) {
      many_ids.push_back(id);
      many_perms.push_back({{"id", id}, {"ttime", 900 + i}});
    }
  }
  // Each round ends quiet and must leave the three places in step; a lost
  // race shows in some rounds only.
  for (int round = 0; round < 5 && !HasFailure(); ++round) {
    std::vector<std::thread> threads;
    for (const auto& n : names) {
      // The name is copied into the thread, while the large lists are shared and only read. Each
      // name gets one thread that adds, one that edits and one that deletes, which makes seven
      // threads with the one that binds.
      threads.emplace_back([&, n] {
        for (int i = 0; i < 8; ++i) {
          EXPECT_EQ(Admin({{"a", "perm"},
                           {"act", "add"},
                           {"uname", n},
                           {"ptype", "android"},
                           {"ids", many_ids.dump()},
                           {"ttime", "600"}})["code"],
                    200);
        }
      });
      threads.emplace_back([&, n] {
        for (int i = 0; i < 8; ++i) {
          EXPECT_EQ(Admin({{"a", "perm"},
                           {"act", "edit"},
                           {"uname", n},
                           {"ptype", "android"},
                           {"perms", many_perms.dump()}})["code"],
                    200);
        }
      });
      threads.emplace_back([&, n] {
        for (int i = 0; i < 8; ++i) {
          EXPECT_EQ(
              Admin(
                  {{"a", "perm"}, {"act", "del"}, {"uname", n}, {"ids", many_ids.dump()}})["code"],
              200);
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        // Takes the three instances in turn and binds each to both accounts, so this competes with
        // the other threads over the same grants.
        EXPECT_EQ(Admin({{"a", "perm"},
                         {"act", "bind"},
                         {"ptype", "android"},
                         {"ids", IdsOf({ids[i % 3]})},
                         {"unames", json(names).dump()}})["code"],
                  200);
      }
    });
    // All requests must be answered before the three places are read. Otherwise a difference could
    // be nothing more than a change still under way.
    for (auto& t : threads) t.join();

    // The node's list as an administrator's console shows it.
    std::map<std::string, std::string> acc;
    const json listed = Console(admin_, {{"a", "lst"}});
    for (const auto& i : listed["data"]) acc[i["id"]] = i["acc"];
    for (const auto& n : names) {
      std::vector<std::string> in_all, on_node;
      // Read with the account's own token, since "view" shows only the groups of the caller.
      const json groups = Console(tokens[n], {{"a", "tag"}, {"act", "view"}});
      for (const auto& g : groups["data"]) {
        if (g["id"] == "ALL") in_all = g["nodes"].get<std::vector<std::string>>();
      }
      std::sort(in_all.begin(), in_all.end());
      for (const auto& id : ids) {
        // The comma in front makes whole names match: "cr_a,cr_b," becomes ",cr_a,cr_b,", in which
        // ",cr_b," is found. An instance missing from the list counts as an empty text and matches
        // nothing.
        if (("," + acc[id]).find("," + n + ",") != std::string::npos) on_node.push_back(id);
      }
      // Which grants survive depends on how the requests interleaved, so no fixed result is
      // expected, only that all three agree. The times are 600 seconds or more, so none should run
      // out in between.
      const std::vector<std::string> held = Granted(n);
      EXPECT_EQ(in_all, held) << n;
      EXPECT_EQ(on_node, held) << n;
    }
  }
}

}  // namespace
}  // namespace korven
