/*
 * Runs the admin login manager on a scratch directory with fake clocks, so that sessions age and
 * locks expire without waiting. The session tests log in, move the clock or change the account,
 * and then ask Check_token what is left. The throttle fixture builds on the session fixture: it
 * opens the same manager with its own millisecond counter and a second account, and probes a lock
 * by trying the right password. The last two tests leave the manager out and call the address key
 * function and the throttle table directly.
 */
#include "adminAuth.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <regex>
#include <vector>

#include "Util.h"
#include "accountMgr.h"
#include "stores_testing.h"

namespace korven {
namespace {

using namespace stores_testing;

class AdminAuthTest : public ::testing::Test {
 protected:
  // Each call opens the same directory with the same salt and clock, so a second call within a
  // test acts as a restart. A failed open is recorded and gives null; EXPECT does not stop the
  // test, so a caller that dereferences at once relies on success.
  std::unique_ptr<AdminAuth> Open(LoginThrottleOptions throttle = {}) {
    AccountOptions o;
    o.salt = "0123456789abcdef";
    o.initial_password = "init-pass";
    o.store = ManualOptions(clock_);
    auto auth = NewAdminAuth(dir_.path(), std::move(o), std::move(throttle));
    EXPECT_TRUE(auth.ok()) << auth.error().Message();
    return auth.ok() ? std::move(*auth) : nullptr;
  }
  // Logs in with the initial password, so another user name works only if that account has the
  // same password.
  AdminPtr Login(AdminAuth& auth, const std::string& ip, const std::string& user = "admin") {
    auto s = auth.User_login(user, "init-pass", ip, LOGIN_MODE_API);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : nullptr;
  }

