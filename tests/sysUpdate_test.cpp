// Version files, the vendor information's decoding and the installation of
// packages, over a temporary installation with the process hooks recorded.
#include "sysUpdate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Util.h"
#include "test_audit.h"
#include "config.h"
#include "eventMutex.h"
#include "integration/version_service.h"
#include "test_http_server.h"
#include "test_util.h"

namespace korven {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::MakePackage;
using testing::ReadFile;
using testing::TempDir;
using testing::TestHttpServer;
using testing::WriteFile;

TEST(ReadVersion, TrimsLineEndsAndBlanks) {
  TempDir dir;
  struct Case {
    const char* content;  // null: no file
    // The fallback text stands in for a missing file alone: an empty file gives the empty text and
    // not 9.9.9.
    Result<std::string> want;
  } cases[] = {
      {"1.2.3\r\n", std::string("1.2.3")}, {" 1.2.3 \n\n", std::string("1.2.3")},
      {"\t2.0\r", std::string("2.0")},     {"", std::string("")},
      {nullptr, std::string("9.9.9")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    std::string file = dir / "ver.txt";
    // The cases share one file name, so the file of the case before is removed. Otherwise the null
    // case would read old content.
    fs::remove(file);
    if (c.content) WriteFile(file, c.content);
    auto got = ReadVersion(file, "9.9.9");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, *c.want);
  }
  // A version file that cannot be read gives the empty text and the error.
  fs::create_directories(dir / "dir.txt");
  // A directory stands where the file should be. The path exists, so this is a failed read and not
  // a missing file, and the fallback must not hide it.
  LogCapture log;
  auto unreadable = ReadVersion(dir / "dir.txt", "9.9.9");
  EXPECT_FALSE(unreadable.ok());
  EXPECT_NE(log.Text().find("读取文件[" + dir / "dir.txt" + "]内容时出错"), std::string::npos);
}

// An installation in a temporary directory: the program file "bin/prog", the
// web root, the cache, and the process hooks recorded in order.
class SysUpdaterTest : public ::testing::Test {
 protected:
  // Starts with a program but no version file, so the version 1.0.0 comes from the setting.
  SysUpdaterTest() : sdk_image_("built-in/image:1"), local_version_("1.0.0") {
    WriteFile(dir_ / "bin/prog", "old program");
    fs::create_directories(dir_ / "cache");
    fs::create_directories(dir_ / "html");
  }
  // Builds an updater over the fixture's directory, server and settings. It keeps pointers to
  // fixture members, so it must not outlive the test. A test may build several in turn to play
  // successive starts of the program.
  std::unique_ptr<SysUpdater> Make(AuditLog* audit = nullptr) {
    SysUpdateOptions o;
    o.audit = audit;
    o.version_file = dir_ / "bin/ver.txt";
    o.web_root = dir_ / "html";
    o.cache_path = dir_ / "cache/";
    o.info_url = server_.Url("/info");
    o.info_timeout_seconds = 5;
    o.program_path = dir_ / "bin/prog";
    o.locks = &locks_;
    o.sdk_image = &sdk_image_;
    o.local_version = &local_version_;
    // The hooks just note that they were called: nothing is saved, started or ended. The order of
    // the notes is what the tests compare.
    o.save_stores = [this] { events_.push_back("save"); };
    o.start_program = [this](const std::string& p) {
      events_.push_back("start " + p);
      return Error();
    };
    // With an audit log, the note includes how many update records exist at the moment of the
    // call. That proves the record was written before the process would have ended. The hook
    // returns, so the test can go on and look.
    o.end_process = [this, audit] {
      events_.push_back(audit ? "end records=" +
                                    std::to_string(audit->Find({.act = "update"}).count)
                              : "end");
    };
    return std::make_unique<SysUpdater>(std::move(o));
  }
  // The text is captured by value because the handler answers requests after this call has
  // returned. Calling it again changes the answer, which the table tests rely on.
  void ServeInfo(const std::string& text) {
    server_.On("/info", [text](const testing::TestRequest&, int) {
      return TestHttpServer::Response(200, text);
    });
  }

