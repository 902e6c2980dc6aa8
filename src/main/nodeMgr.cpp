/*
 * Holds the node tree in memory and translates it to and from the JSON records its store persists.
 * NewNodeManager builds the manager and loads the store, to which the manager serves as codec:
 * DecodeRecords parses the list into NodeRef chains, then feeds them through CreateNode;
 * EncodeRecords walks the live tree back into the same form. A node is reachable through AllNodes
 * and through either its parent's Childs or RootNodes, so creating and deleting must touch both
 * places. Both also journal the change once the indexes are updated and send an event to the
 * attached notifier.
 */
#include "nodeMgr.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "Util.h"
#include "eventMutex.h"
#include "lgCoreLogger.h"

namespace korven {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Deeper files are refused rather than risking the stack; real trees are four
// levels deep.
constexpr int kMaxDepth = 64;

// One key per node, shared by the three account list editors so that they exclude each other: id
// "n1" gives "n1_acc".
std::string AccLockKey(const std::string& id) { return id + "_acc"; }

// Recurses with depth + 1 per level, starting from 0, so depth 64 is still accepted and 65
// refused. The first error in a descendant is passed up and fails the whole item.
Result<NodeRef> ParseNodeRef(const json& item, int depth) {
  if (depth > kMaxDepth) return Error("nodes nested too deeply");
  if (!item.is_object()) {
    return Error(fmt::format("a node expected a mapping, got {}", item.type_name()));
  }
  RecordReader r(item);
  NodeRef ref;
  const json* info = r.Find("info");
  // A node without "info" is decoded from an empty object instead of dereferencing the null
  // pointer.
  auto data = BaseInfoFromJson(info ? *info : json::object());
  if (!data.ok()) return data.error();
  ref.Info = std::make_shared<BaseInfo>(std::move(*data));
  const json* childs = r.Find("childs");
  // A missing or null "childs" both mean a leaf; another kind of value is an error, so a damaged
  // subtree is not silently dropped.
  if (childs && !childs->is_null()) {
    if (!childs->is_array()) {
      return Error(fmt::format("'childs' expected a list, got {}", childs->type_name()));
    }
    ref.Childs.reserve(childs->size());
    for (const json& c : *childs) {
      auto child = ParseNodeRef(c, depth + 1);
      if (!child.ok()) return child.error();
      ref.Childs.push_back(std::move(*child));
    }
  }
  return ref;
}

ordered_json NodeRefJson(const NodeRef& ref) {
  ordered_json out = ordered_json::object();
  out["info"] = ref.Info->ToJson();
  ordered_json childs = ordered_json::array();
  for (const NodeRef& c : ref.Childs) childs.push_back(NodeRefJson(c));
  out["childs"] = std::move(childs);
  return out;
}

}  // namespace

// ---- BaseInfo ----------------------------------------------------------------

int32_t BaseInfo::Type() const {
  std::lock_guard lock(mu_);
  return data_.Type;
}

int8_t BaseInfo::Status() const {
  std::lock_guard lock(mu_);
  return data_.Status;
}

int32_t BaseInfo::Index() const {
  std::lock_guard lock(mu_);
  return data_.Index;
}

bool BaseInfo::SetStatus(int8_t status) {
  std::lock_guard lock(mu_);
  // Comparing and writing under one lock means that of two threads reporting the same new status
  // just one gets true, and so one "update" event is sent.
  if (data_.Status == status) return false;
  data_.Status = status;
  return true;
}

// CreateNode calls this before the node is indexed. AllNodes and Childs are keyed by the id, so
// changing it later would leave the node filed under its old key.
void BaseInfo::SetId(std::string id) {
  std::lock_guard lock(mu_);
  data_.Id = std::move(id);
}

bool BaseInfo::IsHealth() const {
  // One snapshot keeps type and status from the same moment. A type of 0x1404 masked with 0x0F00
  // gives 0x400, an instance, so its status decides.
  BaseInfoData d = Snapshot();
  if ((d.Type & NT_BIG_MARSK) != NT_BIG_ANDROID) return true;
  return d.Status == NS_CHECK_IN || d.Status == NS_RELAX || d.Status == NS_INTASK;
}

