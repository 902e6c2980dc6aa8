/*
 * Sends form-encoded API calls through HandleApiCall in process and checks the JSON answers, the
 * sessions behind them and what is logged. The fixture starts the process-wide managers once over
 * a temporary directory, so accounts, sessions and listeners made by one test are still there for
 * the next. Call and Login serve the plain cases. As, LoginFrom, CodeOf and Valid serve the tests
 * where the caller's address or a second session matters. Tests that change passwords or status
 * mostly use accounts of their own, and the one that disables administrators puts "admin" back,
 * because other tests log in with it.
 */
#include "cmsServer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "accRightMgr.h"
#include "accountMgr.h"
#include "adminAuth.h"
#include "cmsServer_api.h"
#include "config.h"
#include "termMgr.h"
#include "test_util.h"

namespace korven {
namespace {

using testing::TempDir;

// The process-wide managers over a temporary configuration directory, with
// one account of each type; created once for the whole binary.
class ApiTest : public ::testing::Test {
 protected:
  // Order matters: the directory and the administrator's password must be in place before
  // Init_cms_obj, which creates the inventory files there. The accounts can be added only once the
  // managers exist.
  static void SetUpTestSuite() {
    // The tests never delete it, since the process-wide managers keep working with the directory
    // after the last test of the suite.
    dir_ = new TempDir;
    // The slash belongs to the value, because file names are appended to the setting directly.
    CONFIG_PATH = dir_->path() + "/";
    INIT_ADMIN_PWD = "admin-pass";
    // The result converts to true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(Init_cms_obj());
    auto* accounts = Author()->AccountMgr();
    ASSERT_TRUE(accounts->AddAccount(ACC_TYPE_OPERATION, "oper", "op-pass", "").ok());
    ASSERT_TRUE(accounts->AddAccount(ACC_TYPE_NORMAL, "user1", "user-pass", "").ok());
    // Type 7 is none of the named account types. The role cases use it to show that such an
    // account can log in and check its login but gets no controller through a role.
    ASSERT_TRUE(accounts->AddAccount(7, "odd", "odd-pass", "").ok());
    // Kept apart for the lock-out test, so that its failed logins do not count against an account
    // other tests need.
    ASSERT_TRUE(accounts->AddAccount(ACC_TYPE_NORMAL, "guessed", "right-pass", "").ok());
  }

  // The address is part of what a token is made from, so calls built here act from one fixed
  // place. Tests that need another address overwrite remote_address afterwards.
  static ApiCall Call(std::initializer_list<std::pair<std::string, std::string>> fields) {
    ApiCall c;
    for (const auto& [k, v] : fields) c.form.Add(k, v);
    c.remote_address = "127.0.0.1:40000";
    c.target = "/ajax.php";
    return c;
  }
  // parse throws on text that is not JSON, so a malformed answer fails the test at once instead of
  // giving an empty value.
  static nlohmann::json Answer(const ApiCall& call) {
    return nlohmann::json::parse(HandleApiCall(call));
  }
  // A refused login gives an empty string: its data object has no token, so the default is used.
  // value() throws if data is not an object, so this also relies on refusals carrying one.
  static std::string Login(const std::string& name, const std::string& pwd) {
    auto a = Answer(Call({{"c", "home"}, {"a", "login"}, {"adminname", name}, {"password", pwd}}));
    return a["data"].value("token", "");
  }

