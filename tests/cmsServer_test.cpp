#include "cmsServer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    CONFIG_PATH = dir_->path() + "/";
    INIT_ADMIN_PWD = "admin-pass";
    ASSERT_FALSE(Init_cms_obj());
    auto* accounts = Author()->AccountMgr();
    ASSERT_TRUE(accounts->AddAccount(ACC_TYPE_OPERATION, "oper", "op-pass", "").ok());
    ASSERT_TRUE(accounts->AddAccount(ACC_TYPE_NORMAL, "user1", "user-pass", "").ok());
    ASSERT_TRUE(accounts->AddAccount(7, "odd", "odd-pass", "").ok());
    ASSERT_TRUE(accounts->AddAccount(ACC_TYPE_NORMAL, "guessed", "right-pass", "").ok());
  }

  static ApiCall Call(std::initializer_list<std::pair<std::string, std::string>> fields) {
    ApiCall c;
    for (const auto& [k, v] : fields) c.form.Add(k, v);
    c.remote_address = "127.0.0.1:40000";
    c.target = "/ajax.php";
    return c;
  }
  static nlohmann::json Answer(const ApiCall& call) {
    return nlohmann::json::parse(HandleApiCall(call));
  }
  static std::string Login(const std::string& name, const std::string& pwd) {
    auto a = Answer(Call({{"c", "home"}, {"a", "login"}, {"adminname", name}, {"password", pwd}}));
    return a["data"].value("token", "");
  }

  static TempDir* dir_;
};
TempDir* ApiTest::dir_ = nullptr;

TEST_F(ApiTest, EnvelopeRejectionsAndRoles) {
  const std::string admin = Login("admin", "admin-pass");
  const std::string oper = Login("oper", "op-pass");
  const std::string user = Login("user1", "user-pass");
  const std::string odd = Login("odd", "odd-pass");
  ASSERT_EQ(admin.size(), 32u);
  ASSERT_FALSE(odd.empty());
  ASSERT_FALSE(oper.empty());
  ASSERT_FALSE(user.empty());
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string e401 = R"({"code":401,"data":{},"msg":"Token error"})";
  const std::string e400 = R"({"code":400,"data":{},"msg":"Access denied"})";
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
      {"other type calling home", Call({{"c", "home"}, {"a", "check"}, {"token", odd}}), e400},
      {"user calling home.check", Call({{"c", "home"}, {"a", "check"}, {"token", user}}), e400},
      {"user calling console passes", Call({{"c", "console"}, {"token", user}}),
       R"({"code":800000,"msg":"Unknow error"})"},
      {"upper-case steering and token", Call({{"c", "HOME"}, {"a", "Check"}, {"token", upper(admin)}}), "*"},
      {"public system.message without token", Call({{"c", "system"}, {"a", "message"}}),
       R"({"code":200,"data":{},"msg":"OK"})"},
      {"public sctrl.info without token", Call({{"c", "SCTRL"}, {"a", "INFO"}}), "*"},
      {"unknown home method", Call({{"c", "home"}, {"a", "nope"}, {"token", admin}}),
       R"({"code":800000,"data":{},"msg":"Unknow error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = HandleApiCall(c.call);
    if (c.want == "*") {
      EXPECT_EQ(nlohmann::json::parse(got)["code"], 200) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(ApiTest, LoginCheckAndLogout) {
  auto bad = Answer(Call({{"c", "home"}, {"a", "LOGIN"}, {"adminname", "admin"}, {"password", "x"}}));
  EXPECT_EQ(bad["code"], 800000);
  EXPECT_EQ(bad["msg"], "Uname admin pwd error");
  auto nobody = Answer(Call({{"c", "home"}, {"a", "login"}}));
  EXPECT_EQ(nobody["msg"], "Uname  not found");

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

  auto check = Answer(Call({{"c", "home"}, {"a", "check"}, {"token", token}}));
  EXPECT_EQ(check["data"]["token"], token);
  EXPECT_EQ(check["data"]["login_time"], login["data"]["login_time"]);

  // A logout with the token in other letter case finds no session.
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto out_upper = Answer(Call({{"c", "home"}, {"a", "login_out"}, {"token", upper}}));
  EXPECT_EQ(out_upper["code"], 800000);
  EXPECT_EQ(Answer(Call({{"c", "home"}, {"a", "check"}, {"token", token}}))["code"], 200);

  auto out = Answer(Call({{"c", "home"}, {"a", "login_out"}, {"token", token}}));
  EXPECT_EQ(out["code"], 800000);
  EXPECT_EQ(out["msg"], "Unknow error");
  EXPECT_EQ(Answer(Call({{"c", "home"}, {"a", "check"}, {"token", token}}))["code"], 401);
}

TEST_F(ApiTest, StartUpCreatesInventoryFilesAndLoginLoadsRights) {
  EXPECT_EQ(testing::ReadFile(dir_->path() + "/Terms.yaml"), "nodes: []\n");
  EXPECT_EQ(testing::ReadFile(dir_->path() + "/TGroup.yaml"), "groups: []\n");
  ASSERT_TRUE(TermMgr());
  EXPECT_TRUE(TermMgr()->TermRootMgr->Notifyer());

  const std::string token = Login("admin", "admin-pass");
  ASSERT_FALSE(token.empty());
  for (const char* file : {"AGroup.yaml", "CData.yaml", "Permission.yaml"}) {
    EXPECT_TRUE(std::filesystem::exists(dir_->path() + "/admin/" + file)) << file;
  }
  auto rights = AccRightMgr()->GetAccRight("admin");
  ASSERT_TRUE(rights.ok());
  EXPECT_TRUE((*rights)->AndroidGroup->GetGroup("ALL"));

  CMS_SESSION session;
  session.Control = "home";
  session.Method = "check";
  session.Token = token;
  auto [code, err] = AuthCheck(session, Call({}));
  EXPECT_EQ(code, 200);
  EXPECT_EQ(session.CurAccRight, *rights);
}

TEST_F(ApiTest, AHugeRequestLogsABoundedLineWithoutSecrets) {
  testing::LogCapture capture;
  ApiCall call = Call({{"c", "home"}, {"a", "login"}, {"adminname", "nobody"}});
  call.target = "/ajax.php?password=sekret1&token=sekret2&pad=" + std::string(60 * 1024, 'p') +
                "&newpwd=sekret3";
  HandleApiCall(call);
  const std::string log = capture.Text();
  EXPECT_NE(log.find("API Request:"), std::string::npos) << log.substr(0, 200);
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
  for (int i = 0; i < 8; ++i) {
    auto a = attempt("wrong", "127.0.0.77:" + std::to_string(50000 + i));
    EXPECT_EQ(a["code"], 800000);
    EXPECT_EQ(a["msg"], "Uname guessed pwd error");
  }
  auto locked = attempt("right-pass", "127.0.0.77:50100");
  EXPECT_EQ(locked["code"], 800000);
  EXPECT_EQ(locked["msg"], "Uname guessed pwd error");
  EXPECT_EQ(attempt("right-pass", "127.0.0.78:50000")["code"], 200);
}

}  // namespace
}  // namespace korven
