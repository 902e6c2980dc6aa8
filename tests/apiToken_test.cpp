/*
 * Checks API tokens at three levels: the store that keeps them, the authentication that turns a
 * token's text into a session, and the management API that makes, lists and revokes them. The
 * first two levels run on a scratch directory and a hand-driven clock created for the single test,
 * so expiry and crash cases need no waiting. The third calls HandleApiCall on server objects that
 * are set up once, so its tests share accounts and tokens. A token's text exists in the answer to
 * its creation, and later steps find the record by the hash of that text. A revocation, an expiry
 * or a change of the account must therefore show in the next use of the same text.
 */
#include "apiToken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <vector>

#include "Util.h"
#include "accountMgr.h"
#include "adminAuth.h"
#include "cmsServer.h"
#include "cmsServer_api.h"
#include "config.h"
#include "ctr_call.h"
#include "sessionToken.h"
#include "stores_testing.h"

namespace korven {
namespace {

using namespace stores_testing;
using json = nlohmann::json;

// Leaves Id, Hash and CTime for Create to fill in. AccCTime and AccType also stay at their
// defaults, which is enough for the store tests; tests that authenticate go through Make, which
// sets both.
ApiTokenInfo Info(const std::string& uname, TokenScope scope, int64_t expireat) {
  ApiTokenInfo t;
  t.Uname = uname;
  t.Name = "ci " + uname;
  t.Scope = scope;
  t.ExpireAt = expireat;
  t.By = uname;
  return t;
}

// ---- The store -------------------------------------------------------------

class ApiTokenStoreTest : public ::testing::Test {
 protected:
  // Reads whatever File() already holds, so a test can plant a file before the call. On failure it
  // records the error and returns null.
  std::unique_ptr<ApiTokenStore> Open() {
    auto store = OpenApiTokenStore(dir_.path(), "api_tokens", ManualOptions(clock_));
    EXPECT_TRUE(store.ok()) << store.error().Message();
    return store.ok() ? std::move(*store) : nullptr;
  }
  std::string File() const { return dir_.path() + "/api_tokens.yaml"; }

  // The store is a local of the test body, so it is destroyed before these members and can use the
  // directory and the clock to its end.
  ScratchDir dir_;
  FakeClock clock_;
};

TEST_F(ApiTokenStoreTest, MakesFindsListsAndRevokes) {
  auto store = Open();
  auto a = store->Create(Info("alice", TokenScope::kRead, clock_.Now() + 100));
  auto b = store->Create(Info("alice", TokenScope::kOperate, clock_.Now() + 100));
  auto c = store->Create(Info("bob", TokenScope::kAdmin, clock_.Now() + 100));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  for (const auto* made : {&*a, &*b, &*c}) {
    EXPECT_TRUE(std::regex_match(made->text, std::regex("kvt_[0-9a-f]{64}"))) << made->text;
    // The hash covers the whole text with its "kvt_" prefix, 4 + 64 = 68 characters, not the hex
    // digits alone.
    EXPECT_EQ(made->info.Hash, Sha256Hex(made->text));
    EXPECT_EQ(made->info.CTime, clock_.Now());
  }
  EXPECT_NE(a->text, b->text);
  EXPECT_NE(a->info.Id, b->info.Id);

  auto found = store->Find(b->text);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Id, b->info.Id);
  EXPECT_EQ(found->Scope, TokenScope::kOperate);
  // Keeps the first 67 of the 68 characters and changes the last: '0' becomes '1', anything else
  // becomes '0'. The result is well formed and sure to differ from the real token, so the lookup
  // fails on the hash and not on the shape.
  EXPECT_FALSE(store->Find(b->text.substr(0, 67) + (b->text.back() == '0' ? "1" : "0")));
  EXPECT_FALSE(store->Find(""));

  auto alice = store->List("alice");
  ASSERT_EQ(alice.size(), 2u);
  // Bob's token is counted apart from Alice's two, which shows that the listing filters by
  // account.
  EXPECT_EQ(store->List("bob").size(), 1u);
  EXPECT_TRUE(store->List("nobody").empty());

  EXPECT_TRUE(store->Revoke(a->info.Id));
  EXPECT_FALSE(store->Revoke(a->info.Id)) << "a second revocation finds nothing";
  EXPECT_FALSE(store->Find(a->text));
  EXPECT_TRUE(store->Find(b->text));