  TempDir dir_;
  TestHttpServer server_;
  EventMutexManager locks_;
  GuardedSetting sdk_image_;
  GuardedSetting local_version_;
  std::vector<std::string> events_;
};

TEST_F(SysUpdaterTest, InformationIsDecodedPartByPart) {
  // The parts of an answer are judged separately: with orb_sdk as a list the version 1.3.0 is
  // still taken and the image keeps its built-in value. An answer may become the cache file even
  // if one of its parts has the wrong shape, but not if the answer as a whole cannot be used.
  struct Case {
    const char* name;
    std::string answer;
    bool fails;
    std::string sdk_image;  // ORB_SDK_IMAGE afterwards
    std::string newest;     // the announced program version afterwards
    std::string logged;     // a line the step must log ("" for none)
    bool cached = true;     // whether the answer became the cache file
    const char* cache_before = nullptr;
  } cases[] = {
      {"everything",
       R"({"code":"200","data":{"ver_info":{"ver":"1.3.0","size":5},"orb_sdk":{"image":"reg/sdk:2","name":"sdk"},"android_img":[{"name":"a12","ttype":["q1"]}]}})",
       false, "reg/sdk:2", "1.3.0", "最新版本: 1.3.0"},
      {"orb_sdk as a list changes nothing",
       R"({"data":{"ver_info":{"ver":"1.3.0"},"orb_sdk":["reg/sdk:3"]}})", false,
       "built-in/image:1", "1.3.0", ""},
      {"orb_sdk as a text changes nothing", R"({"data":{"orb_sdk":"reg/sdk:3"}})", false,
       "built-in/image:1", "", "解析数据出错获取版本失败: unexpected end of JSON input"},
      {"orb_sdk of the wrong shape", R"({"data":{"orb_sdk":{"image":5}}})", false,
       "built-in/image:1", "", "解析数据类型出错获取SDK版本失败: "},
      {"ver_info of the wrong shape", R"({"data":{"ver_info":{"size":"big"}}})", false,
       "built-in/image:1", "", "解析数据类型出错获取版本失败: "},
      {"a code that is a number is not examined", R"({"code":200,"data":{"ver_info":{"ver":"2"}}})",
       false, "built-in/image:1", "2", ""},
      // An answer that is no information never replaces the cache.
      {"not JSON", "<html>", false, "built-in/image:1", "", "下载片本文件时出错", false},
      {"images not a list", R"({"data":{"android_img":{"name":"x"}}})", false, "built-in/image:1",
       "", "解析 JSON 文件", false},
      {"nested without end",
       R"({"data":{"ver_info":)" + std::string(100000, '[') + std::string(100000, ']') + "}}",
       false, "built-in/image:1", "", "JSON nested deeper than", false},
      {"a kept cache that does not decode", "<html>", true, "built-in/image:1", "",
       "解析 JSON 文件", true, "[1,2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture, so the image setting and the cache file are put back before
    // each one.
    sdk_image_.Set("built-in/image:1");
    fs::remove(dir_ / "cache/vestrla.json");
    if (c.cache_before) WriteFile(dir_ / "cache/vestrla.json", c.cache_before);
    ServeInfo(c.answer);
    LogCapture log;
    auto updater = Make();
    Error e = updater->Init_system_config();
    // Waits for the work begun by the start-up call, so that the log, the settings and the cache
    // file are final when they are checked.
    updater->WaitForRuns();
    // A useless answer alone is no failure: "<html>" without a cache file still starts. It fails
    // when the updater has to fall back on a kept cache and that does not decode either, as with
    // "[1,2".
    EXPECT_EQ(static_cast<bool>(e), c.fails) << e.Message();
    EXPECT_EQ(sdk_image_.Get(), c.sdk_image);
    EXPECT_EQ(updater->Snapshot()->config.VerInfo.Version, c.newest);
    if (!c.logged.empty()) {
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    }
    EXPECT_EQ(fs::exists(dir_ / "cache/vestrla.json"), c.cached);
    // A new cache must equal the answer byte for byte. Where a cache was there before, it is
    // enough that it still exists.
    if (c.cached && !c.cache_before) {
      EXPECT_EQ(ReadFile(dir_ / "cache/vestrla.json"), c.answer);
    }
  }
}

TEST_F(SysUpdaterTest, ProgramPackageReplacesTheProgramAndStartsItAfterTheSaves) {
  const std::string pkg = dir_ / "cache/1.2.0.zip";
  MakePackage(pkg, {{"prog", "new program"}, {"ver.txt", "1.2.0"}});
  auto updater = Make();
  ASSERT_FALSE(updater->ReplaceAndRestart(pkg));
  EXPECT_EQ(ReadFile(dir_ / "bin/prog"), "new program");
  // The running program is moved aside and not overwritten, which leaves its old content beside
  // the new one.
  EXPECT_EQ(ReadFile(dir_ / "bin/prog.tmp"), "old program");
  EXPECT_EQ(ReadFile(dir_ / "bin/ver.txt"), "1.2.0");
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "bin/prog").c_str(), &st), 0);
  // The new program has to be executable, or the start that follows could not run it.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The stores are saved before the successor starts, so that it reads current data, and this
  // process ends last.
  EXPECT_EQ(events_, (std::vector<std::string>{"save", "start " + dir_ / "bin/prog", "end"}));

  // The successor's start clears the program moved aside.
  ServeInfo("{}");
  auto successor = Make();
  EXPECT_FALSE(successor->Init_system_config());
  EXPECT_FALSE(fs::exists(dir_ / "bin/prog.tmp"));
  // The successor takes its version from the ver.txt of the package, although the setting began as
  // 1.0.0.
  EXPECT_EQ(successor->Snapshot()->local_version, "1.2.0");
}

