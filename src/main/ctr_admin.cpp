// The "admin" controller: account administration and the grants of objects
// (mainly Android instances) to accounts.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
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
#include "apiToken.h"
#include "audit.h"
#include "config.h"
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
    // Resetting another account's password is how a taken-over account is
    // won back: whatever tokens were made with it go too.
    if (ends_sessions && !own) q.ctx.auth->RevokeApiTokensOf(uname);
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

// What an operator may see of the trail: its own records and those naming
// the devices of the operators' groups, or anything under them.
void ScopeFor(const Request& q, AuditQuery& query) {
  if (q.type == ACC_TYPE_ADMIN) return;
  query.scoped = true;
  query.scope_uname = q.session.CurAdmin ? q.session.CurAdmin->Uname : "";
  if (!q.ctx.term) return;
  std::vector<GroupRef> pending = q.ctx.term->Groups().CreateChainFromGroups();
  while (!pending.empty()) {
    GroupRef g = std::move(pending.back());
    pending.pop_back();
    for (const std::string& id : g.Nodes) {
      if (!query.scope_nodes.insert(id).second) continue;
      query.scope_nodes.merge(Descendants(q.ctx, id));
    }
    for (GroupRef& child : g.Childs) pending.push_back(std::move(child));
  }
}

// Reads "page" and "limit" (up to `max_limit`); false with the answer set
// when one does not parse.
bool ReadPaging(const Form& f, int64_t max_limit, AuditQuery& query, Answer& r) {
  const std::string limits = fmt::format("a number from 1 to {}", max_limit);
  for (auto [key, max, expected, target] :
       {std::tuple{"page", INT64_MAX / max_limit, "a page number from 1", &query.page},
        std::tuple{"limit", max_limit, limits.c_str(), &query.limit}}) {
    if (auto bad = ReadNumber(f, key, 1, max, expected, *target)) {
      r.Set(kBadField, *bad);
      return false;
    }
  }
  return true;
}