  // Static because the suite set-up has no test object; tests also read through it the files the
  // managers wrote.
  static TempDir* dir_;
};
TempDir* ApiTest::dir_ = nullptr;

// The table separates three outcomes. 401 means no valid session, 400 means a session whose role
// may not make the call, and 800000 means the call got past the role check but no method answered.
// For example, the term controller without a method gives 800000 to the operator and 400 to the
// normal user.
TEST_F(ApiTest, EnvelopeRejectionsAndRoles) {
  const std::string admin = Login("admin", "admin-pass");
  const std::string oper = Login("oper", "op-pass");
  const std::string user = Login("user1", "user-pass");
  const std::string odd = Login("odd", "odd-pass");
  ASSERT_EQ(admin.size(), 32u);
  ASSERT_FALSE(odd.empty());
  ASSERT_FALSE(oper.empty());
  ASSERT_FALSE(user.empty());
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Takes the call by value, so the header is set on a copy and the call's form stays without a
  // token field.
  auto bearer = [](ApiCall call, const std::string& header) {
    call.authorization = header;
    return call;
  };
  // Compared as raw text, so key order, the absence of blanks and the empty data object are all
  // part of what clients can rely on.
  const std::string e401 = R"({"code":401,"data":{},"msg":"Token error"})";
  const std::string e400 = R"({"code":400,"data":{},"msg":"Access denied"})";
  // The calls are built after the logins above, because the rows embed the tokens just received.
  struct Case {
    const char* name;
    ApiCall call;
    std::string want;  // exact text; "*" checks only that it is a 200 envelope
  } cases[] = {
      {"no fields", Call({}), kApiBanner},
      {"fields, no controller, no token", Call({{"x", "1"}}), e401},
      {"fields, no controller, admin token", Call({{"x", "1"}, {"token", admin}}), kApiBanner},
      {"unknown token", Call({{"c", "home"}, {"a", "check"}, {"token", "0123"}}), e401},
      {"operator calling admin", Call({{"c", "admin"}, {"a", "list"}, {"token", oper}}), e400},
      {"operator calling term reaches the controller", Call({{"c", "term"}, {"token", oper}}),
       R"({"code":800000,"msg":"Unknow error"})"},
      {"operator calling system passes", Call({{"c", "system"}, {"token", oper}}),
       R"({"code":800000,"data":{},"msg":"Unknow error"})"},
      {"operator calling device passes", Call({{"c", "device"}, {"token", oper}}),
       R"({"code":800000,"data":{},"msg":"Unknow error"})"},
      {"user calling device", Call({{"c", "device"}, {"token", user}}), e400},
      {"operator calling console", Call({{"c", "console"}, {"token", oper}}), e400},
      {"operator calling mctrl", Call({{"c", "mctrl"}, {"token", oper}}), e400},
      {"operator calling an unknown controller", Call({{"c", "nope"}, {"token", oper}}), e400},
      {"admin calling an unknown controller", Call({{"c", "nope"}, {"token", admin}}), kApiBanner},
      {"admin calling sctrl", Call({{"c", "sctrl"}, {"a", "x"}, {"token", admin}}),
       R"({"code":800000,"data":{},"msg":"Unknow error"})"},
      {"user calling term", Call({{"c", "term"}, {"token", user}}), e400},
      {"other type is no role", Call({{"c", "console"}, {"token", odd}}), e400},
      {"other type calling home.check", Call({{"c", "home"}, {"a", "check"}, {"token", odd}}), "*"},
      {"user calling home.check", Call({{"c", "home"}, {"a", "check"}, {"token", user}}), "*"},
      {"operator calling home.check", Call({{"c", "home"}, {"a", "check"}, {"token", oper}}), "*"},
      {"user calling another home method", Call({{"c", "home"}, {"a", "nope"}, {"token", user}}),
       e400},
      {"user calling admin.info.edit", Call({{"c", "admin"}, {"a", "info"}, {"act", "edit"},
                                            {"adminname", "user1"}, {"token", user}}), e400},
      {"user calling admin.info.view", Call({{"c", "admin"}, {"a", "info"}, {"act", "view"},
                                            {"id", "user1"}, {"token", user}}), e400},
      {"user calling console passes", Call({{"c", "console"}, {"token", user}}),
       R"({"code":800000,"msg":"Unknow error"})"},
      {"upper-case steering and token", Call({{"c", "HOME"}, {"a", "Check"}, {"token", upper(admin)}}), "*"},
      {"bearer token", bearer(Call({{"c", "home"}, {"a", "check"}}), "Bearer " + upper(admin)), "*"},
      {"unknown bearer token", bearer(Call({{"c", "home"}, {"a", "check"}}), "bearer 0123"), e401},
      {"not a bearer header", bearer(Call({{"c", "home"}, {"a", "check"}}), "Basic " + admin), e401},
      {"public system.message without token", Call({{"c", "system"}, {"a", "message"}}),
       R"({"code":200,"data":{},"msg":"OK"})"},
      {"public sctrl.info without token", Call({{"c", "SCTRL"}, {"a", "INFO"}}), "*"},
      {"unknown home method", Call({{"c", "home"}, {"a", "nope"}, {"token", admin}}),
       R"({"code":800000,"data":{},"msg":"Unknow error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = HandleApiCall(c.call);
    // These answers hold values that differ from run to run, such as the token and the login time,
    // so only the code is compared.
    if (c.want == "*") {
      EXPECT_EQ(nlohmann::json::parse(got)["code"], 200) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Only calls that read memory skip the worker pool: a call that waits on a
// device or a disk on the I/O thread would stall every connection it serves.
TEST(ApiRoutes, OnlyMemoryReadsAreAnsweredOnTheIoThread) {
  // Fields are a vector of pairs rather than a Call, because the decision is made from the form
  // alone, before any session is looked up. The last row has a method name of 1 MiB, which must be
  // turned down like any other name that does not match.
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    bool want;
  } cases[] = {
      {{}, true},  // the banner
      {{{"c", "home"}, {"a", "check"}}, true},
      {{{"c", "HOME"}, {"a", "Check"}, {"act", "x"}}, true},
      {{{"c", "home"}, {"a", "login"}}, false},
      {{{"c", "home"}, {"a", "login_out"}}, false},
      {{{"c", "term"}, {"a", "lst"}}, false},
      {{{"c", "nope"}, {"a", "check"}}, false},
      {{{"c", "home"}, {"a", std::string(1 << 20, 'C')}}, false},
  };
  for (const auto& c : cases) {
    Form form;
    for (const auto& [k, v] : c.fields) form.Add(k, v);
    // The row without fields needs its own label, since fields[0] of an empty vector is undefined.
    EXPECT_EQ(AnswersOnIoThread(form), c.want) << (c.fields.empty() ? "" : c.fields[0].second);
  }
}

TEST_F(ApiTest, LoginCheckAndLogout) {
  // The method name is sent in upper case on purpose: the answer is about the password, which
  // shows that the login method was found.
  auto bad = Answer(Call({{"c", "home"}, {"a", "LOGIN"}, {"adminname", "admin"}, {"password", "x"}}));
  EXPECT_EQ(bad["code"], 800000);
  EXPECT_EQ(bad["msg"], "Uname admin pwd error");
  // With no name sent, the name in the message is empty, which leaves the two blanks in the
  // expected text.
  auto nobody = Answer(Call({{"c", "home"}, {"a", "login"}}));
  EXPECT_EQ(nobody["msg"], "Uname  not found");

  // The raw text is kept beside the parsed value because parsing loses the order of keys and the
  // spacing checked below.
  std::string text =
      HandleApiCall(Call({{"c", "home"}, {"a", "login"}, {"adminname", "admin"}, {"password", "admin-pass"}}));
  auto login = nlohmann::json::parse(text);
  ASSERT_EQ(login["code"], 200);
  EXPECT_EQ(login["msg"], "OK");
  const std::string token = login["data"]["token"];
  EXPECT_EQ(login["data"]["adminname"], "admin");
  EXPECT_EQ(login["data"]["type"], 1);
  // Sorted keys, no blanks.
  EXPECT_EQ(text.rfind("{\"code\":200,\"data\":{\"adminname\":\"admin\",\"login_time\":\"", 0), 0u) << text;

  // The same token and login time come back, so a check reports the session and does not start a
  // new one.
  auto check = Answer(Call({{"c", "home"}, {"a", "check"}, {"token", token}}));
  EXPECT_EQ(check["data"]["token"], token);
  EXPECT_EQ(check["data"]["login_time"], login["data"]["login_time"]);

  // A logout with the token in other letter case finds no session.
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto out_upper = Answer(Call({{"c", "home"}, {"a", "login_out"}, {"token", upper}}));
  EXPECT_EQ(out_upper["code"], 800000);
  // The code of the refused logout is also the code of a successful one, so only a further check
  // tells whether the session is still alive.
  EXPECT_EQ(Answer(Call({{"c", "home"}, {"a", "check"}, {"token", token}}))["code"], 200);

  // A logout that works also answers 800000 with "Unknow error". The 401 from the check after it
  // is the proof that the session ended.
  auto out = Answer(Call({{"c", "home"}, {"a", "login_out"}, {"token", token}}));
  EXPECT_EQ(out["code"], 800000);
  EXPECT_EQ(out["msg"], "Unknow error");
  EXPECT_EQ(Answer(Call({{"c", "home"}, {"a", "check"}, {"token", token}}))["code"], 401);
}

TEST_F(ApiTest, StartUpCreatesInventoryFilesAndLoginLoadsRights) {
  // Start-up wrote these, not a login: an empty inventory is stored as an explicit empty list.
  EXPECT_EQ(testing::ReadFile(dir_->path() + "/Terms.yaml"), "nodes: []\n");
  EXPECT_EQ(testing::ReadFile(dir_->path() + "/TGroup.yaml"), "groups: []\n");
  ASSERT_TRUE(TermMgr());
  EXPECT_TRUE(TermMgr()->Tree().Notifyer());

  const std::string token = Login("admin", "admin-pass");
  ASSERT_FALSE(token.empty());
  // Each account has its own subdirectory, named after it, and these files are there once it has
  // logged in.
  for (const char* file : {"AGroup.yaml", "CData.yaml", "Permission.yaml"}) {
    EXPECT_TRUE(std::filesystem::exists(dir_->path() + "/admin/" + file)) << file;
  }
  auto rights = AccRightMgr()->GetAccRight("admin");
  ASSERT_TRUE(rights.ok());
  EXPECT_TRUE((*rights)->AndroidGroup->GetGroup("ALL"));

  // AuthCheck is called directly to see the session it fills in. The call passed is empty, so the
  // controller, method and token can only come from the session object.
  CMS_SESSION session;
  session.Control = "home";
  session.Method = "check";
  session.Token = token;
  auto [code, err] = AuthCheck(ControllersContext(), session, Call({}));
  EXPECT_EQ(code, 200);
  // Compares pointers: the session must share the rights object the manager holds, not a copy that
  // would miss later changes.
  EXPECT_EQ(session.CurAccRight, *rights);
}

// The secrets stand at both ends of a 60 KiB target, so keeping only the head or only the tail of
// the text would not be enough to hide them. All three values share the prefix "sekret", so one
// search covers them.
TEST_F(ApiTest, AHugeRequestLogsABoundedLineWithoutSecrets) {
  testing::LogCapture capture;
  ApiCall call = Call({{"c", "home"}, {"a", "login"}, {"adminname", "nobody"}});
  call.target = "/ajax.php?password=sekret1&token=sekret2&pad=" + std::string(60 * 1024, 'p') +
                "&newpwd=sekret3";
  HandleApiCall(call);
  const std::string log = capture.Text();
  EXPECT_NE(log.find("API Request:"), std::string::npos) << log.substr(0, 200);
  // The limit covers all output of the call, which is a tenth of the padding alone.
  EXPECT_LT(log.size(), 6 * 1024u);
  EXPECT_EQ(log.find("sekret"), std::string::npos);
}

// Guessing through the envelope: the answers keep their texts, a locked
// address cannot log in even with the right password, another one can.
TEST_F(ApiTest, RepeatedWrongPasswordsLockTheGuessingAddress) {
  auto attempt = [](const std::string& pwd, const std::string& from) {
    ApiCall c = Call({{"c", "home"}, {"a", "login"}, {"adminname", "guessed"}, {"password", pwd}});
    c.remote_address = from;
    return Answer(c);
  };
  // Eight failures come from ports 50000 to 50007 of one host, and the next attempt uses port
  // 50100. The lock therefore has to go by the host without its port, or each attempt would look
  // like a new address.
  for (int i = 0; i < 8; ++i) {
    auto a = attempt("wrong", "127.0.0.77:" + std::to_string(50000 + i));
    EXPECT_EQ(a["code"], 800000);
    EXPECT_EQ(a["msg"], "Uname guessed pwd error");
  }
  // The right password gets the wrong-password text, so the answer does not reveal that the
  // address is locked or that the guess was right.
  auto locked = attempt("right-pass", "127.0.0.77:50100");
  EXPECT_EQ(locked["code"], 800000);
  EXPECT_EQ(locked["msg"], "Uname guessed pwd error");
  // The same account logs in from a neighbouring address, so the lock does not shut out the
  // account itself.
  EXPECT_EQ(attempt("right-pass", "127.0.0.78:50000")["code"], 200);
}

// A call of `token`'s session from its own address (tokens are made per
// address, so a second login from another address is a second session).
ApiCall As(const std::string& token, std::initializer_list<std::pair<std::string, std::string>> f,
           const std::string& from = "127.0.0.1:40000") {
  // The token field is added even when empty; LoginFrom relies on a login being accepted with an
  // empty token.
  ApiCall c;
  c.form.Add("token", token);
  for (const auto& [k, v] : f) c.form.Add(k, v);
  c.remote_address = from;
  c.target = "/ajax.php";
  return c;
}

int CodeOf(const ApiCall& call) { return nlohmann::json::parse(HandleApiCall(call))["code"]; }

// Like Login, but from a chosen address, which yields a separate session for the same account. A
// refused login gives an empty string.
std::string LoginFrom(const std::string& name, const std::string& pwd, const std::string& from) {
  ApiCall c = As("", {{"c", "home"}, {"a", "login"}, {"adminname", name}, {"password", pwd}}, from);
  return nlohmann::json::parse(HandleApiCall(c))["data"].value("token", "");
}

// Always asks from As's default address, whatever address the login came from, so a token is not
// bound to where it was issued. It also counts as a use of the token, which the test of an account
// disabled in the store depends on.
bool Valid(const std::string& token) { return CodeOf(As(token, {{"c", "home"}, {"a", "check"}})) == 200; }

// Every type may check its login, log out and change its own password; the
// change ends the account's other sessions but not the one that made it.
TEST_F(ApiTest, EveryAccountChecksLogsOutAndChangesItsOwnPassword) {
  // Fresh accounts, because their passwords change below. Type 9 stands for an account without a
  // role, which must still manage its own login.
  ASSERT_TRUE(Author()->AccountMgr()->AddAccount(ACC_TYPE_OPERATION, "own_op", "first-pass", "").ok());
  ASSERT_TRUE(Author()->AccountMgr()->AddAccount(ACC_TYPE_NORMAL, "own_user", "first-pass", "").ok());
  ASSERT_TRUE(Author()->AccountMgr()->AddAccount(9, "own_odd", "first-pass", "").ok());
  for (const char* name : {"own_op", "own_user", "own_odd"}) {
    SCOPED_TRACE(name);
    // Two addresses give two tokens. Without the ASSERT_NE below, the checks on "other sessions"
    // could be looking at a single session.
    const std::string here = LoginFrom(name, "first-pass", "127.0.0.5:1000");
    const std::string there = LoginFrom(name, "first-pass", "127.0.0.6:1000");
    ASSERT_FALSE(here.empty());
    ASSERT_NE(here, there);
    EXPECT_TRUE(Valid(here));
    EXPECT_TRUE(Valid(there));

    auto editpwd = [&](const std::string& oldpwd, const std::string& newpwd) {
      return CodeOf(As(here, {{"c", "admin"}, {"a", "info"}, {"act", "editpwd"}, {"id", name},
                              {"oldpwd", oldpwd}, {"newpwd", newpwd}}));
    };
    // A missing and a wrong old password get the same code, and neither may touch the stored
    // password: "first-pass" still has to work in the successful change further down.
    EXPECT_EQ(editpwd("", "second-pass"), 106) << "without the old password";
    EXPECT_EQ(editpwd("wrong-pass", "second-pass"), 106);
    EXPECT_TRUE(Valid(there)) << "a refused change ends nothing";
    // The old password given is the right one for "admin", so the refusal can only come from
    // naming another account.
    EXPECT_EQ(CodeOf(As(here, {{"c", "admin"}, {"a", "info"}, {"act", "editpwd"}, {"id", "admin"},
                               {"oldpwd", "admin-pass"}, {"newpwd", "stolen-pass"}})),
              103);
    EXPECT_EQ(editpwd("first-pass", "second-pass"), 200);
    EXPECT_TRUE(Valid(here)) << "the session that changed its password goes on";
    EXPECT_FALSE(Valid(there)) << "other sessions end with the old password";
    // Tried from a third address, so these logins make new sessions and leave the two under test
    // alone.
    EXPECT_TRUE(LoginFrom(name, "first-pass", "127.0.0.7:1000").empty());
    EXPECT_FALSE(LoginFrom(name, "second-pass", "127.0.0.7:1000").empty());

    EXPECT_EQ(CodeOf(As(here, {{"c", "home"}, {"a", "login_out"}})), 800000);
    EXPECT_FALSE(Valid(here)) << "logged out";
  }
}

// An administrator's change of another account ends that account's
// sessions: disabling it, or setting its password.
TEST_F(ApiTest, SessionsEndWhenTheirAccountIsDisabledOrGetsANewPassword) {
  const std::string admin = LoginFrom("admin", "admin-pass", "127.0.0.9:1");
  ASSERT_TRUE(Author()->AccountMgr()->AddAccount(ACC_TYPE_NORMAL, "ended", "first-pass", "").ok());
  // The listener stays with the process-wide manager after this test.
  auto ended_tokens = std::make_shared<std::vector<std::string>>();
  // The listener outlives the test, so it shares ownership of the vector instead of referring to a
  // local. The name filter is needed because sessions of other accounts end in this process too.
  Author()->AddSessionEndListener([ended_tokens](const Admin& a) {
    if (a.Uname == "ended") ended_tokens->push_back(a.Token);
  });
  const std::vector<std::string>& ended = *ended_tokens;
  // The administrator's edit of "ended", with only the fields to change added by the caller.
  auto edit = [&](std::initializer_list<std::pair<std::string, std::string>> f) {
    ApiCall c = As(admin, {{"c", "admin"}, {"a", "info"}, {"act", "edit"}, {"adminname", "ended"}});
    for (const auto& [k, v] : f) c.form.Add(k, v);
    return CodeOf(c);
  };

  std::string user = LoginFrom("ended", "first-pass", "127.0.0.9:2");
  ASSERT_TRUE(Valid(user));
  EXPECT_EQ(edit({{"realname", "Ann"}}), 200);
  EXPECT_TRUE(Valid(user)) << "a new remark ends nothing";
  EXPECT_EQ(edit({{"status", "0"}}), 200);
  EXPECT_FALSE(Valid(user));
  // The failed check just above used the ended token again, and the count of one shows that this
  // did not report it a second time.
  EXPECT_EQ(ended, std::vector<std::string>{user}) << "listeners hear of the end once";
  EXPECT_EQ(edit({{"status", "1"}}), 200);
  EXPECT_FALSE(Valid(user)) << "enabling again does not bring an ended session back";

  user = LoginFrom("ended", "first-pass", "127.0.0.9:3");
  ASSERT_TRUE(Valid(user));
  // An administrator sends no old password here, unlike the editpwd path an account uses for
  // itself.
  EXPECT_EQ(edit({{"password", "other-pass"}}), 200);
  EXPECT_FALSE(Valid(user));
  EXPECT_TRUE(Valid(admin));

  // The same account disabled behind the API's back (another path to the
  // store) still ends at the next use of the token.
  user = LoginFrom("ended", "other-pass", "127.0.0.9:4");
  ASSERT_TRUE(Valid(user));
  // Goes straight to the store, so nothing tells the sessions; the check that follows is what
  // finds the account disabled and ends the session.
  Author()->AccountMgr()->SetStatus("ended", ACC_DISABLE);
  EXPECT_FALSE(Valid(user));
  // One end for each of the three logins: by the status edit, by the new password and by the
  // change in the store.
  EXPECT_EQ(ended.size(), 3u);
}

// Nobody can leave the server without an enabled administrator, nor disable
// the account they are logged in with; two administrators disabling each
// other at once leave one of them.
TEST_F(ApiTest, TheLastEnabledAdministratorStays) {
  auto* accounts = Author()->AccountMgr();
  const std::string admin = LoginFrom("admin", "admin-pass", "127.0.0.10:1");
  // Returns the whole answer because the refusal's message is checked as well as its code.
  auto set_status = [](const std::string& token, const std::string& who, int status) {
    return nlohmann::json::parse(HandleApiCall(
        As(token, {{"c", "admin"}, {"a", "info"}, {"act", "edit"}, {"adminname", who},
                   {"status", std::to_string(status)}})));
  };
  auto self = set_status(admin, "admin", 0);
  EXPECT_EQ(self["code"], 111);
  EXPECT_EQ(self["msg"], "不能停用当前登录的帐号");
  EXPECT_EQ(accounts->GetAccount("admin").value()->Status(), ACC_ENABLE);
  // The last administrator, disabled through the store's guarded path.
  EXPECT_EQ(accounts->SetStatusKeepingAnAdmin("admin", 0).error().Message(), kLastAdminText);

  // From here two administrators are enabled, so disabling "admin" is allowed. After that
  // "second_admin" is the last one, and the guarded path must refuse it.
  ASSERT_TRUE(accounts->AddAccount(ACC_TYPE_ADMIN, "second_admin", "second-pass", "").ok());
  const std::string second = LoginFrom("second_admin", "second-pass", "127.0.0.10:2");
  EXPECT_EQ(set_status(second, "admin", 0)["code"], 200);
  auto last = set_status(second, "second_admin", 0);
  EXPECT_EQ(last["code"], 111);
  EXPECT_EQ(accounts->SetStatusKeepingAnAdmin("second_admin", 0).error().Message(), kLastAdminText);
  // Both must be enabled at the start of the first round below, or one of the logins would fail.
  ASSERT_TRUE(accounts->SetStatus("admin", ACC_ENABLE).ok());

  // The clash depends on timing, so it is repeated 50 times to give the two calls a fair chance to
  // overlap.
  for (int round = 0; round < 50; ++round) {
    // New logins each round, because the account disabled in the round before has lost its
    // sessions.
    const std::string a = LoginFrom("admin", "admin-pass", "127.0.0.11:" + std::to_string(round));
    const std::string b =
        LoginFrom("second_admin", "second-pass", "127.0.0.12:" + std::to_string(round));
    // The answers are ignored: which call wins is open, and only the state after both threads have
    // joined is judged.
    std::thread one([&] { set_status(a, "second_admin", 0); });
    std::thread two([&] { set_status(b, "admin", 0); });
    one.join();
    two.join();
    const bool admin_on = accounts->GetAccount("admin").value()->Status() == ACC_ENABLE;
    const bool second_on = accounts->GetAccount("second_admin").value()->Status() == ACC_ENABLE;
    ASSERT_TRUE(admin_on || second_on) << "round " << round;
    accounts->SetStatus("admin", ACC_ENABLE);
    accounts->SetStatus("second_admin", ACC_ENABLE);
  }
  // Leaves "admin" as the enabled one of the two, as later tests with the same managers expect.
  accounts->SetStatus("second_admin", ACC_DISABLE);
}

}  // namespace
}  // namespace korven
