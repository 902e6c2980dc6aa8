// The "console" controller: what an account that uses Android instances
// sees of them. It lists the instances the account may use, sorts them into
// the account's own groups and renames or annotates them.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "accRightMgr.h"
#include "accountMgr.h"
#include "adminAuth.h"
#include "cmsServer.h"
#include "cmsServer_api.h"
#include "groupMgr.h"
#include "nodeMgr.h"
#include "termMgr.h"

namespace korven {
namespace {

using ordered_json = nlohmann::ordered_json;

// The answer, members in sorted order; "data" only once a branch sets it.
struct ConsoleAnswer {
  int code = 800000;
  std::string msg = "Unknow error";
  std::optional<ordered_json> data;

  void Ok() {
    code = 200;
    msg.clear();
  }
  void Fail(int c, std::string m) {
    code = c;
    msg = std::move(m);
  }
  std::string Text() const {
    ordered_json out = ordered_json::object();
    out["code"] = code;
    if (data) out["data"] = *data;
    out["msg"] = msg;
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
};

// The calling account and its rights, as the envelope found them.
struct Caller {
  int type = ACC_TYPE_NONE;
  AccRightPtr rights;  // null when the account's rights are not loaded
};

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

NodeManager& Tree() { return *TermMgr()->TermRootMgr; }

void List(const Caller& c, const ApiCall& call, ConsoleAnswer& r) {
  const std::string gid = call.form.Get("gid");
  std::vector<BaseInfoPtr> list;
  if (gid.empty() && InWholeTree(c.type)) {
    for (BaseInfoPtr& info : Tree().GetNodesInfoByType(NT_ANDROID)) {
      if (info->IsHealth()) list.push_back(std::move(info));
    }
  } else if (c.rights) {
    list = c.rights->GetValidAndroidList(gid).second;
  }
  r.data = InfoList(list);
  r.Ok();
}

// The group commands need the account's own store; without loaded rights
// there is none and the answer stays the default.
void TagAdd(const Caller& c, const ApiCall& call, ConsoleAnswer& r) {
  NodeGroupManager& groups = *c.rights->AndroidGroup;
  GroupPtr parent = groups.GetGroup(call.form.Get("pgid"));
  auto [group, err] = groups.CreateGroup("", call.form.Get("gname"), parent);
  if (err || !group) return r.Fail(500, err.Message());
  groups.RecordChange(group->Id);
  r.data = GroupTreeJson(group->CreateGroupTree());
  r.Ok();
}

void TagView(const Caller& c, const ApiCall&, ConsoleAnswer& r) {
  std::vector<GroupRef> chain = c.rights->AndroidGroup->CreateChainFromGroups();
  ordered_json out = nullptr;
  for (const GroupRef& ref : chain) out.push_back(GroupRefJson(ref));
  r.data = std::move(out);
  r.Ok();
}

void TagEdit(const Caller& c, const ApiCall& call, ConsoleAnswer& r) {
  NodeGroupManager& groups = *c.rights->AndroidGroup;
  GroupPtr group = groups.GetGroup(call.form.Get("gid"));
  if (!group) return;
  group->SetName(call.form.Get("gname"));
  groups.RecordChange(group->Id);
  r.Ok();
}

void TagDel(const Caller& c, const ApiCall& call, ConsoleAnswer& r) {
  c.rights->AndroidGroup->DeleteGroup(call.form.Get("gid"));
  c.rights->AndroidGroup->SetNeedSave();
  r.Ok();
}

// "addto" and "delfrom" read "ids" exactly as the terminal API does, so one
// list text means the same to both controllers.
void TermAddTo(const Caller& c, const ApiCall& call, ConsoleAnswer& r) {
  Error err =
      TermMgr()->Add_to_group(*c.rights->AndroidGroup, call.form.Get("ids"), call.form.Get("gid"));
  if (err) return r.Fail(501, err.Message());
  r.Ok();
}

void TermDelFrom(const Caller& c, const ApiCall& call, ConsoleAnswer& r) {
  Error err = TermMgr()->Del_from_group(*c.rights->AndroidGroup, call.form.Get("ids"),
                                        call.form.Get("gid"));
  if (err) return r.Fail(502, err.Message());
  r.Ok();
}

// The node the caller may edit: any for the whole-tree types, otherwise an
// instance it holds a running grant for.
NodePtr EditableNode(const Caller& c, const std::string& id) {
  NodePtr node = Tree().GetNode(id);
  if (!node || InWholeTree(c.type)) return node;
  if (!c.rights) return nullptr;
  return c.rights->HoldsRunningGrant(id, c.rights->Parent->Now()) ? node : nullptr;
}

// Sets one text field of a node; "update" goes out only when it changed, and
// once however many callers set the same value at the same moment.
void EditField(const Caller& c, const ApiCall& call, const char* form_key,
               std::string BaseInfoData::*field, ConsoleAnswer& r) {
  NodePtr node = EditableNode(c, call.form.Get("id"));
  if (!node) return r.Fail(404, "设备不存在");
  const std::string value = call.form.Get(form_key);
  bool changed = false;
  node->Info->Update([&](BaseInfoData& d) {
    if (d.*field == value) return;
    d.*field = value;
    changed = true;
  });
  if (changed) {
    node->NotifyEvent("update", Tree().Notifyer());
    Tree().RecordChange(node->Info->Id());
  }
  r.data = node->Info->ToJson();
  r.Ok();
}

void TermEditName(const Caller& c, const ApiCall& call, ConsoleAnswer& r) {
  EditField(c, call, "name", &BaseInfoData::Name, r);
}

void TermEditRemark(const Caller& c, const ApiCall& call, ConsoleAnswer& r) {
  EditField(c, call, "remark", &BaseInfoData::Desc, r);
}

constexpr unsigned kConsoleUsers = 1u << ACC_TYPE_ADMIN | 1u << ACC_TYPE_NORMAL;

// Every method and sub-action with the account types that may call it ("*"
// as act: any) and whether it works on the account's own group store.
struct Route {
  std::string_view method;
  std::string_view act;
  unsigned callers;
  bool needs_groups;
  void (*run)(const Caller&, const ApiCall&, ConsoleAnswer&);
};

constexpr Route kRoutes[] = {
    {"lst", "*", kConsoleUsers, false, List},
    {"tag", "add", kConsoleUsers, true, TagAdd},
    {"tag", "view", kConsoleUsers, true, TagView},
    {"tag", "edit", kConsoleUsers, true, TagEdit},
    {"tag", "del", kConsoleUsers, true, TagDel},
    {"term", "addto", kConsoleUsers, true, TermAddTo},
    {"term", "delfrom", kConsoleUsers, true, TermDelFrom},
    {"term", "editname", kConsoleUsers, false, TermEditName},
    {"term", "editremark", kConsoleUsers, false, TermEditRemark},
};

}  // namespace

std::string Ctr_Console(CMS_SESSION& session, const ApiCall& call) {
  ConsoleAnswer r;
  Caller c;
  if (session.CurAdmin) {
    c.type = session.CurAdmin->Acc->Type();
  }
  c.rights = session.CurAccRight;
  for (const Route& route : kRoutes) {
    if (route.method != session.Method || (route.act != "*" && route.act != session.Act)) continue;
    if (c.type < 0 || c.type >= 32 || ((route.callers >> c.type) & 1u) == 0) {
      r.Fail(400, "Access denied");
    } else if (!route.needs_groups || c.rights) {
      route.run(c, call, r);
    }
    break;
  }
  return r.Text();
}

}  // namespace korven
