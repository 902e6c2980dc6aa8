#include "cmsServer_api.h"

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>

#include "Util.h"
#include "accRightMgr.h"
#include "accountMgr.h"
#include "adminAuth.h"
#include "cmsServer.h"
#include "lgCoreLogger.h"

namespace korven {
namespace {

using ControllerFn = std::string (*)(CMS_SESSION&, const ApiCall&);

const std::map<std::string, ControllerFn>& Controllers() {
  static const std::map<std::string, ControllerFn> kControllers = {
      {"home", Ctr_Home},
  };
  return kControllers;
}

nlohmann::json LoginData(const Admin& session) {
  return {{"adminname", session.Acc->Uname()},
          {"login_time", FormatTime(session.Acc->LTime())},
          {"token", session.Token},
          {"type", session.Acc->Type()}};
}

}  // namespace

ApiResult::ApiResult() : data_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {}
ApiResult::~ApiResult() = default;
ApiResult::ApiResult(const ApiResult& o)
    : code_(o.code_), msg_(o.msg_), data_(std::make_unique<nlohmann::json>(*o.data_)) {}
ApiResult& ApiResult::operator=(const ApiResult& o) {
  code_ = o.code_;
  msg_ = o.msg_;
  data_ = std::make_unique<nlohmann::json>(*o.data_);
  return *this;
}
void ApiResult::Set(int code, std::string msg) {
  code_ = code;
  msg_ = std::move(msg);
}
void ApiResult::SetData(const nlohmann::json& data) { *data_ = data; }
std::string ApiResult::Text() const {
  nlohmann::json out = {{"code", code_}, {"data", *data_}, {"msg", msg_}};
  // Texts from devices or users may hold broken UTF-8; never fail the answer.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::pair<int, Error> AuthCheck(CMS_SESSION& session, const ApiCall& call) {
  static const std::array<std::string, 3> kPublic = {"home.login", "sctrl.info", "system.message"};
  const std::string name = session.Control + "." + session.Method;
  if (std::find(kPublic.begin(), kPublic.end(), name) != kPublic.end()) return {200, Error()};
  AdminAuth* auth = Author();
  if (!auth) return {401, Error("Token error")};
  auto admin = auth->Check_token(session.Token);
  if (!admin.ok()) return {401, admin.error()};
  session.CurAdmin = *admin;
  if (AccRightManager* rights = AccRightMgr()) {
    if (auto r = rights->GetAccRight((*admin)->Uname); r.ok()) session.CurAccRight = *r;
  }
  const int type = (*admin)->Acc->Type();
  const std::string& c = session.Control;
  bool allowed = type == ACC_TYPE_ADMIN || (type == ACC_TYPE_NORMAL && c == "console") ||
                 (type == ACC_TYPE_OPERATION && (c == "term" || c == "system" || c == "device"));
  if (!allowed) return {400, Error("Access denied")};
  return {200, Error()};
}

std::string HandleApiCall(const ApiCall& call) {
  WriteLog(LOG_LEVL_DEBUG, "API Request:", call.remote_address, RedactUri(call.target));
  if (call.form.empty()) return kApiBanner;
  CMS_SESSION session;
  session.Control = ToLower(call.form.Get("c"));
  session.Method = ToLower(call.form.Get("a"));
  session.Act = ToLower(call.form.Get("act"));
  session.Token = ToLower(call.form.Get("token"));
  auto [code, err] = AuthCheck(session, call);
  if (err) {
    ApiResult r;
    r.Set(code, err.Message());
    return r.Text();
  }
  auto it = Controllers().find(session.Control);
  if (it == Controllers().end()) return kApiBanner;
  return it->second(session, call);
}

std::string Ctr_Home(CMS_SESSION& session, const ApiCall& call) {
  ApiResult r;
  if (session.Method == "login") {
    auto admin = Author()->User_login(call.form.Get("adminname"), call.form.Get("password"),
                                      call.remote_address, LOGIN_MODE_API);
    if (!admin.ok()) {
      r.Set(800000, admin.error().Message());
    } else {
      r.Set(200, "OK");
      r.SetData(LoginData(**admin));
    }
  } else if (session.Method == "login_out") {
    // The token as sent: a logout in other letter case finds no session.
    Author()->User_loginout(call.form.Get("token"));
  } else if (session.Method == "check" && session.CurAdmin) {
    r.Set(200, "OK");
    r.SetData(LoginData(*session.CurAdmin));
  }
  return r.Text();
}

}  // namespace korven