// A CSV field: quoted when it holds a separator, a quote or a line break,
// and a text a spreadsheet would run as a formula is kept as text.
void CsvField(std::string& out, const std::string& text) {
  std::string v = text;
  if (!v.empty() &&
      (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@' || v[0] == '\t' || v[0] == '\r')) {
    v.insert(v.begin(), '\'');
  }
  if (v.find_first_of(",\"\r\n") == std::string::npos) {
    out += v;
    return;
  }
  out += '"';
  for (char ch : v) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

std::string JoinTexts(const ordered_json& list) {
  std::string out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (!item.is_string()) continue;
    if (!out.empty()) out += ' ';
    out += item.get<std::string>();
  }
  return out;
}

std::string IsoTime(int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The page's records as a CSV file with a header row.
std::string AuditCsv(const std::vector<std::string>& lines) {
  std::string out = "time,uname,utype,addr,event,c,a,act,nodes,accounts,code,msg,args\r\n";
  for (const std::string& line : lines) {
    auto rec = ordered_json::parse(line, nullptr, false);
    if (rec.is_discarded() || !rec.is_object()) continue;
    auto text = [&](const char* key) {
      auto it = rec.find(key);
      if (it == rec.end()) return std::string();
      return it->is_string() ? it->get<std::string>() : it->dump();
    };
    const auto time = rec.find("time");
    out += time != rec.end() && time->is_number_integer() ? IsoTime(time->get<int64_t>()) : "";
    for (const char* key : {"uname", "utype", "addr", "event", "c", "a", "act"}) {
      out += ',';
      CsvField(out, text(key));
    }
    out += ',';
    CsvField(out, JoinTexts(rec.value("nodes", ordered_json::array())));
    out += ',';
    CsvField(out, JoinTexts(rec.value("accounts", ordered_json::array())));
    for (const char* key : {"code", "msg"}) {
      out += ',';
      CsvField(out, text(key));
    }
    out += ',';
    auto args = rec.find("args");
    CsvField(out, args == rec.end()
                      ? ""
                      : args->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    out += "\r\n";
  }
  return out;
}

// A file holds many pages of the list at once.
constexpr int64_t kMaxCsvLimit = 100000;

// The audit records, newest first. An operator sees its own records and
// its groups' devices.
void AuditList(const Request& q, Answer& r) {
  const Form& f = q.form();
  AuditQuery query;
  const bool csv = q.call.export_csv;
  if (csv) query.limit = kMaxCsvLimit;
  for (auto [key, target] : {std::pair{"from", &query.from}, std::pair{"to", &query.to}}) {
    if (auto bad = ReadNumber(f, key, 0, INT64_MAX, "Unix seconds", *target)) {
      return r.Set(kBadField, *bad);
    }
  }
  if (!ReadPaging(f, csv ? kMaxCsvLimit : kMaxAuditLimit, query, r)) return;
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
  ScopeFor(q, query);
  r.data = ordered_json::array();
  r.count = 0;
  r.Set(200, "OK");
  AuditPage page;
  if (q.ctx.audit) page = q.ctx.audit->Find(query);
  if (csv) {
    r.attachment = AuditCsv(page.lines);
    return;
  }
  for (const std::string& line : page.lines) {
    auto rec = ordered_json::parse(line, nullptr, false);
    if (!rec.is_discarded()) r.data->push_back(std::move(rec));
  }
  r.count = page.count;
}

// ---- One instance's history ------------------------------------------------

// One account's hold of an instance as the trail and the grants tell it.
struct Hold {
  std::string uname, by;
  int64_t start = 0, end = 0;
  std::string state;  // "" while open
};

const char* RecordKind(const ordered_json& rec) {
  const std::string event = rec.value("event", "");
  const std::string act = rec.value("act", "");
  if ((rec.value("c", "") == "admin" && rec.value("a", "") == "perm") || act == "grant_expired" ||
      act == "grant_cleared") {
    return "grant";
  }
  if ((event == "device" && act != "remove") || event == "session") return "drive";
  if (event == "system") return "system";
  return "change";
}

std::vector<std::string> TextList(const ordered_json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

int64_t ArgNumber(const ordered_json& args, const char* key) {
  if (!args.is_object()) return 0;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return 0;
  int64_t n = 0;
  const std::string& text = it->get_ref<const std::string&>();
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// The end an edit gave instance `id`, from its "perms" list.
std::optional<int64_t> EditedEnd(const ordered_json& args, const std::string& id) {
  if (!args.is_object() || !args.contains("perms") || !args["perms"].is_string()) return {};
  auto perms = ordered_json::parse(args["perms"].get<std::string>(), nullptr, false);
  if (!perms.is_array()) return {};
  for (const auto& p : perms) {
    if (!p.is_object() || p.value("id", "") != id) continue;
    auto e = p.find("expireat");
    if (e == p.end()) return int64_t{0};
    if (e->is_number_integer()) return e->get<int64_t>();
    if (e->is_string()) {
      int64_t n = 0;
      const std::string& text = e->get_ref<const std::string&>();
      std::from_chars(text.data(), text.data() + text.size(), n);
      return n;
    }
  }
  return {};
}

// The holds of instance `id` from its grant records, oldest first.
std::vector<Hold> HoldsFromRecords(const std::vector<ordered_json>& oldest_first,
                                   const std::string& id) {
  std::vector<Hold> done;
  std::vector<Hold> open;
  auto find = [&](const std::string& uname) {
    return std::find_if(open.begin(), open.end(), [&](const Hold& h) { return h.uname == uname; });
  };
  auto close = [&](std::vector<Hold>::iterator it, int64_t at, const char* state) {
    if (at > 0 && (it->end == 0 || it->end > at)) it->end = at;
    it->state = state;
    done.push_back(std::move(*it));
    open.erase(it);
  };
  auto hold = [&](const std::string& uname, const std::string& by, int64_t at, int64_t end) {
    auto it = find(uname);
    if (it == open.end()) {
      open.push_back({uname, by, at, end, ""});
    } else {
      it->end = end;  // extended or shortened
    }
  };
  for (const ordered_json& rec : oldest_first) {
    const int64_t code = rec.value("code", int64_t{-1});
    const int64_t at = rec.value("time", int64_t{0});
    const std::string act = rec.value("act", "");
    const std::vector<std::string> accounts = TextList(rec.value("accounts", ordered_json()));
    const ordered_json args = rec.value("args", ordered_json::object());
    if (act == "grant_expired" || act == "grant_cleared") {
      for (const std::string& u : accounts) {
        auto it = find(u);
        if (it == open.end()) continue;
        // Cleared while still open: no end was seen first (a grant of an
        // instance without a grant record).
        close(it, 0, act == "grant_cleared" ? "cleared" : "expired");
      }
      continue;
    }
    if (code != 200) continue;  // refused or failed: nothing changed
    const std::string by = rec.value("uname", "");
    if (act == "del") {
      for (const std::string& u : accounts) {
        if (auto it = find(u); it != open.end()) close(it, at, "revoked");
      }
    } else if (act == "bind") {
      if (args.value("ptype", "") == kPermAndroid) {
        // Binding an instance takes it from everybody else.
        for (auto it = open.begin(); it != open.end();) {
          if (std::find(accounts.begin(), accounts.end(), it->uname) == accounts.end()) {
            close(it, at, "revoked");
            it = open.begin();
          } else {
            ++it;
          }
        }
      }
      for (const std::string& u : accounts) hold(u, by, at, ArgNumber(args, "expireat"));
    } else if (act == "add") {
      for (const std::string& u : accounts) hold(u, by, at, ArgNumber(args, "expireat"));
    } else if (act == "edit") {
      if (auto end = EditedEnd(args, id)) {
        for (const std::string& u : accounts) hold(u, by, at, *end);
      }
    }
  }
  for (Hold& h : open) done.push_back(std::move(h));
  return done;
}

// "rack-1 / Core_2 / android_2".
std::string NodePath(const NodePtr& node) {
  std::vector<std::string> names;
  for (NodePtr n = node; n && names.size() < 64; n = n->Parent()) names.push_back(n->Info->Name());
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += " / ";
    out += *it;
  }
  return out;
}

// The records of one kind of act naming `id`, oldest first (the newest
// kMaxAuditLimit of them).
std::vector<ordered_json> RecordsOf(const Request& q, const AuditQuery& scope,
                                    const std::string& id, const char* act) {
  AuditQuery query = scope;
  query.node = id;
  query.act = act;
  query.limit = kMaxAuditLimit;
  std::vector<ordered_json> out;
  AuditPage page = q.ctx.audit->Find(query);
  for (auto it = page.lines.rbegin(); it != page.lines.rend(); ++it) {
    auto rec = ordered_json::parse(*it, nullptr, false);
    if (rec.is_object()) out.push_back(std::move(rec));
  }
  return out;
}

// Who held instance "id" (its grants over time), who drove it and what
// happened to it: the records naming it, newest first, paged.
void AuditHistory(const Request& q, Answer& r) {
  const std::string id = q.Get("id");
  if (id.empty()) return r.Set(kBadField, "id: expected a node id");
  AuditQuery query;
  if (!ReadPaging(q.form(), kMaxAuditLimit, query, r)) return;
  ScopeFor(q, query);
  NodePtr node = q.ctx.term ? q.ctx.term->Tree().GetNode(id) : nullptr;
  // An operator learns nothing of a device outside its groups but what its
  // own records say.
  const bool visible = !query.scoped || query.scope_nodes.contains(id);

  std::vector<Hold> holds;
  std::vector<ordered_json> grant_records;
  if (q.ctx.audit) {
    grant_records = RecordsOf(q, query, id, "admin.perm");
    std::vector<ordered_json> system = RecordsOf(q, query, id, "system");
    grant_records.insert(grant_records.end(), std::make_move_iterator(system.begin()),
                         std::make_move_iterator(system.end()));
    std::stable_sort(grant_records.begin(), grant_records.end(),
                     [](const ordered_json& x, const ordered_json& y) {
                       return x.value("time", int64_t{0}) < y.value("time", int64_t{0});
                     });
    holds = HoldsFromRecords(grant_records, id);
  }
  const int64_t now = q.ctx.rights ? q.ctx.rights->Now() : 0;
  // The grants in force are the store's: their start and end are exact
  // even where the trail began after them.
  if (node && visible && q.ctx.rights) {
    for (const std::string& uname : node->Info->AdminList()) {
      auto rights = q.ctx.rights->GetAccRight(uname);
      if (!rights.ok() || !*rights) rights = q.ctx.rights->InitAccRightByName(uname);
      if (!rights.ok() || !*rights) continue;
      for (const PermApi& p : (*rights)->GetAllPermissionList(kPermAndroid).second) {
        if (p.Id != id) continue;
        // The latest hold the trail has of it: still open, or ended by its
        // time but not yet cleared from the store.
        auto rit = std::find_if(holds.rbegin(), holds.rend(), [&](const Hold& h) {
          return h.uname == uname && (h.state.empty() || h.state == "expired");
        });
        auto it = rit == holds.rend() ? holds.insert(holds.end(), Hold{uname, "", p.CTime, 0, ""})
                                      : std::prev(rit.base());
        it->state.clear();  // decided below by its end
        it->start = p.CTime;
        it->end = p.ExpireAt;
      }
    }
  }
  for (Hold& h : holds) {
    if (!h.state.empty()) continue;
    if (!node) {
      h.state = "ended";  // the instance went away
    } else if (h.end != 0 && h.end <= now) {
      h.state = "expired";
    } else {
      // Open in the trail but no longer in the store: taken back by a way
      // the trail did not see (an account removed).
      const std::vector<std::string> holders = node->Info->AdminList();
      h.state =
          std::find(holders.begin(), holders.end(), h.uname) != holders.end() ? "active" : "ended";
    }
  }
  std::stable_sort(holds.begin(), holds.end(),
                   [](const Hold& x, const Hold& y) { return x.start > y.start; });

  ordered_json data = ordered_json::object();
  data["id"] = id;
  data["name"] = "";
  std::string name = node && visible ? node->Info->Name() : "";
  data["exists"] = node != nullptr && visible;
  data["path"] = node && visible ? NodePath(node) : "";
  ordered_json grants = ordered_json::array();
  for (const Hold& h : holds) {
    grants.push_back(
        {{"uname", h.uname}, {"by", h.by}, {"start", h.start}, {"end", h.end}, {"state", h.state}});
  }
  query.node = id;
  AuditPage page;
  if (q.ctx.audit) page = q.ctx.audit->Find(query);
  ordered_json records = ordered_json::array();
  for (const std::string& line : page.lines) {
    auto rec = ordered_json::parse(line, nullptr, false);
    if (!rec.is_object()) continue;
    // A gone instance is still known by the name its records last gave it.
    if (name.empty() && rec.value("c", "") == "term") {
      if (auto args = rec.find("args"); args != rec.end() && args->is_object()) {
        name = args->value("name", "");
      }
    }
    rec["kind"] = RecordKind(rec);
    records.push_back(std::move(rec));
  }
  data["name"] = name;
  data["grants"] = std::move(grants);
  data["records"] = std::move(records);
  r.data = std::move(data);
  r.count = page.count;
  r.Set(200, "OK");
}

// ---- API tokens --------------------------------------------------------------

constexpr int kTokenBadName = 120;
constexpr int kTokenBadScope = 121;
constexpr int kTokenBadExpiry = 122;
constexpr int kTokenNotYours = 123;
constexpr int kTokenNotFound = 124;
constexpr int kTokenNotMade = 125;
constexpr size_t kMaxTokenName = 64;
// Keeps the seconds of the maximum far from overflowing.
constexpr int64_t kMaxTokenDaysCap = 36500;

// Whether `name` is 1 to kMaxTokenName characters of well-formed UTF-8,
// none of them a control character.
bool AcceptableTokenName(const std::string& name) {
  size_t chars = 0;
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    uint32_t cp = 0;
    size_t len = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > name.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(name[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and beyond Unicode are not text.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += len;
    if (++chars > kMaxTokenName) return false;
  }
  return chars > 0;
}

// A token as "lst" and "add" show it: never its hash.
nlohmann::json TokenJson(const ApiTokenInfo& t, int64_t now) {
  return {{"id", t.Id},
          {"uname", t.Uname},
          {"name", t.Name},
          {"scope", TokenScopeName(t.Scope)},
          {"created_at", t.CTime},
          {"expireat", t.ExpireAt},
          {"expired", t.ExpireAt != 0 && now >= t.ExpireAt},
          {"last_use", t.LastUse},
          {"last_ip", t.LastIp},
          {"by", t.By}};
}

// The account whose tokens the call is about: "uname", else the caller's
// own. Only administrators reach other accounts' tokens. Null with the
// answer set when the call may not go on.
AccountPtr TokenAccount(const Request& q, Answer& r) {
  const std::string own = q.session.CurAdmin ? q.session.CurAdmin->Uname : "";
  std::string uname = q.Get("uname");
  if (uname.empty()) uname = own;
  if (uname != own && q.type != ACC_TYPE_ADMIN) {
    r.Set(kTokenNotYours, "只能管理自己帐号的令牌");
    return nullptr;
  }
  auto acc = Accounts(q).GetAccount(uname);
  if (!acc.ok()) {
    r.Set(101, acc.error().Message());
    return nullptr;
  }
  return *acc;
}

ApiTokenStore* TokenStore(const Request& q, Answer& r) {
  ApiTokenStore* store = q.ctx.auth ? q.ctx.auth->Tokens() : nullptr;
  if (!store) r.Set(kTokenNotMade, "令牌功能不可用");
  return store;
}

void TokenList(const Request& q, Answer& r) {
  ApiTokenStore* store = TokenStore(q, r);
  if (!store) return;
  AccountPtr acc = TokenAccount(q, r);
  if (!acc) return;
  const int64_t now = q.ctx.auth->Now();
  const std::vector<ApiTokenInfo> list = store->List(acc->Uname());
  r.data = ordered_json::array();
  for (const ApiTokenInfo& t : list) r.data->push_back(ordered_json(TokenJson(t, now)));
  r.count = static_cast<int64_t>(list.size());
  r.Set(200, "OK");
}

void TokenAdd(const Request& q, Answer& r) {
  ApiTokenStore* store = TokenStore(q, r);
  if (!store) return;
  const Form& f = q.form();
  const std::string name = f.Get("name");
  if (!AcceptableTokenName(name)) {
    return r.Set(kTokenBadName, fmt::format("令牌名称须为1到{}个可打印字符", kMaxTokenName));
  }
  const auto scope = ParseTokenScope(f.Get("scope"));
  if (!scope) return r.Set(kTokenBadScope, "令牌范围须为 read、operate、admin 或 metrics");
  int64_t expireat = 0;
  if (auto bad = ReadNumber(f, "expireat", 0, INT64_MAX, "Unix seconds", expireat)) {
    return r.Set(kTokenBadExpiry, *bad);
  }
  const int64_t now = q.ctx.auth->Now();
  const int64_t max_days = std::clamp<int64_t>(API_TOKEN_MAX_DAYS, 1, kMaxTokenDaysCap);
  const int64_t latest = now + max_days * 86400;
  if (expireat == 0) expireat = latest;
  if (expireat <= now) return r.Set(kTokenBadExpiry, "令牌到期时间已过");
  if (expireat > latest) {
    return r.Set(kTokenBadExpiry, fmt::format("令牌有效期不能超过{}天", max_days));
  }
  AccountPtr acc = TokenAccount(q, r);
  if (!acc) return;
  const AccountInfo a = acc->Snapshot();
  ApiTokenInfo info;
  info.Uname = a.Uname;
  info.Name = name;
  info.Scope = *scope;
  info.ExpireAt = expireat;
  info.By = q.session.CurAdmin ? q.session.CurAdmin->Uname : "";
  info.AccCTime = a.CTime;
  info.AccType = a.Type;
  auto made = store->Create(std::move(info));
  if (!made.ok()) return r.Set(kTokenNotMade, made.error().Message());
  nlohmann::json data = TokenJson(made->info, now);
  data["token"] = std::move(made->text);
  r.data = ordered_json(data);
  r.Set(200, "OK");
}

void TokenDel(const Request& q, Answer& r) {
  ApiTokenStore* store = TokenStore(q, r);
  if (!store) return;
  const std::string id = q.Get("id");
  const std::string own = q.session.CurAdmin ? q.session.CurAdmin->Uname : "";
  auto token = store->Get(id);
  // Another account's token is as unknown as a made-up id.
  if (!token || (token->Uname != own && q.type != ACC_TYPE_ADMIN) ||
      !q.ctx.auth->RevokeApiToken(id)) {
    return r.Set(kTokenNotFound, "令牌不存在");
  }
  r.Set(200, "OK");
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
    {"audit", "history", kAuditReaders, AuditHistory},
    // Every account manages its own tokens; administrators others' too.
    {"token", "lst", kEveryAccount, TokenList},
    {"token", "add", kEveryAccount, TokenAdd, Trail::kChange},
    {"token", "del", kEveryAccount, TokenDel, Trail::kChange},
};

}  // namespace

const Controller& Ctr_Admin() {
  static constexpr Controller kAdmin{"admin", 0, true, kRoutes};
  return kAdmin;
}

}  // namespace korven
