// The terminal controller "term": the operators' view of the device
// inventory (tree listing, boards, device groups, search).
#include <charconv>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "Util.h"
#include "accountMgr.h"
#include "adminAuth.h"
#include "cmsServer.h"
#include "cmsServer_api.h"
#include "groupMgr.h"
#include "termMgr.h"

namespace korven {
namespace {

// The controller's answer: starts as the unknown-call answer; "data" and
// "count" appear only when set. The answer's own keys come out sorted, the
// records inside keep their fields' order.
struct TermAnswer {
  int code = 800000;
  std::string msg = "Unknow error";
  std::optional<nlohmann::ordered_json> data;
  std::optional<int64_t> count;

  void Ok() { Set(200, ""); }
  void Set(int c, const std::string& m) {
    code = c;
    msg = m;
  }
  std::string Text() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["code"] = code;
    if (count) out["count"] = *count;
    if (data) out["data"] = *data;
    out["msg"] = msg;
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
};

// A list of records; none is null.
nlohmann::ordered_json InfoList(const std::optional<std::vector<BaseInfoPtr>>& list) {
  if (!list) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& info : *list) out.push_back(info->ToJson());
  return out;
}

using ActFn = void (*)(TermManager&, const CMS_SESSION&, const ApiCall&, TermAnswer&);

constexpr unsigned Types(std::initializer_list<int> types) {
  unsigned bits = 0;
  for (int t : types) bits |= 1u << t;
  return bits;
}
constexpr unsigned kOperators = Types({ACC_TYPE_ADMIN, ACC_TYPE_OPERATION});

// A decimal number; `fallback` when absent, not a number or 0.
int64_t FormNumber(const ApiCall& call, const char* field, int64_t fallback) {
  const std::string text = call.form.Get(field);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return fallback;
  return value;
}

void List(TermManager& term, const CMS_SESSION&, const ApiCall& call, TermAnswer& a) {
  a.data = InfoList(term.Get_term_list(call.form.Get("ttype"), call.form.Get("ids")));
  a.Ok();
}

void TagAdd(TermManager& term, const CMS_SESSION&, const ApiCall& call, TermAnswer& a) {
  GroupPtr parent = term.TermGroup->GetGroup(call.form.Get("pgid"));
  auto [group, err] =
      term.TermGroup->CreateGroup(GenerateUniqueID(), call.form.Get("gname"), parent);
  if (err || !group) {
    a.Set(500, err.Message());
    return;
  }
  term.TermGroup->RecordChange(group->Id);
  a.data = GroupTreeJson(group->CreateGroupTree());
  a.Ok();
}

void TagView(TermManager& term, const CMS_SESSION&, const ApiCall&, TermAnswer& a) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const GroupTree& tree : term.TermGroup->GetGroupNameTree())
    list.push_back(GroupTreeJson(tree));
  a.data = std::move(list);
  a.Ok();
}

void TagEdit(TermManager& term, const CMS_SESSION&, const ApiCall& call, TermAnswer& a) {
  GroupPtr group = term.TermGroup->GetGroup(call.form.Get("gid"));
  if (!group) return;
  group->SetName(call.form.Get("gname"));
  term.TermGroup->RecordChange(group->Id);
  a.Ok();
}

void TagDel(TermManager& term, const CMS_SESSION&, const ApiCall& call, TermAnswer& a) {
  term.TermGroup->DeleteGroup(call.form.Get("gid"));
  term.TermGroup->SetNeedSave();
  a.Ok();
}

void TagAddTo(TermManager& term, const CMS_SESSION&, const ApiCall& call, TermAnswer& a) {
  if (Error e = term.Add_to_group(*term.TermGroup, call.form.Get("ids"), call.form.Get("gid"))) {
    a.Set(501, e.Message());
    return;
  }
  a.Ok();
}

void TagDelFrom(TermManager& term, const CMS_SESSION&, const ApiCall& call, TermAnswer& a) {
  if (Error e = term.Del_from_group(*term.TermGroup, call.form.Get("ids"), call.form.Get("gid"))) {
    a.Set(502, e.Message());
    return;
  }
  a.Ok();
}

void InfoAdd(TermManager& term, const CMS_SESSION&, const ApiCall& call, TermAnswer& a) {
  auto info = term.Add_term(call.form.Get("ttype"), call.form.Get("ip"), call.form.Get("name"));
  if (!info.ok()) {
    a.Set(300, info.error().Message());
    return;
  }
  a.data = (*info)->ToJson();
  a.Ok();
}

void InfoView(TermManager& term, const CMS_SESSION&, const ApiCall& call, TermAnswer& a) {
  if (NodePtr node = term.TermRootMgr->GetNode(call.form.Get("id"))) {
    a.data = node->Info->ToJson();
  }
  a.Ok();
}