  // Returns the ids of the tokens it removed. The first of Alice's tokens was revoked above, so
  // just the second is reported, and Bob's stays usable.
  EXPECT_EQ(store->RevokeAllOf("alice"), std::vector<std::string>{b->info.Id});
  EXPECT_FALSE(store->Find(b->text));
  EXPECT_TRUE(store->Find(c->text));
}

TEST_F(ApiTokenStoreTest, KeepsOnlyTheHashInAPrivateFile) {
  // Declared outside the block because the file is searched for this text after the store is gone.
  std::string text;
  {
    auto store = Open();
    auto made = store->Create(Info("alice", TokenScope::kRead, clock_.Now() + 100));
    ASSERT_TRUE(made.ok());
    text = made->text;
    // Brings the creation record into the journal file before it is read; otherwise the search
    // below could pass merely because nothing had been written yet.
    store->Store().Journal().SyncNow();
    EXPECT_EQ(ReadText(store->Store().JournalPath()).find(text), std::string::npos);
    // A true result means an error here, so success is asserted with ASSERT_FALSE.
    ASSERT_FALSE(store->SaveToYaml());
  }
  const std::string file = ReadText(File());
  EXPECT_EQ(file.find(text), std::string::npos);
  // Searches for the 64 hex digits without the prefix as well, since a secret stored without
  // "kvt_" would slip past the check above.
  EXPECT_EQ(file.find(text.substr(4)), std::string::npos);
  // Finding the hash proves that the record reached the file, which gives the two absence checks
  // their meaning.
  EXPECT_NE(file.find(Sha256Hex(text)), std::string::npos);
  // Read and write for the owner, nothing for group or others.
  EXPECT_EQ(ModeOf(File()), 0600u);
}

// What was answered survives a reopen after a save, and a kill before any
// save (the journal alone holds it).
TEST_F(ApiTokenStoreTest, SurvivesReopenAndCrash) {
  // Both rounds make the same changes and differ in one save. What the second store shows must be
  // the same whether it comes from the YAML file or from the journal.
  for (bool save : {true, false}) {
    SCOPED_TRACE(save ? "saved" : "killed before the save");
    // A new directory for each round keeps the unsaved round from finding the YAML file of the
    // saved one.
    ScratchDir dir;
    auto open = [&] {
      auto s = OpenApiTokenStore(dir.path(), "api_tokens", ManualOptions(clock_));
      EXPECT_TRUE(s.ok());
      return std::move(*s);
    };
    std::string kept, revoked, kept_id;
    {
      auto store = open();
      auto a = store->Create(Info("alice", TokenScope::kOperate, clock_.Now() + 500));
      auto b = store->Create(Info("alice", TokenScope::kRead, clock_.Now() + 500));
      ASSERT_TRUE(a.ok() && b.ok());
      kept = a->text;
      kept_id = a->info.Id;
      revoked = b->text;
      ASSERT_TRUE(store->Revoke(b->info.Id));
      // The time is passed in and the clock stays where it is, so the 7 seconds can be recognised
      // after the reopen.
      store->Touch(kept_id, clock_.Now() + 7, "10.1.2.3:4000");
      // In the unsaved round the journal is the sole record, so it has to be on disk before the
      // store is destroyed.
      store->Store().Journal().SyncNow();
      if (save) {
        ASSERT_FALSE(store->SaveToYaml());
      }
      // Destroyed without a save: what a kill leaves.
    }
    // The first store was destroyed at the end of the block above, so two stores never have the
    // same files open.
    auto store = open();
    auto found = store->Find(kept);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Id, kept_id);
    EXPECT_EQ(found->Scope, TokenScope::kOperate);
    EXPECT_EQ(found->ExpireAt, clock_.Now() + 500);
    EXPECT_EQ(found->LastUse, clock_.Now() + 7);
    EXPECT_EQ(found->LastIp, "10.1.2.3:4000");
    EXPECT_FALSE(store->Find(revoked));
    // One entry is left of two. Replaying the creation of the revoked token must not bring it back
    // without its revocation.
    EXPECT_EQ(store->List("alice").size(), 1u);
  }
}

TEST_F(ApiTokenStoreTest, NotesUseAtMostOnceAMinute) {
  auto store = Open();
  auto made = store->Create(Info("alice", TokenScope::kRead, 0));
  ASSERT_TRUE(made.ok());
  const std::string id = made->info.Id;
  const int64_t t0 = clock_.Now() + 1000;
  store->Touch(id, t0, "10.0.0.1:1");
  // 59 seconds after the noted use is too soon, so the whole note is dropped: neither the time nor
  // the address changes, and the two fields keep describing the same use.
  store->Touch(id, t0 + 59, "10.0.0.2:1");
  EXPECT_EQ(store->Get(id)->LastUse, t0);
  EXPECT_EQ(store->Get(id)->LastIp, "10.0.0.1:1");
  // The bound is inclusive: a gap of exactly 60 seconds is noted, with the new address.
  store->Touch(id, t0 + 60, "10.0.0.2:1");
  EXPECT_EQ(store->Get(id)->LastUse, t0 + 60);
  EXPECT_EQ(store->Get(id)->LastIp, "10.0.0.2:1");
}

TEST_F(ApiTokenStoreTest, BoundsTheTokensOfOneAccount) {
  auto store = Open();
  for (size_t i = 0; i < kMaxTokensPerAccount; ++i) {
    ASSERT_TRUE(store->Create(Info("alice", TokenScope::kRead, 0)).ok()) << i;
  }
  // The limit is reached by exactly kMaxTokensPerAccount creations, and the next one fails. Bob's
  // creation after it succeeds, because the count is kept per account.
  EXPECT_FALSE(store->Create(Info("alice", TokenScope::kRead, 0)).ok());
  EXPECT_TRUE(store->Create(Info("bob", TokenScope::kRead, 0)).ok());
}

TEST_F(ApiTokenStoreTest, FileWithAnUnknownScopeIsSetAside) {
  WriteText(File(),
            "token:\n  - id: abc\n    scope: root\n    hash: " + std::string(64, 'a') + "\n");
  auto store = Open();
  // Opening still succeeds with a file that cannot be understood. The caller learns of it from
  // decoded(), and the planted record does not appear under its id.
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->Store().decoded());
  EXPECT_FALSE(store->Get("abc"));
}

