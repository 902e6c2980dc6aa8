/*
 * Drives the account manager through whole life cycles in a scratch directory: first start,
 * logins, password changes, saves and restarts, then checks the digests, the YAML file, the
 * messages and the log. The fixture owns the directory, the fake clock and the message list, and
 * hands them to the managers it opens, so a test can close one manager and open another on the
 * same files to play a restart. Timestamps follow the fake clock and move when a test advances it.
 * The change count of the store is used throughout to tell which operations mark data as needing a
 * save. Two smaller groups check the rule for new passwords and the calls made to a linked rights
 * loader.
 */
#include "accountMgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "messageMgr.h"
#include "stores_testing.h"

namespace korven {
namespace {

using namespace stores_testing;

// Digests cheap enough for many per test; the form is the real one.
constexpr ScryptCost kCheapCost{10, 8, 1};

// Reduces the result of a password check to its match flag, so a test can compare a password with
// a digest without going through a login, which would also update the account.
bool Matches(const AccountManager& mgr, const std::string& password, const std::string& stored) {
  return mgr.checkPassword(password, stored).match;
}

// A manager made here holds a pointer to messages_ and options built on clock_. Both are members,
// so they outlive the managers that tests keep in local variables.
class AccountManagerTest : public ::testing::Test {
 protected:
  // Passing nullopt means that no initial password is configured, which makes a first start
  // generate one. The salt must stay equal to the one the tests pass to LegacyPasswordDigest, or
  // the MD5 digests they write into account files would not verify.
  AccountOptions Options(std::optional<std::string> initial = "init-pass") {
    AccountOptions o;
    o.salt = "0123456789abcdef";
    o.pwd_cost = kCheapCost;
    o.initial_password = std::move(initial);
    o.messages = &messages_;
    o.store = ManualOptions(clock_);
    return o;
  }
  // Each call loads whatever config_dir_ holds at that moment, so a second call in one test acts
  // as a restart. A failure to open is reported with EXPECT and yields null, which is why several
  // tests assert on the pointer before using it.
  std::unique_ptr<AccountManager> Open(std::optional<std::string> initial = "init-pass") {
    auto mgr = NewAccountManager(config_dir_, "admin", Options(std::move(initial)));
    EXPECT_TRUE(mgr.ok()) << mgr.error().Message();
    return mgr.ok() ? std::move(*mgr) : nullptr;
  }

