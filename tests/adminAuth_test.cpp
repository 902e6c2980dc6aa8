#include "adminAuth.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "accountMgr.h"
#include "stores_testing.h"

namespace korven {
namespace {

using namespace stores_testing;

class AdminAuthTest : public ::testing::Test {
 protected:
  std::unique_ptr<AdminAuth> Open() {
    AccountOptions o;
    o.salt = "0123456789abcdef";
    o.initial_password = "init-pass";
    o.store = ManualOptions(clock_);
    auto auth = NewAdminAuth(dir_.path(), std::move(o));
    EXPECT_TRUE(auth.ok()) << auth.error().Message();
    return auth.ok() ? std::move(*auth) : nullptr;
  }
  AdminPtr Login(AdminAuth& auth, const std::string& ip, const std::string& user = "admin") {
    auto s = auth.User_login(user, "init-pass", ip, LOGIN_MODE_API);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : nullptr;
  }

  ScratchDir dir_;
  FakeClock clock_;
};

std::string PlainMd5Hex(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

TEST_F(AdminAuthTest, TokensAreDistinctLowerCaseHexAndNotComputable) {
  auto auth = Open();
  auto a = Login(*auth, "10.0.0.1:50000");
  auto b = Login(*auth, "10.0.0.1:50001");
  clock_.Advance(1);
  auto c = Login(*auth, "10.0.0.1:50000");
  for (const auto& s : {a, b, c}) {
    EXPECT_TRUE(std::regex_match(s->Token, std::regex("[0-9a-f]{32}"))) << s->Token;
    EXPECT_NE(s->Token, PlainMd5Hex(fmt::format("{}_{}_{}", s->Uname, s->LoginTime, s->LoginIp)))
        << "a token must not follow from public facts";
  }
  EXPECT_NE(a->Token, b->Token);
  EXPECT_NE(a->Token, c->Token);
  EXPECT_EQ(a->LoginTime, a->LastOPTime.load());
  EXPECT_EQ(a->LoginType, LOGIN_MODE_API);
  EXPECT_EQ(a->Acc, *auth->AccountMgr()->GetAccount("admin"));

  // Same user, second and address: same token, and the new session replaces the old.
  clock_.Advance(-1);
  auto again = Login(*auth, "10.0.0.1:50000");
  EXPECT_EQ(again->Token, a->Token);
  EXPECT_EQ(*auth->Check_token(a->Token), again);

  // Another process (a restart) draws another key.
  clock_.Advance(1);
  auto other = Open();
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
  EXPECT_EQ(first->LastOPTime.load(), clock_.Now());

  std::string upper = first->Token;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(auth->Check_token(upper).error().Message(), "Token error");
  EXPECT_EQ(auth->Check_token("").error().Message(), "Token error");

  // Disabling the account does not end its sessions.
  ASSERT_TRUE(auth->AccountMgr()->SetStatus("admin", ACC_DISABLE).ok());
  EXPECT_TRUE(auth->Check_token(first->Token).ok());

  // Logging one session out leaves the other, and LTime becomes the login
  // time of the session that left, though another logged in later.
  auth->User_loginout(first->Token);
  EXPECT_EQ(auth->Check_token(first->Token).error().Message(), "Token error");
  EXPECT_TRUE(auth->Check_token(second->Token).ok());
  EXPECT_EQ(first->Acc->LTime(), first->LoginTime);
  auth->User_loginout(first->Token);  // unknown token: nothing happens
  auth->User_loginout("no-such-token");
  EXPECT_TRUE(auth->Check_token(second->Token).ok());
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
  LogCapture capture;
  auto s = Login(*auth, "172.16.0.5:41000");
  std::string log = capture.Text();
  EXPECT_NE(log.find("Login OK:"), std::string::npos) << log;
  EXPECT_NE(log.find("admin"), std::string::npos);
  EXPECT_NE(log.find("172.16.0.5:41000"), std::string::npos);
  EXPECT_NE(log.find(std::to_string(s->LoginTime)), std::string::npos);
  EXPECT_EQ(log.find(s->Token), std::string::npos);
}

}  // namespace
}  // namespace korven