TEST(TokenScopeTest, Reaches) {
  using S = TokenScope;
  // Login, admin, operate and read form a ladder in which a higher scope reaches the lower ones.
  // Metrics stands beside it: it reaches itself but not read, and read does not reach it. A new
  // scope needs rows in both directions, since a pair that holds one way can fail the other.
  struct Case {
    S have, need;
    bool reaches;
  } cases[] = {
      {S::kLogin, S::kAdmin, true},      {S::kAdmin, S::kAdmin, true},
      {S::kAdmin, S::kRead, true},       {S::kOperate, S::kRead, true},
      {S::kOperate, S::kOperate, true},  {S::kOperate, S::kAdmin, false},
      {S::kRead, S::kRead, true},        {S::kRead, S::kOperate, false},
      {S::kRead, S::kAdmin, false},      {S::kMetrics, S::kRead, false},
      {S::kMetrics, S::kOperate, false}, {S::kMetrics, S::kMetrics, true},
      {S::kRead, S::kMetrics, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScopeReaches(c.have, c.need), c.reaches)
        << TokenScopeName(c.have) << " -> " << TokenScopeName(c.need);
  }
  // Each name must survive the trip to a scope and back, because scopes are written by name in the
  // token file.
  for (const char* name : {"read", "operate", "admin", "metrics"}) {
    auto s = ParseTokenScope(name);
    ASSERT_TRUE(s) << name;
    EXPECT_STREQ(TokenScopeName(*s), name);
  }
  // "login" is refused although kLogin exists, so the scope of a password session cannot be
  // obtained by naming it. The match is also case sensitive, as "READ" shows.
  for (const char* bad : {"", "READ", "login", "all"}) EXPECT_FALSE(ParseTokenScope(bad)) << bad;
}

// ---- Tokens as credentials -------------------------------------------------

class ApiTokenAuthTest : public ::testing::Test {
 protected:
  std::unique_ptr<AdminAuth> Open(LoginThrottleOptions throttle = {}) {
    AccountOptions o;
    o.salt = "0123456789abcdef";
    o.initial_password = "init-pass";
    o.store = ManualOptions(clock_);
    // The throttle runs on its own clock in milliseconds, while clock_ counts seconds for tokens.
    // Moving one does not move the other, so a test can end a lock without bringing a token closer
    // to its expiry.
    throttle.clock = [this] { return millis_.load(); };
    auto auth = NewAdminAuth(dir_.path(), std::move(o), std::move(throttle));
    EXPECT_TRUE(auth.ok()) << auth.error().Message();
    return auth.ok() ? std::move(*auth) : nullptr;
  }
  // A token of `uname` as the admin controller makes one.
  static ApiTokenStore::Made Make(AdminAuth& auth, const std::string& uname, TokenScope scope,
                                  int64_t expireat) {
    AccountInfo a = (*auth.AccountMgr()->GetAccount(uname))->Snapshot();
    ApiTokenInfo info = Info(uname, scope, expireat);
    // The creation time and type tie the token to this very account. A token whose recorded values
    // no longer match the account is refused, so both are copied from a snapshot taken now.
    info.AccCTime = a.CTime;
    info.AccType = a.Type;
    auto made = auth.Tokens()->Create(info);
    EXPECT_TRUE(made.ok());
    return made.ok() ? *made : ApiTokenStore::Made{};
  }
  // The true marks the text as taken from the Authorization header, the one place where API tokens
  // are accepted. The client is given as host and port.
  static Result<AdminPtr> Bearer(AdminAuth& auth, const std::string& text,
                                 const std::string& client = "10.0.0.9:5000") {
    return auth.Check_request({text, true}, client);
  }

  ScratchDir dir_;
  FakeClock clock_;
  // Atomic because authentication can run on several threads at once in these tests while the
  // throttle reads its clock.
  std::atomic<int64_t> millis_{1'000'000};
};

TEST_F(ApiTokenAuthTest, BearerTokenIsASessionWithItsScope) {
  auto auth = Open();
  auto made = Make(*auth, "admin", TokenScope::kOperate, clock_.Now() + 3600);
  auto s = Bearer(*auth, made.text);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->Uname, "admin");
  EXPECT_EQ((*s)->Scope, TokenScope::kOperate);
  EXPECT_EQ((*s)->TypeAtLogin, ACC_TYPE_ADMIN);
  // The session points to the account manager's own object and not to a copy, so it sees later
  // changes of the account.
  EXPECT_EQ((*s)->Acc, *auth->AccountMgr()->GetAccount("admin"));
  EXPECT_EQ((*s)->TokenId, made.info.Id);
  EXPECT_EQ((*s)->Token.find(made.text.substr(4)), std::string::npos)
      << "the session's name must not carry the secret";
  // The letter case of the header does not matter: its reader lower-cases.
  std::string upper = made.text;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Odd letter case in the scheme, a second space before the token and a trailing space are all
  // accepted, and the upper-cased token comes back in the form that was hashed.
  auto read = BearerToken("bEARER  " + upper + " ");
  ASSERT_TRUE(read);
  EXPECT_TRUE(Bearer(*auth, *read).ok());
  // The use is noted, with its address.
  EXPECT_EQ(auth->Tokens()->Get(made.info.Id)->LastIp, "10.0.0.9:5000");
  EXPECT_EQ(auth->Tokens()->Get(made.info.Id)->LastUse, clock_.Now());
}

