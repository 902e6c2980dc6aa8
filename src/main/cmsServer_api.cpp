#include "cmsServer_api.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "Util.h"
#include "accRightMgr.h"
#include "accountMgr.h"
#include "adminAuth.h"
#include "audit.h"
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

// What a token's scope must reach for a call: a row that only reads needs
// "read", the acts on devices "operate", anything else (accounts, grants,
// settings, tokens, and calls without a row of their own) "admin".
TokenScope NeededScope(const Controller* controller, const Route* route) {
  if (!controller || !route) return TokenScope::kAdmin;
  if (route->trail == Trail::kNone) return TokenScope::kRead;
  for (std::string_view name : {"term", "console", "device", "mctrl"}) {
    if (controller->name == name) return TokenScope::kOperate;
  }
  return TokenScope::kAdmin;
}

bool Allows(unsigned types, int type) {
  return type >= 0 && type < 32 && ((types >> type) & 1u) != 0;
}

// ---- The audit record of a call -------------------------------------------

// Bounds that keep one record one modest line, whatever the form holds.
constexpr size_t kMaxArgs = 32;
constexpr size_t kMaxArgText = 512;
constexpr size_t kMaxTargets = 256;
constexpr int kMaxArgDepth = 32;

// Parses `text` as JSON when it looks like an object or a list; nesting
// beyond kMaxArgDepth counts as unreadable.
std::optional<nlohmann::json> ParseListText(const std::string& text) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos || (text[start] != '[' && text[start] != '{')) return std::nullopt;
  bool too_deep = false;
  auto parsed = nlohmann::json::parse(
      text,
      [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > kMaxArgDepth) too_deep = true;
        return !too_deep;
      },
      false);
  if (too_deep || parsed.is_discarded()) return nlohmann::json();  // null: unreadable
  return parsed;
}

void AddTarget(std::vector<std::string>& out, const std::string& id) {
  if (id.empty() || out.size() >= kMaxTargets) return;
  if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
}

// The texts of a JSON list, and the "id" of each object in it.
void AddTargets(std::vector<std::string>& out, const std::string& text) {
  auto list = ParseListText(text);
  if (!list || !list->is_array()) return;
  for (const auto& item : *list) {
    if (item.is_string()) {
      AddTarget(out, item.get<std::string>());
    } else if (item.is_object() && item.contains("id") && item["id"].is_string()) {
      AddTarget(out, item["id"].get<std::string>());
    }
  }
}

// Which fields name accounts and which name nodes depends on the controller.
void CallTargets(const CMS_SESSION& s, const Form& f, AuditRecord& rec) {
  if (s.Control == "admin") {
    AddTarget(rec.accounts, f.Get("adminname"));
    AddTarget(rec.accounts, f.Get("uname"));
    AddTargets(rec.accounts, f.Get("unames"));
    if (s.Method == "info") AddTarget(rec.accounts, f.Get("id"));
    if (s.Method == "perm") {
      AddTargets(rec.nodes, f.Get("ids"));
      AddTargets(rec.nodes, f.Get("perms"));
    }
  } else if (s.Control == "home") {
    AddTarget(rec.accounts, f.Get("adminname"));
  } else if (s.Control != "system") {
    AddTarget(rec.nodes, f.Get("id"));
    AddTargets(rec.nodes, f.Get("ids"));
  }
}

