// The node tree: every device the server knows (category roots, boards,
// cores, Android instances), indexed by identifier, mirrored into one YAML
// data file as a chain of NodeRef, and announced to browsers as events.
//
// Thread-safety: every method may be called from any thread. The three
// indexes (RootNodes, AllNodes, each node's Childs) are concurrent maps and no
// lock spans a create or a delete, so a reader may briefly see a node in one
// index and not yet in another. A BaseInfo is shared by reference between the
// tree, groups, search results and answers; it guards its own fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error.h"
#include "grantView.h"
#include "nodeTypes.h"
#include "syncMap.h"
#include "yamlStore.h"

namespace korven {

class EventMutexManager;

// Where node and rights events go (the event hub at run time). Every call
// returns once the frame has been handed over.
class EventNotifier {
 public:
  virtual ~EventNotifier() = default;
  virtual void Broadcast(const std::string& eventType, const std::string& data) = 0;
  // A node's event. `instance` is the node's Id when the node is an Android
  // instance and "" otherwise: accounts that may see only the instances
  // granted to them get it only for those.
  virtual void BroadcastNode(const std::string& eventType, const std::string& data,
                             const std::string& instance) {
    Broadcast(eventType, data);
  }
  virtual void SendToAccount(const std::string& uname, const std::string& eventType,
                             const std::string& data) = 0;
  // The instances `uname` now holds grants for; told when its rights load
  // and after every change of them, the latest last.
  virtual void GrantsChanged(const std::string& uname, GrantViewPtr grants) {}
};

// The fields of a node description as one consistent copy, in their JSON
// and file order.
struct BaseInfoData {
  std::string Id;
  std::string CId;
  std::string Name;
  std::string Ip;
  std::string Desc;
  int32_t Type = 0;
  int8_t Status = NS_NONE;
  int32_t Index = 0;
  int32_t Webrtc = 0;
  int32_t Apiport = 0;
  int32_t Ctrport = 0;
  std::string HIp;
  std::string Acc;  // "alice,bob," — each name followed by a comma

  bool operator==(const BaseInfoData&) const = default;
};

class BaseInfo {
 public:
  explicit BaseInfo(BaseInfoData data) : data_(std::move(data)) {}

  BaseInfoData Snapshot() const {
    std::lock_guard lock(mu_);
    return data_;
  }
  std::string Id() const { return Snapshot().Id; }
  std::string CId() const { return Snapshot().CId; }
  std::string Name() const { return Snapshot().Name; }
  std::string Ip() const { return Snapshot().Ip; }
  std::string Desc() const { return Snapshot().Desc; }
  int32_t Type() const;
  int8_t Status() const;
  int32_t Index() const;
  std::string HIp() const { return Snapshot().HIp; }
  std::string Acc() const { return Snapshot().Acc; }

  // Changes fields under the record's lock. The account list is changed only
  // through AddAdmin/DelAdmin/ClearAdmins, which hold the node's event lock.
  template <class F>
  void Update(F&& change) {
    std::lock_guard lock(mu_);
    std::string acc = data_.Acc;
    change(data_);
    data_.Acc = std::move(acc);
  }
  // Returns whether the status changed.
  bool SetStatus(int8_t status);

  // Instances are healthy with status 1, 3 or 4; every other node always.
  bool IsHealth() const;
  // Same record, or all thirteen fields equal; false for null.
  bool Equal(const BaseInfo* other) const;

  // Under the event lock "<Id>_acc" of `locks`.
  void AddAdmin(EventMutexManager& locks, const std::string& uname);
  void DelAdmin(EventMutexManager& locks, const std::string& uname);
  void ClearAdmins(EventMutexManager& locks);
  // The account names of Acc in order.
  std::vector<std::string> AdminList() const;

  // The JSON (and file) form, members in declaration order.
  nlohmann::ordered_json ToJson() const;

 private:
  friend class NodeManager;
  void SetId(std::string id);

  mutable std::mutex mu_;
  BaseInfoData data_;
};

using BaseInfoPtr = std::shared_ptr<BaseInfo>;

// A new record; an empty id becomes a fresh identifier.
BaseInfoPtr CreateInfo(int32_t type, const std::string& name, const std::string& ip,
                       const std::string& desc, const std::string& id);

// Reads a record the tolerant way (keys without regard to case, so "Index"
// is read as "index"; numbers written as text accepted). Error on a value of
// the wrong kind.
Result<BaseInfoData> BaseInfoFromJson(const nlohmann::json& j);

// A list of records as answers write it: a missing list is null.
nlohmann::json InfoListJson(const std::optional<std::vector<BaseInfoPtr>>& list);

class Node;
using NodePtr = std::shared_ptr<Node>;

// The persisted form of a subtree.
struct NodeRef {
  BaseInfoPtr Info;
  std::vector<NodeRef> Childs;
};

// A FindChildsByField pattern.
using FieldPattern = std::variant<std::string, int64_t, double, bool>;

class Node {
 public:
  Node(BaseInfoPtr info, const NodePtr& parent) : Info(std::move(info)), parent_(parent) {}

