#include "cmsServer_api.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>

#include "Util.h"
#include "accRightMgr.h"
#include "accountMgr.h"
#include "adminAuth.h"
#include "cmsServer.h"
#include "lgCoreLogger.h"

namespace korven {
namespace {

using ControllerFn = std::string (*)(CMS_SESSION&, const ApiCall&);

// A set of account types as bits.
constexpr unsigned AccountTypes(std::initializer_list<int> types) {
  unsigned bits = 0;
  for (int t : types) bits |= 1u << t;
  return bits;
}

struct Controller {
  std::string_view name;
  // Null until the controller exists; its calls answer the banner meanwhile.
  ControllerFn handler;
  // Who may call it besides administrators, who may call every controller.
  unsigned types;
  bool Allows(int type) const { return type >= 0 && type < 32 && ((types >> type) & 1u) != 0; }
};

// Each controller with the account types that may call it.
constexpr Controller kControllers[] = {
    {"home", Ctr_Home, AccountTypes({})},
    {"admin", Ctr_Admin, AccountTypes({})},
    {"term", Ctr_Term, AccountTypes({ACC_TYPE_OPERATION})},
    {"console", Ctr_Console, AccountTypes({ACC_TYPE_NORMAL})},
    {"system", Ctr_System, AccountTypes({ACC_TYPE_OPERATION})},
    {"device", Ctr_Device, AccountTypes({ACC_TYPE_OPERATION})},
    {"mctrl", Ctr_MCtrl, AccountTypes({})},
    {"sctrl", Ctr_SCtrl, AccountTypes({})},
};

const Controller* FindController(std::string_view name) {
  for (const Controller& c : kControllers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Every account may check its login, log out and change its own password,
// whatever controllers its type reaches otherwise: a login that cannot end
// itself, or a password its owner cannot change, is a security hole.
bool OpenToEveryAccount(const CMS_SESSION& session) {
  struct Call {
    std::string_view control, method, act;
  };
  static constexpr Call kCalls[] = {
      {"home", "check", ""}, {"home", "login_out", ""}, {"admin", "info", "editpwd"}};
  for (const Call& c : kCalls) {
    if (c.control == session.Control && c.method == session.Method &&
        (c.act.empty() || c.act == session.Act)) {
      return true;
    }
  }
  return false;
}

nlohmann::json LoginData(const Admin& session) {
  // Member by member: a console polls this, and a braced list builds every
  // member twice.
  nlohmann::json data = nlohmann::json::object();
  data["adminname"] = session.Acc->Uname();
  data["login_time"] = FormatTime(session.Acc->LTime());
  data["token"] = session.Token;
  data["type"] = session.Acc->Type();
  // Only while the account still has the generated initial password: the
  // console asks for a new one before anything else.
  if (Author()->AccountMgr()->MustChangePassword(session.Acc->Uname())) {
    data["must_change_pwd"] = true;
  }
  return data;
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
void ApiResult::SetData(nlohmann::json&& data) { *data_ = std::move(data); }
std::string ApiResult::Text() const {
  // Written member by member in key order instead of dumping a new object
  // around the data, which copied the whole data tree first (a device list
  // can be large). Texts from devices or users may hold broken UTF-8; never
  // fail the answer.
  using nlohmann::json;
  constexpr auto kReplace = json::error_handler_t::replace;
  std::string out = "{\"code\":";
  out += std::to_string(code_);
  out += ",\"data\":";
  out += data_->dump(-1, ' ', false, kReplace);
  out += ",\"msg\":";
  out += json(msg_).dump(-1, ' ', false, kReplace);
  out += '}';
  return out;
}

AuthResult AuthCheck(CMS_SESSION& session, const ApiCall& call) {
  static const std::array<std::string, 3> kPublic = {"home.login", "sctrl.info", "system.message"};
  const std::string name = session.Control + "." + session.Method;
  if (std::find(kPublic.begin(), kPublic.end(), name) != kPublic.end()) return {};
  AdminAuth* auth = Author();
  if (!auth) return {401, Error("Token error")};
  auto admin = auth->Check_token(session.Token);
  if (!admin.ok()) return {401, admin.error()};
  session.CurAdmin = *admin;
  if (AccRightManager* rights = AccRightMgr()) {
    if (auto r = rights->GetAccRight((*admin)->Uname); r.ok()) session.CurAccRight = *r;
  }
  const int type = (*admin)->Acc->Type();
  const Controller* controller = FindController(session.Control);
  if (type != ACC_TYPE_ADMIN && !(controller && controller->Allows(type)) &&
      !OpenToEveryAccount(session)) {
    return {400, Error("Access denied")};
  }
  return {};
}

std::string HandleApiCall(const ApiCall& call) {
  WriteLog(LOG_LEVL_DEBUG, "API Request:", call.remote_address, RedactUri(call.target));
  if (call.form.empty()) return kApiBanner;
  CMS_SESSION session;
  session.Control = ToLower(call.form.Get("c"));
  session.Method = ToLower(call.form.Get("a"));
  session.Act = ToLower(call.form.Get("act"));
  session.Token = ToLower(call.form.Get("token"));
  if (AuthResult auth = AuthCheck(session, call); auth.err) {
    ApiResult r;
    r.Set(auth.code, auth.err.Message());
    return r.Text();
  }
  const Controller* controller = FindController(session.Control);
  if (!controller || !controller->handler) return kApiBanner;
  return controller->handler(session, call);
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