  // Must be declared before config_dir_, whose initializer uses it; members are initialized in
  // order of declaration.
  ScratchDir dir_;
  // As the configuration directory is given: with a trailing slash, not yet created.
  std::string config_dir_ = dir_ / "config/";
  FakeClock clock_;
  MessageManager messages_;
};

TEST_F(AccountManagerTest, NewDigestsAreScryptAndOldOnesStillVerify) {
  // No pwd_cost is set here, unlike in Options(), so the digest below shows the default cost,
  // ln=14. With ln as the base-2 logarithm, that is N = 16384.
  AccountOptions o;
  // The old digest is MD5 over the password followed by the salt: "a" + "bc" gives "abc", whose
  // MD5 is a published test vector. The check thus does not depend on the project's own digest
  // code.
  o.salt = "bc";
  AccountManager mgr(dir_.path(), "admin", o);
  auto digest = mgr.encryptPassword("a");
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(digest->rfind("$scrypt$ln=14,r=8,p=1$", 0), 0u) << *digest;
  EXPECT_TRUE(Matches(mgr, "a", *digest));
  // MD5("abc"): the digest of earlier versions with the installation salt.
  EXPECT_TRUE(Matches(mgr, "a", "900150983cd24fb0d6963f7d28e17f72"));
  EXPECT_FALSE(Matches(mgr, "b", "900150983cd24fb0d6963f7d28e17f72"));
}

TEST_F(AccountManagerTest, FirstStartWithoutPasswordWritesOneForTheOwnerOnly) {
  std::unique_ptr<AccountManager> mgr;
  std::string log;
  {
    // The capture is limited to the opening of the manager, so the text examined later is what the
    // first start logged.
    LogCapture capture;
    mgr = Open(std::nullopt);
    ASSERT_TRUE(mgr);
    log = capture.Text();
  }
  std::string pw_file = dir_ / "config/initial_admin_password";
  std::string password = ReadText(pw_file);
  // ASSERT rather than EXPECT, because back() and pop_back() on an empty string are undefined.
  ASSERT_FALSE(password.empty());
  ASSERT_EQ(password.back(), '\n');
  // The file holds the password and a newline. The newline is not part of the password and has to
  // go before the password is checked or searched for in the log.
  password.pop_back();
  EXPECT_GE(password.size(), 16u);
  struct stat st;
  ASSERT_EQ(::stat(pw_file.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An empty name, type 0 and ACC_STATUS_NONE each switch their filter off, so the count covers
  // every account. The result must be 1 before list[0] may be read.
  auto [count, list] = mgr->SearchAccountList("", 0, ACC_STATUS_NONE, 1, 10);
  ASSERT_EQ(count, 1);
  AccountInfo admin = list[0]->Snapshot();
  EXPECT_EQ(admin.Uname, "admin");
  EXPECT_EQ(admin.Type, ACC_TYPE_ADMIN);
  EXPECT_EQ(admin.Status, ACC_ENABLE);
  EXPECT_EQ(admin.Remark, "管理员");
  EXPECT_EQ(admin.Pwd.rfind("$scrypt$", 0), 0u) << admin.Pwd;
  EXPECT_TRUE(Matches(*mgr, password, admin.Pwd));
  EXPECT_EQ(admin.CTime, clock_.Now());
  // Creating the account is not a login, so the last login time stays 0 while the creation time is
  // set.
  EXPECT_EQ(admin.LTime, 0);

  EXPECT_EQ(messages_.GetAllMessagesList(),
            std::vector<std::string>{"初次启动创建初始管理员帐号:admin,请尽快登陆修改"});
  EXPECT_NE(log.find("创建初始管理员帐号:admin,请尽快修改"), std::string::npos) << log;
  EXPECT_NE(log.find(pw_file), std::string::npos) << "the password file's path is logged";
  EXPECT_EQ(log.find(password), std::string::npos) << "the password is never logged";
  // Opening writes an empty list at once, and the administrator exists only in memory until a
  // save. The pending change checked next is what brings the account into the file.
  EXPECT_EQ(ReadText(dir_ / "config/admin.yaml"), "account: []\n") << "created at once";
  EXPECT_EQ(mgr->Store().ChangeCount(), 1) << "the next tick saves the administrator";

  // Second start: nothing new.
  ASSERT_TRUE(mgr->SaveToYaml().ok());
  // The account was saved just above, so the second manager finds it in the file and has no reason
  // to create another.
  mgr.reset();
  // A separate list is needed because messages_ still holds the notice of the first start, which
  // would hide whether the second one posted anything.
  MessageManager second_messages;
  auto options = Options(std::nullopt);
  options.messages = &second_messages;
  auto again = NewAccountManager(config_dir_, "admin", options);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->SearchAccountList("", 0, ACC_STATUS_NONE, 1, 10).first, 1);
  EXPECT_TRUE(second_messages.GetAllMessagesList().empty());
  EXPECT_EQ(ReadText(pw_file), password + "\n");
  // The generated password still works after the restart, so the file left on disk remains
  // correct.
  EXPECT_TRUE((*again)->AccountLogin("admin", password, "127.0.0.1:5000").ok());
}

TEST_F(AccountManagerTest, FirstStartWithConfiguredPassword) {
  auto mgr = Open("configured-secret");
  ASSERT_TRUE(mgr);
  // The password file belongs to generated passwords; a configured one is already known to whoever
  // set it and is not written out.
  EXPECT_FALSE(Exists(dir_ / "config/initial_admin_password"));
  EXPECT_TRUE(mgr->AccountLogin("admin", "configured-secret", "1.2.3.4:1").ok());
  EXPECT_EQ(messages_.GetAllMessagesList().size(), 1u);
  EXPECT_FALSE(mgr->MustChangePassword("admin")) << "a configured password is not generated";
  // The notice asks for the first change, and goes with it.
  ASSERT_TRUE(mgr->AddAccount(ACC_TYPE_ADMIN, "root2", "first secret", "").ok());
  // An empty old password skips the check of the old one. The second account is an administrator
  // too, which shows that the notice is tied to the initial account and not to the account type.
  ASSERT_TRUE(mgr->UpdatePwd("root2", "", "second secret").ok());
  EXPECT_EQ(messages_.GetAllMessagesList().size(), 1u) << "another account's change is not it";
  ASSERT_TRUE(mgr->UpdatePwd("admin", "configured-secret", "new secret 1").ok());
  EXPECT_TRUE(messages_.GetAllMessagesList().empty());
}

TEST_F(AccountManagerTest, SavedFileHasTheExpectedBytesAndReloadsEqual) {
  auto mgr = Open();
  ASSERT_TRUE(mgr->AddAccount(ACC_TYPE_NORMAL, "张三", "pw", "").ok());
  ASSERT_TRUE(mgr->AccountLogin("张三", "pw", "10.0.0.9:33000").ok());
  {
    LogCapture capture;
    ASSERT_TRUE(mgr->SaveToYaml().ok());
    // config_dir_ already ends with a slash and the logged path adds another, so the expected text
    // contains "config//admin.yaml".
    EXPECT_NE(capture.Text().find("保存帐号配置文件成功：" + config_dir_ + "/admin.yaml"),
              std::string::npos);
  }
  std::string text = ReadText(dir_ / "config/admin.yaml");
  // The clock is not advanced in this test, so creation, change and login times are all the same
  // number and one string serves for the three keys.
  std::string t = std::to_string(clock_.Now());
  // Key order, indentation and quoting are part of the expectation. Changing how the file is
  // written breaks this block even if the file still loads.
  std::string zhang_block =
      "    - uname: 张三\n"
      "      pwd: " +
      (*mgr->GetAccount("张三"))->Pwd() +
      "\n"
      "      type: 3\n"
      "      remark: \"\"\n"
      "      status: 1\n"
      "      ctime: " +
      t + "\n      mtime: " + t + "\n      ltime: " + t +
      "\n"
      "      lip: \"10.0.0.9:33000\"\n";
  EXPECT_NE(text.find(zhang_block), std::string::npos) << text;
  EXPECT_EQ(text.rfind("account:\n", 0), 0u);

  auto reloaded = Open();
  for (const char* name : {"admin", "张三"}) {
    AccountInfo a = (*mgr->GetAccount(name))->Snapshot();
    AccountInfo b = (*reloaded->GetAccount(name))->Snapshot();
    // PwdGen is left out of the comparison: the block above has no key for it, so it does not
    // travel through the file.
    EXPECT_EQ(
        std::tie(a.Uname, a.Pwd, a.Type, a.Remark, a.Status, a.CTime, a.MTime, a.LTime, a.LIP),
        std::tie(b.Uname, b.Pwd, b.Type, b.Remark, b.Status, b.CTime, b.MTime, b.LTime, b.LIP))
        << name;
  }
}

TEST_F(AccountManagerTest, ReadsNumbersWrittenAsTextAndKeysInCapitals) {
  // A manager creates the directory by itself, but here the file must be in place before the
  // manager opens.
  std::filesystem::create_directories(config_dir_);
  // The keys are in mixed case and the numbers are quoted strings, yet they must load like the
  // plain form: Type "2" becomes ACC_TYPE_OPERATION, Status "0" becomes ACC_DISABLE and CTime "17"
  // becomes 17.
  WriteText(config_dir_ + "admin.yaml",
            "Account:\n  - {UName: ops, Pwd: x, Type: \"2\", Status: \"0\", CTime: \"17\"}\n");
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  AccountInfo a = (*mgr->GetAccount("ops"))->Snapshot();
  EXPECT_EQ(a.Type, ACC_TYPE_OPERATION);
  EXPECT_EQ(a.Status, ACC_DISABLE);
  EXPECT_EQ(a.CTime, 17);
  EXPECT_FALSE(mgr->GetAccount("admin").ok()) << "accounts exist: no initial administrator";
  EXPECT_TRUE(messages_.GetAllMessagesList().empty());

  WriteText(config_dir_ + "broken.yaml", "account: [\n");
  // The second argument picks the file, here broken.yaml, whose list is never closed. Opening must
  // fail and not go on with an empty account list.
  auto broken = NewAccountManager(config_dir_, "broken", Options());
  ASSERT_FALSE(broken.ok());
  // Only the front of the message is compared; what follows is detail about the particular
  // failure.
  EXPECT_EQ(broken.error().Message().rfind("加载数据出错: 读取帐号配置文件出错: ", 0), 0u)
      << broken.error().Message();
}

TEST_F(AccountManagerTest, Logins) {
  auto mgr = Open();
  // This is the live account and not a copy, so the checks below see what later logins do to it.
  auto admin = *mgr->GetAccount("admin");

  auto ok = mgr->AccountLogin("admin", "init-pass", "192.168.1.2:40000");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(admin->LIP(), "192.168.1.2:40000");
  EXPECT_EQ(admin->LTime(), clock_.Now());
  // The one change is the creation of the administrator at first start. Login time and address are
  // updated in memory without adding to the count.
  EXPECT_EQ(mgr->Store().ChangeCount(), 1) << "a login counts no change";

  // Moves the clock away from the time of the good login. Without this, a refused login that
  // wrongly set LTime would store the same value and go unnoticed.
  clock_.Advance(100);
  struct Case {
    std::string uname, pwd, error;
  };
  // An unknown name and a wrong password give different messages, an empty password is an ordinary
  // wrong one, and names are case-sensitive, so "Admin" is not "admin".
  const Case refused[] = {
      {"nobody", "init-pass", "Uname nobody not found"},
      {"admin", "wrong", "Uname admin pwd error"},
      {"admin", "", "Uname admin pwd error"},
      {"Admin", "init-pass", "Uname Admin not found"},
  };
  for (const auto& c : refused) {
    auto r = mgr->AccountLogin(c.uname, c.pwd, "9.9.9.9:1");
    ASSERT_FALSE(r.ok()) << c.uname << "/" << c.pwd;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_EQ(admin->LIP(), "192.168.1.2:40000") << "a refused login changes nothing";
  EXPECT_EQ(admin->LTime(), clock_.Now() - 100);

  ASSERT_TRUE(mgr->SetStatus("admin", ACC_DISABLE).ok());
  // The password is right, so the status alone accounts for the refusal.
  auto disabled = mgr->AccountLogin("admin", "init-pass", "9.9.9.9:1");
  ASSERT_FALSE(disabled.ok());
  EXPECT_EQ(disabled.error().Message(), "Uname admin disableed");
}

TEST_F(AccountManagerTest, UserNamesThatCannotBeDirectoriesAreRefused) {
  auto mgr = Open();
  // Covers path steps, both kinds of slash and control characters. The explicit length 5 keeps the
  // NUL inside the string; without it the name would end at "nul" and be a valid one. The bytes C2
  // 85 are U+0085 in UTF-8, a control character that a test of single ASCII bytes would miss.
  const std::string refused[] = {"",          ".",         "..",
                                 "../x",      "a/b",       "a\\b",
                                 "tab\there", "nl\n",      std::string("nul\0x", 5),
                                 "del\x7f",   "c1\xC2\x85"};
  for (const auto& name : refused) {
    auto r = mgr->AddAccount(ACC_TYPE_NORMAL, name, "pw", "");
    EXPECT_FALSE(r.ok()) << "'" << name << "'";
    EXPECT_FALSE(mgr->GetAccount(name).ok());
  }
  // Dots inside a name, spaces and non-ASCII letters are allowed. The empty password is accepted
  // too: AddAccount does not apply the rule tested in PasswordRuleTest.
  EXPECT_TRUE(mgr->AddAccount(ACC_TYPE_NORMAL, "a.b-c_d 用户", "", "").ok());
  auto dup = mgr->AddAccount(ACC_TYPE_ADMIN, "admin", "x", "");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Message(), "Uname admin exists");
  // The refused duplicate came with another password and type, so a match with the old password
  // shows that the existing account was not overwritten.
  EXPECT_TRUE(Matches(*mgr, "init-pass", (*mgr->GetAccount("admin"))->Pwd()));
  for (const auto& entry : std::filesystem::directory_iterator(config_dir_)) {
    EXPECT_FALSE(entry.is_directory()) << entry.path() << ": no directory was made";
  }
}

// Names that would break a node's comma-joined account list, hide the
// account's directory or take the place of a file of the configuration
// directory are refused with a message naming the reason; accounts that
// already carry such a name still log in.
TEST_F(AccountManagerTest, NewUserNamesThatBreakWhatIsBuiltFromThemAreRefused) {
  auto mgr = Open();
  struct Case {
    std::string name;
    std::string reason;  // part of the message
  };
  // The comparison with file names ignores case, as "terms.YAML" shows, and also covers names that
  // continue a reserved one, such as "Terms.JOURNAL.old" or "known_hosts.old".
  const Case refused[] = {
      {"a,b", "逗号"},
      {",", "逗号"},
      {".hidden", "开头"},
      {".admin.yaml.tmp", "开头"},
      {"admin.yaml", "同名"},
      {"Terms.yaml", "同名"},
      {"terms.YAML", "同名"},
      {"TGroup.yaml.tmp.yaml", "同名"},
      {"admin.journal", "同名"},
      {"Terms.JOURNAL.old", "同名"},
      {"admin.yaml.bak.yaml", "同名"},
      {"CData.yaml.corrupt-1700000000.yaml", "同名"},
      {"main.yaml", "同名"},
      {"known_hosts", "同名"},
      {"known_hosts.old", "同名"},
      {"initial_admin_password", "同名"},
  };
  for (const auto& c : refused) {
    auto r = mgr->AddAccount(ACC_TYPE_NORMAL, c.name, "pw", "");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().Message().find(c.reason), std::string::npos) << r.error().Message();
    EXPECT_FALSE(mgr->GetAccount(c.name).ok());
  }
  // Near misses that must stay allowed: "known_hostsx" continues a reserved name without a dot,
  // "admin.yml" has another extension, and "x." has its dot at the end and not at the start.
  for (const char* fine : {"yaml", "admin.yml", "known_hostsx", "main", "a.b", "x."}) {
    EXPECT_TRUE(mgr->AddAccount(ACC_TYPE_NORMAL, fine, "pw", "").ok()) << fine;
  }

  // Made before the rule existed: still loaded, still able to log in.
  mgr->SaveToYaml();
  // Computed while a manager is still open, because the file is edited after it is closed.
  const std::string digest = *mgr->encryptPassword("pw");
  mgr.reset();
  // Appending works because the saved file ends inside the account list and the new entries use
  // its indentation of four spaces. The temporary stream is closed at the end of the statement, so
  // the text is on disk before the manager opens again.
  std::ofstream(config_dir_ + "admin.yaml", std::ios::app)
      << "    - uname: old,name\n      pwd: " << digest << "\n      type: 3\n      status: 1\n"
      << "    - uname: .old\n      pwd: " << digest << "\n      type: 3\n      status: 1\n";
  mgr = Open();
  for (const char* old : {"old,name", ".old"}) {
    EXPECT_TRUE(mgr->AccountLogin(old, "pw", "127.0.0.1:1").ok()) << old;
  }
}

TEST_F(AccountManagerTest, ConcurrentAdditionsOfOneNameHaveOneWinner) {
  auto mgr = Open();
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    // Everything else is shared by reference and must live until the joins below.
    threads.emplace_back([&, i] {
      if (mgr->AddAccount(ACC_TYPE_NORMAL, "race", "pw" + std::to_string(i), "").ok()) ++wins;
    });
  }
  // All threads must be joined before the count is read, and a std::thread destroyed while still
  // joinable would end the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST_F(AccountManagerTest, Paging) {
  auto mgr = Open();
  // Makes 24 accounts, 12 normal ones with odd numbers and 12 operation ones with even numbers.
  // With the initial administrator the total is 25.
  for (int i = 1; i < 25; ++i) {
    ASSERT_TRUE(mgr->AddAccount(i % 2 ? ACC_TYPE_NORMAL : ACC_TYPE_OPERATION,
                                "user" + std::to_string(i), "pw", "")
                    .ok());
  }
  // Named, not a structured binding: the lambda below captures it, which
  // clang 14 does not allow for bindings.
  const auto everyone = mgr->SearchAccountList("", 0, ACC_STATUS_NONE, 1, 100);
  ASSERT_EQ(everyone.first, 25);
  const auto& all = everyone.second;
  auto names = [](const std::vector<AccountPtr>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a->Uname());
    return out;
  };
  // Expected pages are cut from the full listing, so the test relies on the order being the same
  // from call to call, not on a particular order.
  auto slice = [&](int from, int to) {
    return names(std::vector<AccountPtr>(all.begin() + from, all.begin() + to));
  };
  struct Case {
    int page, limit;
    int from, to;  // expected slice of the full list
  };
  // A page beyond the end yields the last account: page 4 with limit 10 would start at 30, which
  // is brought back to 24, giving the slice 24 to 25. Page 3 is a plain partial page, 20 to 25. A
  // zero or negative page, or a zero limit, gives an empty page.
  const Case cases[] = {
      {1, 10, 0, 10}, {3, 10, 20, 25}, {4, 10, 24, 25}, {9, 10, 24, 25},
      {0, 10, 0, 0},  {1, 0, 0, 0},    {-1, 10, 0, 0},  {2, 24, 24, 25},
  };
  for (const auto& c : cases) {
    auto [count, page] = mgr->SearchAccountList("", 0, ACC_STATUS_NONE, c.page, c.limit);
    // The count is the total number of matches and does not depend on the page, even when the page
    // is empty.
    EXPECT_EQ(count, 25);
    EXPECT_EQ(names(page), slice(c.from, c.to)) << "page " << c.page << " limit " << c.limit;
  }