bool BaseInfo::Equal(const BaseInfo* other) const {
  if (other == this) return true;
  if (!other) return false;
  // The two snapshots lock one record after the other, not together, so a.Equal(b) and b.Equal(a)
  // running in parallel cannot deadlock.
  return Snapshot() == other->Snapshot();
}

void BaseInfo::AddAdmin(EventMutexManager& locks, const std::string& uname) {
  // Event lock first, then mu_, in all three editors. Id() takes mu_ itself and the mutex is not
  // recursive, so the key has to be built before mu_ is locked here.
  std::lock_guard event(locks.GetEventLock(AccLockKey(Id())));
  std::lock_guard lock(mu_);
  const std::string& acc = data_.Acc;
  const std::string entry = uname + ",";
  size_t pos = acc.find(entry);
  // A hit at 0 is the first entry; a later hit may be the tail of a longer name and counts only
  // with a comma before it. For "bob", "alice,bob," holds ",bob," and stays as it is, while
  // "xbob," does not and becomes "xbob,bob,".
  bool present = pos == 0;
  if (pos != std::string::npos && pos > 0) present = acc.find("," + entry) != std::string::npos;
  if (!present) data_.Acc += entry;
}

void BaseInfo::DelAdmin(EventMutexManager& locks, const std::string& uname) {
  std::lock_guard event(locks.GetEventLock(AccLockKey(Id())));
  std::lock_guard lock(mu_);
  // Rebuilds the list without the name, comparing whole entries, so "bob" leaves "bobby" alone and
  // repeated entries all go. Removing "alice" from "alice,bob," skips 0 to 5, restarts at 6 and
  // keeps "bob,".
  std::string kept;
  size_t start = 0;
  const std::string& acc = data_.Acc;
  while (start < acc.size()) {
    size_t comma = acc.find(',', start);
    if (comma == std::string::npos) {
      kept += acc.substr(start);  // a trailing fragment without comma is not an entry
      break;
    }
    if (acc.compare(start, comma - start, uname) != 0) kept += acc.substr(start, comma - start + 1);
    start = comma + 1;
  }
  // acc refers to data_.Acc, so the result is collected separately and assigned after the loop has
  // finished reading.
  data_.Acc = std::move(kept);
}

void BaseInfo::ClearAdmins(EventMutexManager& locks) {
  std::lock_guard event(locks.GetEventLock(AccLockKey(Id())));
  std::lock_guard lock(mu_);
  data_.Acc.clear();
}