  // Fixture members outlive the locals of a test body, so the directory and the clock are still
  // there when a manager opened in the body is destroyed.
  ScratchDir dir_;
  FakeClock clock_;
};

TEST_F(AdminAuthTest, TokensAreDistinctLowerCaseHexAndNotComputable) {
  auto auth = Open();
  // The logins differ from the first in one input at a time: b in the port, c in the second. Two
  // equal tokens would show that an input had been left out.
  auto a = Login(*auth, "10.0.0.1:50000");
  auto b = Login(*auth, "10.0.0.1:50001");
  clock_.Advance(1);
  auto c = Login(*auth, "10.0.0.1:50000");
  for (const auto& s : {a, b, c}) {
    // An MD5 digest also has 32 hexadecimal digits, so the pattern alone would accept a plain hash
    // of name, time and address. The next check rules that formula out.
    EXPECT_TRUE(std::regex_match(s->Token, std::regex("[0-9a-f]{32}"))) << s->Token;
    EXPECT_NE(s->Token, Md5Hex(fmt::format("{}_{}_{}", s->Uname, s->LoginTime, s->LoginIp)))
        << "a token must not follow from public facts";
  }
  EXPECT_NE(a->Token, b->Token);
  EXPECT_NE(a->Token, c->Token);
  EXPECT_EQ(a->LoginTime, a->LastOPTime.load());
  EXPECT_EQ(a->LoginType, LOGIN_MODE_API);
  // Compares pointers: the session refers to the account object that the manager hands out, so
  // later changes to the account show through the session.
  EXPECT_EQ(a->Acc, *auth->AccountMgr()->GetAccount("admin"));

  // Same user, second and address: same token, and the new session replaces the old.
  clock_.Advance(-1);
  auto again = Login(*auth, "10.0.0.1:50000");
  EXPECT_EQ(again->Token, a->Token);
  // The token equals the old one, so only the identity of the returned session tells that the new
  // login took the place of the first.
  EXPECT_EQ(*auth->Check_token(a->Token), again);

  // Another process (a restart) draws another key.
  clock_.Advance(1);
  auto other = Open();
  // The clock is back at the second in which c logged in, so name, time and address are all the
  // same and the token can differ only through the key.
  auto d = Login(*other, "10.0.0.1:50000");
  EXPECT_NE(d->Token, c->Token);
  EXPECT_EQ(other->Check_token(c->Token).error().Message(), "Token error");
}

TEST_F(AdminAuthTest, CheckAndLogout) {
  auto auth = Open();
  auto first = Login(*auth, "10.0.0.1:1");
  clock_.Advance(30);
  auto second = Login(*auth, "10.0.0.2:2");
  clock_.Advance(30);

  auto checked = auth->Check_token(first->Token);
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(*checked, first);
  // The check itself counts as use: the session logged in 60 seconds ago, and its last use is now.
  EXPECT_EQ(first->LastOPTime.load(), clock_.Now());

  std::string upper = first->Token;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(auth->Check_token(upper).error().Message(), "Token error");
  EXPECT_EQ(auth->Check_token("").error().Message(), "Token error");

  // Logging one session out leaves the other, and LTime becomes the login
  // time of the session that left, though another logged in later.
  auth->User_loginout(first->Token);
  EXPECT_EQ(auth->Check_token(first->Token).error().Message(), "Token error");
  EXPECT_TRUE(auth->Check_token(second->Token).ok());
  // The session still exists as an object because the test holds it. Its login time lies 30
  // seconds before that of the second session, so the two cannot be confused here.
  EXPECT_EQ(first->Acc->LTime(), first->LoginTime);
  auth->User_loginout(first->Token);  // unknown token: nothing happens
  auth->User_loginout("no-such-token");
  EXPECT_TRUE(auth->Check_token(second->Token).ok());
}

// Sessions unused for the expiry time end, unless something they hold is
// open; 0 never ends them. Every end reaches the listeners once, however it
// was noticed (a check of the token or the sweep).
TEST_F(AdminAuthTest, UnusedSessionsExpireUnlessHeld) {
  auto auth = Open();
  std::vector<std::string> ended;
  // Keeps the tokens in the order in which sessions end, so the final comparison finds a missing,
  // repeated or misplaced notice.
  auth->AddSessionEndListener([&ended](const Admin& a) { ended.push_back(a.Token); });
  auto forever = Login(*auth, "10.0.0.1:4");
  clock_.Advance(100000);
  auth->Sweep();
  EXPECT_TRUE(auth->Check_token(forever->Token).ok()) << "no expiry set: sessions never end";
  auth->User_loginout(forever->Token);

  auth->SetExpireSeconds(600);
  auto idle = Login(*auth, "10.0.0.1:1");
  auto busy = Login(*auth, "10.0.0.1:2");
  auto streaming = Login(*auth, "10.0.0.1:3");
  {
    SessionHold hold(streaming);
    EXPECT_EQ(streaming->Holds.load(), 1);
    // At 500 s the busy session is used. At 1000 s it has been unused for 500 s and lives, while
    // the idle one has been unused for 1000 s and is ended by the check. At 1601 s the busy one
    // has been unused for 601 s, one over the limit, and the sweep ends it.
    clock_.Advance(500);
    EXPECT_TRUE(auth->Check_token(busy->Token).ok());
    clock_.Advance(500);
    EXPECT_TRUE(auth->Check_token(busy->Token).ok()) << "used 500 s ago";
    EXPECT_EQ(auth->Check_token(idle->Token).error().Message(), "Token error");
    clock_.Advance(601);
    auth->Sweep();
    EXPECT_EQ(auth->Check_token(busy->Token).error().Message(), "Token error");
    EXPECT_TRUE(auth->Check_token(streaming->Token).ok()) << "an open stream is use";
  }
  EXPECT_EQ(streaming->Holds.load(), 0);
  // The check above was a use of the streaming session, so a full expiry time must pass again
  // after the hold is gone.
  clock_.Advance(601);
  auth->Sweep();
  EXPECT_EQ(auth->Check_token(streaming->Token).error().Message(), "Token error");
  EXPECT_EQ(ended, (std::vector<std::string>{forever->Token, idle->Token, busy->Token,
                                             streaming->Token}));
  EXPECT_EQ(auth->SessionCount(), 0u);
}

// What ends a session: its account disabled (also behind the session
// manager's back), retyped or given a new password. A digest rewritten in
// another form is no new password; the session that changed its own
// password adopts it.
TEST_F(AdminAuthTest, SessionsEndWithTheirAccount) {
  auto auth = Open();
  AccountManager& accounts = *auth->AccountMgr();
  ASSERT_TRUE(accounts.AddAccount(ACC_TYPE_OPERATION, "oper", "oper-pass", "").ok());
  int ends = 0;
  auth->AddSessionEndListener([&ends](const Admin&) { ++ends; });
  auto login = [&](const std::string& ip) {
    auto s = auth->User_login("oper", "oper-pass", ip, LOGIN_MODE_API);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : nullptr;
  };
  // The disabled case enables the account again before the check, so the session must end through
  // the change and not through the state found later. The new password case sets the same text
  // once more: changing it is enough, even if the password stays equal.
  struct Case {
    const char* what;
    std::function<void()> change;
    bool ends;
  } cases[] = {
      {"remark", [&] { accounts.SetRemark("oper", "x"); }, false},
      {"same status", [&] { accounts.SetStatus("oper", ACC_ENABLE); }, false},
      {"login time", [&] { accounts.GetAccount("oper").value()->Update([](AccountInfo& i) { i.LTime = 5; }); }, false},
      {"digest rewritten", [&] { accounts.GetAccount("oper").value()->Update([](AccountInfo& i) { i.Pwd = "$other$form"; }); }, false},
      {"disabled", [&] { accounts.SetStatus("oper", ACC_DISABLE); accounts.SetStatus("oper", ACC_ENABLE); }, true},
      {"retyped", [&] { accounts.GetAccount("oper").value()->Update([](AccountInfo& i) { i.Type = ACC_TYPE_ADMIN; }); }, true},
      {"new password", [&] { accounts.UpdatePwd("oper", "", "oper-pass"); }, true},
  };
  int port = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = ends;
    // The clock stands still in this test, and a login with the same user, second and address
    // would replace the earlier session. A new port for each case keeps the sessions apart.
    auto session = login("10.0.0.9:" + std::to_string(++port));
    ASSERT_TRUE(session);
    c.change();
    EXPECT_EQ(auth->Check_token(session->Token).ok(), !c.ends);
    EXPECT_EQ(auth->Check_token(session->Token).ok(), !c.ends) << "asked twice";
    EXPECT_EQ(ends - before, c.ends ? 1 : 0);
    // Back to what the next login needs.
    accounts.GetAccount("oper").value()->Update([&](AccountInfo& i) {
      i.Pwd = accounts.encryptPassword("oper-pass").value();
      i.Type = ACC_TYPE_OPERATION;
    });
  }