TEST_F(ApiTokenAuthTest, RefusedOutsideTheHeaderAndWhenNotHonoured) {
  LoginThrottleOptions lenient;
  // The test collects many refusals from one address. With a low allowance the throttle would lock
  // that address, and later checks would fail for the wrong reason.
  lenient.free_address_failures = 1000;
  auto auth = Open(lenient);
  AccountManager& accounts = *auth->AccountMgr();
  ASSERT_TRUE(accounts.AddAccount(ACC_TYPE_OPERATION, "oper", "Op3r-Secret-Pw", "").ok());
  ASSERT_TRUE(accounts.AddAccount(ACC_TYPE_NORMAL, "user1", "Us3r-Secret-Pw", "").ok());
  auto good = Make(*auth, "admin", TokenScope::kRead, clock_.Now() + 3600);
  ASSERT_TRUE(Bearer(*auth, good.text).ok());

  // Not from the header (a query or a form field): refused, also through
  // the plain session check.
  EXPECT_FALSE(auth->Check_request({good.text, false}, "10.0.0.9:5000").ok());
  EXPECT_FALSE(auth->Check_token(good.text).ok());

  // Revoked.
  auto revoked = Make(*auth, "admin", TokenScope::kRead, clock_.Now() + 3600);
  ASSERT_TRUE(auth->RevokeApiToken(revoked.info.Id));
  EXPECT_FALSE(auth->RevokeApiToken(revoked.info.Id));
  EXPECT_FALSE(Bearer(*auth, revoked.text).ok());

  // Expired: good up to the second before its end.
  auto expiring = Make(*auth, "admin", TokenScope::kRead, clock_.Now() + 10);
  // The token ends at Now() + 10. After 9 seconds one second is left and it passes; one more makes
  // Now() equal to the end, which is already refused.
  clock_.Advance(9);
  EXPECT_TRUE(Bearer(*auth, expiring.text).ok());
  clock_.Advance(1);
  EXPECT_FALSE(Bearer(*auth, expiring.text).ok());

  // Disabled: refused while it is, honoured again once enabled.
  auto oper = Make(*auth, "oper", TokenScope::kOperate, clock_.Now() + 3600);
  ASSERT_TRUE(Bearer(*auth, oper.text).ok());
  ASSERT_TRUE(accounts.SetStatus("oper", ACC_DISABLE).ok());
  EXPECT_FALSE(Bearer(*auth, oper.text).ok());
  ASSERT_TRUE(accounts.SetStatus("oper", ACC_ENABLE).ok());
  EXPECT_TRUE(Bearer(*auth, oper.text).ok());

  // Another type than the one the token was made for.
  auto user = Make(*auth, "user1", TokenScope::kOperate, clock_.Now() + 3600);
  ASSERT_TRUE(Bearer(*auth, user.text).ok());
  (*accounts.GetAccount("user1"))->Update([](AccountInfo& a) { a.Type = ACC_TYPE_ADMIN; });
  // The token was made for a normal account. Raising the account to administrator breaks the match
  // with the recorded type, so an old token does not gain from the change.
  EXPECT_FALSE(Bearer(*auth, user.text).ok());

  // A password change by its owner leaves the tokens.
  ASSERT_FALSE(accounts.UpdatePwd("oper", "Op3r-Secret-Pw", "Op3r-Secret-Pw-2"));
  EXPECT_TRUE(Bearer(*auth, oper.text).ok());

  // Made-up and malformed texts.
  for (const std::string& bad :
       {std::string("kvt_"), std::string("kvt_") + std::string(64, '0'), good.text + "0",
        good.text.substr(0, 20), std::string("kvt_") + std::string(100000, 'a')}) {
    // The texts are a bare prefix, a well-formed token nobody made, a real one with an extra
    // digit, a real one cut short and one of 100,004 characters. The size is printed instead of
    // the text to keep a failure readable.
    EXPECT_FALSE(Bearer(*auth, bad).ok()) << bad.size();
  }
}

// An account that is gone, or made anew under its name, never honours the
// tokens of the one before: the token file says what the account was.
TEST_F(ApiTokenAuthTest, TokensOfAccountsGoneOrMadeAnewAreRefused) {
  const std::string ghost = "kvt_" + std::string(63, '1') + "2";
  const std::string reborn = "kvt_" + std::string(63, '3') + "4";
  int64_t admin_ctime = 0;
  {
    auto auth = Open();
    // The first opening creates the admin account and stores it. Its creation time is needed to
    // plant records that match it or miss it by one second, and the block closes everything before
    // the token file is written.
    admin_ctime = (*auth->AccountMgr()->GetAccount("admin"))->Snapshot().CTime;
  }
  const std::string rec =
      "  - id: {id}\n    uname: {uname}\n    name: n\n    scope: admin\n    hash: {hash}\n"
      "    ctime: 1\n    expireat: 0\n    accctime: {actime}\n    acctype: 1\n";
  auto record = [&](const char* id, const char* uname, const std::string& text, int64_t actime) {
    std::string r = rec;
    // Replaces the first occurrence, which is enough because each placeholder stands once in the
    // template. A key that is not there makes replace throw std::out_of_range, so a typo cannot go
    // unnoticed.
    auto put = [&](const std::string& key, const std::string& v) {
      r.replace(r.find(key), key.size(), v);
    };
    put("{id}", id);
    put("{uname}", uname);
    put("{hash}", Sha256Hex(text));
    put("{actime}", std::to_string(actime));
    return r;
  };
  // The first record names an account that does not exist, the second has a creation time one
  // second too early, and the third matches admin in everything.
  WriteText(dir_.path() + "/api_tokens.yaml",
            "token:\n" + record("aaaa", "ghost", ghost, admin_ctime) +
                record("bbbb", "admin", reborn, admin_ctime - 1) +
                record("cccc", "admin", "kvt_" + std::string(64, '5'), admin_ctime));
  auto auth = Open();
  // Shows that the planted file was loaded, so the refusals that follow come from the account
  // check and not from an empty store.
  ASSERT_TRUE(auth->Tokens()->Get("aaaa"));
  EXPECT_FALSE(Bearer(*auth, ghost).ok());
  EXPECT_FALSE(Bearer(*auth, reborn).ok());
  EXPECT_TRUE(Bearer(*auth, "kvt_" + std::string(64, '5')).ok()) << "the control case";
}