// Secret members at any depth replaced.
void RedactJson(nlohmann::json& v) {
  if (v.is_object()) {
    for (auto& [key, member] : v.items()) {
      if (IsSecretField(key)) {
        member = "***";
      } else {
        RedactJson(member);
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) RedactJson(item);
  }
}

// A field's value as the trail keeps it: secrets replaced (in JSON texts
// too), long texts cut.
std::string ArgText(const std::string& key, const std::string& value) {
  if (IsSecretField(key)) return "***";
  std::string out = value;
  if (auto parsed = ParseListText(value)) {
    if (parsed->is_null()) {
      // Not readable as JSON: it might still carry a secret member, whose
      // name the field-name rule finds anywhere in the text.
      if (IsSecretField(value)) return "***";
    } else {
      RedactJson(*parsed);
      out = parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  if (out.size() > kMaxArgText) {
    out.resize(kMaxArgText);
    // Not in the middle of a UTF-8 sequence.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    out += "...";
  }
  return out;
}

const char* EventName(Trail trail) {
  switch (trail) {
    case Trail::kLogin:
      return "login";
    case Trail::kLogout:
      return "logout";
    case Trail::kPassword:
      return "password";
    default:
      return "change";
  }
}

// Writes the one record of a call whose row has a trail, before its answer
// leaves. `denied`: the account was refused the call.
void RecordCall(const ControllerContext& ctx, const Route& route, const CMS_SESSION& session,
                const ApiCall& call, const Answer& answer, bool denied) {
  if (!ctx.audit) return;
  const Form& f = call.form;
  // Logins the throttle refused are counted, not recorded one by one: a
  // guessing flood must not fill the disk.
  if (route.trail == Trail::kLogin &&
      std::find(answer.audit_notes.begin(), answer.audit_notes.end(),
                std::pair<std::string, std::string>("throttle", "refused")) !=
          answer.audit_notes.end()) {
    ctx.audit->LoginThrottled(call.remote_address, f.Get("adminname"));
    return;
  }
  AuditRecord rec;
  if (session.CurAdmin) {
    rec.uname = session.CurAdmin->Uname;
    rec.utype = session.CurAdmin->Acc->Type();
  } else if (route.trail == Trail::kLogin) {
    rec.uname = f.Get("adminname");
    if (ctx.auth) {
      if (auto acc = ctx.auth->AccountMgr()->GetAccount(rec.uname); acc.ok()) {
        rec.utype = (*acc)->Type();
      }
    }
  }
  rec.addr = call.remote_address;
  rec.event = denied ? "denied" : EventName(route.trail);
  rec.c = session.Control;
  rec.a = session.Method;
  rec.act = session.Act;
  CallTargets(session, f, rec);
  for (const auto& [key, values] : f.all()) {
    if (key == "c" || key == "a" || key == "act" || ToLower(key) == "token" || values.empty()) {
      continue;
    }
    if (rec.args.size() == kMaxArgs) {
      rec.notes.emplace_back("args_cut", std::to_string(f.all().size()));
      break;
    }
    rec.args.emplace_back(key, ArgText(key, values.front()));
  }
  rec.code = answer.code;
  rec.msg = answer.msg;
  for (const auto& note : answer.audit_notes) rec.notes.push_back(note);
  // A failure is reported by the trail itself; the call still answers.
  ctx.audit->Append(rec);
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

AuthResult AuthCheck(const ControllerContext& ctx, CMS_SESSION& session, const ApiCall& call) {
  const Controller* controller = FindController(session.Control);
  // Public calls go by method, whatever their act.
  if (controller) {
    for (const Route& r : controller->routes) {
      if (r.method == session.Method && r.callers == kNoLogin) return {};
    }
  }
  const Route* route = FindRoute(controller, session.Method, session.Act);
  if (!ctx.auth) return {401, Error("Token error")};
  auto admin =
      ctx.auth->Check_request({session.Token, session.TokenFromHeader}, call.remote_address);
  if (!admin.ok()) return {401, admin.error()};
  session.CurAdmin = *admin;
  if (!(*admin)->TokenId.empty()) session.Token = (*admin)->Token;
  // A token never reaches beyond its scope, whatever its account may do.
  if (!ScopeReaches((*admin)->Scope, NeededScope(controller, route))) {
    return {400, Error("Access denied")};
  }
  if (ctx.rights) {
    if (auto r = ctx.rights->GetAccRight((*admin)->Uname); r.ok()) session.CurAccRight = *r;
  }
  const int type = (*admin)->Acc->Type();
  if (type == ACC_TYPE_ADMIN) return {};
  // A row that names the caller's type admits it, whatever the controller
  // admits otherwise: every account may check its login, log out and change
  // its own password (a login that cannot end itself, or a password its
  // owner cannot change, is a security hole), and an operator may read its
  // own audit records. Without a row the controller's types decide.
  if (route) {
    if (route->callers == kEveryAccount || Allows(route->callers, type)) return {};
    return {400, Error("Access denied")};
  }
  if (!(controller && Allows(controller->types, type))) return {400, Error("Access denied")};
  return {};
}

namespace {

// The dispatch; `banner` is set instead of an answer for a call without a
// form or to no controller.
Answer Dispatch(const ControllerContext& ctx, const ApiCall& call, bool& banner) {
  banner = false;
  WriteLog(LOG_LEVL_DEBUG, "API Request:", call.remote_address, RedactUri(call.target));
  Answer answer(true);
  if (call.form.empty()) {
    banner = true;
    return answer;
  }
  CMS_SESSION session;
  session.Control = ToLower(call.form.Get("c"));
  session.Method = ToLower(call.form.Get("a"));
  session.Act = ToLower(call.form.Get("act"));
  // A script may send its token as a bearer token instead of a field.
  session.Token = FormToken(call.form);
  if (session.Token.empty()) {
    if (auto bearer = BearerToken(call.authorization)) {
      session.Token = std::move(*bearer);
      session.TokenFromHeader = true;
    }
  }
  const Controller* controller = FindController(session.Control);
  const Route* route = FindRoute(controller, session.Method, session.Act);
  if (AuthResult auth = AuthCheck(ctx, session, call); auth.err) {
    Answer& r = answer;
    r.Set(auth.code, auth.err.Message());
    // Counted, not recorded one by one: a flood must not fill the disk.
    if (auth.code == 401 && ctx.audit) {
      ctx.audit->TokenRefused(call.remote_address, TokenRoute::kApi);
    }
    // An account refused a call that would have changed something; a call
    // without a valid token names nobody.
    if (route && route->trail != Trail::kNone && session.CurAdmin) {
      RecordCall(ctx, *route, session, call, r, /*denied=*/true);
    }
    return r;
  }
  if (!controller) {
    banner = true;
    return answer;
  }
  if (!controller->data_always) answer.data.reset();
  if (route) {
    const int type = session.CurAdmin ? session.CurAdmin->Acc->Type() : ACC_TYPE_NONE;
    route->run(Request{ctx, call, session, type}, answer);
    if (route->trail != Trail::kNone) RecordCall(ctx, *route, session, call, answer, false);
  }
  return answer;
}

}  // namespace

std::string HandleApiCall(const ControllerContext& ctx, const ApiCall& call) {
  bool banner = false;
  Answer answer = Dispatch(ctx, call, banner);
  return banner ? kApiBanner : answer.Text();
}

ExportAnswer HandleApiExport(const ControllerContext& ctx, const ApiCall& call) {
  bool banner = false;
  Answer answer = Dispatch(ctx, call, banner);
  if (banner) return {404, kApiBanner, false};
  if (answer.attachment) return {answer.code, std::move(*answer.attachment), true};
  return {answer.code, answer.Text(), false};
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