  const BaseInfoPtr Info;
  SyncMap<std::string, NodePtr> Childs;
  std::atomic<int64_t> Uptime{0};

  NodePtr Parent() const;
  void SetParent(const NodePtr& parent);
  // The parent's Id, or "" for a root.
  std::string ParentId() const;

  // The records of the direct children; none (null in JSON) without any.
  std::optional<std::vector<BaseInfoPtr>> GetSubNodesInfo() const;
  // Direct children whose field equals the pattern: "Ip", "CId", "Desc",
  // "Name" with a text, "Index" with an integer. Anything else matches none.
  std::vector<NodePtr> FindChildsByField(const std::string& field,
                                         const FieldPattern& pattern) const;
  NodeRef CreateNodeRef() const;
  // Publishes {"data": record, "pid": parent id} as `event` to every browser;
  // category nodes and nodes of kind 0 publish nothing.
  void NotifyEvent(const std::string& event, EventNotifier* notifier) const;

 private:
  mutable std::mutex parent_mu_;
  std::weak_ptr<Node> parent_;
};

class NodeManager final : private YamlStore::Codec {
 public:
  // Use NewNodeManager.
  NodeManager(const std::string& dir, const std::string& name, StoreOptions options);
  ~NodeManager() override;

  // The existing node when the record's Id is known (nothing published);
  // otherwise a new node under `parent` (a root when null), then "create".
  NodePtr CreateNode(const BaseInfoPtr& info, const NodePtr& parent);
  // Removes the node and its descendants, deepest first, each with "delete".
  void DeleteNode(const std::string& id);
  NodePtr GetNode(const std::string& id) const;

  std::vector<BaseInfoPtr> GetNodesInfoByType(int32_t type) const;
  std::vector<NodePtr> GetNodesByBigType(int32_t type) const;
  std::vector<BaseInfoPtr> GetNodesInfoByBigType(int32_t type) const;
  // Empty id: the roots' records (never none). A node's children's records,
  // or none when it has no child. An unknown id: an empty list.
  std::optional<std::vector<BaseInfoPtr>> GetSubNodesInfo(const std::string& id) const;
  // Sets the status and publishes "update" when it changes.
  void SetStatus(const NodePtr& node, int8_t status);

  std::vector<NodeRef> CreateChainFromNodes() const;
  void CreateNodesFromChain(const std::vector<NodeRef>& chain, const NodePtr& parent);

  // Attached once start-up has made the hub; null publishes nothing.
  void SetEventNotifyer(EventNotifier* notifier) { EventNotifyer.store(notifier); }
  EventNotifier* Notifyer() const { return EventNotifyer.load(); }

  size_t NodeCount() const { return AllNodes.Size(); }

  void SetNeedSave() { store_.SetNeedSave(); }
  // An answered change of the node `id`'s record (fields, account list) or
  // its removal: journalled before the caller answers, then counted.
  // CreateNode and DeleteNode journal by themselves (without counting, as
  // before); status reports of the devices are only counted.
  void RecordChange(const std::string& id);
  Error SaveToYaml() { return store_.SaveToYaml(); }
  YamlStore& Store() { return store_; }

 private:
  friend Result<std::unique_ptr<NodeManager>> NewNodeManager(const std::string&, const std::string&,
                                                             StoreOptions);
  Error DecodeRecords(const nlohmann::json& list) override;
  nlohmann::ordered_json EncodeRecords() override;
  JournalShape Shape() const override { return {{"info", "id"}, true}; }
  std::optional<JournalRecord> JournalState(const std::string& id) const;

  SyncMap<std::string, NodePtr> RootNodes;
  SyncMap<std::string, NodePtr> AllNodes;
  std::atomic<EventNotifier*> EventNotifyer{nullptr};
  YamlStore store_;
};

// Opens the tree over `dir`/`name`.yaml (top key "nodes") and starts its save
// task, unless the nodes did not decode. Error: "加载Node数据出错: 读取Node配置文件出错: %w".
Result<std::unique_ptr<NodeManager>> NewNodeManager(const std::string& dir, const std::string& name,
                                                    StoreOptions options = {});

}  // namespace korven
