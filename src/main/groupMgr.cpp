/*
 * Keeps a tree of groups in one flat map by identifier, with strong links down to sub-groups and
 * weak links up to the parent. Loading parses the whole saved list into plain GroupRef values and
 * then builds the groups from them; saving copies the tree back into GroupRef values and writes
 * those as JSON. Adding or removing members by group identifier, and deleting a group, also
 * journals the change through RecordChange. The methods that take a group pointer, create a group
 * or remove a single member do not, so their callers have to. Walks from the roots share the tree
 * lock that creating and deleting take exclusively.
 */
#include "groupMgr.h"

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "Util.h"
#include "lgCoreLogger.h"

namespace korven {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Levels below a root group. Deeper chains are refused when created and
// when read, so that every saved file reads back.
constexpr int kMaxDepth = 64;

// Recursive, with depth 0 for a root, so a group at depth 64 is accepted and one at 65 refused. A
// missing or null list counts as empty, but a wrong type at any level fails the whole root record.
Result<GroupRef> ParseGroupRef(const json& item, int depth) {
  if (depth > kMaxDepth) return Error("groups nested too deeply");
  RecordReader r(item);
  GroupRef ref;
  ref.Id = r.String("id");
  ref.Name = r.String("name");
  if (r.error()) return r.error();
  if (const json* nodes = r.Find("nodes"); nodes && !nodes->is_null()) {
    if (!nodes->is_array()) {
      return Error(fmt::format("'nodes' expected a list, got {}", nodes->type_name()));
    }
    for (const json& n : *nodes) {
      if (n.is_string()) {
        ref.Nodes.push_back(n.get<std::string>());
      } else if (n.is_number_integer()) {
        // The integer 123 becomes the text "123"; a fraction or a boolean falls through to the
        // error.
        ref.Nodes.push_back(n.dump());  // an identifier that looked like a number
      } else {
        return Error(fmt::format("a member expected a text, got {}", n.type_name()));
      }
    }
  }
  if (const json* childs = r.Find("childs"); childs && !childs->is_null()) {
    if (!childs->is_array()) {
      return Error(fmt::format("'childs' expected a list, got {}", childs->type_name()));
    }
    for (const json& c : *childs) {
      auto child = ParseGroupRef(c, depth + 1);
      if (!child.ok()) return child.error();
      ref.Childs.push_back(std::move(*child));
    }
  }
  return ref;
}

// Needs the tree lock held exclusively. Children go first, and each is emptied and cut from its
// parent so that a thread still holding its pointer finds nothing below it. The group passed in is
// left for the caller to remove.
void RemoveSubtree(SyncMap<std::string, GroupPtr>& groups, const GroupPtr& group) {
  for (const auto& [id, child] : group->Childs.Snapshot()) {
    RemoveSubtree(groups, child);
    groups.Delete(id);
    child->Nodes.Clear();
    child->Childs.Clear();
    child->SetParent(nullptr);
  }
}

// Levels above `group` (0 for a root group).
int DepthOf(const GroupPtr& group) {
  // The count is stable only under the tree lock, since parent links change under it.
  int depth = 0;
  for (GroupPtr p = group->Parent(); p; p = p->Parent()) ++depth;
  return depth;
}

}  // namespace

nlohmann::ordered_json GroupRefJson(const GroupRef& ref) {
  ordered_json out = ordered_json::object();
  out["id"] = ref.Id;
  out["name"] = ref.Name;
  out["nodes"] = ref.Nodes;
  // Starting from an array makes a group without sub-groups write [] rather than null.
  ordered_json childs = ordered_json::array();
  for (const GroupRef& c : ref.Childs) childs.push_back(GroupRefJson(c));
  out["childs"] = std::move(childs);
  return out;
}

nlohmann::ordered_json GroupTreeJson(const GroupTree& tree) {
  ordered_json out = ordered_json::object();
  out["id"] = tree.Id;
  out["name"] = tree.Name;
  ordered_json childs = ordered_json::array();
  for (const GroupTree& c : tree.Childs) childs.push_back(GroupTreeJson(c));
  out["childs"] = std::move(childs);
  return out;
}

// Copies identifiers only, never the node records. The recursion takes no tree lock itself;
// CreateChainFromGroups holds it around the whole walk.
GroupRef Group::CreateGroupRef() const {
  GroupRef ref;
  ref.Id = Id;
  ref.Name = Name();
  for (const auto& [nid, info] : Nodes.Snapshot()) ref.Nodes.push_back(nid);
  for (const auto& [gid, child] : Childs.Snapshot()) ref.Childs.push_back(child->CreateGroupRef());
  return ref;
}

GroupTree Group::CreateGroupTree() const {
  GroupTree tree;
  tree.Id = Id;
  tree.Name = Name();
  for (const auto& [gid, child] : Childs.Snapshot())
    tree.Childs.push_back(child->CreateGroupTree());
  return tree;
}

NodeGroupManager::NodeGroupManager(const std::string& dir, const std::string& name,
                                   NodeManager* nodes, StoreOptions options)
    : NodeMgr(nodes), store_(dir, name, "groups", this, std::move(options)) {}

