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
#include "ctr_kit.h"
#include "groupMgr.h"
#include "termMgr.h"

namespace korven {
namespace {

// A list of records; none is null.
nlohmann::ordered_json InfoList(const std::optional<std::vector<BaseInfoPtr>>& list) {
  // A missing list and an empty one differ in the answer: no value gives null, an empty vector
  // gives [].
  if (!list) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& info : *list) out.push_back(info->ToJson());
  return out;
}

// Every route of this controller asks for one of these account types.
constexpr unsigned kOperators = TypeBits({ACC_TYPE_ADMIN, ACC_TYPE_OPERATION});

// Success in this controller carries an empty text.
void Ok(Answer& a) { a.Set(200, ""); }

// A decimal number; `fallback` when absent, not a number or 0.
int64_t FormNumber(const Request& q, const char* field, int64_t fallback) {
  const std::string text = q.Get(field);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12" gives 12, while "12a", " 12" and "+12" give the
  // fallback, as does a value too large for int64_t. A negative number such as "-3" passes through
  // to the caller.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return fallback;
  return value;
}

void List(const Request& q, Answer& a) {
  TermManager& term = *q.ctx.term;
  a.data = InfoList(term.Get_term_list(q.Get("ttype"), q.Get("ids")));
  Ok(a);
}

// The parent is not checked here: whatever GetGroup returns for "pgid", null included, is handed
// to CreateGroup. The answer carries only the tree that starts at the new group, not the whole
// forest.
void TagAdd(const Request& q, Answer& a) {
  TermManager& term = *q.ctx.term;
  GroupPtr parent = term.Groups().GetGroup(q.Get("pgid"));
  auto [group, err] = term.Groups().CreateGroup(GenerateUniqueID(), q.Get("gname"), parent);
  if (err || !group) {
    a.Set(500, err.Message());
    return;
  }
  term.Groups().RecordChange(group->Id);
  a.data = GroupTreeJson(group->CreateGroupTree());
  Ok(a);
}

// With no groups the answer is [], not null as in InfoList.
void TagView(const Request& q, Answer& a) {
  TermManager& term = *q.ctx.term;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const GroupTree& tree : term.Groups().GetGroupNameTree())
    list.push_back(GroupTreeJson(tree));
  a.data = std::move(list);
  Ok(a);
}

void TagEdit(const Request& q, Answer& a) {
  TermManager& term = *q.ctx.term;
  GroupPtr group = term.Groups().GetGroup(q.Get("gid"));
  // An unknown group leaves the answer untouched, so the caller sees the unknown-call answer
  // rather than a 404.
  if (!group) return;
  group->SetName(q.Get("gname"));
  term.Groups().RecordChange(group->Id);
  Ok(a);
}

void TagDel(const Request& q, Answer& a) {
  TermManager& term = *q.ctx.term;
  term.Groups().DeleteGroup(q.Get("gid"));
  // No id is passed here: the group is gone, so the store as a whole is marked, where add and edit
  // name the changed group.
  term.Groups().SetNeedSave();
  Ok(a);
}

void TagAddTo(const Request& q, Answer& a) {
  TermManager& term = *q.ctx.term;
  if (Error e = term.Add_to_group(term.Groups(), q.Get("ids"), q.Get("gid"))) {
    // Adding fails with 501 and removing with 502, so a client can tell the two apart by code.
    a.Set(501, e.Message());
    return;
  }
  Ok(a);
}

void TagDelFrom(const Request& q, Answer& a) {
  TermManager& term = *q.ctx.term;
  if (Error e = term.Del_from_group(term.Groups(), q.Get("ids"), q.Get("gid"))) {
    a.Set(502, e.Message());
    return;
  }
  Ok(a);
}

void InfoAdd(const Request& q, Answer& a) {
  TermManager& term = *q.ctx.term;
  auto info = term.Add_term(q.Get("ttype"), q.Get("ip"), q.Get("name"));
  // The result may be dereferenced only after this test; on failure it holds the error instead of
  // a record.
  if (!info.ok()) {
    a.Set(300, info.error().Message());
    return;
  }
  a.data = (*info)->ToJson();
  Ok(a);
}

void InfoView(const Request& q, Answer& a) {
  TermManager& term = *q.ctx.term;
  // An unknown id still answers 200, just without a record; edit, del, diag and check answer 404
  // for it.
  if (NodePtr node = term.Tree().GetNode(q.Get("id"))) {
    a.data = node->Info->ToJson();
  }
  Ok(a);
}

