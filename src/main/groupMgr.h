// A store of named groups of nodes: the operators' device groups (file
// "TGroup") and each account's own instance groups (file "AGroup"). A group
// holds references to the node tree's records, not the nodes themselves.
//
// Thread-safety: every method may be called from any thread. Groups, each
// group's members and each group's sub-groups are concurrent maps. Creating
// and deleting groups changes the tree under one lock that the walks from the
// roots (the save's chain, the name tree) share, so a walk never sees a
// half-deleted subtree. A group's name has its own lock.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "nodeMgr.h"
#include "syncMap.h"
#include "yamlStore.h"

namespace korven {

// The persisted form of a group, also the console's "view" answer.
struct GroupRef {
  std::string Id;
  std::string Name;
  std::vector<std::string> Nodes;
  std::vector<GroupRef> Childs;
};

// The name tree of the terminal API (no members).
struct GroupTree {
  std::string Id;
  std::string Name;
  std::vector<GroupTree> Childs;
};

// {"id", "name", "nodes", "childs"} and {"id", "name", "childs"}.
nlohmann::ordered_json GroupRefJson(const GroupRef& ref);
nlohmann::ordered_json GroupTreeJson(const GroupTree& tree);

class Group;
using GroupPtr = std::shared_ptr<Group>;

class Group {
 public:
  Group(std::string id, std::string name, const GroupPtr& parent)
      : Id(std::move(id)), name_(std::move(name)), parent_(parent) {}

  const std::string Id;
  SyncMap<std::string, BaseInfoPtr> Nodes;
  SyncMap<std::string, GroupPtr> Childs;

  std::string Name() const {
    std::lock_guard lock(mu_);
    return name_;
  }
  // Renaming is the caller's change to record (RecordChange).
  void SetName(std::string name) {
    std::lock_guard lock(mu_);
    name_ = std::move(name);
  }
  GroupPtr Parent() const {
    std::lock_guard lock(mu_);
    return parent_.lock();
  }
  void SetParent(const GroupPtr& parent) {
    std::lock_guard lock(mu_);
    parent_ = parent;
  }

  GroupRef CreateGroupRef() const;
  GroupTree CreateGroupTree() const;

 private:
  mutable std::mutex mu_;
  std::string name_;
  std::weak_ptr<Group> parent_;
};

class NodeGroupManager final : private YamlStore::Codec {
 public:
  // Use NewNodeGroupManager. `nodes` must outlive the store.
  NodeGroupManager(const std::string& dir, const std::string& name, NodeManager* nodes,
                   StoreOptions options);
  ~NodeGroupManager() override;

  // An existing identifier gives the existing group and the error
  // "分组已存在 id:%s name:%s\n" (also written to standard output). A group
  // more than 64 levels below a root is refused (no group, an error).
  std::pair<GroupPtr, Error> CreateGroup(const std::string& id, const std::string& name,
                                         const GroupPtr& parent);
  void DeleteGroup(const std::string& id);
  GroupPtr GetGroup(const std::string& id) const;
  std::vector<GroupTree> GetGroupNameTree() const;
  std::vector<GroupRef> CreateChainFromGroups() const;
  void CreateGroupsFromChain(const std::vector<GroupRef>& chain, const GroupPtr& parent);

  // The group's own members (not those of its sub-groups). Empty for an
  // unknown group or one without members; answers write that as null.
  std::vector<BaseInfoPtr> GetSubNodesInfo(const std::string& id) const;

  // "节点 %s 已在分组 %s 中" when already a member. Counts nothing.
  Error AddNodeToGroup(const BaseInfoPtr& info, const GroupPtr& group);
  // "分组 %s 不存在"; counts a change on success.
  Error AddNodeToGroupById(const BaseInfoPtr& info, const std::string& gid);
  // "无效ids", "分组不存在"; unknown nodes are skipped; counts a change.
  Error AddNodesToGroup(const std::vector<std::string>& ids, const std::string& gid);
  void DeleteNodeFromGroup(const std::string& nid, const std::string& gid);
  // Never fails; counts a change when given identifiers.
  Error DelNodesFromGroup(const std::vector<std::string>& ids, const std::string& gid);
  // Removes the node from every group; counts a change.
  void DeleteNode(const std::string& nid);

  void SetNeedSave() { store_.SetNeedSave(); }
  // An answered change of the group `gid` itself (created, renamed, members
  // changed) or its removal: journalled before the caller answers, then
  // counted. The member and delete operations above do this themselves.
  void RecordChange(const std::string& gid);
  Error SaveToYaml() { return store_.SaveToYaml(); }
  YamlStore& Store() { return store_; }

 private:
  friend Result<std::unique_ptr<NodeGroupManager>> NewNodeGroupManager(const std::string&,
                                                                       const std::string&,
                                                                       NodeManager*, StoreOptions);
  Error DecodeRecords(const nlohmann::json& list) override;
  nlohmann::ordered_json EncodeRecords() override;
  JournalShape Shape() const override { return {{"id"}, true}; }

  mutable std::shared_mutex tree_mu_;  // parent links against the walks from the roots
  SyncMap<std::string, GroupPtr> Groups;
  NodeManager* const NodeMgr;
  YamlStore store_;
};

// Opens the store over `dir`/`name`.yaml (top key "groups") and starts its
// save task, unless the groups did not decode.
// Error: "加载Group数据出错: 读取Group配置文件出错: %w".
Result<std::unique_ptr<NodeGroupManager>> NewNodeGroupManager(const std::string& dir,
                                                              const std::string& name,
                                                              NodeManager* nodes,
                                                              StoreOptions options = {});

}  // namespace korven
