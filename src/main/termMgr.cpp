/*
 * Keeps the tree of boards, cores and Android instances in step with the devices. Boards enter by
 * Add_term or from the stored tree in Sync_node_env and get a job in a bounded pool, where
 * Init_node pings them and then lists a cluster's cores or a core's instances. One periodic round
 * rechecks nodes whose last check has aged; a lighter TCP probe round notices outages and
 * recoveries in between. These threads share the tree, the address map and the per-node guards;
 * removing a board marks its guards first, so running checks stop adding children.
 */
#include "termMgr.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "Util.h"
#include "audit.h"
#include "lgCoreLogger.h"
#include "orbSDK.h"

namespace korven {

// Per node: `check` serialises its checks; `tree` orders creating a child
// under it against its removal, which sets `removed` first.
// `generation` counts the full checks begun, so that a probe result can tell
// whether a check ran while it was out; `diag` is what the node's checks and
// probes found.
struct TermManager::NodeGuard {
  // Held for a whole check, device calls included, so a removal does not take it. Lock order:
  // `check` first, then `tree` or `diag_mu`; neither of those two is held while the other is
  // taken.
  Mutex check;
  Mutex tree;
  bool removed GUARDED_BY(tree) = false;
  // Atomic, so that ProbeRound and Diag can read it without waiting for the check that holds
  // `check`.
  std::atomic<bool> checking{false};
  std::atomic<uint64_t> generation{0};
  Mutex diag_mu;
  NodeDiag diag GUARDED_BY(diag_mu);
};

// A fixed number of threads taking checks from a queue. The bound is what
// keeps a large fleet from opening a device session per node at once.
class TermManager::CheckPool {
 public:
  // At least one worker: with none, a submitted check would never run and RunChecksAndWait would
  // wait for ever.
  explicit CheckPool(int workers) {
    for (int i = 0; i < std::max(1, workers); ++i) threads_.emplace_back([this] { Work(); });
  }
  ~CheckPool() { Stop(); }
  // Ends the workers; a running check finishes first and may still submit
  // (a new core's own check), which is then dropped. Called only by the owner.
  void Stop() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
      queue_.clear();
    }
    cv_.SignalAll();
    // Stop runs twice when the owner calls it before the destructor does; threads already joined
    // are passed over.
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  void Submit(std::function<void()> job) {
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      queue_.push_back(std::move(job));
    }
    cv_.Signal();
  }
  void WaitIdle() {
    MutexLock lock(mu_);
    while (!queue_.empty() || running_ > 0) idle_cv_.Wait(mu_);
  }
  int Peak() const {
    MutexLock lock(mu_);
    return peak_;
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        MutexLock lock(mu_);
        while (!stopping_ && queue_.empty()) cv_.Wait(mu_);
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        // Taking the job and counting it happen under one lock, so WaitIdle cannot see an empty
        // queue and a zero count while a job is in hand.
        peak_ = std::max(peak_, ++running_);
      }
      // Runs without the lock, because a job may submit others: a cluster's check queues one for
      // each new core.
      job();
      MutexLock lock(mu_);
      if (--running_ == 0 && queue_.empty()) idle_cv_.SignalAll();
    }
  }

  mutable Mutex mu_;
  CondVar cv_;
  CondVar idle_cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
  int peak_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

namespace {

// The identifiers of a JSON list text; an empty list for an empty or
// undecodable text (logged).
std::vector<std::string> DecodeIds(const std::string& text) {
  std::vector<std::string> ids;
  if (text.empty()) return ids;
  // Parsing without exceptions gives a discarded value for bad text, and is_array() is false for
  // it, so bad text and a wrong shape take the same path. One item that is no string voids the
  // whole list: ["a", 5] gives no identifiers, not just "a".
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  bool ok = j.is_array();
  if (ok) {
    for (const auto& item : j) {
      if (!item.is_string()) {
        ok = false;
        break;
      }
      ids.push_back(item.get<std::string>());
    }
  }
  if (!ok) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("参数解码错误 {}", text));
    ids.clear();
  }
  return ids;
}

