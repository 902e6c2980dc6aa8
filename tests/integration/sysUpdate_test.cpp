// The real korven binary against a local version service: the information
// and its offline cache, web resources installed by themselves, a newer
// program downloaded once and installed on request with a restart into it,
// refused packages, and the system API's answers.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Util.h"
#include "child_process.h"
#include "test_http_client.h"
#include "test_util.h"
#include "version_service.h"

namespace korven {
namespace {

namespace fs = std::filesystem;
// Answers keep the order of their keys as sent.
using json = nlohmann::ordered_json;
using testing::ChildProcess;
using testing::Count;
using testing::MakePackage;
using testing::RawHttpClient;
using testing::RawResponse;
using testing::ReadFile;
using testing::SizeAndHash;
using testing::TempDir;
using testing::VersionService;
using testing::WaitUntil;
using testing::WriteFile;

// The processes whose working directory is `dir`: the korven started by the
// test and any successor it started itself.
std::vector<pid_t> ProcessesIn(const std::string& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  const std::string want = fs::canonical(dir, ec).string();
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    char buf[PATH_MAX];
    ssize_t n = ::readlink((entry.path() / "cwd").c_str(), buf, sizeof buf - 1);
    if (n <= 0 || std::string(buf, static_cast<size_t>(n)) != want) continue;
    // Zombies keep no working directory, so every match still runs.
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

class SysUpdateBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::UseFreeHttpPort();
    ::setenv("KORVEN_VERSION_INFO_URL", service_.InfoUrl().c_str(), 1);
    // The binary replaces its own file: each test runs a copy.
    fs::copy_file(KORVEN_BIN, program_);
    fs::permissions(program_, fs::perms(0755));
  }
  void TearDown() override {
    if (korven_) {
      korven_->Signal(SIGTERM);
      korven_->WaitFor(std::chrono::seconds(10));
    }
    // A successor is not our child: stop it by its working directory.
    for (pid_t pid : ProcessesIn(dir_.path())) ::kill(pid, SIGTERM);
    WaitUntil([&] { return ProcessesIn(dir_.path()).empty(); }, std::chrono::seconds(10));
    for (pid_t pid : ProcessesIn(dir_.path())) ::kill(pid, SIGKILL);
    ::unsetenv("KORVEN_VERSION_INFO_URL");
  }

  void Start(const std::string& tag = "korven") {
    ::setenv("KORVEN_INIT_ADMIN_PWD", "upd pass", 1);
    korven_ = std::make_unique<ChildProcess>(std::vector<std::string>{program_}, dir_.path(), tag);
    ::unsetenv("KORVEN_INIT_ADMIN_PWD");
    ASSERT_TRUE(
        WaitUntil([&] { return RawHttpClient(port_).connected(); }, std::chrono::seconds(30)))
        << Log();
  }
  void Stop() {
    korven_->Signal(SIGTERM);
    ASSERT_EQ(korven_->WaitFor(std::chrono::seconds(10)), 0);
    korven_.reset();
  }
  std::string Log() { return testing::Log(dir_); }
  bool LogHas(const std::string& text, size_t times = 1) {
    return WaitUntil([&] { return Count(Log(), text) >= times; }, std::chrono::seconds(30));
  }

