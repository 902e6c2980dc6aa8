// The real korven binary's device inventory files: the node tree and the
// operators' groups on a first start, and an account's own directory on its
// first login, written again by the shutdown save.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "test_http_client.h"
#include "test_util.h"
#include "yamlStore.h"
#include "yamlText.h"

namespace korven {
namespace {

using testing::ChildProcess;
using testing::RawHttpClient;
using testing::RawResponse;
using testing::TempDir;
using testing::WaitUntil;

// Runs the server as a child process in a temporary directory and compares the YAML files found
// there with what a start, a login and a SIGTERM should leave. Start launches the binary and waits
// until its port takes a connection, Post sends a form to it, and Yaml reads a file back as JSON.
// Files are read both while the process lives and after it has exited, because the save at
// shutdown writes them again. The second test launches its processes without Start, since they are
// expected to exit before they serve anything.
class InventoryBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override { port_ = testing::UseFreeHttpPort(); }

  std::unique_ptr<ChildProcess> Start() {
    ::setenv("KORVEN_INIT_ADMIN_PWD", "inv pass", 1);
    auto korven = std::make_unique<ChildProcess>(std::vector<std::string>{KORVEN_BIN}, dir_.path());
    ::unsetenv("KORVEN_INIT_ADMIN_PWD");
    // A fatal ASSERT cannot stand in a function that returns a value, so a start that takes over
    // 20 seconds is recorded with the server's log and the process is returned all the same.
    EXPECT_TRUE(
        WaitUntil([&] { return RawHttpClient(port_).connected(); }, std::chrono::seconds(20)))
        << ChildProcess::SlurpLog(dir_ / "korven.log");
    return korven;
  }
  nlohmann::json Post(const std::string& form) {
    RawResponse r = RawHttpClient(port_).Request(
        "POST /ajax.php HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_EQ(r.status, 200);
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  nlohmann::json Yaml(const std::string& rel) {
    auto doc = ParseYamlText(ChildProcess::Slurp(dir_ / rel));
    // Text that does not parse gives a null value. Indexing it yields null again, which has size 0
    // and differs from an empty array, so the comparisons below fail on a broken file.
    return doc.ok() ? *doc : nlohmann::json();
  }

  TempDir dir_;
  int port_ = 0;
};

TEST_F(InventoryBinaryTest, FirstStartAndFirstLoginCreateTheInventoryFiles) {
  auto korven = Start();
  EXPECT_EQ(ChildProcess::Slurp(dir_ / "config/Terms.yaml"), "nodes: []\n");
  EXPECT_EQ(ChildProcess::Slurp(dir_ / "config/TGroup.yaml"), "groups: []\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config/admin"));

  auto login = Post("c=home&a=login&adminname=admin&password=inv+pass");
  ASSERT_EQ(login["code"], 200) << login;
  EXPECT_EQ(ChildProcess::Slurp(dir_ / "config/admin/CData.yaml"), "data: []\n");
  EXPECT_EQ(ChildProcess::Slurp(dir_ / "config/admin/Permission.yaml"), "data: []\n");
  ASSERT_TRUE(std::filesystem::exists(dir_ / "config/admin/AGroup.yaml"));

  korven->Signal(SIGTERM);
  // The files may be read only after the exit, as the shutdown save could still be writing them
  // before it.
  ASSERT_EQ(korven->WaitFor(std::chrono::seconds(10)), 0);
  nlohmann::json groups = Yaml("config/admin/AGroup.yaml")["groups"];
  ASSERT_EQ(groups.size(), 1u) << ChildProcess::Slurp(dir_ / "config/admin/AGroup.yaml");
  EXPECT_EQ(groups[0]["id"], "ALL");
  EXPECT_EQ(groups[0]["name"], "ALL");
  EXPECT_EQ(Yaml("config/Terms.yaml")["nodes"], nlohmann::json::array());
  EXPECT_EQ(Yaml("config/TGroup.yaml")["groups"], nlohmann::json::array());

  // A second start finds everything in place and a login changes nothing.
  korven = Start();
  ASSERT_EQ(Post("c=home&a=login&adminname=admin&password=inv+pass")["code"], 200);
  korven->Signal(SIGTERM);
  ASSERT_EQ(korven->WaitFor(std::chrono::seconds(10)), 0);
  EXPECT_EQ(Yaml("config/admin/AGroup.yaml")["groups"], groups);
}

TEST_F(InventoryBinaryTest, UnreadableTreeOrGroupFileStopsTheStartAndIsKept) {
  struct Case {
    const char* file;
    const char* log;
  };
  for (const Case& c : {Case{"config/Terms.yaml", "加载Node数据文件[Terms]出错: "},
                        Case{"config/TGroup.yaml", "加载Group数据文件[TGroup]出错: "}}) {
    TempDir dir;
    // The bracket opens a flow sequence that is never closed, so this is a syntax error and not
    // merely an unexpected key.
    const std::string broken = "key: [unclosed\n";
    testing::WriteFile(dir / c.file, broken);
    ChildProcess korven({KORVEN_BIN}, dir.path());
    EXPECT_EQ(korven.WaitFor(std::chrono::seconds(20)), 1) << c.file;
    EXPECT_NE(ChildProcess::SlurpLog(dir / "korven.log").find(c.log), std::string::npos) << c.file;
    EXPECT_EQ(ChildProcess::Slurp(dir / c.file), broken);
  }
}

}  // namespace
}  // namespace korven