  // user3 has an odd number and so is a normal account. Disabling it leaves 12 normal accounts in
  // all but 11 enabled ones, which shows that the type and status filters combine.
  ASSERT_TRUE(mgr->SetStatus("user3", ACC_DISABLE).ok());
  EXPECT_EQ(mgr->SearchAccountList("", ACC_TYPE_NORMAL, ACC_STATUS_NONE, 1, 100).first, 12);
  EXPECT_EQ(mgr->SearchAccountList("", ACC_TYPE_OPERATION, ACC_STATUS_NONE, 1, 100).first, 12);
  EXPECT_EQ(mgr->SearchAccountList("", 0, ACC_DISABLE, 1, 100).first, 1);
  EXPECT_EQ(mgr->SearchAccountList("", ACC_TYPE_NORMAL, ACC_ENABLE, 1, 100).first, 11);
  EXPECT_EQ(mgr->SearchAccountList("user7", 0, ACC_STATUS_NONE, 1, 10).first, 1);
  auto none = mgr->SearchAccountList("USER7", 0, ACC_STATUS_NONE, 1, 10);
  EXPECT_EQ(none.first, 0);
  EXPECT_TRUE(none.second.empty());
}

TEST_F(AccountManagerTest, PasswordStatusAndRemarkChanges) {
  auto mgr = Open();
  auto admin = *mgr->GetAccount("admin");
  int64_t created = clock_.Now();
  mgr->SaveToYaml();  // resets the change count

  // The old password is correct here, so the empty new one alone causes the refusal.
  EXPECT_EQ(mgr->UpdatePwd("admin", "init-pass", "").Message(), "新密码为空，忽略修改密码");
  EXPECT_EQ(mgr->UpdatePwd("ghost", "", "x").Message(), "Uname ghost not found");
  EXPECT_EQ(mgr->UpdatePwd("admin", "wrong", "x").Message(), "帐号： admin 密码错误");
  // None of the three refusals may count as a change or touch the modification time.
  EXPECT_EQ(mgr->Store().ChangeCount(), 0);
  EXPECT_EQ(admin->MTime(), created);

  clock_.Advance(5);
  EXPECT_TRUE(mgr->UpdatePwd("admin", "init-pass", "second").ok());
  EXPECT_EQ(admin->MTime(), created + 5);
  clock_.Advance(5);
  EXPECT_TRUE(mgr->UpdatePwd("admin", "", "third").ok()) << "an empty old password resets";
  EXPECT_TRUE(mgr->AccountLogin("admin", "third", "h:1").ok());
  // Two successful password changes, two counts; the login between them adds none.
  EXPECT_EQ(mgr->Store().ChangeCount(), 2);

  // The current status changes nothing; the current remark still counts.
  clock_.Advance(5);
  ASSERT_TRUE(mgr->SetStatus("admin", ACC_ENABLE).ok());
  // The clock stands at created + 15, but the time is still that of the last password change,
  // because setting the same status is no change.
  EXPECT_EQ(admin->MTime(), created + 10);
  EXPECT_EQ(mgr->Store().ChangeCount(), 2);
  ASSERT_TRUE(mgr->SetRemark("admin", "管理员").ok());
  EXPECT_EQ(admin->MTime(), created + 15);
  EXPECT_EQ(mgr->Store().ChangeCount(), 3);
  EXPECT_EQ(mgr->SetStatus("ghost", 0).error().Message(), "Uname ghost not found");
  EXPECT_EQ(mgr->SetRemark("ghost", "r").error().Message(), "Uname ghost not found");
}

