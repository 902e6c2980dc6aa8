// The "console" controller: what an account that uses Android instances
// sees of them. It lists the instances the account may use, sorts them into
// the account's own groups and renames or annotates them.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "accRightMgr.h"
#include "accountMgr.h"
#include "adminAuth.h"
#include "ctr_kit.h"
#include "groupMgr.h"
#include "nodeMgr.h"
#include "termMgr.h"

namespace korven {
namespace {

using ordered_json = nlohmann::ordered_json;

// Who may see every instance of the tree and edit every node, instead of
// only what is granted to it.
constexpr unsigned kWholeTree = 1u << ACC_TYPE_ADMIN;

bool InWholeTree(int type) { return type >= 0 && type < 32 && ((kWholeTree >> type) & 1u) != 0; }

ordered_json InfoList(const std::vector<BaseInfoPtr>& list) {
  if (list.empty()) return nullptr;
  ordered_json out = ordered_json::array();
  for (const BaseInfoPtr& info : list) out.push_back(info->ToJson());
  return out;
}

NodeManager& Tree(const Request& q) { return q.ctx.term->Tree(); }

// Success in this controller carries an empty text.
void Ok(Answer& r) { r.Set(200, ""); }

void List(const Request& q, Answer& r) {
  const std::string gid = q.Get("gid");
  std::vector<BaseInfoPtr> list;
  if (gid.empty() && InWholeTree(q.type)) {
    for (BaseInfoPtr& info : Tree(q).GetNodesInfoByType(NT_ANDROID)) {
      if (info->IsHealth()) list.push_back(std::move(info));
    }
  } else if (q.session.CurAccRight) {
    list = q.session.CurAccRight->GetValidAndroidList(gid).second;
  }
  r.data = InfoList(list);
  Ok(r);
}

void TagAdd(const Request& q, Answer& r) {
  NodeGroupManager& groups = *q.session.CurAccRight->AndroidGroup;
  GroupPtr parent = groups.GetGroup(q.Get("pgid"));
  auto [group, err] = groups.CreateGroup("", q.Get("gname"), parent);
  if (err || !group) return r.Set(500, err.Message());
  groups.RecordChange(group->Id);
  r.data = GroupTreeJson(group->CreateGroupTree());
  Ok(r);
}

void TagView(const Request& q, Answer& r) {
  std::vector<GroupRef> chain = q.session.CurAccRight->AndroidGroup->CreateChainFromGroups();
  ordered_json out = nullptr;
  for (const GroupRef& ref : chain) out.push_back(GroupRefJson(ref));
  r.data = std::move(out);
  Ok(r);
}

void TagEdit(const Request& q, Answer& r) {
  NodeGroupManager& groups = *q.session.CurAccRight->AndroidGroup;
  GroupPtr group = groups.GetGroup(q.Get("gid"));
  if (!group) return;
  group->SetName(q.Get("gname"));
  groups.RecordChange(group->Id);
  Ok(r);
}

void TagDel(const Request& q, Answer& r) {
  q.session.CurAccRight->AndroidGroup->DeleteGroup(q.Get("gid"));
  q.session.CurAccRight->AndroidGroup->SetNeedSave();
  Ok(r);
}

// "addto" and "delfrom" read "ids" exactly as the terminal API does, so one
// list text means the same to both controllers.
void TermAddTo(const Request& q, Answer& r) {
  Error err =
      q.ctx.term->Add_to_group(*q.session.CurAccRight->AndroidGroup, q.Get("ids"), q.Get("gid"));
  if (err) return r.Set(501, err.Message());
  Ok(r);
}

void TermDelFrom(const Request& q, Answer& r) {
  Error err =
      q.ctx.term->Del_from_group(*q.session.CurAccRight->AndroidGroup, q.Get("ids"), q.Get("gid"));
  if (err) return r.Set(502, err.Message());
  Ok(r);
}

// The node the caller may edit: any for the whole-tree types, otherwise an
// instance it holds a running grant for.
NodePtr EditableNode(const Request& q, const std::string& id) {
  NodePtr node = Tree(q).GetNode(id);
  if (!node || InWholeTree(q.type)) return node;
  const AccRightPtr& rights = q.session.CurAccRight;
  return rights && rights->HoldsRunningGrant(id, rights->Parent->Now()) ? node : nullptr;
}

// Sets one text field of a node; "update" goes out only when it changed, and
// once however many callers set the same value at the same moment.
void EditField(const Request& q, const char* form_key, std::string BaseInfoData::*field,
               Answer& r) {
  NodePtr node = EditableNode(q, q.Get("id"));
  if (!node) return r.Set(404, "设备不存在");
  const std::string value = q.Get(form_key);
  bool changed = false;
  node->Info->Update([&](BaseInfoData& d) {
    if (d.*field == value) return;
    d.*field = value;
    changed = true;
  });
  if (changed) {
    node->NotifyEvent("update", Tree(q).Notifyer());
    Tree(q).RecordChange(node->Info->Id());
  }
  r.data = node->Info->ToJson();
  Ok(r);
}

void TermEditName(const Request& q, Answer& r) { EditField(q, "name", &BaseInfoData::Name, r); }

void TermEditRemark(const Request& q, Answer& r) { EditField(q, "remark", &BaseInfoData::Desc, r); }

constexpr unsigned kConsoleUsers = 1u << ACC_TYPE_ADMIN | 1u << ACC_TYPE_NORMAL;

// Handlers that work on the account's own group store; without loaded
// rights there is none and the answer stays the default.
template <Handler F>
void WithGroups(const Request& q, Answer& r) {
  if (q.session.CurAccRight) F(q, r);
}

constexpr Route kRoutes[] = {
    {"lst", kAnyAct, kConsoleUsers, List},
    {"tag", "add", kConsoleUsers, WithGroups<TagAdd>, Trail::kChange},
    {"tag", "view", kConsoleUsers, WithGroups<TagView>},
    {"tag", "edit", kConsoleUsers, WithGroups<TagEdit>, Trail::kChange},
    {"tag", "del", kConsoleUsers, WithGroups<TagDel>, Trail::kChange},
    {"term", "addto", kConsoleUsers, WithGroups<TermAddTo>, Trail::kChange},
    {"term", "delfrom", kConsoleUsers, WithGroups<TermDelFrom>, Trail::kChange},
    {"term", "editname", kConsoleUsers, TermEditName, Trail::kChange},
    {"term", "editremark", kConsoleUsers, TermEditRemark, Trail::kChange},
};

}  // namespace

const Controller& Ctr_Console() {
  static constexpr Controller kConsole{"console", TypeBits({ACC_TYPE_NORMAL}), false, kRoutes};
  return kConsole;
}

}  // namespace korven