// An installation is on the trail before the process ends for it: the
// versions, the package's digest and the outcome; so is a package that is
// not the one announced.
TEST_F(SysUpdaterTest, InstallationsAreRecordedBeforeTheProcessEnds) {
  AuditLog audit(testing::TestAuditOptions(dir_.path()));
  MakePackage(dir_ / "pkg.zip", {{"prog", "new program"}, {"ver.txt", "1.2.0"}});
  // Read once, so that the served body, the announced size and the expected digest come from the
  // same bytes.
  const std::string bytes = ReadFile(dir_ / "pkg.zip");
  server_.On("/pkg", [bytes](const testing::TestRequest&, int) {
    return TestHttpServer::Response(200, bytes);
  });
  struct Case {
    const char* name;
    std::string hash;  // announced
    int64_t code;
    const char* sha256;  // of the package recorded
  } cases[] = {
      {"not the announced package", std::string(64, 'a'), 500, nullptr},
      {"installed", Sha256Hex(bytes), 200, nullptr},
  };
  // The refused package comes first. It must leave the old program in place, which could no longer
  // be checked once the second case has installed the new one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The doubled braces are how fmt writes a literal brace; the single pairs take the address,
    // size and digest.
    ServeInfo(fmt::format(R"({{"data":{{"ver_info":{{"ver":"1.2.0","url":"{}","size":{},"hash":"{}"}}}}}})",
                          server_.Url("/pkg"), bytes.size(), c.hash));
    auto updater = Make(&audit);
    ASSERT_FALSE(updater->Init_system_config());
    updater->WaitForRuns();
    // Drops notes from the start-up, so that the last event checked below belongs to this
    // installation.
    events_.clear();
    const int64_t before = audit.Find({.act = "update"}).count;
    updater->UpdateSys(true);
    updater->WaitForRuns();
    AuditPage page = audit.Find({.act = "update"});
    ASSERT_GT(page.count, before) << c.name;
    auto rec = nlohmann::json::parse(page.lines[0]);
    EXPECT_EQ(rec["act"], "program");
    EXPECT_EQ(rec["from"], "1.0.0");
    EXPECT_EQ(rec["to"], "1.2.0");
    EXPECT_EQ(rec["code"], c.code) << rec;
    // The digest recorded is that of the bytes received, in the refused case too, where it differs
    // from the announced one.
    EXPECT_EQ(rec["sha256"], Sha256Hex(bytes));
    if (c.code == 200) {
      // Written before the end: the hook saw it there.
      EXPECT_EQ(events_.back(), "end records=" + std::to_string(before + 1));
      EXPECT_EQ(ReadFile(dir_ / "bin/prog"), "new program");
    } else {
      EXPECT_EQ(ReadFile(dir_ / "bin/prog"), "old program");
    }
  }
}

TEST_F(SysUpdaterTest, ResourcePackageCarryingTheProgramIsRefused) {
  const std::string pkg = dir_ / "cache/1.1.5.res.zip";
  MakePackage(pkg, {{"html/index.html", "evil"}, {"prog", "evil program"}});
  auto updater = Make();
  // One forbidden entry refuses the whole package. The harmless-looking page in it must not be
  // installed either.
  Error e = updater->ReplaceAndRestart(pkg, /*resource=*/true);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("拒绝安装"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ / "bin/prog"), "old program");
  EXPECT_FALSE(fs::exists(dir_ / "bin/html"));
  // The directory in which the package would be unpacked is absent too, so no part of the refused
  // package stays behind.
  EXPECT_FALSE(fs::exists(dir_ / "cache/1.1.5.res"));
  EXPECT_TRUE(events_.empty());
}

TEST_F(SysUpdaterTest, VersionsFromTheServiceNeverNameAPathOutsideTheCache) {
  ServeInfo(R"({"data":{"ver_info":{"ver":"9.9.9/../../bin/x","resver":"../../x"}}})");
  LogCapture log;
  auto updater = Make();
  // Start-up accepts the information as it is. The version is judged when an update would use it
  // as a file name.
  ASSERT_FALSE(updater->Init_system_config());
  updater->WaitForRuns();
  EXPECT_TRUE(updater->UpdateSys(true));
  EXPECT_NE(log.Text().find("版本号不合法"), std::string::npos);
  std::vector<std::string> made;
  // The whole directory is listed, so a stray file shows wherever it lands. From the cache,
  // 9.9.9/../../bin/x would climb back to the installation and into bin.
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    made.push_back(fs::relative(e.path(), dir_.path()).string());
  }
  // Directory iteration has no fixed order, so the paths are sorted before they are compared.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made,
            (std::vector<std::string>{"bin", "bin/prog", "cache", "cache/vestrla.json", "html"}));
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace korven
