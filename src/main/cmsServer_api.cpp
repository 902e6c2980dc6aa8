#include "cmsServer_api.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "Util.h"
#include "accRightMgr.h"
#include "accountMgr.h"
#include "adminAuth.h"
#include "ctr_kit.h"
#include "lgCoreLogger.h"
#include "sessionToken.h"

namespace korven {
namespace {

const std::array<const Controller*, 8>& Controllers() {
  static const std::array<const Controller*, 8> kAll = {
      &Ctr_Home(),   &Ctr_Admin(),  &Ctr_Term(),  &Ctr_Console(),
      &Ctr_System(), &Ctr_Device(), &Ctr_MCtrl(), &Ctr_SCtrl(),
  };
  return kAll;
}

const Controller* FindController(std::string_view name) {
  for (const Controller* c : Controllers()) {
    if (c->name == name) return c;
  }
  return nullptr;
}

const Route* FindRoute(const Controller* controller, std::string_view method,
                       std::string_view act) {
  if (!controller) return nullptr;
  for (const Route& r : controller->routes) {
    if (r.method == method && (r.act == kAnyAct || r.act == act)) return &r;
  }
  return nullptr;
}

bool Allows(unsigned types, int type) {
  return type >= 0 && type < 32 && ((types >> type) & 1u) != 0;
}

}  // namespace

Answer::Answer(bool data_always) {
  if (data_always) data = nlohmann::ordered_json::object();
}

std::string Answer::Text() const {
  // Written member by member in key order instead of dumping a new object
  // around the data, which would copy the whole data tree first (a device
  // list can be large). Texts from devices or users may hold broken UTF-8;
  // never fail the answer.
  using nlohmann::json;
  constexpr auto kReplace = json::error_handler_t::replace;
  std::string out = "{";
  if (addr) {
    out += "\"addr\":";
    out += json(*addr).dump(-1, ' ', false, kReplace);
    out += ',';
  }
  out += "\"code\":";
  out += std::to_string(code);
  if (count) {
    out += ",\"count\":";
    out += std::to_string(*count);
  }
  if (data) {
    out += ",\"data\":";
    out += data->dump(-1, ' ', false, kReplace);
  }
  out += ",\"msg\":";
  out += json(msg).dump(-1, ' ', false, kReplace);
  out += '}';
  return out;
}

AuthResult AuthCheck(const ControllerContext& ctx, CMS_SESSION& session, const ApiCall&) {
  const Controller* controller = FindController(session.Control);
  // Public calls go by method, whatever their act.
  if (controller) {
    for (const Route& r : controller->routes) {
      if (r.method == session.Method && r.callers == kNoLogin) return {};
    }
  }
  const Route* route = FindRoute(controller, session.Method, session.Act);
  if (!ctx.auth) return {401, Error("Token error")};
  auto admin = ctx.auth->Check_token(session.Token);
  if (!admin.ok()) return {401, admin.error()};
  session.CurAdmin = *admin;
  if (ctx.rights) {
    if (auto r = ctx.rights->GetAccRight((*admin)->Uname); r.ok()) session.CurAccRight = *r;
  }
  const int type = (*admin)->Acc->Type();
  if (type == ACC_TYPE_ADMIN) return {};
  // Every account may check its login, log out and change its own password,
  // whatever controllers its type reaches otherwise: a login that cannot end
  // itself, or a password its owner cannot change, is a security hole.
  const bool open_row = route && route->callers == kEveryAccount;
  if (!(controller && Allows(controller->types, type)) && !open_row) {
    return {400, Error("Access denied")};
  }
  if (route && !open_row && !Allows(route->callers, type)) return {400, Error("Access denied")};
  return {};
}

std::string HandleApiCall(const ControllerContext& ctx, const ApiCall& call) {
  WriteLog(LOG_LEVL_DEBUG, "API Request:", call.remote_address, RedactUri(call.target));
  if (call.form.empty()) return kApiBanner;
  CMS_SESSION session;
  session.Control = ToLower(call.form.Get("c"));
  session.Method = ToLower(call.form.Get("a"));
  session.Act = ToLower(call.form.Get("act"));
  // A script may send its token as a bearer token instead of a field.
  session.Token = FormToken(call.form);
  if (session.Token.empty()) session.Token = BearerToken(call.authorization).value_or("");
  const Controller* controller = FindController(session.Control);
  if (AuthResult auth = AuthCheck(ctx, session, call); auth.err) {
    Answer r(true);
    r.Set(auth.code, auth.err.Message());
    return r.Text();
  }
  if (!controller) return kApiBanner;
  Answer answer(controller->data_always);
  if (const Route* route = FindRoute(controller, session.Method, session.Act)) {
    const int type = session.CurAdmin ? session.CurAdmin->Acc->Type() : ACC_TYPE_NONE;
    route->run(Request{ctx, call, session, type}, answer);
  }
  return answer.Text();
}

bool AnswersOnIoThread(const Form& form) {
  if (form.empty()) return true;  // the banner
  // Runs on the I/O thread before anything is checked: compares in place,
  // so that a huge field costs no copy here. The row that answers is the
  // first that matches, as in the dispatch.
  const std::string& control = form.Get("c");
  const std::string& method = form.Get("a");
  const std::string& act = form.Get("act");
  for (const Controller* c : Controllers()) {
    if (!EqualsIgnoringCase(control, c->name)) continue;
    for (const Route& r : c->routes) {
      if (EqualsIgnoringCase(method, r.method) &&
          (r.act == kAnyAct || EqualsIgnoringCase(act, r.act))) {
        return r.quick;
      }
    }
    return false;
  }
  return false;
}

}  // namespace korven