  RawResponse PostRaw(const std::string& form) {
    return RawHttpClient(port_).Request(
        "POST /ajax.php HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form);
  }
  json Post(const std::string& form) {
    RawResponse r = PostRaw(form);
    EXPECT_EQ(r.status, 200) << form;
    return json::parse(r.body, nullptr, false);
  }
  std::string Login() {
    json login = Post("c=home&a=login&adminname=admin&password=upd+pass");
    EXPECT_EQ(login["code"], 200) << login;
    return login["data"].value("token", "");
  }
  json System(const std::string& token, const std::string& rest) {
    return Post("c=system&token=" + token + "&" + rest);
  }

  // A program package: a copy of this binary and its version file.
  std::string ProgramPackage(const std::string& version) {
    std::string zip = dir_ / ("pkg-" + version + ".zip");
    MakePackage(zip, {{"korven", "", KORVEN_BIN, 0755}, {"ver.txt", version + "\r\n"}});
    service_.AddPackage("/pkg/" + version + ".zip", zip);
    return zip;
  }
  json ProgramInfo(const std::string& version, const std::string& zip) {
    auto [size, hash] = SizeAndHash(zip);
    return {{"ver", version},    {"url", service_.Url("/pkg/" + version + ".zip")},
            {"size", size},      {"hash", hash},
            {"resver", "1.1.0"}, {"resurl", ""}};
  }

  VersionService service_;
  TempDir dir_;
  std::string program_ = dir_ / "korven";
  int port_ = 0;
  std::unique_ptr<ChildProcess> korven_;
};

TEST_F(SysUpdateBinaryTest, NewerProgramIsFetchedOnceAndInstalledOnRequestWithARestart) {
  const std::string zip = ProgramPackage("1.2.0");
  service_.SetInfo({{"ver_info", ProgramInfo("1.2.0", zip)}});
  const std::string original = ReadFile(program_);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_ / "cache/1.2.0.zip"); })) << Log();
  EXPECT_TRUE(LogHas("发现新版本: 1.2.0，开始下载更新包"));
  EXPECT_EQ(service_.Downloads("/pkg/1.2.0.zip"), 1);
  EXPECT_FALSE(fs::exists(dir_ / "cache/1.2.0.zip.tmp"));
  // Fetched ahead of time, not installed.
  EXPECT_EQ(ReadFile(program_), original);

  std::string token = Login();
  json view = System(token, "a=version&act=view");
  EXPECT_EQ(
      view.dump(),
      R"({"code":200,"data":{"mver":"1.1.4","newver":"1.2.0","nowver":"1.0.0","rver":"1.1.0"},"msg":"OK"})");
  EXPECT_EQ(System(token, "a=version&act=refresh")["code"], 200);
  EXPECT_TRUE(LogHas("更新包存在已准备就绪..."));
  EXPECT_EQ(service_.Downloads("/pkg/1.2.0.zip"), 1);

  // A change made just before the update survives it: the stores are saved
  // before the process ends.
  ASSERT_EQ(System(token, "a=customer_data&act=add&dtype=note&name=n&data=kept")["code"], 200);
  RawResponse none = PostRaw("c=system&a=version&act=update&token=" + token);
  EXPECT_TRUE(none.body.empty()) << none.body;
  EXPECT_EQ(korven_->WaitFor(std::chrono::seconds(30)), 0) << Log();
  korven_.reset();

  ASSERT_TRUE(LogHas("程序正在运行...", 2)) << Log();
  std::string log = Log();
  size_t prepared = log.find("准备更新");
  size_t saved = log.find("保存数据文件成功：", prepared);
  size_t started = log.find("启动程序成功" + program_ + " ");
  ASSERT_NE(prepared, std::string::npos) << log;
  EXPECT_LT(saved, started) << log;
  EXPECT_NE(log.find("保存帐号配置文件成功"), std::string::npos);
  EXPECT_EQ(Count(log, "更新成功，程序已重启。"), 0u);

  ASSERT_TRUE(WaitUntil([&] { return RawHttpClient(port_).connected(); }, std::chrono::seconds(30)))
      << Log();
  token = Login();
  view = System(token, "a=version&act=view");
  EXPECT_EQ(view["data"]["nowver"], "1.2.0") << view;
  EXPECT_EQ(view["data"]["newver"], "1.2.0") << view;
  // The old program, moved aside, was cleared by its successor.
  EXPECT_FALSE(fs::exists(program_ + ".tmp"));
  EXPECT_TRUE(LogHas("当前已是最新版本。"));
  json notes = System(token, "a=customer_data&act=lst&dtype=note");
  EXPECT_EQ(notes["count"], 1) << notes;
  EXPECT_EQ(service_.Downloads("/pkg/1.2.0.zip"), 1);
}

