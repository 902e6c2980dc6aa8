// The real korven binary on a first start: the initial administrator, the
// customer-data file, and data files that survive the process being killed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "child_process.h"
#include "fleet_fixture.h"
#include "passwordHash.h"
#include "test_http_client.h"
#include "test_util.h"
#include "yamlStore.h"
#include "yamlText.h"

namespace korven {
namespace {

using testing::ChildProcess;
using testing::FormOf;
using testing::RawHttpClient;
using testing::TempDir;
using testing::WaitUntil;
using json = nlohmann::json;

using testing::Count;
using testing::Log;

// The accounts in admin.yaml, or null when the file is missing or unreadable.
nlohmann::json Accounts(const TempDir& dir) {
  auto doc = ParseYamlText(ChildProcess::Slurp(dir / "config/admin.yaml"));
  if (!doc.ok() || !doc->is_object() || !doc->contains("account")) return nullptr;
  return (*doc)["account"];
}

// The permission bits of `path`, not following links.
unsigned ModeOf(const std::string& path) {
  struct stat st;
  // The mask drops the file-type bits, so a regular file's 0100600 comes back as 0600. A failed
  // lstat gives all ones, which no masked mode can equal, so a missing path fails the comparison.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
}

// Keeps one port per test and talks to korven over it with plain form posts. Tests that only need
// files, logs or exit codes create the ChildProcess themselves. The ones that post go through
// Start first, because Post needs a listening process.
class FirstStartTest : public ::testing::Test {
 protected:
  // The generated-password path is taken only while this variable is unset, so a value left by the
  // environment or another test is removed before a child starts.
  void SetUp() override {
    ::unsetenv("KORVEN_INIT_ADMIN_PWD");
    port_ = testing::UseFreeHttpPort();
  }
  // Starts korven in `dir` and waits until it answers.
  std::unique_ptr<ChildProcess> Start(const TempDir& dir, const std::string& tag) {
    auto korven = std::make_unique<ChildProcess>(std::vector<std::string>{KORVEN_BIN}, dir.path(), tag);
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void.
    // After a timeout the failure is recorded and the caller still gets the process.
    EXPECT_TRUE(
        WaitUntil([&] { return RawHttpClient(port_).connected(); }, std::chrono::seconds(30)))
        << Log(dir);
    return korven;
  }
  // The form goes out as it is, so values with spaces or special characters have to pass through
  // FormOf first. Refusals also arrive with HTTP status 200; the outcome is in the JSON's "code",
  // which callers check themselves.
  json Post(const std::string& form) {
    auto r = RawHttpClient(port_).Request(
        "POST /ajax.php HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_EQ(r.status, 200) << form;
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of a
    // throw.
    return json::parse(r.body, nullptr, false);
  }
  json LoginAnswer(const std::string& name, const std::string& pw) {
    return Post(FormOf({{"c", "home"}, {"a", "login"}, {"adminname", name}, {"password", pw}}));
  }
  // Needs no token, so it works before a login. When "data" is not an array the result is an empty
  // list.
  std::vector<std::string> Messages() {
    json r = Post("c=system&a=message&act=get");
    std::vector<std::string> out;
    if (r["data"].is_array()) {
      for (const auto& m : r["data"]) out.push_back(m.get<std::string>());
    }
    return out;
  }
  int port_ = 0;
};

TEST_F(FirstStartTest, CreatesTheAdministratorOnceAndNeverShowsItsPassword) {
  TempDir dir;
  ChildProcess first({KORVEN_BIN}, dir.path(), "first");
  ASSERT_TRUE(WaitUntil([&] { return Log(dir).find("程序正在运行...") != std::string::npos; },
                        std::chrono::seconds(20)))
      << Log(dir) << first.Stderr();
  // Read once without polling: this file must already be there when the running line is logged,
  // unlike admin.yaml, which is waited for below.
  EXPECT_EQ(ChildProcess::Slurp(dir / "config/CData.yaml"), "data: []\n");
  // The save task writes the new administrator at its first tick.
  ASSERT_TRUE(WaitUntil([&] { return Accounts(dir).size() == 1; }, std::chrono::seconds(20)))
      << ChildProcess::Slurp(dir / "config/admin.yaml");
  // Stopping the process first means nothing rewrites the files while they are compared.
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
  // The unpadded base64 lengths fix the sizes: 22 characters hold a 16-byte salt and 43 hold a
  // 32-byte hash. ln=14 is the base-2 logarithm of the cost, 16384.
  EXPECT_TRUE(std::regex_match(admin["pwd"].get<std::string>(),
                               std::regex(R"(\$scrypt\$ln=14,r=8,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << admin["pwd"];

  std::string password = ChildProcess::Slurp(dir / "config/initial_admin_password");
  // At least one character must remain once the newline is removed; an empty password would be
  // "found" in every text searched below.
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
  // The log keeps the first run's lines, so the second start is recognised by a count of 2; merely
  // finding the text would succeed at once.
  ASSERT_TRUE(
      WaitUntil([&] { return Count(Log(dir), "程序正在运行...") == 2; }, std::chrono::seconds(20)));
  second.Signal(SIGTERM);
  ASSERT_EQ(second.WaitFor(std::chrono::seconds(10)), 0);
  EXPECT_EQ(Count(Log(dir), "创建初始管理员帐号:admin"), 1u);
  // The whole list is compared, digest included, so hashing the password again with a fresh salt
  // would show up as a difference.
  EXPECT_EQ(Accounts(dir), accounts);
  EXPECT_EQ(ChildProcess::Slurp(dir / "config/initial_admin_password"), password + "\n");
}

// The generated password logs in with the demand to change it; the first
// change (refused while it breaks the password rules) deletes the file and
// withdraws the first-start notice, and the demand is gone. Everything in the
// configuration directory is private to korven's user.
TEST_F(FirstStartTest, TheGeneratedPasswordMustBeChangedAndThenItsFileGoes) {
  TempDir dir;
  auto korven = Start(dir, "korven");
  const std::string pw_file = dir / "config/initial_admin_password";
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(pw_file); }, std::chrono::seconds(10)));
  std::string password = ChildProcess::Slurp(pw_file);
  password.pop_back();
  const std::string notice = "初次启动创建初始管理员帐号:admin,请尽快登陆修改";
  EXPECT_EQ(Messages(), std::vector<std::string>{notice});

  json login = LoginAnswer("admin", password);
  ASSERT_EQ(login["code"], 200) << login;
  EXPECT_EQ(login["data"]["must_change_pwd"], true) << login;
  const std::string token = login["data"]["token"];
  // The demand belongs to the session's answers too, not just to the login: a later check with the
  // same token repeats it.
  json check = Post("c=home&a=check&token=" + token);
  EXPECT_EQ(check["data"]["must_change_pwd"], true) << check;

  auto editpwd = [&](const std::string& oldpwd, const std::string& newpwd) {
    return Post("c=admin&a=info&act=editpwd&token=" + token + "&" +
                FormOf({{"id", "admin"}, {"oldpwd", oldpwd}, {"newpwd", newpwd}}));
  };
  for (const char* weak : {"short", "Admin", "ADMIN"}) {
    json r = editpwd(password, weak);
    EXPECT_EQ(r["code"], 106) << weak;
    EXPECT_EQ(r["msg"], "密码至少8个字符，且不能与帐号相同") << weak;
  }
  // A refused change has no side effects: the file and the notice both outlast the three attempts.
  EXPECT_TRUE(std::filesystem::exists(pw_file));
  EXPECT_EQ(Messages(), std::vector<std::string>{notice});

  json changed = editpwd(password, "a new secret");
  ASSERT_EQ(changed["code"], 200) << changed;
  // Checked without waiting, so the file and the notice have to be gone before the successful
  // answer is sent.
  EXPECT_FALSE(std::filesystem::exists(pw_file));
  EXPECT_TRUE(Messages().empty());
  EXPECT_NE(Log(dir).find("已删除文件：" + pw_file), std::string::npos);
  EXPECT_EQ(LoginAnswer("admin", password)["msg"], "Uname admin pwd error");
  json again = LoginAnswer("admin", "a new secret");
  ASSERT_EQ(again["code"], 200) << again;
  EXPECT_FALSE(again["data"].contains("must_change_pwd")) << again;
  // The login data's members as they were, the demand only added to them.
  std::set<std::string> members;
  for (const auto& [k, v] : again["data"].items()) members.insert(k);
  EXPECT_EQ(members, (std::set<std::string>{"adminname", "login_time", "token", "type"}));

  // Wait for the new digest to be saved, then look at every file's mode.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ChildProcess::Slurp(dir / "config/admin.yaml").find("$scrypt$") != std::string::npos &&
               std::filesystem::exists(dir / "config/admin/Permission.yaml");
      },
      std::chrono::seconds(30)));
  // The directory is walked only after the process has ended, so no save can create or rename
  // files during the iteration.
  korven->Signal(SIGTERM);
  ASSERT_EQ(korven->WaitFor(std::chrono::seconds(10)), 0);
  // The recursive iterator does not yield its starting directory, so that one is checked
  // separately.
  EXPECT_EQ(ModeOf(dir / "config"), 0700u);
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "config")) {
    const unsigned expected = e.is_directory() ? 0700u : 0600u;
    EXPECT_EQ(ModeOf(e.path()), expected) << e.path();
    ++files;
  }
  EXPECT_GE(files, 8u) << "admin.yaml and its backup, the other stores, admin's directory";
}