// An account file of an earlier version: its MD5 digest logs in once, is
// replaced by the scrypt form at that login and the replacement reaches the
// file; it is not a password change (sessions go on). Wrong passwords fail
// as before, whatever the form.
TEST_F(AccountManagerTest, OldDigestLogsInAndIsReplacedInTheFile) {
  std::filesystem::create_directories(config_dir_);
  const std::string md5 = LegacyPasswordDigest("old secret", "0123456789abcdef");
  // The modification time 17 is a marker: if the login treated the new digest as a password
  // change, this value would be replaced by the clock's time.
  WriteText(config_dir_ + "admin.yaml", "account:\n    - uname: admin\n      pwd: " + md5 +
                                            "\n      type: 1\n      status: 1\n      mtime: 17\n");
  auto mgr = Open();
  auto admin = *mgr->GetAccount("admin");

  // Differs from the right password in the case of the last letter. A failed login must leave the
  // old digest as it is, since there is no verified password to build a new one from.
  auto wrong = mgr->AccountLogin("admin", "old secreT", "h:1");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "Uname admin pwd error");
  EXPECT_EQ(admin->Pwd(), md5);
  EXPECT_EQ(mgr->Store().ChangeCount(), 0);

  ASSERT_TRUE(mgr->AccountLogin("admin", "old secret", "h:1").ok());
  AccountInfo after = admin->Snapshot();
  EXPECT_EQ(after.Pwd.rfind("$scrypt$ln=10,r=8,p=1$", 0), 0u) << after.Pwd;
  // The generation rises with a real password change, as PasswordChangeFromAnOldDigest shows, so
  // keeping it at 0 is what lets sessions continue here.
  EXPECT_EQ(after.PwdGen, 0u) << "the same password: sessions must not end";
  EXPECT_EQ(after.MTime, 17) << "not a change of the password";
  EXPECT_EQ(mgr->Store().ChangeCount(), 1) << "the new digest must reach the file";
  // If the tick returns false, the explicit save runs, so the file is examined after one of the
  // two has succeeded.
  ASSERT_TRUE(mgr->Store().RunSaveTick() || mgr->SaveToYaml().ok());
  const std::string file = ReadText(config_dir_ + "admin.yaml");
  EXPECT_EQ(file.find(md5), std::string::npos) << file;
  EXPECT_NE(file.find(after.Pwd), std::string::npos) << file;

  // Once replaced, it stays: the next login rewrites nothing.
  ASSERT_TRUE(mgr->SaveToYaml().ok());
  // The save just before brought the count back to 0, so the 0 expected below means that this
  // login stored nothing new. The cost in the digest already equals the configured one.
  ASSERT_TRUE(mgr->AccountLogin("admin", "old secret", "h:2").ok());
  EXPECT_EQ(admin->Pwd(), after.Pwd);
  EXPECT_EQ(mgr->Store().ChangeCount(), 0);

  // And after a restart.
  mgr.reset();
  mgr = Open();
  EXPECT_TRUE(mgr->AccountLogin("admin", "old secret", "h:3").ok());
  auto refused = mgr->AccountLogin("admin", "old", "h:3");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "Uname admin pwd error");

  // A digest of another cost is brought to the current one the same way.
  mgr.reset();
  auto options = Options();
  // Raises ln from 10 to 11, doubling N from 1024 to 2048. The stored digest still verifies with
  // its own cost, and the login then replaces it with one of the configured cost.
  options.pwd_cost = ScryptCost{11, 8, 1};
  auto costlier = NewAccountManager(config_dir_, "admin", options);
  ASSERT_TRUE(costlier.ok());
  ASSERT_TRUE((*costlier)->AccountLogin("admin", "old secret", "h:4").ok());
  EXPECT_EQ((*(*costlier)->GetAccount("admin"))->Pwd().rfind("$scrypt$ln=11,r=8,p=1$", 0), 0u);
}