void InfoEdit(TermManager& term, const CMS_SESSION&, const ApiCall& call, TermAnswer& a) {
  NodePtr node = term.TermRootMgr->GetNode(call.form.Get("id"));
  if (!node) {
    a.Set(404, "设备不存在");
    return;
  }
  const BaseInfoData before = node->Info->Snapshot();
  node->Info->Update([&](BaseInfoData& d) {
    if (call.form.Has("name")) d.Name = call.form.Get("name");
    if (call.form.Has("desc")) d.Desc = call.form.Get("desc");
  });
  a.data = node->Info->ToJson();
  a.Ok();
  if (node->Info->Snapshot() != before) {
    node->NotifyEvent("update", term.TermRootMgr->Notifyer());
    term.TermRootMgr->RecordChange(node->Info->Id());
  }
}

void InfoDel(TermManager& term, const CMS_SESSION&, const ApiCall& call, TermAnswer& a) {
  const std::string id = call.form.Get("id");
  if (!term.TermRootMgr->GetNode(id)) {
    a.Set(404, "设备不存在");
    return;
  }
  term.Delete_Term(id);
  a.Ok();
}

// What korven last learnt about a board or core: its last check and probe.
void InfoDiag(TermManager& term, const CMS_SESSION&, const ApiCall& call, TermAnswer& a) {
  const std::string id = call.form.Get("id");
  NodePtr node = term.TermRootMgr->GetNode(id);
  std::optional<NodeDiag> diag = node ? term.Diag(id) : std::nullopt;
  if (!diag) {
    a.Set(404, "设备不存在");
    return;
  }
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["id"] = id;
  data["status"] = node->Info->Status();
  data["last_check"] = diag->last_check;
  data["last_probe"] = diag->last_probe;
  data["last_seen"] = diag->last_seen;
  data["step"] = diag->step;
  data["reason"] = diag->reason;
  data["misses"] = diag->misses;
  data["checking"] = diag->checking;
  a.data = std::move(data);
  a.Set(200, "OK");
}

// Checks a board or core now, after any check of it in progress.
void InfoCheck(TermManager& term, const CMS_SESSION&, const ApiCall& call, TermAnswer& a) {
  const std::string id = call.form.Get("id");
  if (!term.TermRootMgr->GetNode(id)) {
    a.Set(404, "设备不存在");
    return;
  }
  if (Error e = term.CheckNow(id)) {
    a.Set(e.Message() == "设备不存在" ? 404 : 409, e.Message());
    return;
  }
  a.Set(200, "OK");
}

void Search(TermManager& term, const CMS_SESSION&, const ApiCall& call, TermAnswer& a) {
  auto [total, page] = term.Search_term_list(
      call.form.Get("ttype"), call.form.Get("stype"), call.form.Get("val"), call.form.Get("tag"),
      FormNumber(call, "page", 1), FormNumber(call, "limit", 10), call.form.Get("rand"));
  a.data = InfoList(page.empty() ? std::nullopt : std::make_optional(page));
  a.count = total;
  a.Ok();
}

struct TermAct {
  std::string_view method;
  std::string_view act;  // "*": any act
  unsigned types;        // account types that may call it
  ActFn fn;
};

constexpr TermAct kTermActs[] = {
    {"lst", "*", kOperators, List},
    {"tag", "add", kOperators, TagAdd},
    {"tag", "view", kOperators, TagView},
    {"tag", "edit", kOperators, TagEdit},
    {"tag", "del", kOperators, TagDel},
    {"tag", "addto", kOperators, TagAddTo},
    {"tag", "delfrom", kOperators, TagDelFrom},
    {"info", "add", kOperators, InfoAdd},
    {"info", "view", kOperators, InfoView},
    {"info", "edit", kOperators, InfoEdit},
    {"info", "del", kOperators, InfoDel},
    {"info", "diag", kOperators, InfoDiag},
    {"info", "check", kOperators, InfoCheck},
    {"search", "*", kOperators, Search},
};

}  // namespace

std::string Ctr_Term(CMS_SESSION& session, const ApiCall& call) {
  TermAnswer answer;
  TermManager* term = TermMgr();
  const int type = session.CurAdmin ? session.CurAdmin->Acc->Type() : ACC_TYPE_NONE;
  for (const TermAct& row : kTermActs) {
    if (row.method != session.Method || (row.act != "*" && row.act != session.Act)) continue;
    if (term && type >= 0 && type < 32 && ((row.types >> type) & 1u))
      row.fn(*term, session, call, answer);
    break;
  }
  return answer.Text();
}

}  // namespace korven