// What an earlier version left: a configuration readable by every local user
// and MD5 digests. At start the modes are tightened (one line says so); the
// old digest logs in, and the new form reaches the file; wrong passwords get
// the answer they always got.
TEST_F(FirstStartTest, AnInstallationOfAnEarlierVersion) {
  TempDir dir;
  std::filesystem::create_directories(dir / "config/ops");
  const std::string md5 = LegacyPasswordDigest("old operator pw", "k0rv3n-s4lt-2025");
  testing::WriteFile(dir / "config/admin.yaml",
                     "account:\n    - uname: ops\n      pwd: " + md5 +
                         "\n      type: 1\n      remark: \"\"\n      status: 1\n");
  testing::WriteFile(dir / "config/ops/CData.yaml", "data: []\n");
  testing::WriteFile(dir / "config/main.yaml", "Main:\n  LOGIN_EXPIRE_TIME: 7200\n");
  // The modes are set explicitly because those given at creation depend on the umask of whoever
  // runs the test.
  for (const char* p : {"config", "config/ops"}) ::chmod((dir / p).c_str(), 0755);
  for (const char* p : {"config/admin.yaml", "config/ops/CData.yaml", "config/main.yaml"}) {
    ::chmod((dir / p).c_str(), 0644);
  }

  auto korven = Start(dir, "korven");
  // Two directories and two files are tightened, yet the count must be exactly 1: one line covers
  // them all.
  EXPECT_TRUE(WaitUntil([&] { return Count(Log(dir), "已改为仅属主可访问") == 1; },
                        std::chrono::seconds(10)))
      << Log(dir);
  EXPECT_EQ(ModeOf(dir / "config"), 0700u);
  EXPECT_EQ(ModeOf(dir / "config/ops"), 0700u);
  EXPECT_EQ(ModeOf(dir / "config/admin.yaml"), 0600u);
  EXPECT_EQ(ModeOf(dir / "config/ops/CData.yaml"), 0600u);
  EXPECT_EQ(ModeOf(dir / "config/main.yaml"), 0644u) << "the operator's file";

  // Differs from the right password only in the case of its last letter.
  json wrong = LoginAnswer("ops", "old operator pW");
  EXPECT_EQ(wrong["code"], 800000);
  EXPECT_EQ(wrong["msg"], "Uname ops pwd error");
  json right = LoginAnswer("ops", "old operator pw");
  ASSERT_EQ(right["code"], 200) << right;
  EXPECT_FALSE(right["data"].contains("must_change_pwd"));
  // The view shows neither digest.
  json view = Post("c=admin&a=info&act=view&id=ops&token=" + right["data"]["token"].get<std::string>());
  ASSERT_EQ(view["code"], 200) << view;
  const std::string shown = view["data"]["password"];
  // The pattern also rules out the scrypt form, which contains "$". The value shown looks like an
  // MD5 digest but must not be the stored one.
  EXPECT_TRUE(std::regex_match(shown, std::regex("[0-9a-f]{32}"))) << shown;
  EXPECT_NE(shown, md5);

  // The login above causes the new digest, but a later save writes it, so the file is polled.
  ASSERT_TRUE(WaitUntil(
      [&] { return ChildProcess::Slurp(dir / "config/admin.yaml").find("$scrypt$") != std::string::npos; },
      std::chrono::seconds(30)))
      << ChildProcess::Slurp(dir / "config/admin.yaml");
  EXPECT_EQ(ChildProcess::Slurp(dir / "config/admin.yaml").find(md5), std::string::npos);
  korven->Signal(SIGTERM);
  ASSERT_EQ(korven->WaitFor(std::chrono::seconds(10)), 0);

  // Start runs before the assignment destroys the old ChildProcess; that process has already been
  // waited for, so the port is free again. The login that follows is checked against the digest
  // read back from the file.
  korven = Start(dir, "again");
  EXPECT_EQ(LoginAnswer("ops", "old operator pw")["code"], 200);
  EXPECT_EQ(LoginAnswer("ops", "old operator")["msg"], "Uname ops pwd error");
  EXPECT_EQ(Count(Log(dir), "已改为仅属主可访问"), 1u) << "nothing left to tighten";
}