TEST_F(ApiTokenAuthTest, RefusalsCountInTheLoginThrottle) {
  LoginThrottleOptions t;
  // Three failures are free and the fourth locks the host, which is why the loops below make four
  // attempts.
  t.free_address_failures = 3;
  t.first_lock = std::chrono::seconds(10);
  auto auth = Open(t);
  // An end of 0 means the token does not expire.
  auto good = Make(*auth, "admin", TokenScope::kAdmin, 0);
  const std::string guesser = "10.6.6.6:1234";
  // Valid uses never lock anybody, however many.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Bearer(*auth, good.text, guesser).ok()) << i;
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(Bearer(*auth, "kvt_" + std::string(64, 'f'), guesser).ok());
  }
  // Locked: the good token is not even looked at, nor is a password, from
  // that host; another host goes on.
  EXPECT_FALSE(Bearer(*auth, good.text, "10.6.6.6:9999").ok());
  bool throttled = false;
  // Token and password attempts share one count, so wrong tokens also close the login. The flag
  // tells a throttled login from a wrong password.
  EXPECT_FALSE(auth->User_login("admin", "init-pass", guesser, LOGIN_MODE_API, &throttled).ok());
  EXPECT_TRUE(throttled);
  EXPECT_TRUE(Bearer(*auth, good.text, "10.7.7.7:1").ok());
  // 10,000 milliseconds is exactly the first lock of 10 seconds, and the host is let in again at
  // that moment.
  millis_ += 10'000;
  EXPECT_TRUE(Bearer(*auth, good.text, guesser).ok());

  // A token sent in a query counts as well.
  auth.reset();
  auto quiet = Open(t);  // a fresh throttle over the same stores
  // The text is that of a real token, so it is the place it came from that counts as the failure.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(quiet->Check_request({good.text, false}, guesser).ok());
  EXPECT_FALSE(Bearer(*quiet, good.text, guesser).ok());
}

TEST_F(ApiTokenAuthTest, RevocationEndsItsSessionOnceWhateverRacesIt) {
  LoginThrottleOptions lenient;
  // The user thread below can pile up refusals without limit after a revocation, and a lock would
  // hide whether the token itself was refused.
  lenient.free_address_failures = 1 << 30;
  auto auth = Open(lenient);
  std::atomic<int> ended{0};
  std::mutex mu;
  std::string ended_name;
  // The listener can be called from the revoking threads, so the name is guarded by the mutex.
  // Sessions without a TokenId come from password logins and are skipped.
  auth->AddSessionEndListener([&](const Admin& a) {
    if (!a.TokenId.empty()) {
      std::lock_guard lock(mu);
      ended_name = a.Token;
      ++ended;
    }
  });
  for (int round = 0; round < 20; ++round) {
    auto made = Make(*auth, "admin", TokenScope::kRead, 0);
    ASSERT_TRUE(Bearer(*auth, made.text).ok());
    std::atomic<int> revoked{0};
    std::atomic<bool> done{false};
    // Uses the token without pause, so that a use is likely to be under way at the moment of
    // revocation and could open its session again.
    std::thread user([&] {
      while (!done) Bearer(*auth, made.text);
    });
    std::vector<std::thread> revokers;
    for (int i = 0; i < 3; ++i) {
      // The result adds 0 or 1, so a sum of 1 after the joins means that one thread revoked the
      // token and the other two found nothing.
      revokers.emplace_back([&] { revoked += auth->RevokeApiToken(made.info.Id); });
    }
    for (auto& r : revokers) r.join();
    EXPECT_EQ(revoked.load(), 1) << "exactly one of the revocations at once succeeds";
    // Once the revocation is answered, no use gets through.
    EXPECT_FALSE(Bearer(*auth, made.text).ok());
    // The user thread is stopped after the check above, not before, so that the refusal is tested
    // while uses are still racing. It must be joined before done and made go out of scope, as it
    // refers to both.
    done = true;
    user.join();
    // Checked again now that the last racing use has finished, in case it left a session behind
    // that would still be honoured.
    EXPECT_FALSE(Bearer(*auth, made.text).ok());
  }
  auth->Sweep();
  // At least one end for each of the 20 rounds.
  EXPECT_GE(ended.load(), 20);
  // rfind with position 0 compares at the start alone, so this means that the name begins with
  // "api:".
  EXPECT_EQ(ended_name.rfind("api:", 0), 0u) << ended_name;
}