TEST_F(SysUpdateBinaryTest, NewerResourcesAreInstalledAtStartWithoutARequest) {
  std::string zip = dir_ / "res.zip";
  MakePackage(zip, {{"html/", ""}, {"html/ver.txt", "1.1.5\n"}, {"html/index.html", "<p>new</p>"}});
  service_.AddPackage("/res/1.1.5.zip", zip);
  service_.SetInfo(
      {{"ver_info",
        {{"ver", "1.0.0"}, {"resver", "1.1.5"}, {"resurl", service_.Url("/res/1.1.5.zip")}}}});
  WriteFile(dir_ / "html/index.html", "<p>old</p>");
  Start();
  ASSERT_TRUE(LogHas("资源包更新成功")) << Log();
  EXPECT_EQ(ReadFile(dir_ / "html/index.html"), "<p>new</p>");
  EXPECT_EQ(RawHttpClient(port_).Request(RawHttpClient::Get("/")).body, "<p>new</p>");
  std::string token = Login();
  // The installed version is read again by the next refresh.
  EXPECT_EQ(System(token, "a=version&act=view")["data"]["rver"], "1.1.0");
  json refreshed = System(token, "a=version&act=refresh");
  EXPECT_EQ(refreshed["data"]["rver"], "1.1.5") << refreshed;
  EXPECT_TRUE(LogHas("当前已是最新版本。"));
  EXPECT_EQ(service_.Downloads("/res/1.1.5.zip"), 1);
}

TEST_F(SysUpdateBinaryTest, PackagesThatAreNotWhatWasAnnouncedAreRemovedAndNeverInstalled) {
  const std::string zip = ProgramPackage("1.2.0");
  std::string evil = dir_ / "evil.zip";
  MakePackage(evil, {{"korven", "#!/bin/sh\ntouch pwned\n", "", 0755},
                     {"html/", ""},
                     {"html/index.html", "<p>evil</p>"}});
  service_.AddPackage("/res/evil.zip", evil);
  struct Case {
    const char* name;
    std::function<json()> info;
    std::function<void()> before;  // prepares the working directory
    std::string log;               // the refusal in the log
    std::string gone;              // the package removed from the cache
    std::string update_msg;        // part of "update"'s answer; empty: not asked
  } cases[] = {
      {"program package of the wrong size",
       [&] {
         json v = ProgramInfo("1.2.0", zip);
         v["size"] = v["size"].get<int64_t>() + 1;
         return v;
       },
       nullptr, "更新包大小不符", "cache/1.2.0.zip", "更新包大小不符"},
      {"program package with the wrong digest",
       [&] {
         json v = ProgramInfo("1.2.0", zip);
         v["hash"] = std::string(64, '0');
         return v;
       },
       nullptr, "更新包校验值不符", "cache/1.2.0.zip", "更新包校验值不符"},
      {"altered package in the cache", [&] { return ProgramInfo("1.2.0", zip); },
       [&] { WriteFile(dir_ / "cache/1.2.0.zip", "not the package"); }, "更新包存在已准备就绪...",
       "cache/1.2.0.zip", "更新包大小不符"},
      {"resource package carrying the program",
       [&] {
         return json{
             {"ver", "1.0.0"}, {"resver", "1.1.5"}, {"resurl", service_.Url("/res/evil.zip")}};
       },
       nullptr, "拒绝安装", "cache/1.1.5.res.zip", ""},
  };
  const std::string original = ReadFile(program_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "cache");
    fs::remove(dir_ / "korven.log");
    WriteFile(dir_ / "html/index.html", "<p>old</p>");
    if (c.before) c.before();
    service_.SetInfo({{"ver_info", c.info()}});
    Start(c.name);
    EXPECT_TRUE(LogHas(c.log)) << Log();
    if (!c.update_msg.empty()) {
      json answer = System(Login(), "a=version&act=update");
      EXPECT_EQ(answer["code"], 200);
      EXPECT_NE(answer.value("msg", "").find(c.update_msg), std::string::npos) << answer;
      EXPECT_TRUE(korven_->running());
    }
    EXPECT_TRUE(WaitUntil([&] {
      return !fs::exists(dir_ / c.gone) && !fs::exists(dir_ / (c.gone + ".tmp"));
    })) << Log();
    Stop();
    EXPECT_EQ(ReadFile(program_), original);
    EXPECT_FALSE(fs::exists(program_ + ".tmp"));
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
    EXPECT_EQ(ReadFile(dir_ / "html/index.html"), "<p>old</p>");
  }
}