// An error with every cause whose text it does not already carry.
std::string FullReason(const Error& e) {
  std::string text = e.Message();
  // Example: "connect failed" caused by "timeout" gives "connect failed: timeout", while "connect
  // failed: timeout" with the same cause stays as it is.
  for (Error c = e.Cause(); c; c = c.Cause()) {
    if (!c.Message().empty() && text.find(c.Message()) == std::string::npos) {
      text += ": " + c.Message();
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Boards added with a type text that named only a family get the check of
// that family's board: a cluster board's or a single board's.
int32_t CheckKind(int32_t type) {
  // Example: the type text "cluster" gives 0x0100, which names no board kind, so the family
  // decides and the node is checked as NT_CLUSTER.
  const int32_t kind = type & NT_MARSK;
  if (kind != NT_NONE) return kind;
  switch (type & NT_BIG_MARSK) {
    case NT_BIG_CLUSTER:
      return NT_CLUSTER;
    case NT_BIG_CORE_BOARD:
      return NT_SINGLE_CORE;
    default:
      return NT_NONE;
  }
}

bool IsBoardOrCore(int32_t type) {
  const int32_t family = type & NT_BIG_MARSK;
  return family == NT_BIG_CLUSTER || family == NT_BIG_CORE_BOARD;
}

constexpr int kSshPort = 22;
// With 128 connections in flight, a thousand dead nodes take about eight waves of 3 seconds, so
// one round can last some 24 seconds.
constexpr auto kProbeTimeout = std::chrono::seconds(3);
// Probe connections in flight at once: a fleet of a thousand that is all
// down takes a few timeouts per round, and the descriptors stay few.
constexpr int kProbeParallel = 128;

bool ContainsFolded(const std::string& field, const std::string& val) {
  return ToLower(field).find(ToLower(val)) != std::string::npos;
}

// An unknown `stype` gives the empty text, so a search for a non-empty value in such a field finds
// nothing.
std::string FieldOf(const BaseInfoData& d, const std::string& stype) {
  if (stype == "ip") return d.Ip;
  if (stype == "desc") return d.Desc;
  if (stype == "name") return d.Name;
  return "";
}

}  // namespace

// Both parameters are captured by reference: they must outlive the manager that gets the result,
// including checks still running while it is destroyed.
TermDevices RealTermDevices(OrbSDK& sdk, DeviceApi& api) {
  TermDevices d;
  d.ping = [](const std::string& ip) { return Ping(ip); };
  d.ping2 = [](const std::string& ip) { return Ping2(ip); };
  d.ping3 = [](const std::string& address) { return Ping3(address, std::chrono::seconds(3)); };
  d.check_core_env = [&sdk](const std::string& ip, std::string* step) {
    return sdk.Check_core_env(ip, step);
  };
  d.get_cores = [&api](const std::string& ip) { return api.Get_z36_sub_cores(ip); };
  d.get_androids = [&api](const std::string& ip) { return api.Get_core_sub_android(ip); };
  d.probe = [](const std::vector<std::string>& ips, std::stop_token stop) {
    return ProbeTcpMany(ips, kSshPort, kProbeTimeout, kProbeParallel, stop);
  };
  return d;
}

// Members are initialised in the order the class declares them. search_cache_ reads the parameter
// and so must come before options_, which moves from it; time_ and pool_ read options_ and must
// come after it.
TermManager::TermManager(std::unique_ptr<NodeManager> tree,
                         std::unique_ptr<NodeGroupManager> groups, TermOptions options)
    : tree_(std::move(tree)),
      groups_(std::move(groups)),
      search_cache_(options.search_lifetime, options.time ? *options.time : RealSteadyTime()),
      options_(std::move(options)),
      time_(options_.time ? *options_.time : RealSteadyTime()),
      pool_(std::make_unique<CheckPool>(options_.check_workers)) {}

TermManager::~TermManager() {
  // A round out to a fleet that is down would hold the stop for its
  // time-outs.
  probe_stop_.request_stop();
  // The loops stop before the pool does. A round in RunChecksAndWait waits until its jobs have
  // counted down, and a job dropped by a stopped pool would never do so.
  if (probe_loop_) probe_loop_->Stop();
  if (loop_) loop_->Stop();
  // Not reset(): that nulls the pointer before the workers are joined, and a
  // running check may still call StartCheck.
  pool_->Stop();
}

NodePtr TermManager::HolderOf(const std::string& ip) const {
  auto holder = held_ips_.Load(ip);
  return holder ? *holder : nullptr;
}

size_t TermManager::HeldAddressCount() const { return held_ips_.Size(); }

void TermManager::SetDevices(TermDevices devices) {
  MutexLock lock(wiring_mu_);
  devices_ = std::move(devices);
}

void TermManager::SetRightsDropper(std::function<void(const std::string&)> drop) {
  MutexLock lock(wiring_mu_);
  drop_rights_ = std::move(drop);
}

void TermManager::SetAudit(AuditLog* audit) {
  MutexLock lock(wiring_mu_);
  audit_ = audit;
}

// The trail's pointer is copied under the lock and used outside it, so a slow file write does not
// hold up threads that need the wiring.
void TermManager::RecordSystem(const std::string& act, const NodePtr& node,
                               std::vector<std::pair<std::string, std::string>> notes) {
  AuditLog* audit;
  {
    MutexLock lock(wiring_mu_);
    audit = audit_;
  }
  if (!audit || !node) return;
  AuditRecord rec;
  rec.event = "system";
  rec.act = act;
  rec.nodes.push_back(node->Info->Id());
  // An instance is also found by its core (a board's parent is only its
  // category).
  if (node->Info->Type() & NT_BIG_ANDROID) {
    if (std::string parent = node->ParentId(); !parent.empty()) rec.nodes.push_back(parent);
  }
  rec.notes = std::move(notes);
  // A failed write is reported by the trail; the check goes on.
  audit->Append(rec);
}

// Records changes, not states. When NS_NET_ERROR turns into NS_CHECK_IN, one "reachable" is
// written; the later steps to NS_CHECK_OK and NS_RELAX start from another status and add nothing.
// A change to NS_NONE writes no record either.
void TermManager::NoteReachability(const NodePtr& node, int8_t before, int8_t after) {
  if (before == after || !IsBoardOrCore(node->Info->Type())) return;
  const char* act = nullptr;
  if (after == NS_NET_ERROR) {
    act = "unreachable";
  } else if (before == NS_NET_ERROR &&
             (after == NS_CHECK_IN || after == NS_CHECK_OK || after == NS_RELAX)) {
    act = "reachable";
  }
  if (!act) return;
  const BaseInfoData d = node->Info->Snapshot();
  RecordSystem(act, node, {{"ip", d.Ip}, {"name", d.Name}});
}

int64_t TermManager::Now() const { return options_.unix_now ? options_.unix_now() : UnixNow(); }

// Returns a copy, so that device calls, which can take seconds, run without wiring_mu_ and
// SetDevices need not wait for them.
TermDevices TermManager::Devices() const {
  MutexLock lock(wiring_mu_);
  return devices_;
}

// The plain load avoids making a guard on each call. When two threads make the first one together,
// LoadOrStore picks one and both get it. The shared pointer keeps a guard usable for a running
// check after ForgetGuards has dropped the map's entry.
std::shared_ptr<TermManager::NodeGuard> TermManager::Guard(const std::string& id) {
  if (auto g = guards_.Load(id)) return *g;
  return guards_.LoadOrStore(id, std::make_shared<NodeGuard>()).first;
}

// Both tests are needed. While a removal is under way the tree still has the node and only
// `removed` tells; after ForgetGuards a new guard for the same id has `removed` false and only the
// tree lookup tells.
bool TermManager::Alive(const NodePtr& node, NodeGuard& guard) {
  MutexLock lock(guard.tree);
  return !guard.removed && tree_->GetNode(node->Info->Id()) == node;
}

// Null when the parent is being removed or is no longer the tree's node for its id. The caller
// must then undo what it reserved for the child, such as its address.
NodePtr TermManager::CreateChild(const BaseInfoPtr& info, const NodePtr& parent) {
  auto guard = Guard(parent->Info->Id());
  MutexLock lock(guard->tree);
  if (guard->removed || tree_->GetNode(parent->Info->Id()) != parent) return nullptr;
  return tree_->CreateNode(info, parent);
}

NodePtr TermManager::AdmitAddress(const std::string& ip, const BaseInfoPtr& info,
                                  const NodePtr& parent) {
  // A stand-in holds the address until the node exists, so that admission is
  // one step: whoever stores first owns the address.
  auto stand_in = std::make_shared<Node>(info, parent);
  auto [holder, taken] = held_ips_.LoadOrStore(ip, stand_in);
  return taken ? holder : nullptr;
}

void TermManager::MarkRemoved(const NodePtr& node) {
  {
    auto guard = Guard(node->Info->Id());
    MutexLock lock(guard->tree);
    guard->removed = true;
  }
  // Read only after the flag is set: a child created earlier is in this snapshot, and CreateChild
  // refuses later ones, so no child escapes the walk.
  for (const auto& [id, child] : node->Childs.Snapshot()) MarkRemoved(child);
}

void TermManager::ForgetGuards(const NodePtr& node) {
  for (const auto& [id, child] : node->Childs.Snapshot()) ForgetGuards(child);
  guards_.Delete(node->Info->Id());
}

void TermManager::SetStatusIfAlive(const NodePtr& node, NodeGuard& guard, int8_t status) {
  // Under the tree lock, so that a removal that begins now finds its status
  // 8 left alone rather than overwritten (and published) afterwards.
  int8_t before = status;
  {
    MutexLock lock(guard.tree);
    if (guard.removed || tree_->GetNode(node->Info->Id()) != node) return;
    before = node->Info->Status();
    tree_->SetStatus(node, status);
  }
  // Outside the tree lock: the record is a file write.
  NoteReachability(node, before, status);
}

// The address is reserved before the node is created, so of two simultaneous calls for one address
// only one succeeds and the other is told the holder. Success does not mean that the device
// answered: the check is only queued, and the returned information changes as it proceeds.
Result<BaseInfoPtr> TermManager::Add_term(const std::string& ttype, const std::string& ip,
                                          const std::string& name) {
  const int32_t ntype = Trans_ttype_to_ntype(ttype);
  if (ntype == 0) return Error("ttype 无效");
  // The address goes into the ping command line, device URLs and SSH.
  if (!ValidIPv4(ip)) return Error(fmt::format("IP:{} 不是有效的IPv4地址", ip));
  NodePtr category = tree_->CreateNode(CreateInfo(NT_TAG, ttype, "", "", ttype), nullptr);

  BaseInfoPtr info = CreateInfo(ntype | NT_BORN_MANUAL, name, ip, "", "");
  if (NodePtr holder = AdmitAddress(ip, info, category)) {
    BaseInfoData h = holder->Info->Snapshot();
    WriteLog(LOG_LEVL_ERROR,
             fmt::format("IP:{} 已被设备[Name:{} ID:{}]占用，当前待清加设备[Name:{} type:{}]", h.Ip,
                         h.Name, h.Id, name, ttype));
    return Error(fmt::format("IP:{} 已被设备Name:{} ID:{}占用", ip, h.Name, h.Id));
  }
  NodePtr node = CreateChild(info, category);
  if (!node) {
    // The category went away meanwhile; give the address back.
    held_ips_.Delete(ip);
    return Error("ttype 无效");
  }
  held_ips_.Store(ip, node);
  tree_->SetNeedSave();
  StartCheck(node);
  return info;
}

// Rights and group entries refer to the instance by its id and are withdrawn before the tree drops
// the node. The callback is copied under the lock but called outside it, so it does not run with
// wiring_mu_ held. An unknown id does nothing.
void TermManager::Del_Android(const std::string& id) {
  NodePtr node = tree_->GetNode(id);
  if (!node) return;
  node->Info->SetStatus(NS_DELETED);
  std::function<void(const std::string&)> drop;
  {
    MutexLock lock(wiring_mu_);
    drop = drop_rights_;
  }
  if (drop) drop(id);
  groups_->DeleteNode(id);
  tree_->DeleteNode(id);
  guards_.Delete(id);
}

// Removes a board with all that is below it, or a single instance. A core found by a cluster's
// scan is passed over without an error: it goes only with its board. An unknown id also does
// nothing.
void TermManager::Delete_Term(const std::string& id) {
  NodePtr node = tree_->GetNode(id);
  if (!node) return;
  const int32_t type = node->Info->Type();
  // A board added by its family's name is removed like its family's boards.
  const int32_t kind = (type & NT_BORN_MARSK) == NT_BORN_MANUAL ? CheckKind(type) : type & NT_MARSK;
  if (kind != NT_CLUSTER && kind != NT_SINGLE_CORE && kind != NT_ANDROID) return;
  // Must come first: from here on running checks can neither add a child, so the lists gathered
  // below are complete, nor overwrite NS_DELETED through SetStatusIfAlive.
  MarkRemoved(node);
  node->Info->SetStatus(NS_DELETED);
  const std::string ip = node->Info->Ip();
  if (kind == NT_CLUSTER || kind == NT_SINGLE_CORE) {
    // Only the entry this node holds: another holder keeps its address.
    if (auto holder = held_ips_.Load(ip); holder && (*holder)->Info == node->Info)
      held_ips_.Delete(ip);
  }
  std::function<void(const std::string&)> drop;
  {
    MutexLock lock(wiring_mu_);
    drop = drop_rights_;
  }
  // The whole subtree goes, so every instance below the board is withdrawn
  // from the accounts and groups that hold it, not only the board itself.
  std::vector<NodePtr> doomed{node};
  // The vector grows while it is walked, level by level: the board, its cores, then their
  // instances. The index stays valid when push_back moves the storage; an iterator would not.
  for (size_t i = 0; i < doomed.size(); ++i) {
    for (const auto& [child_id, child] : doomed[i]->Childs.Snapshot()) doomed.push_back(child);
  }
  for (const NodePtr& n : doomed) {
    const std::string nid = n->Info->Id();
    // Rights are dropped for the removed node itself and for instances; cores in between are only
    // taken out of the groups.
    if (drop && (n == node || (n->Info->Type() & NT_MARSK) == NT_ANDROID)) drop(nid);
    groups_->DeleteNode(nid);
  }
  // A cluster's cores hold addresses of their own, which must be freed with it. One level is
  // enough, since instances found by a core's check never enter held_ips_.
  for (const auto& [child_id, child] : node->Childs.Snapshot()) {
    const std::string child_ip = child->Info->Ip();
    if (auto holder = held_ips_.Load(child_ip); holder && (*holder)->Info == child->Info) {
      held_ips_.Delete(child_ip);
    }
  }
  tree_->DeleteNode(id);
  tree_->SetNeedSave();
  ForgetGuards(node);
}

// Returns at once. The job holds the node by shared pointer, so the node may leave the tree while
// it is queued; Init_node then finds it gone and does nothing.
void TermManager::StartCheck(const NodePtr& node) {
  pool_->Submit([this, node] { Init_node(node); });
}

// The next method is tried only when the one before reported an error. A ping that ran and got no
// reply is a final answer. Without a ping function the result is false and `why` stays untouched.
bool TermManager::Probe(const NodePtr& node, const std::string& ip, std::string* why) {
  TermDevices d = Devices();
  if (!d.ping) return false;
  Result<bool> r = d.ping(ip);
  if (!r.ok()) {
    WriteLog(LOG_LEVL_ERROR,
             fmt::format("IP {} 测试出错 {}，准备再次尝试P2", ip, r.error().Message()));
    r = d.ping2(ip);
    if (!r.ok()) {
      WriteLog(LOG_LEVL_ERROR,
               fmt::format("IP {} 测试出错 {}，准备再次尝试P3", ip, r.error().Message()));
      r = d.ping3(ip + ":22");
    }
  }
  if (r.ok() && *r) return true;
  *why = r.ok() ? fmt::format("ping {}: no reply", ip) : FullReason(r.error());
  return false;
}

// A good check of a core passes through NS_CHECK_IN, NS_CHECK_OK and NS_RELAX; a cluster skips the
// middle one. A failed ping ends it with NS_NET_ERROR and leaves Uptime alone, so the recheck age
// still counts from the last check that got past the ping.
void TermManager::Init_node(const NodePtr& node) {
  if (!node) return;
  auto guard = Guard(node->Info->Id());
  MutexLock check(guard->check);
  if (!Alive(node, *guard)) return;
  // Counted while `check` is held. ApplyProbe compares the number under the same lock and so
  // notices a check that began and ended while its probe was out.
  guard->generation.fetch_add(1);
  guard->checking = true;
  // Clears the flag on every way out. It is declared after the lock and so destroyed before it:
  // the flag is down before the next check of this node can raise it.
  struct Running {
    NodeGuard& g;
    ~Running() { g.checking = false; }
  } running{*guard};

  const BaseInfoData d = node->Info->Snapshot();
  if (d.Type > NT_TAG && !d.Ip.empty()) {
    std::string why;
    if (!Probe(node, d.Ip, &why)) {
      SetStatusIfAlive(node, *guard, NS_NET_ERROR);
      WriteLog(LOG_LEVL_ERROR, fmt::format("IP {} 不通，请检查网络", d.Ip));
      CheckEnded(node, *guard, kStepProbe, why, false);
      return;
    }
    if ((d.Type & (NT_BIG_CLUSTER | NT_BIG_CORE_BOARD)) == 0) {
      node->Info->SetStatus(NS_RELAX);
      NoteReachability(node, d.Status, NS_RELAX);
      return;
    }
    SetStatusIfAlive(node, *guard, NS_CHECK_IN);
  }
  switch (CheckKind(d.Type)) {
    case NT_CLUSTER:
      CheckCluster(node, *guard);
      break;
    case NT_SINGLE_CORE:
    case NT_CLUSTER_CORE:
      CheckCore(node, *guard);
      break;
    default:
      break;
  }
}

// No list at all is a failure and gives NS_NONE; an empty list is a success. Cores already in the
// tree are kept even when the board no longer lists them.
void TermManager::CheckCluster(const NodePtr& node, NodeGuard& guard) {
  const BaseInfoData board = node->Info->Snapshot();
  auto cores = Devices().get_cores(board.Ip);
  if (!cores) {
    SetStatusIfAlive(node, guard, NS_NONE);
    node->Uptime = Now();
    CheckEnded(node, guard, kStepCoreList, fmt::format("IP:[{}] 未能读取核心板列表", board.Ip),
               false);
    return;
  }
  for (const Z36Core& core : *cores) {
    if (core.deviceId.empty() || core.ip.empty()) continue;
    const std::string name = fmt::format("Core_{}", core.position);
    BaseInfoPtr info = CreateInfo(NT_BIG_CORE_BOARD | NT_CLUSTER_CORE | NT_BORN_SCAN, name, core.ip,
                                  core.version, core.deviceId);
    // Filled in before the node exists, so that the tree never shows a half-described core.
    // Position 3, for example, gives the name "Core_3" and the index 3.
    info->Update([&](BaseInfoData& r) {
      r.Index = static_cast<int32_t>(core.position);
      r.Status = core.Tran_state();
      r.HIp = board.Ip;
    });
    // A holder with the same device id is this very core, known from an earlier scan; at most its
    // board address needs correcting. Any other holder keeps the address, and the scanned core is
    // left out.
    if (NodePtr holder = AdmitAddress(core.ip, info, node)) {
      const BaseInfoData h = holder->Info->Snapshot();
      if (h.Id == core.deviceId) {
        if (h.HIp != board.Ip) {
          holder->Info->Update([&](BaseInfoData& r) { r.HIp = board.Ip; });
          holder->NotifyEvent("update", tree_->Notifyer());
        }
        continue;
      }
      // The conflict is logged when the holder was added by hand or scanned under another board. A
      // scanned holder under this same board is passed over silently.
      const int32_t origin = h.Type & NT_BORN_MARSK;
      const char* format = nullptr;
      if (origin == NT_BORN_MANUAL) {
        format =
            "IP:{} 已被手工添加的设备[Name:{} ID:{} Type:{}]占用，当前设备[Name:{} ID:{} "
            "Type:{}]将忽略,请核查IP是否冲突";
      } else if (origin == NT_BORN_SCAN && holder->Parent() != node) {
        format =
            "IP:{} 已被扫描产生的设备[Name:{} ID:{} Type:{}]占用，当前设备[Name:{} ID:{} "
            "Type:{}]将忽略,请核查IP是否冲突";
      }
      if (format) {
        WriteLog(LOG_LEVL_ERROR, fmt::format(fmt::runtime(format), h.Ip, h.Name, h.Id, h.Type, name,
                                             core.deviceId, 512));
      }
      continue;
    }
    NodePtr created = CreateChild(info, node);
    if (!created) {
      // The board is being removed: no core goes under it.
      held_ips_.Delete(core.ip);
      break;
    }
    held_ips_.Store(core.ip, created);
    StartCheck(created);
  }
  SetStatusIfAlive(node, guard, NS_RELAX);
  tree_->SetNeedSave();
  node->Uptime = Now();
  CheckEnded(node, guard, "", "", true);
}

void TermManager::CheckCore(const NodePtr& node, NodeGuard& guard) {
  const std::string ip = node->Info->Ip();
  TermDevices devices = Devices();
  std::string step;
  if (Error e = devices.check_core_env(ip, &step)) {
    SetStatusIfAlive(node, guard, NS_NONE);
    node->Uptime = Now();
    if (step.empty()) step = kStepEnvironment;
    // Failing at any step other than kStepSsh shows that the device did answer, so last_seen is
    // renewed and the misses are cleared although the check failed.
    CheckEnded(node, guard, step, FullReason(e), step != kStepSsh);
    return;
  }
  SetStatusIfAlive(node, guard, NS_CHECK_OK);
  std::optional<std::vector<CoreAndroid>> list = devices.get_androids(ip);
  // The first call is made above, so list_attempts of 3 means at most two more here. An empty list
  // is an answer and is not asked for again. A node removed meanwhile ends the waiting.
  for (int attempt = 1; !list && attempt < options_.list_attempts && Alive(node, guard);
       ++attempt) {
    std::this_thread::sleep_for(options_.list_retry_delay);
    list = devices.get_androids(ip);
  }
  if (list) {
    for (const CoreAndroid& a : *list) {
      NodePtr child;
      // Tried in this order; the first key that finds a child wins. A match keeps the node and its
      // id, to which rights and groups refer: an instance rebuilt under its old name with a new
      // CId remains the same node.
      const std::pair<const char*, FieldPattern> keys[] = {
          {"Name", a.name}, {"CId", a.id}, {"Index", static_cast<int64_t>(a.index)}};
      for (const auto& [field, pattern] : keys) {
        auto found = node->FindChildsByField(field, pattern);
        if (!found.empty()) {
          child = found.front();
          break;
        }
      }
      auto fill = [&](BaseInfoData& r) {
        r.CId = a.id;
        r.Name = a.name;
        r.Ip = a.ip;
        r.Index = static_cast<int32_t>(a.index);
        r.Webrtc = static_cast<int32_t>(a.webrtc2 > 0 ? a.webrtc2 : a.webrtc);
        // Example: adb 5555 with api_port and ctr_port both 0 gives Apiport 9082 and Ctrport
        // 10001; adb 5600 with api_port 9100 and ctr_port 0 gives 9100 and 9099.
        r.Apiport = static_cast<int32_t>(a.api_port == 0 && a.adb == 5555 ? 9082 : a.api_port);
        if (a.ctr_port != 0) {
          r.Ctrport = static_cast<int32_t>(a.ctr_port);
        } else {
          r.Ctrport = static_cast<int32_t>(a.adb == 5555 ? 10001 : a.api_port - 1);
        }
        r.Status = a.Tran_state();
        r.HIp = ip;
      };
      if (child) {
        // Compared with the state after the update, so that a check that finds nothing new sends
        // no event.
        BaseInfoData before = child->Info->Snapshot();
        child->Info->Update(fill);
        if (child->Info->Snapshot() != before) {
          child->NotifyEvent("update", tree_->Notifyer());
        }
      } else {
        BaseInfoPtr info = CreateInfo(NT_BIG_ANDROID | NT_ANDROID, a.name, a.ip, "", "");
        info->Update(fill);
        NodePtr created = CreateChild(info, node);
        if (!created) return;  // the node is being removed
        // An instance's history starts here, whoever made the container.
        RecordSystem("instance_found", created,
                     {{"ip", ip}, {"cid", a.id}, {"name", a.name}});
      }
    }
    // Must follow the loop above: a child matched by name already carries its new CId there and is
    // not taken for a vanished one. This runs only when a list was read, so a failed read removes
    // nothing, while an empty list removes every child. Deleting is possible here because the loop
    // walks a snapshot.
    for (const auto& [id, child] : node->Childs.Snapshot()) {
      const std::string cid = child->Info->CId();
      bool reported = std::any_of(list->begin(), list->end(),
                                  [&](const CoreAndroid& a) { return a.id == cid; });
      if (!reported) {
        WriteLog(LOG_LEVL_ERROR, fmt::format("清除当前无效安卓实例节点,id:{}", id));
        const BaseInfoData gone = child->Info->Snapshot();
        RecordSystem("instance_gone", child, {{"ip", ip}, {"cid", gone.CId}, {"name", gone.Name}});
        Del_Android(id);
      }
    }
    tree_->SetNeedSave();
  }
  SetStatusIfAlive(node, guard, NS_RELAX);
  node->Uptime = Now();
  // A core whose list could not be read still ends in NS_RELAX with its old children; only the
  // diagnosis tells that they may be out of date.
  if (list) {
    CheckEnded(node, guard, "", "", true);
  } else {
    CheckEnded(node, guard, kStepSdkList, fmt::format("IP:[{}] 未能读取安卓实例列表", ip), true);
  }
}

// `ids` goes before `pid`, which is used when `ids` is empty or cannot be decoded. Identifiers
// that give no list are skipped; when nothing is found for the rest, the result is none rather
// than an empty list.
std::optional<std::vector<BaseInfoPtr>> TermManager::Get_term_list(const std::string& pid,
                                                                   const std::string& ids) {
  std::vector<std::string> list = DecodeIds(ids);
  if (list.empty()) return tree_->GetSubNodesInfo(pid);
  std::vector<BaseInfoPtr> out;
  for (const std::string& id : list) {
    if (auto sub = tree_->GetSubNodesInfo(id)) out.insert(out.end(), sub->begin(), sub->end());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Error TermManager::Add_to_group(NodeGroupManager& store, const std::string& ids,
                                const std::string& gid) {
  std::vector<std::string> list = DecodeIds(ids);
  if (list.empty()) return Error("无效ids");
  return store.AddNodesToGroup(list, gid);
}

Error TermManager::Del_from_group(NodeGroupManager& store, const std::string& ids,
                                  const std::string& gid) {
  std::vector<std::string> list = DecodeIds(ids);
  if (list.empty()) return Error("无效ids");
  return store.DelNodesFromGroup(list, gid);
}

// Clusters are walked first, so a cluster board wins an address it shares with a core board. The
// loser gets NS_IP_ERROR, which keeps it out of the periodic rounds, the probes and CheckNow. A
// repeated call queues the checks again but starts no second loop.
void TermManager::Sync_node_env() {
  for (int32_t family : {NT_BIG_CLUSTER, NT_BIG_CORE_BOARD}) {
    for (const NodePtr& node : tree_->GetNodesByBigType(family)) {
      const BaseInfoData d = node->Info->Snapshot();
      auto [holder, taken] = held_ips_.LoadOrStore(d.Ip, node);
      // A node that meets itself as holder, as on a repeated call, is no conflict.
      if (taken && holder != node) {
        node->Info->SetStatus(NS_IP_ERROR);
        const BaseInfoData h = holder->Info->Snapshot();
        WriteLog(LOG_LEVL_ERROR,
                 fmt::format("IP:{} 已被设备[Name:{} ID:{}]占用，当前设备[Name:{} ID:{}]", h.Ip,
                             h.Name, h.Id, d.Name, d.Id));
        continue;
      }
      StartCheck(node);
    }
  }
  if (!loop_) {
    WriteLog(LOG_LEVL_INFO, "开启定时自动检测状态");
    loop_ = std::make_unique<PeriodicTask>(
        options_.check_period, [this] { Handle_node_update(); }, time_, MissedTicks::kHoldOne);
  }
  StartProbes();
}

// A period of zero or less switches the probing off; a second call changes nothing.
void TermManager::StartProbes() {
  if (probe_loop_ || options_.probe_period <= std::chrono::nanoseconds::zero()) return;
  probe_loop_ = std::make_unique<PeriodicTask>(
      options_.probe_period, [this] { ProbeRound(); }, time_, MissedTicks::kSkip);
}

// Empty `step` and `reason` wipe the finding of an earlier failure. When the device did not
// answer, last_seen and misses are left alone and still describe the last contact.
void TermManager::CheckEnded(const NodePtr& node, NodeGuard& guard, const std::string& step,
                             const std::string& reason, bool answered) {
  const int64_t now = Now();
  MutexLock lock(guard.diag_mu);
  guard.diag.last_check = now;
  guard.diag.step = step;
  guard.diag.reason = reason;
  if (answered) {
    guard.diag.last_seen = now;
    guard.diag.misses = 0;
  }
}

struct TermManager::ProbeTarget {
  NodePtr node;
  std::shared_ptr<NodeGuard> guard;
  uint64_t generation;
  std::string ip;
};

// With probe_misses of 2, a first miss counts 1, the recheck counts 2, and the node turns
// NS_NET_ERROR within this round. With 3, the third miss has to come from the next round, as the
// recheck happens once.
void TermManager::ProbeRound() {
  TermDevices devices = Devices();
  if (!devices.probe) return;
  std::vector<ProbeTarget> targets;
  for (int32_t family : {NT_BIG_CLUSTER, NT_BIG_CORE_BOARD}) {
    for (const NodePtr& node : tree_->GetNodesByBigType(family)) {
      const BaseInfoData d = node->Info->Snapshot();
      if (d.Ip.empty() || d.Status == NS_IP_ERROR || d.Status == NS_DELETED) continue;
      auto guard = Guard(d.Id);
      // A full check talks to the device already; its outcome will be
      // fresher than the probe's.
      if (guard->checking) continue;
      targets.push_back({node, guard, guard->generation.load(), d.Ip});
    }
  }
  std::vector<ProbeTarget> missed = ProbeAndApply(devices, targets);
  if (missed.empty() || options_.probe_recheck <= std::chrono::nanoseconds::zero()) return;
  // Waiting a whole period for each further miss would make a dead board
  // look alive for several periods; a node that just missed is asked again
  // soon, once.
  time_.SleepUntil(time_.Now() + options_.probe_recheck, probe_stop_.get_token());
  if (probe_stop_.stop_requested()) return;
  std::vector<ProbeTarget> again;
  for (ProbeTarget& t : missed) {
    if (t.guard->checking) continue;
    // Read afresh, because a check that ended during the pause would otherwise make the second
    // result look outdated and have it dropped.
    t.generation = t.guard->generation.load();
    again.push_back(std::move(t));
  }
  ProbeAndApply(devices, again);
}

// Returns the targets that missed but are still below the limit. Results belong to targets by
// position, so `devices.probe` must answer in the order of `ips`; targets beyond a shorter answer
// are not judged.
std::vector<TermManager::ProbeTarget> TermManager::ProbeAndApply(
    const TermDevices& devices, const std::vector<ProbeTarget>& targets) {
  std::vector<ProbeTarget> missed;
  if (targets.empty()) return missed;
  std::vector<std::string> ips;
  ips.reserve(targets.size());
  for (const ProbeTarget& t : targets) ips.push_back(t.ip);
  const std::vector<TcpProbe> results = devices.probe(ips, probe_stop_.get_token());
  for (size_t i = 0; i < targets.size() && i < results.size(); ++i) {
    const ProbeTarget& t = targets[i];
    const int misses = ApplyProbe(t.node, *t.guard, t.generation, results[i]);
    if (misses > 0 && misses < options_.probe_misses) missed.push_back(t);
  }
  return missed;
}

// Returns the node's misses in a row: 0 after an answer, -1 when the result was not used. The lock
// is only tried, so that a long check of one node does not hold up the whole round.
int TermManager::ApplyProbe(const NodePtr& node, NodeGuard& guard, uint64_t generation,
                            const TcpProbe& result) NO_THREAD_SAFETY_ANALYSIS {
  if (result.outcome == TcpProbe::kUnknown) return -1;
  // Serialised with the node's checks: one that runs now, or ran while the
  // probe was out, has the fresher word, and this result is dropped.
  if (!guard.check.try_lock()) return -1;
  const int64_t now = Now();
  bool recover = false;
  bool unreachable = false;
  int misses = -1;
  BaseInfoData d;
  if (guard.generation.load() == generation && Alive(node, guard)) {
    d = node->Info->Snapshot();
    MutexLock lock(guard.diag_mu);
    NodeDiag& diag = guard.diag;
    diag.last_probe = now;
    if (result.outcome == TcpProbe::kAnswered) {
      diag.last_seen = now;
      // Back after missing: a node that is not normal (7 from the probes,
      // or 0 from a check that found it gone meanwhile) is checked now.
      recover = (d.Status == NS_NET_ERROR || d.Status == NS_NONE) && diag.misses > 0;
      // Reset only after `recover` has read it. Asking for an earlier miss keeps a node whose ping
      // fails while its port answers from being checked again at every round.
      diag.misses = 0;
      // An answer refutes only the probe's own finding; the failure of another step, such as the
      // environment check, stays until a full check replaces it.
      if (diag.step == kStepProbe) {
        diag.step.clear();
        diag.reason.clear();
      }
    } else if (++diag.misses >= options_.probe_misses) {
      diag.step = kStepProbe;
      diag.reason = result.reason;
      // A busy node belongs to its batch, which sets its status when done.
      unreachable = d.Status == NS_NONE || d.Status == NS_CHECK_IN || d.Status == NS_CHECK_OK ||
                    d.Status == NS_RELAX || d.Status == NS_SHUTDOWN;
    }
    misses = diag.misses;
  }
  // Done after diag_mu is released, since setting the status takes the tree lock and may write an
  // audit record.
  if (unreachable) {
    SetStatusIfAlive(node, guard, NS_NET_ERROR);
    WriteLog(LOG_LEVL_ERROR, fmt::format("IP {} 不通，请检查网络", d.Ip));
  }
  guard.check.unlock();
  if (recover) {
    WriteLog(LOG_LEVL_INFO,
             fmt::format("IP:{} 恢复应答，立即检测[Name:{} ID:{}]", d.Ip, d.Name, d.Id));
    StartCheck(node);
  }
  return misses;
}

// Success means that the check is queued, not that it ran or passed; Diag shows the outcome. A
// node with NS_IP_ERROR is refused because a check of its address would reach the holder's device.
Error TermManager::CheckNow(const std::string& id) {
  NodePtr node = tree_->GetNode(id);
  if (!node || !IsBoardOrCore(node->Info->Type())) return Error("设备不存在");
  const BaseInfoData d = node->Info->Snapshot();
  if (d.Status == NS_IP_ERROR) {
    return Error(fmt::format("IP:{} 已被其他设备占用，不予检测", d.Ip));
  }
  StartCheck(node);
  return Error();
}

// `checking` is read at the moment of the call. While it is true, the other fields can still tell
// of the check before.
std::optional<NodeDiag> TermManager::Diag(const std::string& id) {
  NodePtr node = tree_->GetNode(id);
  if (!node || !IsBoardOrCore(node->Info->Type())) return std::nullopt;
  auto guard = Guard(id);
  MutexLock lock(guard->diag_mu);
  NodeDiag out = guard->diag;
  out.checking = guard->checking.load();
  return out;
}

// A node is due when it is idle or failed and its last check is older than the limit: with
// recheck_age_s of 60 and an Uptime of 1000, it is skipped at 1060 and taken at 1061.
void TermManager::RunChecksAndWait(const std::vector<NodePtr>& nodes, const char* log_format) {
  struct Pending {
    Mutex mu;
    CondVar cv;
    size_t left GUARDED_BY(mu) = 0;
  };
  // Shared with the jobs, so that the last one can still release the mutex after the waiting
  // thread has returned.
  auto pending = std::make_shared<Pending>();
  const int64_t now = Now();
  std::vector<NodePtr> due;
  for (const NodePtr& node : nodes) {
    const BaseInfoData d = node->Info->Snapshot();
    const bool allowed = d.Status == NS_NONE || d.Status == NS_RELAX || d.Status == NS_NET_ERROR;
    if (!allowed || now <= node->Uptime.load() + options_.recheck_age_s) continue;
    WriteLog(LOG_LEVL_DEBUG, fmt::format(fmt::runtime(log_format), d.Ip, d.Name, d.Id));
    due.push_back(node);
  }
  {
    MutexLock lock(pending->mu);
    // Set before the first job is submitted; a quick job would otherwise count down from 0 and
    // wrap the unsigned number.
    pending->left = due.size();
  }
  for (const NodePtr& node : due) {
    pool_->Submit([this, node, pending] {
      Init_node(node);
      MutexLock lock(pending->mu);
      if (--pending->left == 0) pending->cv.SignalAll();
    });
  }
  MutexLock lock(pending->mu);
  while (pending->left > 0) pending->cv.Wait(pending->mu);
}

// The core boards are listed only after the cluster checks have ended, so cores those checks added
// are already in the second list.
void TermManager::Handle_node_update() {
  RunChecksAndWait(tree_->GetNodesByBigType(NT_BIG_CLUSTER), "IP:{} 检测集群状态[Name:{} ID:{}]");
  RunChecksAndWait(tree_->GetNodesByBigType(NT_BIG_CORE_BOARD),
                   "IP:{} 检测核心板状态[Name:{} ID:{}]");
}

std::pair<int64_t, std::vector<BaseInfoPtr>> TermManager::Search_term_list(
    const std::string& ttype, const std::string& stype, const std::string& val,
    const std::string& gid, int64_t page, int64_t limit, const std::string& token) {
  const int32_t family = Trans_ttype_to_ntype(ttype) & NT_BIG_MARSK;
  // Page and limit are not part of the key, so all pages of one search are cut from one cached
  // list while it lives. The list holds the live records: their fields may change meanwhile, but
  // which records it has does not.
  const std::string key = fmt::format("ST_{}_{}_{}_{}_{}", ttype, stype, val, gid, token);
  SearchResult result;
  if (auto cached = search_cache_.Get(key)) {
    result = *cached;
    std::string ids;
    for (const auto& info : *result) ids += (ids.empty() ? "" : " ") + info->Id();
    WriteLog(LOG_LEVL_DEBUG, fmt::format("命中缓存 Key:{} val:[{}]", key, ids));
  } else {
    std::vector<BaseInfoPtr> candidates =
        gid.empty() ? tree_->GetNodesInfoByBigType(family) : groups_->GetSubNodesInfo(gid);
    auto kept = std::make_shared<std::vector<BaseInfoPtr>>();
    for (const BaseInfoPtr& info : candidates) {
      const BaseInfoData d = info->Snapshot();
      // Needed for a group, whose members may be of several families.
      if ((d.Type & NT_BIG_MARSK) != family) continue;
      if (!val.empty() && !ContainsFolded(FieldOf(d, stype), val)) continue;
      kept->push_back(info);
    }
    // An empty result is not kept, so a device added right afterwards is found by the next search.
    if (!kept->empty()) search_cache_.Set(key, kept);
    result = kept;
  }
  const int64_t total = static_cast<int64_t>(result->size());
  if (total == 0) return {0, {}};
  if (page < 1) page = 1;
  if (limit < 1) limit = 10;
  // Beyond these bounds the page is the same; within them nothing overflows.
  page = std::min(page, total + 1);
  limit = std::min(limit, total);
  // Example with 25 results and a limit of 10: page 3 gives the range 20 to 25. Page 9 would start
  // at 80, which is moved to 24, so a page past the end shows the last result alone.
  int64_t start = (page - 1) * limit;
  if (start >= total) start = total - 1;
  const int64_t end = std::min(page * limit, total);
  return {total, std::vector<BaseInfoPtr>(result->begin() + start, result->begin() + end)};
}

void TermManager::WaitChecksIdle() { pool_->WaitIdle(); }

int TermManager::PeakChecks() const { return pool_->Peak(); }

// Case is ignored. Full names are tried first, then the first letter: "z40" gives 0x0102 and "s5"
// gives 0x0203. "cluster" and "coreboard" name only a family, which CheckKind completes. 0 means
// unknown, and Add_term refuses it.
int32_t Trans_ttype_to_ntype(const std::string& ttype) {
  const std::string t = ToLower(ttype);
  if (t == "z36") return 0x0102;
  if (t == "single") return 0x0203;
  if (t == "cluster") return 0x0100;
  if (t == "coreboard") return 0x0200;
  if (t == "android") return 0x0400;
  if (!t.empty() && t[0] == 'z') return 0x0102;
  if (!t.empty() && t[0] == 's') return 0x0203;
  return 0;
}

// The group manager keeps working with the raw tree pointer it gets here: moving the owning
// pointer into the TermManager does not move the tree itself. The shortened delay is set in a
// copy, so the groups keep the caller's own.
Result<std::unique_ptr<TermManager>> NewTermManager(const std::string& dir, StoreOptions options,
                                                    TermOptions term_options) {
  StoreOptions tree_options = options;
  // The tree holds the accounts' grants (each node's account list).
  tree_options.sync_delay = std::min(options.sync_delay, kUrgentSyncDelay);
  auto tree = NewNodeManager(dir, "Terms", tree_options);
  std::unique_ptr<NodeGroupManager> groups;
  if (tree.ok()) {
    auto g = NewNodeGroupManager(dir, "TGroup", tree->get(), options);
    if (g.ok()) groups = std::move(*g);
  }
  if (!tree.ok() || !groups) {
    WriteLog(LOG_LEVL_ERROR, "初始化TermManager出错");
    return Error("初始化TermManager出错");
  }
  return std::make_unique<TermManager>(std::move(*tree), std::move(groups),
                                       std::move(term_options));
}

}  // namespace korven