TEST_F(ApiTokenAuthTest, SweepEndsSessionsOfTokensNoLongerHonoured) {
  auto auth = Open();
  std::vector<std::string> ended;
  // The vector is read right after each call, so the listener has to run before Sweep and
  // EndSessionsOf return.
  auth->AddSessionEndListener([&](const Admin& a) { ended.push_back(a.TokenId); });
  auto a = Make(*auth, "admin", TokenScope::kRead, clock_.Now() + 100);
  auto b = Make(*auth, "admin", TokenScope::kRead, clock_.Now() + 1000);
  // A session begins with the first use of a token; without these two uses the sweep would have
  // nothing to end.
  ASSERT_TRUE(Bearer(*auth, a.text).ok());
  ASSERT_TRUE(Bearer(*auth, b.text).ok());
  auth->Sweep();
  EXPECT_TRUE(ended.empty());
  // Reaches the end of the first token exactly, while the second has 900 seconds left, so one id
  // is expected.
  clock_.Advance(100);
  auth->Sweep();
  EXPECT_EQ(ended, std::vector<std::string>{a.info.Id});

  // What the admin controller does after a change of the account: a new
  // password keeps the token's session, disabling ends it at once.
  ASSERT_FALSE(auth->AccountMgr()->UpdatePwd("admin", "", "new-pass-1"));
  auth->EndSessionsOf("admin");
  // Still the one entry from the sweep: the second token's session outlived the password change.
  EXPECT_EQ(ended.size(), 1u);
  ASSERT_TRUE(auth->AccountMgr()->SetStatus("admin", ACC_DISABLE).ok());
  auth->EndSessionsOf("admin");
  // The second id is added by EndSessionsOf itself, with no sweep in between.
  EXPECT_EQ(ended, (std::vector<std::string>{a.info.Id, b.info.Id}));
}

// ---- The management API ----------------------------------------------------

class ApiTokenDispatchTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so accounts and tokens carry over from test to test. ManagingTokens
  // counts the tokens of oper and user1; a test that leaves one behind for either of them can
  // upset those counts.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    // The path and the initial password have to be set before Init_cms_obj, which builds the
    // server objects and the admin account that the tests log in to.
    CONFIG_PATH = dir_->path() + "/config/";
    std::filesystem::create_directories(CONFIG_PATH);
    INIT_ADMIN_PWD = "Adm1n-Secret-Pw";
    ASSERT_FALSE(Init_cms_obj());
    auto* accounts = Author()->AccountMgr();
    ASSERT_TRUE(accounts->AddAccount(ACC_TYPE_OPERATION, "oper", "Op3r-Secret-Pw", "").ok());
    ASSERT_TRUE(accounts->AddAccount(ACC_TYPE_NORMAL, "user1", "Us3r-Secret-Pw", "").ok());
  }
  static void TearDownTestSuite() { delete dir_; }

  // The answer to a call; `bearer` goes in the Authorization header.
  static json Call(std::initializer_list<std::pair<std::string, std::string>> fields,
                   const std::string& bearer = "", const std::string& token_field = "") {
    ApiCall c;
    for (const auto& [k, v] : fields) c.form.Add(k, v);
    if (!token_field.empty()) c.form.Add("token", token_field);
    if (!bearer.empty()) c.authorization = "Bearer " + bearer;
    c.remote_address = "127.0.0.1:40000";
    c.target = "/ajax.php";
    // An answer that is not valid JSON makes parse throw, which fails the test.
    return json::parse(HandleApiCall(ControllersContext(), c));
  }
  // Gives an empty string if the data object has no token, which callers can assert on. If the
  // answer has no data object at all, value throws.
  static std::string Login(const std::string& name, const std::string& pwd) {
    return Call({{"c", "home"}, {"a", "login"}, {"adminname", name}, {"password", pwd}})["data"]
        .value("token", "");
  }
  // A token of the caller's own through the API.
  static json Add(const std::string& caller, const std::string& scope,
                  std::initializer_list<std::pair<std::string, std::string>> more = {}) {
    ApiCall c;
    for (const auto& [k, v] : std::initializer_list<std::pair<std::string, std::string>>{
             {"c", "admin"}, {"a", "token"}, {"act", "add"}, {"name", "ci " + scope}}) {
      c.form.Add(k, v);
    }
    c.form.Add("scope", scope);
    for (const auto& [k, v] : more) c.form.Add(k, v);
    // The caller's login token goes in the form field, where an API token would be refused.
    c.form.Add("token", caller);
    c.remote_address = "127.0.0.1:40000";
    c.target = "/ajax.php";
    return json::parse(HandleApiCall(ControllersContext(), c));
  }

  // Static because SetUpTestSuite runs without a fixture object, and a pointer so that the
  // directory is created and removed at set times.
  static ScratchDir* dir_;
};
ScratchDir* ApiTokenDispatchTest::dir_ = nullptr;

