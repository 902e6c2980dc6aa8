// The "home" controller: logging in and out, and a login's own check.
#include <nlohmann/json.hpp>

#include "Util.h"
#include "accountMgr.h"
#include "adminAuth.h"
#include "ctr_kit.h"

namespace korven {
namespace {

nlohmann::json LoginData(AdminAuth& auth, const Admin& session) {
  // Member by member: a console polls this, and a braced list builds every
  // member twice. A sorted map: the answer's records are sorted here.
  nlohmann::json data = nlohmann::json::object();
  data["adminname"] = session.Acc->Uname();
  data["login_time"] = FormatTime(session.Acc->LTime());
  data["token"] = session.Token;
  data["type"] = session.Acc->Type();
  // Only while the account still has the generated initial password: the
  // console asks for a new one before anything else.
  if (auth.AccountMgr()->MustChangePassword(session.Acc->Uname())) {
    data["must_change_pwd"] = true;
  }
  return data;
}

void Login(const Request& q, Answer& r) {
  if (!q.ctx.auth) return;
  bool throttled = false;
  auto admin = q.ctx.auth->User_login(q.Get("adminname"), q.Get("password"), q.call.remote_address,
                                      LOGIN_MODE_API, &throttled);
  r.audit_notes.emplace_back("throttle", throttled ? "refused" : "allowed");
  if (!admin.ok()) return r.Set(800000, admin.error().Message());
  r.Set(200, "OK");
  r.data = LoginData(*q.ctx.auth, **admin);
}

void Logout(const Request& q, Answer&) {
  // The token as sent: a logout in other letter case finds no session.
  q.ctx.auth->User_loginout(q.Get("token"));
}

void Check(const Request& q, Answer& r) {
  if (!q.session.CurAdmin) return;
  r.Set(200, "OK");
  r.data = LoginData(*q.ctx.auth, *q.session.CurAdmin);
}

constexpr Route kRoutes[] = {
    {"login", kAnyAct, kNoLogin, Login, Trail::kLogin},
    {"login_out", kAnyAct, kEveryAccount, Logout, Trail::kLogout},
    // A console polls it; it only reads the session table.
    {"check", kAnyAct, kEveryAccount, Check, Trail::kNone, /*quick=*/true},
};

}  // namespace

const Controller& Ctr_Home() {
  static constexpr Controller kHome{"home", 0, true, kRoutes};
  return kHome;
}

}  // namespace korven