  auto mine = login("10.0.0.9:100");
  auto other = login("10.0.0.9:101");
  ASSERT_FALSE(accounts.UpdatePwd("oper", "oper-pass", "newer-pass"));
  // Must come before the first check of this token: as the table shows, a check after a password
  // change ends the session. The second argument of the next call names the session to spare.
  auth->AdoptPassword(mine->Token);
  auth->EndSessionsOf("oper", mine->Token);
  EXPECT_TRUE(auth->Check_token(mine->Token).ok());
  EXPECT_FALSE(auth->Check_token(other->Token).ok());
  EXPECT_TRUE(other->Ended);
}

TEST_F(AdminAuthTest, FailedLoginsPassTheAccountErrorAndStoreNothing) {
  auto auth = Open();
  auto wrong = auth->User_login("admin", "bad", "h:1", LOGIN_MODE_CS);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "Uname admin pwd error");
  auto missing = auth->User_login("ghost", "x", "h:1", LOGIN_MODE_CS);
  EXPECT_EQ(missing.error().Message(), "Uname ghost not found");
}

TEST_F(AdminAuthTest, LoginLineNamesUserAddressAndTimeButNotToken) {
  auto auth = Open();
  // Capturing starts after the manager is open, so what is found below comes from the login.
  LogCapture capture;
  auto s = Login(*auth, "172.16.0.5:41000");
  std::string log = capture.Text();
  EXPECT_NE(log.find("Login OK:"), std::string::npos) << log;
  EXPECT_NE(log.find("admin"), std::string::npos);
  EXPECT_NE(log.find("172.16.0.5:41000"), std::string::npos);
  EXPECT_NE(log.find(std::to_string(s->LoginTime)), std::string::npos);
  EXPECT_EQ(log.find(s->Token), std::string::npos);
}