TEST_F(ApiTokenDispatchTest, ScopeDecidesWhichCallsPass) {
  const std::string admin = Login("admin", "Adm1n-Secret-Pw");
  ASSERT_FALSE(admin.empty());
  std::map<std::string, std::string> tokens;
  for (const char* scope : {"read", "operate", "admin", "metrics"}) {
    json made = Add(admin, scope);
    ASSERT_EQ(made["code"], 200) << made;
    tokens[scope] = made["data"]["token"].get<std::string>();
  }
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Here passes means that the scope let the call through, not that the call succeeded. The act
  // matters as well as the controller and action: read may list tokens but not add one.
  struct Case {
    const char* scope;
    Fields fields;
    bool passes;
  } cases[] = {
      {"read", {{"c", "admin"}, {"a", "lst"}}, true},
      {"read", {{"c", "term"}, {"a", "lst"}}, true},
      {"read", {{"c", "home"}, {"a", "check"}}, true},
      {"read", {{"c", "admin"}, {"a", "token"}, {"act", "lst"}}, true},
      {"read", {{"c", "term"}, {"a", "tag"}, {"act", "add"}, {"gname", "r"}}, false},
      {"read",
       {{"c", "admin"}, {"a", "token"}, {"act", "add"}, {"name", "x"}, {"scope", "admin"}},
       false},
      {"read", {{"c", "admin"}, {"a", "info"}, {"act", "edit"}, {"adminname", "user1"}}, false},
      {"read", {{"c", "system"}, {"a", "customer_data"}, {"act", "add"}}, false},
      {"operate", {{"c", "term"}, {"a", "tag"}, {"act", "add"}, {"gname", "op"}}, true},
      {"operate", {{"c", "console"}, {"a", "lst"}}, true},
      {"operate", {{"c", "mctrl"}, {"a", "do"}, {"act", "end"}}, true},
      {"operate", {{"c", "admin"}, {"a", "perm"}, {"act", "del"}, {"uname", "user1"}}, false},
      {"operate",
       {{"c", "admin"}, {"a", "token"}, {"act", "add"}, {"name", "x"}, {"scope", "read"}},
       false},
      {"operate", {{"c", "system"}, {"a", "customer_data"}, {"act", "add"}}, false},
      {"operate", {{"c", "home"}, {"a", "login_out"}}, false},
      {"admin", {{"c", "admin"}, {"a", "info"}, {"act", "edit"}, {"adminname", "user1"}}, true},
      {"admin", {{"c", "system"}, {"a", "customer_data"}, {"act", "lst"}}, true},
      {"admin", {{"c", "term"}, {"a", "tag"}, {"act", "add"}, {"gname", "ad"}}, true},
      {"metrics", {{"c", "admin"}, {"a", "lst"}}, false},
      {"metrics", {{"c", "home"}, {"a", "check"}}, false},
  };
  for (const Case& c : cases) {
    ApiCall call;
    for (const auto& [k, v] : c.fields) call.form.Add(k, v);
    call.authorization = "Bearer " + tokens[c.scope];
    call.remote_address = "127.0.0.1:40001";
    call.target = "/ajax.php";
    json r = json::parse(HandleApiCall(ControllersContext(), call));
    // A scope refusal is recognised by its code and message together. Another error, such as one
    // about a missing field, shows that the call got past the scope check.
    const bool refused = r["code"] == 400 && r["msg"] == "Access denied";
    // A 401 would mean that the token was not honoured at all, and without this check the
    // comparison below would take it for a pass.
    EXPECT_NE(r["code"], 401) << c.scope << " " << call.form.Get("c") << " " << r;
    EXPECT_EQ(!refused, c.passes) << c.scope << " " << call.form.Get("c") << "."
                                  << call.form.Get("a") << "." << call.form.Get("act") << " " << r;
  }
  // The same token in a form field is a wrong token.
  json r = Call({{"c", "admin"}, {"a", "lst"}}, "", tokens["admin"]);
  EXPECT_EQ(r["code"], 401) << r;
  EXPECT_EQ(r["msg"], "Token error");
  // A scheme without a token, another scheme, a token without a scheme and a tab in place of the
  // space all get the same answer as a wrong token.
  for (const char* header : {"Bearer", "Bearer ", "Basic abc", "kvt_x", "Bearer\tkvt_"}) {
    ApiCall call;
    call.form.Add("c", "admin");
    call.form.Add("a", "lst");
    call.authorization = header;
    call.remote_address = "127.0.0.1:40002";
    json bad = json::parse(HandleApiCall(ControllersContext(), call));
    EXPECT_EQ(bad["code"], 401) << header;
    EXPECT_EQ(bad["msg"], "Token error") << header;
  }
}