TEST_F(SysUpdateBinaryTest, WithoutTheServiceTheLastGoodAnswerIsUsed) {
  json images = json::array({{{"name", "Android 12"},
                              {"image", "reg.local/android:12"},
                              {"ttype", {"q1", "r2"}},
                              {"os_ver", "12"}}});
  service_.SetInfo({{"ver_info", {{"ver", "1.0.0"}, {"resver", "1.1.0"}}},
                    {"orb_sdk", {{"image", "reg.local/orb_sdk:2"}}},
                    {"android_img", images}});
  const std::string expected =
      R"({"code":200,"data":[{"name":"Android 12","image":"reg.local/android:12","ttype":["q1","r2"],"os_ver":"12"}],"msg":"OK"})";
  Start("online");
  EXPECT_EQ(System(Login(), "a=android_img").dump(), expected);
  Stop();

  // Away: a port nothing listens on. The address carries a key, which no
  // answer may show.
  ::setenv("KORVEN_VERSION_INFO_URL",
           ("http://vendor:s3cret@127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) +
            "/api/api.php?type=vestral_info&key=k3y")
               .c_str(),
           1);
  Start("offline");
  EXPECT_TRUE(LogHas("下载片本文件时出错，尝试使用本地缓存文件")) << Log();
  std::string token = Login();
  EXPECT_EQ(System(token, "a=android_img").dump(), expected);
  EXPECT_EQ(System(token, "a=version&act=view")["data"]["newver"], "1.0.0");
  // A check says that it could not ask, and since when the answer is old;
  // the versions are those of the last good answer.
  struct stat cached {};
  ASSERT_EQ(::stat((dir_ / "cache/vestrla.json").c_str(), &cached), 0);
  const std::string checked_at = FormatTime(cached.st_mtime);
  auto expect_failed_check = [&](const std::string& token) {
    json r = System(token, "a=version&act=refresh");
    EXPECT_EQ(r["code"], 514) << r;
    const std::string msg = r["msg"];
    EXPECT_EQ(msg.rfind("无法获取最新版本信息: ", 0), 0u) << r;
    EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("k3y"), std::string::npos) << msg;
    std::vector<std::string> keys;
    for (const auto& [k, v] : r["data"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"checked_at", "mver", "newver", "nowver", "rver"}));
    EXPECT_EQ(r["data"]["newver"], "1.0.0") << r;
    EXPECT_EQ(r["data"]["checked_at"], checked_at) << r;
  };
  expect_failed_check(token);
  Stop();

  // Back, but answering something that is no information: the cache stays.
  ::setenv("KORVEN_VERSION_INFO_URL", service_.InfoUrl().c_str(), 1);
  service_.SetInfoText("<html>maintenance</html>");
  Start("junk");
  EXPECT_TRUE(LogHas("下载片本文件时出错，尝试使用本地缓存文件", 2)) << Log();
  token = Login();
  EXPECT_EQ(System(token, "a=android_img").dump(), expected);
  expect_failed_check(token);
  // Answering again: the check is good again.
  service_.SetInfo({{"ver_info", {{"ver", "1.0.0"}, {"resver", "1.1.0"}}}});
  json good = System(token, "a=version&act=refresh");
  EXPECT_EQ(good["code"], 200) << good;
  EXPECT_FALSE(good["data"].contains("checked_at")) << good;
}