// An old digest changed with the old password: the check accepts it and
// the new password is stored in the new form.
TEST_F(AccountManagerTest, PasswordChangeFromAnOldDigest) {
  std::filesystem::create_directories(config_dir_);
  // The file is named after the manager's "admin" argument and holds just the account "ops", so no
  // initial administrator is created.
  WriteText(config_dir_ + "admin.yaml", "account:\n    - uname: ops\n      pwd: " +
                                            LegacyPasswordDigest("old secret", "0123456789abcdef") +
                                            "\n      type: 2\n      status: 1\n");
  auto mgr = Open();
  EXPECT_EQ(mgr->UpdatePwd("ops", "wrong", "new secret").Message(), "帐号： ops 密码错误");
  ASSERT_TRUE(mgr->UpdatePwd("ops", "old secret", "new secret").ok());
  AccountInfo ops = (*mgr->GetAccount("ops"))->Snapshot();
  EXPECT_EQ(ops.Pwd.rfind("$scrypt$", 0), 0u);
  // Loaded accounts start at generation 0 and this change makes it 1, unlike the silent
  // replacement of a digest at login.
  EXPECT_EQ(ops.PwdGen, 1u);
  EXPECT_FALSE(mgr->AccountLogin("ops", "old secret", "h:1").ok());
  EXPECT_TRUE(mgr->AccountLogin("ops", "new secret", "h:1").ok());
}

