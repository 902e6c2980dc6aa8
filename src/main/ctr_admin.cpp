// The "admin" controller: account administration and the grants of objects
// (mainly Android instances) to accounts.
#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "Util.h"
#include "accRightMgr.h"
#include "accountMgr.h"
#include "adminAuth.h"
#include "audit.h"
#include "ctr_fields.h"
#include "ctr_kit.h"
#include "lgCoreLogger.h"
#include "termMgr.h"

namespace korven {
namespace {

using ordered_json = nlohmann::ordered_json;

// The account as the list shows it; a sorted map, as the answer's members
// are sorted.
nlohmann::json AccountJson(const AccountInfo& a) {
  return {{"adminname", a.Uname}, {"created_at", FormatTime(a.CTime)},
          {"id", a.Uname},        {"realname", a.Remark},
          {"status", a.Status},   {"type", a.Type}};
}

AccountManager& Accounts(const Request& q) { return *q.ctx.auth->AccountMgr(); }

// The full account of "view": the list's members and the login and change
// details. "password" is a tag of the stored digest that changes with it but
// cannot be tested against passwords (the digest itself could, offline).
nlohmann::json FullAccountJson(AccountManager& accounts, const AccountInfo& a) {
  nlohmann::json j = AccountJson(a);
  j["login_ip"] = a.LIP;
  j["login_time"] = FormatTime(a.LTime);
  j["password"] = accounts.PasswordTag(a.Pwd);
  j["updated_at"] = FormatTime(a.MTime);
  return j;
}

// Code and text of a password that a person may not choose.
constexpr int kEditBadPassword = 109;

void List(const Request& q, Answer& r) {
  const Form& f = q.form();
  AccountManager& accounts = Accounts(q);
  int page = FormInt(f, "page");
  int limit = FormInt(f, "limit");
  const int type = f.Get("type").empty() ? 0 : FormInt(f, "type");
  const int status = f.Get("status").empty() ? ACC_STATUS_NONE : FormInt(f, "status");
  if (page == 0) page = 1;
  if (limit == 0) limit = 10;
  auto [total, list] = accounts.SearchAccountList(f.Get("adminname"), type, status, page, limit);
  r.data = ordered_json::array();
  for (const AccountPtr& a : list) r.data->push_back(ordered_json(AccountJson(a->Snapshot())));
  r.count = total;
  r.Set(0, "OK");
}

void InfoAdd(const Request& q, Answer& r) {
  const Form& f = q.form();
  AccountManager& accounts = Accounts(q);
  // A taken or unusable name is named first, as it always was.
  if (Error bad = accounts.NewAccountError(f.Get("adminname"))) return r.Set(100, bad.Message());
  if (Error bad = NewPasswordError(f.Get("adminname"), f.Get("password"))) {
    return r.Set(100, bad.Message());
  }
  auto added = accounts.AddAccount(FormInt(f, "admin_type"), f.Get("adminname"), f.Get("password"),
                                   f.Get("realname"));
  if (!added.ok()) return r.Set(100, added.error().Message());
  // Accounts are born enabled; the console sends status 1 for that.
  if (int status = FormInt(f, "status"); status != ACC_ENABLE) {
    accounts.SetStatus((*added)->Uname(), status);
  }
  r.Set(200, "OK");
}

void InfoView(const Request& q, Answer& r) {
  const std::string id = q.Get("id");
  if (id.empty()) return r.Set(200, "");
  AccountManager& accounts = Accounts(q);
  auto acc = accounts.GetAccount(id);
  if (!acc.ok()) return r.Set(101, acc.error().Message());
  r.data = ordered_json(FullAccountJson(accounts, (*acc)->Snapshot()));
  r.Set(200, "OK");
}

void InfoEdit(const Request& q, Answer& r) {
  const Form& f = q.form();
  AccountManager& accounts = Accounts(q);
  const std::string uname = f.Get("adminname");
  if (uname.empty()) return r.Set(102, "无帐号信息");
  const bool own = q.session.CurAdmin && q.session.CurAdmin->Uname == uname;
  const bool disables = f.Has("status") && FormInt(f, "status") != ACC_ENABLE;
  // Refused before anything changes: an administrator who disables itself,
  // or the last enabled one, locks out whoever needed it next.
  if (disables && own) return r.Set(111, "不能停用当前登录的帐号");
  if (disables && accounts.LastEnabledAdmin(uname)) return r.Set(110, kLastAdminText);
  // A refused password refuses the whole edit, before any step.
  if (f.Has("password") && !f.Get("password").empty()) {
    if (Error bad = NewPasswordError(uname, f.Get("password"))) {
      return r.Set(kEditBadPassword, bad.Message());
    }
  }
  // Each step on its own; an unknown account changes nothing and is no error.
  bool ends_sessions = false;
  if (f.Has("password") && !f.Get("password").empty()) {
    ends_sessions = !accounts.UpdatePwd(uname, "", f.Get("password"));
  }
  if (f.Has("realname")) accounts.SetRemark(uname, f.Get("realname"));
  if (f.Has("status")) {
    auto changed = accounts.SetStatusKeepingAnAdmin(uname, FormInt(f, "status"));
    // Lost a race with another change that left only this administrator.
    if (!changed.ok() && changed.error().Message() == kLastAdminText) {
      return r.Set(110, kLastAdminText);
    }
    ends_sessions = ends_sessions || disables;
  }
  // The caller's own session survives its own password reset; every other
  // session of the account ends with the old password or the account.
  if (ends_sessions) {
    if (own) q.ctx.auth->AdoptPassword(q.session.Token);
    q.ctx.auth->EndSessionsOf(uname, own ? q.session.Token : "");
  }
  r.Set(200, "OK");
}

void InfoEditPwd(const Request& q, Answer& r) {
  const Form& f = q.form();
  AccountManager& accounts = Accounts(q);
  const std::string id = f.Get("id");
  if (id.empty()) return r.Set(102, "无帐号信息");
  if (!q.session.CurAdmin || id != q.session.CurAdmin->Uname)
    return r.Set(103, "当前登陆帐号不匹配");
  if (!f.Has("oldpwd") || !f.Has("newpwd")) return r.Set(104, "密码为空");
  const std::string oldpwd = f.Get("oldpwd");
  const std::string newpwd = f.Get("newpwd");
  if (newpwd.empty() || newpwd == oldpwd) return r.Set(105, "输入的新旧密码相同不处理");
  // Other accounts than administrators reach this too; they must know the
  // old password (an empty one skips the check, which only an administrator,
  // who may reset any password anyway, is allowed).
  if (oldpwd.empty() && q.session.CurAdmin->Acc->Type() != ACC_TYPE_ADMIN) {
    return r.Set(106, fmt::format("帐号： {} 密码错误", id));
  }
  if (Error bad = NewPasswordError(id, newpwd)) {
    // A wrong old password is named first, as it always was.
    Error wrong = oldpwd.empty() ? Error() : accounts.CheckOldPassword(id, oldpwd);
    return r.Set(106, (wrong ? wrong : bad).Message());
  }
  if (Error err = accounts.UpdatePwd(id, oldpwd, newpwd)) return r.Set(106, err.Message());
  q.ctx.auth->AdoptPassword(q.session.Token);
  q.ctx.auth->EndSessionsOf(id, q.session.Token);
  r.Set(200, "OK");
}

// A grant that would end before it began is refused, before anything
// changes: it would be listed as held while the account can never use it.
constexpr int kGrantEnded = 112;
constexpr const char* kGrantEndedText = "授权结束时间已过";

// 0 is "no end"; a negative time lies before any clock reading.
bool EndsInThePast(const Request& q, int64_t expireat) {
  return expireat != 0 && expireat <= q.ctx.rights->Now();
}

// The rights of the account named by "uname" for add, edit and del.
AccRightPtr RightsFor(const Request& q, Answer& r) {
  auto rights = q.ctx.rights->InitAccRightByName(q.Get("uname"));
  if (!rights.ok()) {
    r.Set(105, rights.error().Message());
    return nullptr;
  }
  if (!*rights) r.Set(108, "初始化权限出错");
  return *rights;
}

void PermBind(const Request& q, Answer& r) {
  const Form& f = q.form();
  const std::vector<std::string> ids = DecodeTextList(f.Get("ids"));
  const std::vector<std::string> unames = DecodeTextList(f.Get("unames"));
  if (ids.empty() || unames.empty()) return r.Set(106, "对象解码错误或为空");
  const std::string ptype = f.Get("ptype");
  const int64_t expireat = FormInt64(f, "expireat");
  const int64_t ttime = FormInt64(f, "ttime");
  if (EndsInThePast(q, expireat)) return r.Set(kGrantEnded, kGrantEndedText);
  if (ptype == kPermAndroid) {
    for (const std::string& id : ids) q.ctx.rights->DeleteAndroid(id);
  }
  std::string failures;
  for (const std::string& uname : unames) {
    auto rights = q.ctx.rights->InitAccRightByName(uname);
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

void PermList(const Request& q, Answer& r) {
  r.count = 0;
  r.Set(200, "OK");
  auto rights = q.ctx.rights->InitAccRightByName(q.Get("uname"));
  if (!rights.ok()) return r.Set(107, rights.error().Message());
  if (!*rights) return;
  auto [count, list] = (*rights)->GetAllPermissionList(q.Get("ptype"));
  r.data = ordered_json(nullptr);
  if (!list.empty()) {
    r.data = ordered_json::array();
    for (const PermApi& p : list) r.data->push_back(p.ToJson());
  }
  r.count = count;
}

void PermAdd(const Request& q, Answer& r) {
  const Form& f = q.form();
  const std::vector<std::string> ids = DecodeTextList(f.Get("ids"));
  if (ids.empty()) return r.Set(106, "对象解码错误或为空");
  const int64_t expireat = FormInt64(f, "expireat");
  if (EndsInThePast(q, expireat)) return r.Set(kGrantEnded, kGrantEndedText);
  AccRightPtr rights = RightsFor(q, r);
  if (!rights) return;
  const std::string ptype = f.Get("ptype");
  const int64_t ttime = FormInt64(f, "ttime");
  for (const std::string& id : ids) rights->AddPermission(ptype, id, "", ttime, expireat);
  r.Set(200, "OK");
}

void PermEdit(const Request& q, Answer& r) {
  const std::vector<PermTimes> perms = DecodePermTimes(q.Get("perms"));
  if (perms.empty()) return r.Set(106, "对象解码错误或为空");
  for (const PermTimes& p : perms) {
    if (EndsInThePast(q, p.expireat)) return r.Set(kGrantEnded, kGrantEndedText);
  }
  AccRightPtr rights = RightsFor(q, r);
  if (!rights) return;
  const std::string ptype = q.Get("ptype");
  for (const PermTimes& p : perms) rights->AddPermission(ptype, p.id, "", p.ttime, p.expireat);
  r.Set(200, "OK");
}

void PermDel(const Request& q, Answer& r) {
  const std::vector<std::string> ids = DecodeTextList(q.Get("ids"));
  if (ids.empty()) return r.Set(106, "对象解码错误或为空");
  AccRightPtr rights = RightsFor(q, r);
  if (!rights) return;
  for (const std::string& id : ids) rights->DelPermission(id);
  r.Set(200, "OK");
}

// Code of a filter that does not parse, as for other fields that do not
// decode; the message names the field.
constexpr int kBadField = 601;
constexpr int64_t kMaxAuditLimit = 1000;

// A field holding a whole number from `min` to `max`; absent or empty keeps
// `value`. Returns the error text when it does not parse.
std::optional<std::string> ReadNumber(const Form& f, const char* key, int64_t min, int64_t max,
                                      const char* expected, int64_t& value) {
  const std::string& text = f.Get(key);
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < min || n > max) {
    return fmt::format("{}: expected {}, got \"{}\"", key, expected, text);
  }
  value = n;
  return std::nullopt;
}

// The ids below node `id` in the tree now (a board's cores and instances).
// A node no longer in the tree has none: its own records still match.
std::unordered_set<std::string> Descendants(const ControllerContext& ctx, const std::string& id) {
  std::unordered_set<std::string> out;
  if (!ctx.term) return out;
  NodePtr node = ctx.term->Tree().GetNode(id);
  if (!node) return out;
  std::vector<NodePtr> pending{node};
  while (!pending.empty()) {
    NodePtr n = std::move(pending.back());
    pending.pop_back();
    for (auto& [child_id, child] : n->Childs.Snapshot()) {
      // A tree is acyclic; the set keeps a damaged one from looping.
      if (child && child_id != id && out.insert(child_id).second) pending.push_back(child);
    }
  }
  return out;
}

// The audit records, newest first. An operator sees its own records only.
void AuditList(const Request& q, Answer& r) {
  const Form& f = q.form();
  AuditQuery query;
  for (auto [key, min, max, expected, target] :
       {std::tuple{"from", int64_t{0}, INT64_MAX, "Unix seconds", &query.from},
        std::tuple{"to", int64_t{0}, INT64_MAX, "Unix seconds", &query.to},
        std::tuple{"page", int64_t{1}, INT64_MAX / kMaxAuditLimit, "a page number from 1",
                   &query.page},
        std::tuple{"limit", int64_t{1}, kMaxAuditLimit, "a number from 1 to 1000", &query.limit}}) {
    if (auto bad = ReadNumber(f, key, min, max, expected, *target)) return r.Set(kBadField, *bad);
  }
  if (query.from > query.to) {
    return r.Set(kBadField, fmt::format("to: {} is before from ({})", query.to, query.from));
  }
  query.outcome = f.Get("outcome");
  if (!query.outcome.empty() && query.outcome != "ok" && query.outcome != "fail") {
    int64_t code = 0;
    if (ReadNumber(f, "outcome", INT64_MIN, INT64_MAX, "", code)) {
      return r.Set(
          kBadField,
          fmt::format("outcome: expected \"ok\", \"fail\" or a code, got \"{}\"", query.outcome));
    }
  }
  query.uname = f.Get("uname");
  query.node = f.Get("node");
  if (!query.node.empty()) query.descendants = Descendants(q.ctx, query.node);
  // "act" itself steers the call to this act ("lst"); the filter on the
  // records' acts is "action".
  query.act = ToLower(f.Get("action"));
  r.data = ordered_json::array();
  r.count = 0;
  r.Set(200, "OK");
  if (q.type != ACC_TYPE_ADMIN) {
    const std::string own = q.session.CurAdmin ? q.session.CurAdmin->Uname : "";
    if (!query.uname.empty() && query.uname != own) return;
    query.uname = own;
  }
  if (!q.ctx.audit) return;
  AuditPage page = q.ctx.audit->Find(query);
  for (const std::string& line : page.lines) {
    auto rec = ordered_json::parse(line, nullptr, false);
    if (!rec.is_discarded()) r.data->push_back(std::move(rec));
  }
  r.count = page.count;
}

constexpr unsigned kAdminOnly = TypeBits({ACC_TYPE_ADMIN});
// Operators read their own records; console accounts none.
constexpr unsigned kAuditReaders = TypeBits({ACC_TYPE_ADMIN, ACC_TYPE_OPERATION});

// The controller admits administrators only, and every account to its own
// password; the rows keep that true should the controller's types widen.
constexpr Route kRoutes[] = {
    {"lst", kAnyAct, kAdminOnly, List},
    {"info", "add", kAdminOnly, InfoAdd, Trail::kChange},
    {"info", "view", kAdminOnly, InfoView},
    {"info", "edit", kAdminOnly, InfoEdit, Trail::kChange},
    {"info", "editpwd", kEveryAccount, InfoEditPwd, Trail::kPassword},
    {"perm", "bind", kAdminOnly, PermBind, Trail::kChange},
    {"perm", "lst", kAdminOnly, PermList},
    {"perm", "add", kAdminOnly, PermAdd, Trail::kChange},
    {"perm", "edit", kAdminOnly, PermEdit, Trail::kChange},
    {"perm", "del", kAdminOnly, PermDel, Trail::kChange},
    {"audit", "lst", kAuditReaders, AuditList},
};

}  // namespace

const Controller& Ctr_Admin() {
  static constexpr Controller kAdmin{"admin", 0, true, kRoutes};
  return kAdmin;
}

}  // namespace korven