TEST_F(SysUpdateBinaryTest, SystemApiAnswers) {
  service_.SetInfo({{"ver_info", {{"ver", "1.0.0"}, {"resver", "1.1.0"}}}});
  Start();
  const std::string token = Login();
  json first = System(token, "a=customer_data&act=add&dtype=a&name=n1&data=d1");
  ASSERT_EQ(first["code"], 200) << first;
  const std::string id = first["data"][0]["id"];

  // In order: later cases see what earlier ones stored. "{id}" is the first
  // record's identifier; an empty `data` is not compared.
  struct Case {
    std::string form;
    int code;
    std::string msg;
    std::string data;
    std::optional<int> count = std::nullopt;
  } cases[] = {
      {"a=version&act=view", 200, "OK",
       R"({"mver":"1.1.4","newver":"1.0.0","nowver":"1.0.0","rver":"1.1.0"})"},
      {"a=version&act=nosuch", 800000, "Unknow error", "{}"},
      {"a=version&act=update", 200, "OK", "{}"},
      {"a=android_img&act=any", 200, "OK", "null"},
      {"a=customer_data&act=lst&dtype=none", 200, "OK", "null", 0},
      {"a=customer_data&act=add&dtype=a&name=x&data=", 520, "没有数据需要保存", "null", 0},
      {"a=customer_data&act=view&id={id}", 200, "OK",
       R"({"id":"{id}","name":"n1","dtype":"a","data":"d1"})"},
      // An existing record keeps its kind; the answer lists the asked kind.
      {"a=customer_data&act=add&id={id}&dtype=b&name=n2&data=d2", 200, "OK", "null", 0},
      {"a=customer_data&act=view&id={id}", 200, "OK",
       R"({"id":"{id}","name":"n2","dtype":"a","data":"d2"})"},
      // An unknown identifier makes a new record under a new identifier.
      {"a=customer_data&act=add&id=nosuch&dtype=a&name=n3&data=d3", 200, "OK", "", 2},
      {"a=customer_data&act=view&id=nosuch", 404, "数据不存在", "{}"},
      {"a=customer_data&act=edit&id={id}&name=", 200, "OK", "{}"},
      {"a=customer_data&act=view&id={id}", 200, "OK",
       R"({"id":"{id}","name":"","dtype":"a","data":"d2"})"},
      {"a=customer_data&act=edit&id=nosuch&name=x", 404, "数据不存在", "{}"},
      // Text the data file cannot hold as sent is stored as it reads back.
      {"a=customer_data&act=edit&id={id}&data=%FF%FEok", 200, "OK", "{}"},
      {"a=customer_data&act=view&id={id}", 200, "OK",
       R"({"id":"{id}","name":"","dtype":"a","data":"\ufffd\ufffdok"})"},
      {"a=customer_data&act=del&id=nosuch", 200, "OK", "{}"},
      {"a=customer_data&act=nosuch", 800000, "Unknow error", "{}"},
      {"a=message&act=get", 200, "OK", ""},
      {"a=message&act=other", 200, "OK", "{}"},
      {"a=nosuch", 800000, "Unknow error", "{}"},
  };
  auto fill = [&](std::string s) {
    for (size_t p; (p = s.find("{id}")) != std::string::npos;) s.replace(p, 4, id);
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    json r = System(token, fill(c.form));
    EXPECT_EQ(r["code"], c.code) << r;
    EXPECT_EQ(r["msg"], c.msg) << r;
    if (!c.data.empty()) {
      EXPECT_EQ(r["data"].dump(), json::parse(fill(c.data)).dump()) << r;
    }
    if (c.count) {
      EXPECT_EQ(r.value("count", -1), *c.count) << r;
    }
  }
  // The messages are public.
  json messages = Post("c=system&a=message&act=get");
  EXPECT_EQ(messages["code"], 200);
  EXPECT_TRUE(messages["data"].is_array()) << messages;

  // What the store answered is what it reads back after a restart.
  json before = System(token, fill("a=customer_data&act=view&id={id}"));
  Stop();
  Start("again");
  EXPECT_EQ(System(Login(), fill("a=customer_data&act=view&id={id}")), before);
}

}  // namespace
}  // namespace korven