// The tag the Admin API shows instead of the digest: 32 hex digits, never
// the digest, the same while the digest stays, new with a new password, and
// different in another run (its key is drawn at each start).
TEST_F(AccountManagerTest, PasswordTagHidesTheDigest) {
  auto mgr = Open();
  const std::string digest = (*mgr->GetAccount("admin"))->Pwd();
  const std::string tag = mgr->PasswordTag(digest);
  EXPECT_TRUE(std::regex_match(tag, std::regex("[0-9a-f]{32}"))) << tag;
  // The tag must not be a piece of the digest either, since a cut-out part would give some of it
  // away.
  EXPECT_EQ(digest.find(tag), std::string::npos);
  EXPECT_EQ(mgr->PasswordTag(digest), tag);
  ASSERT_TRUE(mgr->UpdatePwd("admin", "", "another secret").ok());
  EXPECT_NE(mgr->PasswordTag((*mgr->GetAccount("admin"))->Pwd()), tag);
  // The second manager has the same options, salt included, and is given the same digest, so
  // neither can explain the different tag.
  AccountManager other(dir_ / "other", "admin", Options());
  EXPECT_NE(other.PasswordTag(digest), tag);
}

// The generated initial password: the account must change it, and its first
// change by any path deletes the file and withdraws the first-start notice.
TEST_F(AccountManagerTest, FirstChangeOfTheGeneratedPasswordDeletesItsFile) {
  const std::string pw_file = dir_ / "config/initial_admin_password";
  struct Path {
    const char* name;
    bool give_old;  // own change (editpwd) or a reset by another administrator (edit)
  };
  for (const Path path : {Path{"editpwd", true}, Path{"edit", false}}) {
    SCOPED_TRACE(path.name);
    // Clears the previous pass, so that each path begins with a real first start and a newly
    // generated password.
    std::filesystem::remove_all(config_dir_);
    MessageManager messages;
    auto options = Options(std::nullopt);
    options.messages = &messages;
    // An unrelated message, posted first, shows that withdrawing the notice removes that one entry
    // and not the whole list.
    messages.AddMessage("", "another notice");
    auto opened = NewAccountManager(config_dir_, "admin", options);
    ASSERT_TRUE(opened.ok());
    auto& mgr = *opened;
    std::string password = ReadText(pw_file);
    password.pop_back();
    ASSERT_EQ(messages.GetAllMessagesList().size(), 2u);
    EXPECT_TRUE(mgr->MustChangePassword("admin"));
    EXPECT_FALSE(mgr->MustChangePassword("Admin"));

    // A refused change keeps everything.
    EXPECT_TRUE(mgr->UpdatePwd("admin", "wrong", "new secret 1"));
    // An Error converts to true when it holds a failure, so the line above expects a refusal.
    // Deleting the file at this point would lose the only readable copy of a password still in
    // use.
    EXPECT_TRUE(Exists(pw_file));
    EXPECT_TRUE(mgr->MustChangePassword("admin"));

    // Another account's change is not the one.
    ASSERT_TRUE(mgr->AddAccount(ACC_TYPE_NORMAL, "u1", "first secret", "").ok());
    ASSERT_TRUE(mgr->UpdatePwd("u1", "", "second secret").ok());
    EXPECT_TRUE(Exists(pw_file));

    // Started just before the change, so the deletion message found below must come from the
    // change and not from opening.
    LogCapture capture;
    // With the old password this is the owner's own change; with an empty one it is a reset that
    // skips the check. Both must clean up in the same way.
    ASSERT_TRUE(mgr->UpdatePwd("admin", path.give_old ? password : "", "new secret 1").ok());
    EXPECT_FALSE(Exists(pw_file));
    EXPECT_FALSE(mgr->MustChangePassword("admin"));
    EXPECT_EQ(messages.GetAllMessagesList(), std::vector<std::string>{"another notice"});
    EXPECT_NE(capture.Text().find("已删除文件：" + pw_file), std::string::npos) << capture.Text();
    EXPECT_EQ(capture.Text().find(password), std::string::npos);
    ASSERT_TRUE(mgr->UpdatePwd("admin", "", "new secret 2").ok()) << "later changes are plain";
  }
}