void InfoEdit(const Request& q, Answer& a) {
  TermManager& term = *q.ctx.term;
  NodePtr node = term.Tree().GetNode(q.Get("id"));
  if (!node) {
    a.Set(404, "设备不存在");
    return;
  }
  // Taken before the update, so that the comparison at the end can tell a real change from a
  // resubmitted form.
  const BaseInfoData before = node->Info->Snapshot();
  node->Info->Update([&](BaseInfoData& d) {
    // Has separates an absent field from an empty one: a form with only "desc" keeps the name,
    // while an empty "name" clears it.
    if (q.form().Has("name")) d.Name = q.Get("name");
    if (q.form().Has("desc")) d.Desc = q.Get("desc");
  });
  a.data = node->Info->ToJson();
  Ok(a);
  // Saving the same values again answers 200 but sends no event and records no change.
  if (node->Info->Snapshot() != before) {
    node->NotifyEvent("update", term.Tree().Notifyer());
    term.Tree().RecordChange(node->Info->Id());
  }
}

void InfoDel(const Request& q, Answer& a) {
  TermManager& term = *q.ctx.term;
  const std::string id = q.Get("id");
  // Looked up first because Delete_Term's outcome is not examined: past this point the answer is
  // 200.
  if (!term.Tree().GetNode(id)) {
    a.Set(404, "设备不存在");
    return;
  }
  term.Delete_Term(id);
  Ok(a);
}

// What korven last learnt about a board or core: its last check and probe.
void InfoDiag(const Request& q, Answer& a) {
  TermManager& term = *q.ctx.term;
  const std::string id = q.Get("id");
  NodePtr node = term.Tree().GetNode(id);
  // An unknown node and a node without diagnosis both end in the 404 below, so node is not null
  // once diag has a value.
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
void InfoCheck(const Request& q, Answer& a) {
  TermManager& term = *q.ctx.term;
  const std::string id = q.Get("id");
  if (!term.Tree().GetNode(id)) {
    a.Set(404, "设备不存在");
    return;
  }
  if (Error e = term.CheckNow(id)) {
    // The kind of failure is told by its text alone. This literal must stay identical to the
    // message CheckNow gives for a missing device, or that case turns from 404 into 409. It can
    // still occur after the lookup above, if the device is deleted in between.
    a.Set(e.Message() == "设备不存在" ? 404 : 409, e.Message());
    return;
  }
  a.Set(200, "OK");
}

void Search(const Request& q, Answer& a) {
  TermManager& term = *q.ctx.term;
  auto [total, page] =
      term.Search_term_list(q.Get("ttype"), q.Get("stype"), q.Get("val"), q.Get("tag"),
                            FormNumber(q, "page", 1), FormNumber(q, "limit", 10), q.Get("rand"));
  // An empty page answers null, not [], while count still carries the total the search reported. A
  // "limit" of 0 counts as absent and becomes 10.
  a.data = InfoList(page.empty() ? std::nullopt : std::make_optional(page));
  a.count = total;
  Ok(a);
}

// Handlers that need the terminal manager; without it (not made yet) the
// answer stays the unknown-call answer.
template <Handler F>
void WithTerm(const Request& q, Answer& a) {
  // The handlers dereference the manager without a test of their own, so each must be routed
  // through this wrapper. As F is a template argument, every instance is a plain function that
  // fits in the constexpr table.
  if (q.ctx.term) F(q, a);
}

// Rows that alter groups or devices carry Trail::kChange; a new row that does so needs it too.
// "lst" and "search" answer whatever the act is.
constexpr Route kRoutes[] = {
    {"lst", kAnyAct, kOperators, WithTerm<List>},
    {"tag", "add", kOperators, WithTerm<TagAdd>, Trail::kChange},
    {"tag", "view", kOperators, WithTerm<TagView>},
    {"tag", "edit", kOperators, WithTerm<TagEdit>, Trail::kChange},
    {"tag", "del", kOperators, WithTerm<TagDel>, Trail::kChange},
    {"tag", "addto", kOperators, WithTerm<TagAddTo>, Trail::kChange},
    {"tag", "delfrom", kOperators, WithTerm<TagDelFrom>, Trail::kChange},
    {"info", "add", kOperators, WithTerm<InfoAdd>, Trail::kChange},
    {"info", "view", kOperators, WithTerm<InfoView>},
    {"info", "edit", kOperators, WithTerm<InfoEdit>, Trail::kChange},
    {"info", "del", kOperators, WithTerm<InfoDel>, Trail::kChange},
    {"info", "diag", kOperators, WithTerm<InfoDiag>},
    {"info", "check", kOperators, WithTerm<InfoCheck>},
    {"search", kAnyAct, kOperators, WithTerm<Search>},
};

}  // namespace

const Controller& Ctr_Term() {
  static constexpr Controller kTerm{"term", TypeBits({ACC_TYPE_OPERATION}), false, kRoutes};
  return kTerm;
}

}  // namespace korven
