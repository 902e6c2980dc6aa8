// The real korven binary on a first start: the initial administrator, the
// customer-data file, and data files that survive the process being killed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "child_process.h"
#include "test_util.h"
#include "yamlStore.h"
#include "yamlText.h"

namespace korven {
namespace {

using testing::ChildProcess;
using testing::TempDir;
using testing::WaitUntil;

using testing::Count;
using testing::Log;

// The accounts in admin.yaml, or null when the file is missing or unreadable.
nlohmann::json Accounts(const TempDir& dir) {
  auto doc = ParseYamlText(ChildProcess::Slurp(dir / "config/admin.yaml"));
  if (!doc.ok() || !doc->is_object() || !doc->contains("account")) return nullptr;
  return (*doc)["account"];
}

class FirstStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KORVEN_INIT_ADMIN_PWD");
    testing::UseFreeHttpPort();
  }
};

TEST_F(FirstStartTest, CreatesTheAdministratorOnceAndNeverShowsItsPassword) {
  TempDir dir;
  ChildProcess first({KORVEN_BIN}, dir.path(), "first");
  ASSERT_TRUE(WaitUntil([&] { return Log(dir).find("程序正在运行...") != std::string::npos; },
                        std::chrono::seconds(20)))
      << Log(dir) << first.Stderr();
  EXPECT_EQ(ChildProcess::Slurp(dir / "config/CData.yaml"), "data: []\n");
  // The save task writes the new administrator at its first tick.
  ASSERT_TRUE(WaitUntil([&] { return Accounts(dir).size() == 1; }, std::chrono::seconds(20)))
      << ChildProcess::Slurp(dir / "config/admin.yaml");
  first.Signal(SIGTERM);
  ASSERT_EQ(first.WaitFor(std::chrono::seconds(10)), 0);

  nlohmann::json accounts = Accounts(dir);
  ASSERT_EQ(accounts.size(), 1u);
  const auto& admin = accounts[0];
  EXPECT_EQ(admin["uname"], "admin");
  EXPECT_EQ(admin["type"], 1);
  EXPECT_EQ(admin["status"], 1);
  EXPECT_EQ(admin["remark"], "管理员");
  EXPECT_EQ(admin["ltime"], 0);
  EXPECT_TRUE(std::regex_match(admin["pwd"].get<std::string>(), std::regex("[0-9a-f]{32}")));

  std::string password = ChildProcess::Slurp(dir / "config/initial_admin_password");
  ASSERT_GT(password.size(), 1u);
  password.pop_back();
  std::string log = Log(dir);
  EXPECT_EQ(Count(log, "创建初始管理员帐号:admin,请尽快修改"), 1u) << log;
  EXPECT_NE(log.find("initial_admin_password"), std::string::npos);
  for (const std::string& out : {log, first.Stdout(), first.Stderr()}) {
    EXPECT_EQ(out.find(password), std::string::npos);
  }

  // A second start adds nothing.
  ChildProcess second({KORVEN_BIN}, dir.path(), "second");
  ASSERT_TRUE(
      WaitUntil([&] { return Count(Log(dir), "程序正在运行...") == 2; }, std::chrono::seconds(20)));
  second.Signal(SIGTERM);
  ASSERT_EQ(second.WaitFor(std::chrono::seconds(10)), 0);
  EXPECT_EQ(Count(Log(dir), "创建初始管理员帐号:admin"), 1u);
  EXPECT_EQ(Accounts(dir), accounts);
  EXPECT_EQ(ChildProcess::Slurp(dir / "config/initial_admin_password"), password + "\n");
}

TEST_F(FirstStartTest, UnreadableAccountFileStopsTheStartAndIsKept) {
  TempDir dir;
  std::filesystem::create_directories(dir / "config");
  const std::string broken = "account: [unclosed\n";
  testing::WriteFile(dir / "config/admin.yaml", broken);
  ChildProcess korven({KORVEN_BIN}, dir.path());
  EXPECT_EQ(korven.WaitFor(std::chrono::seconds(20)), 1);
  EXPECT_NE(Log(dir).find("加载数据出错: 读取帐号配置文件出错: "), std::string::npos) << Log(dir);
  EXPECT_EQ(ChildProcess::Slurp(dir / "config/admin.yaml"), broken);
}

// Killed while starting, while running or in the middle of its shutdown saves,
// the process never leaves a store without its data file.
TEST_F(FirstStartTest, KillingAtAnyMomentKeepsTheDataFiles) {
  TempDir dir;
  std::mt19937 rng(7);
  bool created = false;
  for (int round = 0; round < 8; ++round) {
    size_t started = Count(Log(dir), "程序正在运行...");
    ChildProcess korven({KORVEN_BIN}, dir.path(), "round");
    if (round % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return Count(Log(dir), "程序正在运行...") > started; },
                            std::chrono::seconds(20)));
      korven.Signal(SIGTERM);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    }
    korven.Signal(SIGKILL);
    korven.Wait();
    bool admin_exists = std::filesystem::exists(dir / "config/admin.yaml");
    bool cdata_exists = std::filesystem::exists(dir / "config/CData.yaml");
    if (created) {
      EXPECT_TRUE(admin_exists && cdata_exists) << "round " << round;
    }
    created = created || (admin_exists && cdata_exists);
    if (admin_exists) {
      EXPECT_TRUE(Accounts(dir).is_array()) << "round " << round;
      EXPECT_LE(Accounts(dir).size(), 1u);
    }
    if (cdata_exists) {
      auto cdata = ParseYamlText(ChildProcess::Slurp(dir / "config/CData.yaml"));
      ASSERT_TRUE(cdata.ok()) << "round " << round;
      EXPECT_EQ((*cdata)["data"], nlohmann::json::array());
    }
  }
  EXPECT_TRUE(created);
}

}  // namespace
}  // namespace korven