TEST_F(ApiTokenDispatchTest, ManagingTokens) {
  const std::string admin = Login("admin", "Adm1n-Secret-Pw");
  const std::string oper = Login("oper", "Op3r-Secret-Pw");
  ASSERT_FALSE(admin.empty());
  ASSERT_FALSE(oper.empty());
  const int64_t now = Author()->Now();
  // The longest life in seconds, at 86400 seconds a day. An end exactly there is accepted and one
  // second later is refused.
  const int64_t max = now + API_TOKEN_MAX_DAYS * 86400;
  // The caller points to a login token obtained above. The expected codes are 120 for a bad name,
  // 121 for an unknown scope, 122 for an end out of range, 123 for acting on another's account
  // without being an administrator, and 101 for an account that does not exist.
  struct Case {
    const char* what;
    const std::string* caller;
    std::vector<std::pair<std::string, std::string>> fields;
    int code;
  } cases[] = {
      {"own token, longest life", &oper, {{"name", "deploy"}, {"scope", "operate"}}, 200},
      {"chosen end",
       &oper,
       {{"name", "部署"}, {"scope", "read"}, {"expireat", std::to_string(now + 3600)}},
       200},
      {"at the maximum",
       &oper,
       {{"name", "m"}, {"scope", "read"}, {"expireat", std::to_string(max)}},
       200},
      {"beyond the maximum",
       &oper,
       {{"name", "m"}, {"scope", "read"}, {"expireat", std::to_string(max + 1)}},
       122},
      {"in the past", &oper, {{"name", "m"}, {"scope", "read"}, {"expireat", "5"}}, 122},
      {"not a number", &oper, {{"name", "m"}, {"scope", "read"}, {"expireat", "soon"}}, 122},
      {"negative", &oper, {{"name", "m"}, {"scope", "read"}, {"expireat", "-1"}}, 122},
      {"no name", &oper, {{"scope", "read"}}, 120},
      {"name too long", &oper, {{"name", std::string(65, 'n')}, {"scope", "read"}}, 120},
      {"64 characters of Chinese",
       &oper,
       {{"name",
         [] {
           std::string s;
           // The limit counts characters, not bytes: 64 of these take 3 bytes each in UTF-8, 192
           // in all, and are accepted, while 65 ASCII letters are refused.
           for (int i = 0; i < 64; ++i) s += "令";
           return s;
         }()},
        {"scope", "read"}},
       200},
      {"control character", &oper, {{"name", "a\nb"}, {"scope", "read"}}, 120},
      {"broken UTF-8", &oper, {{"name", "a\xC3"}, {"scope", "read"}}, 120},
      {"huge name", &oper, {{"name", std::string(1 << 20, 'x')}, {"scope", "read"}}, 120},
      {"unknown scope", &oper, {{"name", "x"}, {"scope", "root"}}, 121},
      {"for another, not an administrator",
       &oper,
       {{"name", "x"}, {"scope", "read"}, {"uname", "user1"}},
       123},
      {"for another, by an administrator",
       &admin,
       {{"name", "x"}, {"scope", "read"}, {"uname", "user1"}},
       200},
      {"for nobody", &admin, {{"name", "x"}, {"scope", "read"}, {"uname", "ghost"}}, 101},
  };
  for (const Case& c : cases) {
    ApiCall call;
    call.form.Add("c", "admin");
    call.form.Add("a", "token");
    call.form.Add("act", "add");
    for (const auto& [k, v] : c.fields) call.form.Add(k, v);
    call.form.Add("token", *c.caller);
    call.remote_address = "127.0.0.1:40003";
    json r = json::parse(HandleApiCall(ControllersContext(), call));
    EXPECT_EQ(r["code"], c.code) << c.what << ": " << r.dump().substr(0, 300);
    if (c.code == 200) {
      EXPECT_TRUE(
          std::regex_match(r["data"]["token"].get<std::string>(), std::regex("kvt_[0-9a-f]{64}")));
      EXPECT_FALSE(r["data"].contains("hash"));
    }
  }

  json own = Call({{"c", "admin"}, {"a", "token"}, {"act", "lst"}}, "", oper);
  ASSERT_EQ(own["code"], 200) << own;
  // Four of the accepted rows were made by oper for itself: the longest life, the chosen end, the
  // maximum and the Chinese name. The token an administrator made for user1 is not among them.
  ASSERT_EQ(own["data"].size(), 4u) << own;
  // Made in the same second: in any order.
  json deploy;
  for (const auto& t : own["data"]) {
    if (t["name"] == "deploy") deploy = t;
  }
  ASSERT_TRUE(deploy.is_object()) << own;
  // No end was asked for with this token, so it got the longest life allowed.
  EXPECT_EQ(deploy["expireat"], max);
  EXPECT_EQ(deploy["scope"], "operate");
  EXPECT_EQ(deploy["uname"], "oper");
  EXPECT_EQ(deploy["expired"], false);
  for (const auto& t : own["data"]) {
    // The text is handed out when the token is made; a listing gives neither it nor its hash.
    EXPECT_FALSE(t.contains("token"));
    EXPECT_FALSE(t.contains("hash"));
  }
  json others =
      Call({{"c", "admin"}, {"a", "token"}, {"act", "lst"}, {"uname", "user1"}}, "", oper);
  EXPECT_EQ(others["code"], 123);
  json by_admin =
      Call({{"c", "admin"}, {"a", "token"}, {"act", "lst"}, {"uname", "user1"}}, "", admin);
  ASSERT_EQ(by_admin["data"].size(), 1u);
  const std::string user_token_id = by_admin["data"][0]["id"];

  // Revoking: only one's own, or as an administrator; twice finds nothing.
  const std::string id = deploy["id"];
  json del =
      Call({{"c", "admin"}, {"a", "token"}, {"act", "del"}, {"id", user_token_id}}, "", oper);
  // Another account's token gets the same code as one that does not exist, so the answer does not
  // reveal whether the id is in use.
  EXPECT_EQ(del["code"], 124);
  del = Call({{"c", "admin"}, {"a", "token"}, {"act", "del"}, {"id", id}}, "", oper);
  EXPECT_EQ(del["code"], 200) << del;
  del = Call({{"c", "admin"}, {"a", "token"}, {"act", "del"}, {"id", id}}, "", oper);
  EXPECT_EQ(del["code"], 124);
  del = Call({{"c", "admin"}, {"a", "token"}, {"act", "del"}, {"id", user_token_id}}, "", admin);
  // Success here also shows that oper's refused attempt left the token in place.
  EXPECT_EQ(del["code"], 200);
}

TEST_F(ApiTokenDispatchTest, AdministratorsPasswordResetRevokesTheTokens) {
  const std::string admin = Login("admin", "Adm1n-Secret-Pw");
  json made = Add(Login("user1", "Us3r-Secret-Pw"), "read");
  ASSERT_EQ(made["code"], 200) << made;
  const std::string token = made["data"]["token"];
  // Proves that the token works beforehand, so the 401 at the end can be put down to the reset.
  EXPECT_EQ(Call({{"c", "home"}, {"a", "check"}}, token)["code"], 200);
  // This replaces user1's password for the rest of the suite, so a test that runs later cannot log
  // in with the old one.
  json reset = Call({{"c", "admin"},
                     {"a", "info"},
                     {"act", "edit"},
                     {"adminname", "user1"},
                     {"password", "Us3r-Secret-Pw-2"}},
                    "", admin);
  ASSERT_EQ(reset["code"], 200) << reset;
  // A reset by an administrator drops the account's tokens, unlike a change made by the owner
  // through UpdatePwd, which keeps them. The code is 401 because the token itself is no longer
  // honoured, not 400 as for a scope that is too small.
  EXPECT_EQ(Call({{"c", "home"}, {"a", "check"}}, token)["code"], 401);
}

}  // namespace
}  // namespace korven
