// The "admin" controller: account administration and the grants of objects
// (mainly Android instances) to accounts.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "Util.h"
#include "accRightMgr.h"
#include "accountMgr.h"
#include "adminAuth.h"
#include "cmsServer.h"
#include "cmsServer_api.h"
#include "ctr_fields.h"
#include "lgCoreLogger.h"

namespace korven {
namespace {

using ordered_json = nlohmann::ordered_json;

// The answer: members always written in sorted order; "count" only for the
// list methods.
struct AdminAnswer {
  int code = 800000;
  std::string msg = "Unknow error";
  ordered_json data = ordered_json::object();
  std::optional<int> count;

  void Set(int c, std::string m) {
    code = c;
    msg = std::move(m);
  }
  std::string Text() const {
    ordered_json out = ordered_json::object();
    out["code"] = code;
    if (count) out["count"] = *count;
    out["data"] = data;
    out["msg"] = msg;
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
};

// The account as the list shows it; a sorted map, as the answer's members
// are sorted.
nlohmann::json AccountJson(const AccountInfo& a) {
  return {{"adminname", a.Uname}, {"created_at", FormatTime(a.CTime)},
          {"id", a.Uname},        {"realname", a.Remark},
          {"status", a.Status},   {"type", a.Type}};
}

AccountManager& Accounts() { return *Author()->AccountMgr(); }

// The full account of "view": the list's members and the login and change
// details. "password" is a tag of the stored digest that changes with it but
// cannot be tested against passwords (the digest itself could, offline).
nlohmann::json FullAccountJson(const AccountInfo& a) {
  nlohmann::json j = AccountJson(a);
  j["login_ip"] = a.LIP;
  j["login_time"] = FormatTime(a.LTime);
  j["password"] = Accounts().PasswordTag(a.Pwd);
  j["updated_at"] = FormatTime(a.MTime);
  return j;
}

// Code and text of a password that a person may not choose.
constexpr int kEditBadPassword = 109;

void List(const ApiCall& call, AdminAnswer& r) {
  const Form& f = call.form;
  int page = FormInt(f, "page");
  int limit = FormInt(f, "limit");
  const int type = f.Get("type").empty() ? 0 : FormInt(f, "type");
  const int status = f.Get("status").empty() ? ACC_STATUS_NONE : FormInt(f, "status");
  if (page == 0) page = 1;
  if (limit == 0) limit = 10;
  auto [total, accounts] =
      Accounts().SearchAccountList(f.Get("adminname"), type, status, page, limit);
  r.data = ordered_json::array();
  for (const AccountPtr& a : accounts) r.data.push_back(ordered_json(AccountJson(a->Snapshot())));
  r.count = total;
  r.Set(0, "OK");
}

void InfoAdd(const ApiCall& call, AdminAnswer& r) {
  const Form& f = call.form;
  // A taken or unusable name is named first, as it always was.
  if (Error bad = Accounts().NewAccountError(f.Get("adminname"))) return r.Set(100, bad.Message());
  if (Error bad = NewPasswordError(f.Get("adminname"), f.Get("password"))) {
    return r.Set(100, bad.Message());
  }
  auto added = Accounts().AddAccount(FormInt(f, "admin_type"), f.Get("adminname"),
                                     f.Get("password"), f.Get("realname"));
  if (!added.ok()) return r.Set(100, added.error().Message());
  // Accounts are born enabled; the console sends status 1 for that.
  if (int status = FormInt(f, "status"); status != ACC_ENABLE) {
    Accounts().SetStatus((*added)->Uname(), status);
  }
  r.Set(200, "OK");
}

void InfoView(const ApiCall& call, AdminAnswer& r) {
  const std::string id = call.form.Get("id");
  if (id.empty()) return r.Set(200, "");
  auto acc = Accounts().GetAccount(id);
  if (!acc.ok()) return r.Set(101, acc.error().Message());
  r.data = ordered_json(FullAccountJson((*acc)->Snapshot()));
  r.Set(200, "OK");
}

void InfoEdit(CMS_SESSION& session, const ApiCall& call, AdminAnswer& r) {
  const Form& f = call.form;
  const std::string uname = f.Get("adminname");
  if (uname.empty()) return r.Set(102, "无帐号信息");
  const bool own = session.CurAdmin && session.CurAdmin->Uname == uname;
  const bool disables = f.Has("status") && FormInt(f, "status") != ACC_ENABLE;
  // Refused before anything changes: an administrator who disables itself,
  // or the last enabled one, locks out whoever needed it next.
  if (disables && own) return r.Set(111, "不能停用当前登录的帐号");
  if (disables && Accounts().LastEnabledAdmin(uname)) return r.Set(110, kLastAdminText);
  // A refused password refuses the whole edit, before any step.
  if (f.Has("password") && !f.Get("password").empty()) {
    if (Error bad = NewPasswordError(uname, f.Get("password"))) {
      return r.Set(kEditBadPassword, bad.Message());
    }
  }
  // Each step on its own; an unknown account changes nothing and is no error.
  bool ends_sessions = false;
  if (f.Has("password") && !f.Get("password").empty()) {
    ends_sessions = !Accounts().UpdatePwd(uname, "", f.Get("password"));
  }
  if (f.Has("realname")) Accounts().SetRemark(uname, f.Get("realname"));
  if (f.Has("status")) {
    auto changed = Accounts().SetStatusKeepingAnAdmin(uname, FormInt(f, "status"));
    // Lost a race with another change that left only this administrator.
    if (!changed.ok() && changed.error().Message() == kLastAdminText) {
      return r.Set(110, kLastAdminText);
    }
    ends_sessions = ends_sessions || disables;
  }
  // The caller's own session survives its own password reset; every other
  // session of the account ends with the old password or the account.
  if (ends_sessions) {
    if (own) Author()->AdoptPassword(session.Token);
    Author()->EndSessionsOf(uname, own ? session.Token : "");
  }
  r.Set(200, "OK");
}

void InfoEditPwd(CMS_SESSION& session, const ApiCall& call, AdminAnswer& r) {
  const Form& f = call.form;
  const std::string id = f.Get("id");
  if (id.empty()) return r.Set(102, "无帐号信息");
  if (!session.CurAdmin || id != session.CurAdmin->Uname) return r.Set(103, "当前登陆帐号不匹配");
  if (!f.Has("oldpwd") || !f.Has("newpwd")) return r.Set(104, "密码为空");
  const std::string oldpwd = f.Get("oldpwd");
  const std::string newpwd = f.Get("newpwd");
  if (newpwd.empty() || newpwd == oldpwd) return r.Set(105, "输入的新旧密码相同不处理");
  // Other accounts than administrators reach this too; they must know the
  // old password (an empty one skips the check, which only an administrator,
  // who may reset any password anyway, is allowed).
  if (oldpwd.empty() && session.CurAdmin->Acc->Type() != ACC_TYPE_ADMIN) {
    return r.Set(106, fmt::format("帐号： {} 密码错误", id));
  }
  if (Error bad = NewPasswordError(id, newpwd)) {
    // A wrong old password is named first, as it always was.
    Error wrong = oldpwd.empty() ? Error() : Accounts().CheckOldPassword(id, oldpwd);
    return r.Set(106, (wrong ? wrong : bad).Message());
  }
  if (Error err = Accounts().UpdatePwd(id, oldpwd, newpwd)) return r.Set(106, err.Message());
  Author()->AdoptPassword(session.Token);
  Author()->EndSessionsOf(id, session.Token);
  r.Set(200, "OK");
}

// A grant that would end before it began is refused, before anything
// changes: it would be listed as held while the account can never use it.
constexpr int kGrantEnded = 112;
constexpr const char* kGrantEndedText = "授权结束时间已过";

// 0 is "no end"; a negative time lies before any clock reading.
bool EndsInThePast(int64_t expireat) { return expireat != 0 && expireat <= AccRightMgr()->Now(); }

// The rights of the account named by "uname" for add, edit and del.
AccRightPtr RightsFor(const ApiCall& call, AdminAnswer& r) {
  auto rights = AccRightMgr()->InitAccRightByName(call.form.Get("uname"));
  if (!rights.ok()) {
    r.Set(105, rights.error().Message());
    return nullptr;
  }
  if (!*rights) r.Set(108, "初始化权限出错");
  return *rights;
}

void PermBind(const ApiCall& call, AdminAnswer& r) {
  const Form& f = call.form;
  const std::vector<std::string> ids = DecodeTextList(f.Get("ids"));
  const std::vector<std::string> unames = DecodeTextList(f.Get("unames"));
  if (ids.empty() || unames.empty()) return r.Set(106, "对象解码错误或为空");
  const std::string ptype = f.Get("ptype");
  const int64_t expireat = FormInt64(f, "expireat");
  const int64_t ttime = FormInt64(f, "ttime");
  if (EndsInThePast(expireat)) return r.Set(kGrantEnded, kGrantEndedText);
  if (ptype == kPermAndroid) {
    for (const std::string& id : ids) AccRightMgr()->DeleteAndroid(id);
  }
  std::string failures;
  for (const std::string& uname : unames) {
    auto rights = AccRightMgr()->InitAccRightByName(uname);
    if (!rights.ok()) {
      failures += rights.error().Message();
      continue;
    }
    if (!*rights) continue;
    for (const std::string& id : ids) (*rights)->AddPermission(ptype, id, "", ttime, expireat);
  }
  if (!failures.empty()) return r.Set(105, failures);
  r.Set(200, "OK");
}

void PermList(const ApiCall& call, AdminAnswer& r) {
  r.count = 0;
  r.Set(200, "OK");
  auto rights = AccRightMgr()->InitAccRightByName(call.form.Get("uname"));
  if (!rights.ok()) return r.Set(107, rights.error().Message());
  if (!*rights) return;
  auto [count, list] = (*rights)->GetAllPermissionList(call.form.Get("ptype"));
  r.data = nullptr;
  if (!list.empty()) {
    r.data = ordered_json::array();
    for (const PermApi& p : list) r.data.push_back(p.ToJson());
  }
  r.count = count;
}

void PermAdd(const ApiCall& call, AdminAnswer& r) {
  const Form& f = call.form;
  const std::vector<std::string> ids = DecodeTextList(f.Get("ids"));
  if (ids.empty()) return r.Set(106, "对象解码错误或为空");
  const int64_t expireat = FormInt64(f, "expireat");
  if (EndsInThePast(expireat)) return r.Set(kGrantEnded, kGrantEndedText);
  AccRightPtr rights = RightsFor(call, r);
  if (!rights) return;
  const std::string ptype = f.Get("ptype");
  const int64_t ttime = FormInt64(f, "ttime");
  for (const std::string& id : ids) rights->AddPermission(ptype, id, "", ttime, expireat);
  r.Set(200, "OK");
}

void PermEdit(const ApiCall& call, AdminAnswer& r) {
  const std::vector<PermTimes> perms = DecodePermTimes(call.form.Get("perms"));
  if (perms.empty()) return r.Set(106, "对象解码错误或为空");
  for (const PermTimes& p : perms) {
    if (EndsInThePast(p.expireat)) return r.Set(kGrantEnded, kGrantEndedText);
  }
  AccRightPtr rights = RightsFor(call, r);
  if (!rights) return;
  const std::string ptype = call.form.Get("ptype");
  for (const PermTimes& p : perms) rights->AddPermission(ptype, p.id, "", p.ttime, p.expireat);
  r.Set(200, "OK");
}

void PermDel(const ApiCall& call, AdminAnswer& r) {
  const std::vector<std::string> ids = DecodeTextList(call.form.Get("ids"));
  if (ids.empty()) return r.Set(106, "对象解码错误或为空");
  AccRightPtr rights = RightsFor(call, r);
  if (!rights) return;
  for (const std::string& id : ids) rights->DelPermission(id);
  r.Set(200, "OK");
}

constexpr unsigned kAdminOnly = 1u << ACC_TYPE_ADMIN;
// Any type, also those no controller is meant for: one's own password.
constexpr unsigned kEveryAccount = ~0u;

// Every method and sub-action with the account types that may call it ("*"
// as act: any). The envelope admits administrators only; the table keeps
// that true should the controller's row ever widen.
struct Route {
  std::string_view method;
  std::string_view act;
  unsigned callers;
  void (*run)(CMS_SESSION&, const ApiCall&, AdminAnswer&);
};

template <void (*F)(const ApiCall&, AdminAnswer&)>
void Plain(CMS_SESSION&, const ApiCall& call, AdminAnswer& r) {
  F(call, r);
}

constexpr Route kRoutes[] = {
    {"lst", "*", kAdminOnly, Plain<List>},         {"info", "add", kAdminOnly, Plain<InfoAdd>},
    {"info", "view", kAdminOnly, Plain<InfoView>}, {"info", "edit", kAdminOnly, InfoEdit},
    {"info", "editpwd", kEveryAccount, InfoEditPwd}, {"perm", "bind", kAdminOnly, Plain<PermBind>},
    {"perm", "lst", kAdminOnly, Plain<PermList>},  {"perm", "add", kAdminOnly, Plain<PermAdd>},
    {"perm", "edit", kAdminOnly, Plain<PermEdit>}, {"perm", "del", kAdminOnly, Plain<PermDel>},
};

}  // namespace

std::string Ctr_Admin(CMS_SESSION& session, const ApiCall& call) {
  AdminAnswer r;
  for (const Route& route : kRoutes) {
    if (route.method != session.Method || (route.act != "*" && route.act != session.Act)) continue;
    const int type = session.CurAdmin ? session.CurAdmin->Acc->Type() : ACC_TYPE_NONE;
    const bool allowed = route.callers == kEveryAccount ||
                         (type >= 0 && type < 32 && ((route.callers >> type) & 1u) != 0);
    if (!allowed) {
      r.Set(400, "Access denied");
    } else {
      route.run(session, call, r);
    }
    break;
  }
  return r.Text();
}

}  // namespace korven