// After a restart the file still tells whether the generated password is in
// use; a file whose password no longer logs in (changed by an earlier
// version) is deleted at start. A configured password is never "generated".
TEST_F(AccountManagerTest, InitialPasswordFileAcrossRestarts) {
  const std::string pw_file = dir_ / "config/initial_admin_password";
  auto mgr = Open(std::nullopt);
  ASSERT_TRUE(mgr->SaveToYaml().ok());
  mgr.reset();

  mgr = Open(std::nullopt);
  // This is a new manager, so the answer cannot come from memory: it rests on the password file
  // being there and its content still matching the account's digest.
  EXPECT_TRUE(mgr->MustChangePassword("admin"));
  // messages_ is shared by both managers, so a second notice would raise the size to 2.
  EXPECT_TRUE(messages_.GetAllMessagesList().size() == 1) << "posted by the first start only";
  // As an earlier version changed it: the file stays behind.
  (*mgr->GetAccount("admin"))->Update([&](AccountInfo& a) { a.Pwd = *mgr->encryptPassword("x"); });
  // The digest was written straight into the account, bypassing UpdatePwd and its clean-up. The
  // file on disk now holds a password that no longer matches, and this save makes the next start
  // see that.
  ASSERT_TRUE(mgr->SaveToYaml().ok());
  mgr.reset();
  ASSERT_TRUE(Exists(pw_file));

  {
    LogCapture capture;
    mgr = Open(std::nullopt);
    EXPECT_NE(capture.Text().find("已删除文件：" + pw_file), std::string::npos) << capture.Text();
  }
  EXPECT_FALSE(Exists(pw_file));
  EXPECT_FALSE(mgr->MustChangePassword("admin"));
  mgr.reset();

  // Removes the saved accounts as well, so that opening with a configured password is again a
  // first start.
  std::filesystem::remove_all(config_dir_);
  mgr = Open("configured secret");
  EXPECT_FALSE(mgr->MustChangePassword("admin"));
}