// Login throttling with its own millisecond clock, so locks pass at once.
class LoginThrottleTest : public AdminAuthTest {
 protected:
  void SetUp() override {
    LoginThrottleOptions o;
    o.clock = [this] { return millis_.load(); };
    auth_ = Open(o);
    ASSERT_TRUE(auth_);
    ASSERT_TRUE(auth_->AccountMgr()->AddAccount(ACC_TYPE_OPERATION, "oper", "op-pass", "").ok());
  }
  // The answer's text, or "OK" for a new session.
  std::string Try(const std::string& user, const std::string& pwd, const std::string& ip) {
    // A locked address and a wrong password give the same text, so the tests can detect a lock
    // only by trying the right password.
    auto s = auth_->User_login(user, pwd, ip, LOGIN_MODE_API);
    return s.ok() ? "OK" : s.error().Message();
  }
  void Fail(int times, const std::string& ip, const std::string& user = "admin") {
    for (int i = 0; i < times; ++i) Try(user, "guess", ip);
  }
  void AdvanceMs(int64_t ms) { millis_ += ms; }

  // Declared before the manager, so it is destroyed after it; the throttle clock reads this
  // counter through the fixture.
  std::atomic<int64_t> millis_{5'000'000};
  std::unique_ptr<AdminAuth> auth_;
};

TEST_F(LoginThrottleTest, RepeatedFailuresFromOneAddressAreRefusedForAGrowingTime) {
  const std::string attacker = "10.0.0.66:40000";
  Fail(5, attacker);  // free
  EXPECT_EQ(Try("admin", "init-pass", "10.0.0.66:40001"), "OK") << "a success clears the count";
  Fail(6, attacker);  // the sixth failure locks the address for a second

  // The right password is not even looked at; the answers keep their texts.
  EXPECT_EQ(Try("admin", "init-pass", attacker), "Uname admin pwd error");
  EXPECT_EQ(Try("ghost", "x", attacker), "Uname ghost not found");
  // Being refused skips the password, not the account lookup, so a disabled account still gets its
  // own text. Changing the status is no login attempt and leaves the count alone.
  ASSERT_TRUE(auth_->AccountMgr()->SetStatus("oper", ACC_DISABLE).ok());
  EXPECT_EQ(Try("oper", "op-pass", attacker), "Uname oper disableed");
  ASSERT_TRUE(auth_->AccountMgr()->SetStatus("oper", ACC_ENABLE).ok());
  EXPECT_EQ(Try("admin", "init-pass", "10.0.0.66:51234"), "Uname admin pwd error")
      << "the client port does not matter";

  // Each further failure doubles the lock: 1 s, then 2 s, then 4 s.
  AdvanceMs(1000);
  // The first lock has run out, so this guess is really checked and becomes the seventh failure,
  // which locks for 2000 ms. The refused probe at 1999 ms must not count as a failure, or the lock
  // would not end one millisecond later.
  Fail(1, attacker);
  AdvanceMs(1999);
  EXPECT_EQ(Try("admin", "init-pass", attacker), "Uname admin pwd error");
  AdvanceMs(1);
  Fail(1, attacker);
  AdvanceMs(3999);
  EXPECT_EQ(Try("admin", "init-pass", attacker), "Uname admin pwd error");
  AdvanceMs(1);
  EXPECT_EQ(Try("admin", "init-pass", attacker), "OK") << "the lock expires";
}

TEST_F(LoginThrottleTest, TheRealUserLogsInFromAnotherAddress) {
  // Six failures are counted against the account too, fewer than the eleven that lock it for other
  // addresses in the next test.
  Fail(40, "10.0.0.66:1");  // all but the first six refused unchecked
  EXPECT_EQ(Try("admin", "init-pass", "192.168.1.20:50000"), "OK");
}