std::vector<std::string> BaseInfo::AdminList() const {
  std::string acc = Acc();
  std::vector<std::string> out;
  size_t start = 0;
  while (start < acc.size()) {
    size_t comma = acc.find(',', start);
    // A last name without its comma is listed too, and empty entries are skipped: "alice,,bob"
    // gives "alice" and "bob".
    if (comma == std::string::npos) comma = acc.size();
    if (comma > start) out.push_back(acc.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// The keys must match those BaseInfoFromJson reads; a field added to one side alone would be lost
// on the next load.
nlohmann::ordered_json BaseInfo::ToJson() const {
  BaseInfoData d = Snapshot();
  ordered_json out = ordered_json::object();
  out["id"] = d.Id;
  out["cid"] = d.CId;
  out["name"] = d.Name;
  out["ip"] = d.Ip;
  out["desc"] = d.Desc;
  out["type"] = d.Type;
  out["status"] = d.Status;
  out["index"] = d.Index;
  out["webrtc"] = d.Webrtc;
  out["apiport"] = d.Apiport;
  out["ctrport"] = d.Ctrport;
  out["hip"] = d.HIp;
  out["acc"] = d.Acc;
  return out;
}

BaseInfoPtr CreateInfo(int32_t type, const std::string& name, const std::string& ip,
                       const std::string& desc, const std::string& id) {
  // Fields without a parameter keep their defaults: status NS_NONE, index and ports 0, no
  // accounts.
  BaseInfoData d;
  d.Id = id.empty() ? GenerateUniqueID() : id;
  d.Name = name;
  d.Ip = ip;
  d.Desc = desc;
  d.Type = type;
  return std::make_shared<BaseInfo>(std::move(d));
}

Result<BaseInfoData> BaseInfoFromJson(const nlohmann::json& j) {
  RecordReader r(j);
  BaseInfoData d;
  d.Id = r.String("id");
  d.CId = r.String("cid");
  d.Name = r.String("name");
  d.Ip = r.String("ip");
  d.Desc = r.String("desc");
  d.Type = static_cast<int32_t>(r.Int("type"));
  d.Status = static_cast<int8_t>(r.Int("status"));
  d.Index = static_cast<int32_t>(r.Int("index"));
  d.Webrtc = static_cast<int32_t>(r.Int("webrtc"));
  d.Apiport = static_cast<int32_t>(r.Int("apiport"));
  d.Ctrport = static_cast<int32_t>(r.Int("ctrport"));
  d.HIp = r.String("hip");
  d.Acc = r.String("acc");
  // Checked once after the last field, relying on the reader to retain an error from an earlier
  // one.
  if (r.error()) return r.error();
  return d;
}

nlohmann::json InfoListJson(const std::optional<std::vector<BaseInfoPtr>>& list) {
  if (!list) return nullptr;
  json out = json::array();
  // Converting from ordered_json to json sorts the keys by name, so answers built here do not keep
  // the file's field order.
  for (const auto& info : *list) out.push_back(json(info->ToJson()));
  return out;
}

// ---- Node --------------------------------------------------------------------

NodePtr Node::Parent() const {
  std::lock_guard lock(parent_mu_);
  // Null for a root and also for a parent already destroyed. The link is weak because the parent
  // owns its children through Childs; a strong one would form a cycle.
  return parent_.lock();
}

void Node::SetParent(const NodePtr& parent) {
  std::lock_guard lock(parent_mu_);
  parent_ = parent;
}

std::string Node::ParentId() const {
  // The local shared pointer keeps the parent alive while its id is read, even if another thread
  // deletes it.
  NodePtr parent = Parent();
  return parent ? parent->Info->Id() : "";
}

std::optional<std::vector<BaseInfoPtr>> Node::GetSubNodesInfo() const {
  auto childs = Childs.Snapshot();
  if (childs.empty()) return std::nullopt;
  std::vector<BaseInfoPtr> out;
  out.reserve(childs.size());
  for (const auto& [id, child] : childs) out.push_back(child->Info);
  return out;
}

std::vector<NodePtr> Node::FindChildsByField(const std::string& field,
                                             const FieldPattern& pattern) const {
  std::vector<NodePtr> out;
  const std::string* text = std::get_if<std::string>(&pattern);
  const int64_t* number = std::get_if<int64_t>(&pattern);
  bool text_field = field == "Ip" || field == "CId" || field == "Desc" || field == "Name";
  // Rejects unknown fields and patterns of the wrong kind up front, which makes the dereferences
  // of text and number in the loop valid. "Index" with the text "3" therefore finds nothing.
  if ((text_field && !text) || (field == "Index" && !number) || (!text_field && field != "Index")) {
    return out;
  }
  for (const auto& [id, child] : Childs.Snapshot()) {
    BaseInfoData d = child->Info->Snapshot();
    bool match = false;
    if (field == "Ip") match = d.Ip == *text;
    if (field == "CId") match = d.CId == *text;
    if (field == "Desc") match = d.Desc == *text;
    if (field == "Name") match = d.Name == *text;
    if (field == "Index") match = d.Index == *number;
    if (match) out.push_back(child);
  }
  return out;
}

NodeRef Node::CreateNodeRef() const {
  NodeRef ref;
  // The record is shared, not copied: a change made before the chain is encoded shows up in the
  // output.
  ref.Info = Info;
  for (const auto& [id, child] : Childs.Snapshot()) ref.Childs.push_back(child->CreateNodeRef());
  return ref;
}

void Node::NotifyEvent(const std::string& event, EventNotifier* notifier) const {
  if (!notifier) return;
  ordered_json data = ordered_json::object();
  data["data"] = Info->ToJson();
  // The type is read back from the JSON just built, so the filter and the published record agree.
  // For 0x1404 the kind is 4, which passes, and the family 0x400 sends the id along as the
  // instance.
  if ((data["data"]["type"].get<int32_t>() & NT_MARSK) <= NT_TAG) return;
  data["pid"] = ParentId();
  const bool instance = (data["data"]["type"].get<int32_t>() & NT_BIG_MARSK) == NT_BIG_ANDROID;
  // The replace handler substitutes invalid UTF-8 in a name or description; the default handler
  // would throw.
  notifier->BroadcastNode(event, data.dump(-1, ' ', false, json::error_handler_t::replace),
                          instance ? data["data"]["id"].get<std::string>() : std::string());
}

// ---- NodeManager ---------------------------------------------------------------

NodeManager::NodeManager(const std::string& dir, const std::string& name, StoreOptions options)
    : store_(dir, name, "nodes", this, std::move(options)) {}

// Stopped in the body, while the indexes and the codec overrides that the store calls back into
// still exist.
NodeManager::~NodeManager() { store_.Stop(); }

NodePtr NodeManager::CreateNode(const BaseInfoPtr& info, const NodePtr& parent) {
  std::string id = info->Id();
  if (id.empty()) {
    id = GenerateUniqueID();
    info->SetId(id);
  } else if (auto existing = AllNodes.Load(id)) {
    return *existing;
  }
  auto node = std::make_shared<Node>(info, parent);
  // Claiming the identifier first keeps two concurrent creations of one node
  // from both entering the tree.
  auto [stored, existed] = AllNodes.LoadOrStore(id, node);
  // The loser of a race gets the winner's node; its own parent argument is ignored.
  if (existed) return stored;
  if (parent) {
    parent->Childs.Store(id, node);
  } else {
    RootNodes.Store(id, node);
  }
  // Must follow the indexing: the callback looks the node up by id and would otherwise report it
  // as removed.
  store_.JournalChange(id, [&] { return JournalState(id); });
  node->NotifyEvent("create", EventNotifyer.load());
  return node;
}

void NodeManager::DeleteNode(const std::string& id) {
  NodePtr node = GetNode(id);
  if (!node) return;
  // Iterates over a snapshot because each recursive call erases its own entry from this node's
  // Childs.
  for (const auto& [child_id, child] : node->Childs.Snapshot()) DeleteNode(child_id);
  node->Childs.Clear();
  // Sent before the unlinking below, since the event carries the parent's id, which would be ""
  // after SetParent(nullptr).
  node->NotifyEvent("delete", EventNotifyer.load());
  if (NodePtr parent = node->Parent()) {
    parent->Childs.Delete(id);
    node->SetParent(nullptr);
  }
  AllNodes.Delete(id);
  RootNodes.Delete(id);
  // The node has left AllNodes by now, so JournalState returns nothing, which stands for a
  // removal.
  store_.JournalChange(id, [&] { return JournalState(id); });
}

// The record holds the node's own info and its parent's id, not its children, which are journalled
// under their own ids.
std::optional<JournalRecord> NodeManager::JournalState(const std::string& id) const {
  NodePtr node = GetNode(id);
  if (!node) return std::nullopt;
  ordered_json rec = ordered_json::object();
  rec["info"] = node->Info->ToJson();
  return JournalRecord{std::move(rec), node->ParentId()};
}

void NodeManager::RecordChange(const std::string& id) {
  store_.RecordChange(id, [&] { return JournalState(id); });
}

NodePtr NodeManager::GetNode(const std::string& id) const {
  return AllNodes.Load(id).value_or(nullptr);
}

std::vector<BaseInfoPtr> NodeManager::GetNodesInfoByType(int32_t type) const {
  auto all = AllNodes.Snapshot();
  std::vector<BaseInfoPtr> out;
  out.reserve(all.size());
  for (const auto& [id, node] : all) {
    // The caller passes the bare kind, such as NT_ANDROID; a value with family bits (0x404) can
    // never equal a type masked with 0xFF.
    if ((node->Info->Type() & NT_MARSK) == type) out.push_back(node->Info);
  }
  return out;
}

std::vector<NodePtr> NodeManager::GetNodesByBigType(int32_t type) const {
  auto all = AllNodes.Snapshot();
  std::vector<NodePtr> out;
  out.reserve(all.size());
  for (const auto& [id, node] : all) {
    if ((node->Info->Type() & NT_BIG_MARSK) == type) out.push_back(node);
  }
  return out;
}

std::vector<BaseInfoPtr> NodeManager::GetNodesInfoByBigType(int32_t type) const {
  auto all = AllNodes.Snapshot();
  std::vector<BaseInfoPtr> out;
  out.reserve(all.size());
  for (const auto& [id, node] : all) {
    if ((node->Info->Type() & NT_BIG_MARSK) == type) out.push_back(node->Info);
  }
  return out;
}

std::optional<std::vector<BaseInfoPtr>> NodeManager::GetSubNodesInfo(const std::string& id) const {
  if (id.empty()) {
    std::vector<BaseInfoPtr> out;
    for (const auto& [root_id, root] : RootNodes.Snapshot()) out.push_back(root->Info);
    return out;
  }
  NodePtr node = GetNode(id);
  // Through InfoListJson an unknown id is written as [] while a known node without children
  // becomes null.
  if (!node) return std::vector<BaseInfoPtr>{};
  return node->GetSubNodesInfo();
}

void NodeManager::SetStatus(const NodePtr& node, int8_t status) {
  if (!node || !node->Info->SetStatus(status)) return;
  node->NotifyEvent("update", EventNotifyer.load());
}

std::vector<NodeRef> NodeManager::CreateChainFromNodes() const {
  std::vector<NodeRef> chain;
  for (const auto& [id, root] : RootNodes.Snapshot()) chain.push_back(root->CreateNodeRef());
  return chain;
}

void NodeManager::CreateNodesFromChain(const std::vector<NodeRef>& chain, const NodePtr& parent) {
  for (const NodeRef& ref : chain) {
    // Parents come before children, which attach to the node returned. If the id already exists,
    // that is the existing node, so the children of a repeated entry join it.
    NodePtr node = CreateNode(ref.Info, parent);
    CreateNodesFromChain(ref.Childs, node);
  }
}

Error NodeManager::DecodeRecords(const nlohmann::json& list) {
  // No list at all is not an error; the tree just stays empty.
  if (list.is_null()) return Error();
  if (!list.is_array()) {
    return Error(fmt::format("'nodes' expected a list, got {}", list.type_name()));
  }
  // All or nothing: a tree that does not decode starts empty.
  std::vector<NodeRef> chain;
  chain.reserve(list.size());
  for (const json& item : list) {
    auto ref = ParseNodeRef(item, 0);
    if (!ref.ok()) return ref.error();
    chain.push_back(std::move(*ref));
  }
  // Reached only when every item has parsed. During the load in NewNodeManager no notifier is
  // attached yet, so these creations publish nothing.
  CreateNodesFromChain(chain, nullptr);
  return Error();
}

nlohmann::ordered_json NodeManager::EncodeRecords() {
  ordered_json list = ordered_json::array();
  for (const NodeRef& ref : CreateChainFromNodes()) list.push_back(NodeRefJson(ref));
  return list;
}

Result<std::unique_ptr<NodeManager>> NewNodeManager(const std::string& dir, const std::string& name,
                                                    StoreOptions options) {
  // Captures the name by value, as the callback moves into the manager with the options and must
  // not depend on the caller's string.
  options.read_error = [name](const Error& reason) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("加载Node数据文件[{}]出错: {}", name, reason.Message()));
    Error read("读取Node配置文件出错: " + reason.Message(), reason);
    return Error("加载Node数据出错: " + read.Message(), read);
  };
  auto tree = std::make_unique<NodeManager>(dir, name, std::move(options));
  if (Error e = tree->store_.Load()) return e;
  // After a failed decode the tree is empty, and a running save task could write that over the
  // nodes still in the file.
  if (tree->store_.decoded()) tree->store_.StartSaveTask();
  return tree;
}

}  // namespace korven