// Checks the rule by itself, without a manager or an account file.
TEST(PasswordRuleTest, NewPasswords) {
  struct Case {
    std::string uname, password;
    bool ok;
  };
  // Length is counted in characters, not bytes: seven Chinese characters take 21 bytes and are
  // refused, eight pass. "operator" has exactly 8 characters, so only its being equal to the name
  // refuses it, and "OPERATOR" shows that this comparison ignores case. Eight spaces are accepted,
  // as no kind of character is demanded.
  const Case cases[] = {
      {"alice", "", false},
      {"alice", "1234567", false},
      {"alice", "12345678", true},
      {"alice", "密码密码密码密", false},  // 7 characters, 21 bytes
      {"alice", "密码密码密码密码", true},
      {"operator", "operator", false},
      {"operator", "OPERATOR", false},
      {"operator", "operator1", true},
      {"运维帐号运维帐号", "运维帐号运维帐号", false},
      {"bob", "        ", true},
  };
  for (const auto& c : cases) {
    Error e = NewPasswordError(c.uname, c.password);
    EXPECT_EQ(e.ok(), c.ok) << c.uname << " / " << c.password;
    if (!c.ok) {
      // Both reasons share one message, so it does not tell which part of the rule was broken.
      EXPECT_EQ(e.Message(), "密码至少8个字符，且不能与帐号相同");
    }
  }
}

// Stands in for the real rights loader and keeps the names in the order of the calls, repeats
// included, so a test can check both the number and the sequence.
class RecordingRights : public AccountRightsLoader {
 public:
  void InitAccRightByName(const std::string& uname) override { calls.push_back(uname); }
  std::vector<std::string> calls;
};

TEST_F(AccountManagerTest, RightsAreLoadedOnAddAndLoginOnceLinked) {
  auto mgr = Open();
  RecordingRights rights;
  // Linked after opening, so the creation of the initial administrator does not appear in the
  // recorded calls.
  mgr->SetAccRightMgr(&rights);
  ASSERT_TRUE(mgr->AddAccount(ACC_TYPE_NORMAL, "u1", "pw", "").ok());
  ASSERT_TRUE(mgr->AccountLogin("u1", "pw", "h:1").ok());
  ASSERT_FALSE(mgr->AccountLogin("u1", "bad", "h:1").ok());
  // One entry from adding the account and one from the good login. The refused login must not load
  // rights, so there is no third.
  EXPECT_EQ(rights.calls, (std::vector<std::string>{"u1", "u1"}));
}

}  // namespace
}  // namespace korven