TEST_F(LoginThrottleTest, AnAccountGuessedFromManyAddressesIsLockedBrieflyButNotForItsOwner) {
  EXPECT_EQ(Try("admin", "init-pass", "192.168.1.20:1"), "OK");  // the owner's usual address
  int next = 1;
  auto fresh = [&] {
    const int n = next++;
    return fmt::format("10.1.{}.{}:1", n / 250, n % 250);
  };
  for (int i = 0; i < 11; ++i) Try("admin", "guess", fresh());  // ten free, the eleventh locks
  EXPECT_EQ(Try("admin", "init-pass", fresh()), "Uname admin pwd error");
  EXPECT_EQ(Try("oper", "op-pass", fresh()), "OK") << "other accounts are not affected";
  EXPECT_EQ(Try("admin", "init-pass", "192.168.1.20:2"), "OK") << "trusted address passes";

  // However long the guessing goes on, the account lock stays short.
  for (int round = 0; round < 120; ++round) {
    for (int i = 0; i < 11; ++i) Try("admin", "guess", fresh());
    AdvanceMs(1000);
  }
  // The last second may have ended the lock; this guess sets it again, so the probe below meets a
  // lock of known age. The 30 seconds after it must cover the longest account lock.
  Try("admin", "guess", fresh());
  EXPECT_EQ(Try("admin", "init-pass", fresh()), "Uname admin pwd error");
  AdvanceMs(30'000);
  EXPECT_EQ(Try("admin", "init-pass", fresh()), "OK");
}

TEST_F(LoginThrottleTest, OldFailuresAreForgotten) {
  Fail(5, "10.0.0.66:1");
  AdvanceMs(15 * 60 * 1000);
  // Together with the earlier five this would make ten failures, well over the five free ones, and
  // the right password would be refused if the old ones still counted.
  Fail(5, "10.0.0.66:1");
  EXPECT_EQ(Try("admin", "init-pass", "10.0.0.66:1"), "OK");
}

TEST(ClientKeyTest, HostWithoutPortAndIpv6ByNetwork) {
  // The first four groups of an IPv6 address form the key: a fourth group of 1 gives another
  // network, while differing later groups do not. The colons of an address without brackets must
  // not be taken for a port.
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.1:5000", "10.0.0.1"},
      {"[2001:db8::1]:443", "2001:db8::/64"},
      {"[2001:db8:0:0:ffff:1:2:3]:1", "2001:db8::/64"},
      {"[2001:db8:0:1::1]:1", "2001:db8:0:1::/64"},
      {"2001:db8::7", "2001:db8::/64"},
      {"localhost", "localhost"},
      {"", ""},
      {"[unclosed", "unclosed"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(ClientKey(address), key) << address;
}

TEST(LoginThrottleMemoryTest, AFloodOfAddressesDisplacesTheOldestInsteadOfGrowing) {
  std::atomic<int64_t> now{0};
  LoginThrottleOptions o;
  o.max_entries = 64;
  o.clock = [&] { return now.load(); };
  LoginThrottle t(o);
  // The sixth attempt is still let through; it is the one that sets the lock.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(t.TryAttempt("ghost", false, "10.9.9.9:1"));
  auto flood = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      // One millisecond per address gives the entries distinct ages. The whole flood takes 64 ms,
      // far less than the lock of one second, so the address can come free only by losing its
      // entry.
      ++now;
      t.TryAttempt("ghost", false, fmt::format("10.0.{}.{}:1", i / 250, i % 250));
    }
  };
  // 63 new addresses and the locked one make 64, the limit. The refused attempt that follows must
  // not make its entry young again, or the next address would push out another.
  flood(0, 63);  // the table is full now
  EXPECT_FALSE(t.TryAttempt("ghost", false, "10.9.9.9:1"));
  flood(63, 64);
  EXPECT_TRUE(t.TryAttempt("ghost", false, "10.9.9.9:1")) << "the oldest entry made room";
}

}  // namespace
}  // namespace korven