// The store calls back into this object to encode the groups, so it is stopped while the maps
// still exist.
NodeGroupManager::~NodeGroupManager() { store_.Stop(); }

std::pair<GroupPtr, Error> NodeGroupManager::CreateGroup(const std::string& id,
                                                         const std::string& name,
                                                         const GroupPtr& parent) {
  auto exists = [](const GroupPtr& g) {
    std::string text = fmt::format("分组已存在 id:{} name:{}\n", g->Id, g->Name());
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return std::make_pair(g, Error(text));
  };
  if (!id.empty()) {
    if (auto existing = Groups.Load(id)) return exists(*existing);
  }
  std::unique_lock lock(tree_mu_);
  // Compares the pointer, not just the identifier: a group deleted and created again under the
  // same identifier is another object, and a child of the old one would be unreachable from the
  // roots.
  if (parent && Groups.Load(parent->Id).value_or(nullptr) != parent) {
    // Deleted meanwhile: the new group would hang below nothing.
    return {nullptr, Error("分组不存在")};
  }
  // A parent at depth 63 gives a child at 64, which passes; a parent at 64 would give 65 and is
  // refused. ParseGroupRef draws the same line.
  if (parent && DepthOf(parent) + 1 > kMaxDepth) {
    return {nullptr, Error(fmt::format("分组嵌套超过{}层", kMaxDepth))};
  }
  auto group = std::make_shared<Group>(id.empty() ? GenerateUniqueID() : id, name, parent);
  // The lookup above ran without the lock, so another thread may have stored this identifier
  // since. The loser gets the winner's group, and its own is dropped before any parent links to
  // it.
  auto [stored, existed] = Groups.LoadOrStore(group->Id, group);
  if (existed) return exists(stored);
  if (parent) parent->Childs.Store(group->Id, group);
  return {group, Error()};
}

void NodeGroupManager::DeleteGroup(const std::string& id) {
  // One step for a save: it sees the subtree whole or not at all, never a
  // sub-group whose parent is already cleared (which it would write as a root).
  std::unique_lock lock(tree_mu_);
  GroupPtr group = GetGroup(id);
  if (!group) return;
  RemoveSubtree(Groups, group);
  Groups.Delete(id);
  group->Nodes.Clear();
  group->Childs.Clear();
  if (GroupPtr parent = group->Parent()) {
    parent->Childs.Delete(id);
    group->SetParent(nullptr);
  }
  // RecordChange takes the tree lock again and a shared_mutex is not recursive, so it must be
  // released first.
  lock.unlock();
  RecordChange(id);  // its sub-groups go with it on replay
}

// The record is built from the group's state when the callback runs, not from what the caller saw.
// A group no longer in the map yields no record, which stands for its removal. Sub-groups are left
// out, as each is recorded under its own identifier.
void NodeGroupManager::RecordChange(const std::string& gid) {
  store_.RecordChange(gid, [&]() -> std::optional<JournalRecord> {
    // Under the tree lock: the parent link is read as a save would see it.
    std::shared_lock lock(tree_mu_);
    GroupPtr group = GetGroup(gid);
    if (!group) return std::nullopt;
    GroupPtr parent = group->Parent();
    ordered_json rec = ordered_json::object();
    rec["id"] = group->Id;
    rec["name"] = group->Name();
    ordered_json nodes = ordered_json::array();
    for (const auto& [nid, info] : group->Nodes.Snapshot()) nodes.push_back(nid);
    rec["nodes"] = std::move(nodes);
    // A root group has an empty parent identifier.
    return JournalRecord{std::move(rec), parent ? parent->Id : ""};
  });
}

GroupPtr NodeGroupManager::GetGroup(const std::string& id) const {
  return Groups.Load(id).value_or(nullptr);
}

std::vector<GroupTree> NodeGroupManager::GetGroupNameTree() const {
  std::shared_lock lock(tree_mu_);
  std::vector<GroupTree> out;
  for (const auto& [id, group] : Groups.Snapshot()) {
    // Only roots start a walk; a sub-group is reached through its parent and would otherwise be
    // listed twice.
    if (!group->Parent()) out.push_back(group->CreateGroupTree());
  }
  return out;
}

std::vector<GroupRef> NodeGroupManager::CreateChainFromGroups() const {
  std::shared_lock lock(tree_mu_);
  std::vector<GroupRef> out;
  for (const auto& [id, group] : Groups.Snapshot()) {
    if (!group->Parent()) out.push_back(group->CreateGroupRef());
  }
  return out;
}

void NodeGroupManager::CreateGroupsFromChain(const std::vector<GroupRef>& chain,
                                             const GroupPtr& parent) {
  for (const GroupRef& ref : chain) {
    // The parent is created before its children because CreateGroup refuses a parent that is not
    // in the map. A repeated identifier yields the group already there, so the members of both
    // entries end up in it. Nothing here is journalled.
    GroupPtr group = CreateGroup(ref.Id, ref.Name, parent).first;
    for (const std::string& nid : ref.Nodes) {
      // Members whose node is gone are dropped here and leave the file at the
      // next save.
      if (NodePtr node = NodeMgr ? NodeMgr->GetNode(nid) : nullptr)
        AddNodeToGroup(node->Info, group);
    }
    CreateGroupsFromChain(ref.Childs, group);
  }
}