TEST_F(FirstStartTest, UnreadableAccountFileStopsTheStartAndIsKept) {
  TempDir dir;
  std::filesystem::create_directories(dir / "config");
  const std::string broken = "account: [unclosed\n";
  testing::WriteFile(dir / "config/admin.yaml", broken);
  // Start is not used here, since it would wait for a port that this process is not expected to
  // open.
  ChildProcess korven({KORVEN_BIN}, dir.path());
  EXPECT_EQ(korven.WaitFor(std::chrono::seconds(20)), 1);
  EXPECT_NE(Log(dir).find("加载数据出错: 读取帐号配置文件出错: "), std::string::npos) << Log(dir);
  // Byte-for-byte equality shows that neither a save nor a new administrator replaced the broken
  // file.
  EXPECT_EQ(ChildProcess::Slurp(dir / "config/admin.yaml"), broken);
}

// Killed while starting, while running or in the middle of its shutdown saves,
// the process never leaves a store without its data file.
TEST_F(FirstStartTest, KillingAtAnyMomentKeepsTheDataFiles) {
  TempDir dir;
  // The fixed seed repeats the same delays on each run, though where they hit the process still
  // varies.
  std::mt19937 rng(7);
  bool created = false;
  for (int round = 0; round < 8; ++round) {
    // Taken before the launch, because the log spans all rounds and only a growing count shows
    // that this round's process is running.
    size_t started = Count(Log(dir), "程序正在运行...");
    ChildProcess korven({KORVEN_BIN}, dir.path(), "round");
    // Even rounds kill 0 to 299 ms after the launch, during or soon after the start. Odd rounds
    // wait until korven runs, then kill less than 20 ms after SIGTERM, to land in the shutdown
    // saves.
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
    // Early kills may come before the first files are written, so absence is accepted until both
    // have been seen together. The check precedes the update of the flag, so each round is judged
    // by the earlier ones.
    if (created) {
      EXPECT_TRUE(admin_exists && cdata_exists) << "round " << round;
    }
    created = created || (admin_exists && cdata_exists);
    if (admin_exists) {
      // A damaged file would make Accounts return null, which is not an array. The size limit
      // catches a restart that adds a second administrator.
      EXPECT_TRUE(Accounts(dir).is_array()) << "round " << round;
      EXPECT_LE(Accounts(dir).size(), 1u);
    }
    if (cdata_exists) {
      auto cdata = ParseYamlText(ChildProcess::Slurp(dir / "config/CData.yaml"));
      ASSERT_TRUE(cdata.ok()) << "round " << round;
      EXPECT_EQ((*cdata)["data"], nlohmann::json::array());
    }
  }
  // If the two files had never existed together, the check that they stay would not have run in
  // any round.
  EXPECT_TRUE(created);
}

}  // namespace
}  // namespace korven