std::vector<BaseInfoPtr> NodeGroupManager::GetSubNodesInfo(const std::string& id) const {
  std::vector<BaseInfoPtr> out;
  if (id.empty()) return out;
  GroupPtr group = GetGroup(id);
  if (!group) return out;
  for (const auto& [nid, info] : group->Nodes.Snapshot()) out.push_back(info);
  return out;
}

Error NodeGroupManager::AddNodeToGroup(const BaseInfoPtr& info, const GroupPtr& group) {
  // Test and insert are one step, so of two threads adding the same node one succeeds and the
  // other gets the error.
  auto [stored, existed] = group->Nodes.LoadOrStore(info->Id(), info);
  if (existed) return Error(fmt::format("节点 {} 已在分组 {} 中", info->Id(), group->Name()));
  return Error();
}

Error NodeGroupManager::AddNodeToGroupById(const BaseInfoPtr& info, const std::string& gid) {
  GroupPtr group = GetGroup(gid);
  if (!group) return Error(fmt::format("分组 {} 不存在", gid));
  // A duplicate returns before RecordChange, so it leaves no journal record.
  if (Error e = AddNodeToGroup(info, group)) return e;
  RecordChange(gid);
  return Error();
}

Error NodeGroupManager::AddNodesToGroup(const std::vector<std::string>& ids,
                                        const std::string& gid) {
  if (ids.empty()) return Error("无效ids");
  GroupPtr group = GetGroup(gid);
  if (!group) return Error("分组不存在");
  for (const std::string& nid : ids) {
    NodePtr node = NodeMgr ? NodeMgr->GetNode(nid) : nullptr;
    if (node) AddNodeToGroup(node->Info, group);  // a member already there stays once
  }
  // One record carries the full member list, however many identifiers came in: for "a", "x", "a"
  // with "x" unknown, "a" is added once and one record is written.
  RecordChange(gid);
  return Error();
}

void NodeGroupManager::DeleteNodeFromGroup(const std::string& nid, const std::string& gid) {
  if (gid.empty()) return;
  if (GroupPtr group = GetGroup(gid)) group->Nodes.Delete(nid);
}

Error NodeGroupManager::DelNodesFromGroup(const std::vector<std::string>& ids,
                                          const std::string& gid) {
  if (ids.empty()) return Error();
  for (const std::string& nid : ids) DeleteNodeFromGroup(nid, gid);
  RecordChange(gid);
  return Error();
}

// Must be called without the tree lock, which RecordChange takes for each group that changed.
void NodeGroupManager::DeleteNode(const std::string& nid) {
  // Each group that held the node is a change of its own; none is none.
  for (const auto& [id, group] : Groups.Snapshot()) {
    if (group->Nodes.Delete(nid)) RecordChange(id);
  }
}

// Everything is parsed before anything is created: if the third of three records is malformed, the
// first two create no groups either. Null means no groups and is not an error.
Error NodeGroupManager::DecodeRecords(const nlohmann::json& list) {
  if (list.is_null()) return Error();
  if (!list.is_array()) {
    return Error(fmt::format("'groups' expected a list, got {}", list.type_name()));
  }
  std::vector<GroupRef> chain;
  for (const json& item : list) {
    auto ref = ParseGroupRef(item, 0);
    if (!ref.ok()) return ref.error();
    chain.push_back(std::move(*ref));
  }
  CreateGroupsFromChain(chain, nullptr);
  return Error();
}

nlohmann::ordered_json NodeGroupManager::EncodeRecords() {
  ordered_json list = ordered_json::array();
  // The tree lock is held only while the chain is copied; the JSON is built from that copy.
  for (const GroupRef& ref : CreateChainFromGroups()) list.push_back(GroupRefJson(ref));
  return list;
}

Result<std::unique_ptr<NodeGroupManager>> NewNodeGroupManager(const std::string& dir,
                                                              const std::string& name,
                                                              NodeManager* nodes,
                                                              StoreOptions options) {
  // Set before the options are moved into the store. The name is captured by value because the
  // callback outlives this call's parameters.
  options.read_error = [name](const Error& reason) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("加载Group数据文件[{}]出错: {}", name, reason.Message()));
    Error read("读取Group配置文件出错: " + reason.Message(), reason);
    return Error("加载Group数据出错: " + read.Message(), read);
  };
  auto store = std::make_unique<NodeGroupManager>(dir, name, nodes, std::move(options));
  if (Error e = store->store_.Load()) return e;
  // Undecoded groups leave the map empty, and a background save would write that emptiness over
  // the file.
  if (store->store_.decoded()) store->store_.StartSaveTask();
  return store;
}

}  // namespace korven
