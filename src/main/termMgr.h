// The terminal manager: the node tree of every registered device, the
// operators' device groups, the search cache and the address index that keeps
// board and core addresses unique. It registers boards, probes them, finds
// the cores of cluster boards, provisions every core's SDK container and keeps
// the instances in the tree in step with what each SDK reports.
//
// Thread-safety: every method may be called from any thread. Checks of one
// node are serialised (a second check waits for the first and then sees what
// it made); checks of different nodes run in parallel on a pool of bounded
// size, so a large fleet never opens more device sessions at once than the
// pool has workers. An address enters held_ips_ only through one load-or-store,
// so two checks can never both admit it. A node that is removed while a check
// of it runs stays removed: the check creates no child under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Util.h"
#include "cacheMgr.h"
#include "clock.h"
#include "error.h"
#include "groupMgr.h"
#include "nodeMgr.h"
#include "orbSDK_api.h"
#include "periodicTask.h"
#include "syncMap.h"
#include "threadSafety.h"
#include "yamlStore.h"

namespace korven {

class AuditLog;
class DeviceApi;
class OrbSDK;

// A cached search result (its records are shared with the tree).
using SearchResult = std::shared_ptr<const std::vector<BaseInfoPtr>>;

inline constexpr std::chrono::seconds kSearchCacheLifetime{600};

// What a check asks of the devices. Each member may be called from many
// threads at once.
struct TermDevices {
  // The three probes: the system's ping, an ICMP echo, a TCP connection to
  // "ip:22" within 3 seconds.
  std::function<Result<bool>(const std::string& ip)> ping;
  std::function<Result<bool>(const std::string& ip)> ping2;
  std::function<Result<bool>(const std::string& address)> ping3;
  // Makes the SDK container of a single board or core present, current and
  // running (provisioning it when needed). On failure `step` (never null)
  // names the step that failed (kStep...).
  std::function<Error(const std::string& ip, std::string* step)> check_core_env;
  // None when the list cannot be read.
  std::function<std::optional<std::vector<Z36Core>>(const std::string& ip)> get_cores;
  std::function<std::optional<std::vector<CoreAndroid>>(const std::string& ip)> get_androids;
  // The liveness probe: a TCP connection to the SSH port of every address
  // given, on a bounded number of connections at once; the results in the
  // order given. None: no liveness probes.
  std::function<std::vector<TcpProbe>(const std::vector<std::string>& ips, std::stop_token stop)>
      probe;
};

// The steps a check or probe of a board or core can fail in (the "step" of
// its diagnosis).
inline constexpr const char* kStepProbe = "probe";
inline constexpr const char* kStepSsh = "SSH";
inline constexpr const char* kStepEnvironment = "environment";
inline constexpr const char* kStepImageDownload = "image download";
inline constexpr const char* kStepImageInstall = "image install";
inline constexpr const char* kStepContainer = "container";
inline constexpr const char* kStepSdkList = "SDK list";
inline constexpr const char* kStepCoreList = "core list";

// What korven last learnt about a board or core: kept in memory per node,
// not persisted. Times are Unix seconds, 0 for never since start.
struct NodeDiag {
  int64_t last_check = 0;  // the last full check ended (any outcome)
  int64_t last_probe = 0;  // the last liveness probe came back
  int64_t last_seen = 0;   // the device last answered a probe or a check
  std::string step;        // where the last check or probe failed; "" passed
  std::string reason;      // what the device, SSH or the registry said
  int misses = 0;          // liveness probes missed in a row
  bool checking = false;   // a full check runs now
};

// The probes of this host and the devices reached through `sdk` and `api`,
// which must outlive every check.
TermDevices RealTermDevices(OrbSDK& sdk, DeviceApi& api);

struct TermOptions {
  // Checks running at once (start-up, discovered cores, periodic passes).
  int check_workers = 32;
  std::chrono::nanoseconds check_period = std::chrono::seconds(60);
  // A node is re-checked once its last completed check is older than this.
  int64_t recheck_age_s = 900;
  std::chrono::nanoseconds search_lifetime = kSearchCacheLifetime;
  // An SDK that was just created or started may not answer its list at once:
  // a failed list read is tried this often in all, this far apart.
  int list_attempts = 3;
  std::chrono::milliseconds list_retry_delay{1000};
  // Liveness probes of every board and core; zero: none.
  std::chrono::nanoseconds probe_period = std::chrono::seconds(15);
  // Probes missed in a row that make a node unreachable (status 7).
  int probe_misses = 2;
  // A node that has just missed is probed again this long after, within its
  // round, instead of a whole period later; zero: at the next round.
  std::chrono::nanoseconds probe_recheck{0};
  SteadyTime* time = nullptr;  // null: the real steady clock
  UnixClock unix_now;          // null: UnixNow
};

class TermManager {
 public:
  TermManager(std::unique_ptr<NodeManager> tree, std::unique_ptr<NodeGroupManager> groups,
              TermOptions options = {});
  // Stops the check loop and the checks (running ones finish first).
  ~TermManager();
  TermManager(const TermManager&) = delete;
  TermManager& operator=(const TermManager&) = delete;

  // The device tree and the operators' groups of its nodes.
  NodeManager& Tree() const { return *tree_; }
  NodeGroupManager& Groups() const { return *groups_; }
  // The board or core holding address `ip`; null when none does.
  NodePtr HolderOf(const std::string& ip) const;
  // How many addresses boards and cores hold.
  size_t HeldAddressCount() const;

  // Wiring, before Sync_node_env: how devices are reached, and how an
  // instance that goes away is withdrawn from every account holding it.
  void SetDevices(TermDevices devices);
  void SetRightsDropper(std::function<void(const std::string& nid)> drop);
  // Where what the checks and probes find on their own is recorded (an
  // instance gone from its device, a board or core unreachable or back);
  // null: nowhere.
  void SetAudit(AuditLog* audit);

  // Registers a board and starts its check. Errors: "ttype 无效", an address
  // that is not a literal IPv4 address (nothing created), an address held
  // ("IP:%s 已被设备Name:%s ID:%s占用"; the category node stays).
  Result<BaseInfoPtr> Add_term(const std::string& ttype, const std::string& ip,
                               const std::string& name);
  // Removes a board or an instance with its subtree, rights and group
  // memberships; other kinds are left alone.
  void Delete_Term(const std::string& id);
  // Removes one instance node with its rights and group memberships.
  void Del_Android(const std::string& id);
  // Checks one node now, on the calling thread, after any check of it in
  // progress.
  void Init_node(const NodePtr& node);
  // Runs Init_node of `node` on the check pool.
  void StartCheck(const NodePtr& node);
  // Starts a check of the board or core `id` on the pool now (after any
  // check of it in progress). Error "设备不存在" when there is no such board
  // or core.
  Error CheckNow(const std::string& id);
  // The diagnosis of the board or core `id`; none for another node.
  std::optional<NodeDiag> Diag(const std::string& id);

  // One round of liveness probes: every board and core that is not being
  // checked, removed or refused its address. Two misses in a row make a node
  // unreachable (7, "update"); a node at 7 (or 0) that answers again after
  // missing is checked at once. With `probe_recheck`, a node that missed is
  // asked again within the round. Returns when the round's results are
  // applied.
  void ProbeRound();
  // Starts the liveness probes every `probe_period` (Sync_node_env does).
  void StartProbes();

  // The children of `pid` (the roots when empty), or with a JSON list of
  // identifiers in `ids` the children of each in turn. None for no record.
  std::optional<std::vector<BaseInfoPtr>> Get_term_list(const std::string& pid,
                                                        const std::string& ids);
  Error Add_to_group(NodeGroupManager& store, const std::string& ids, const std::string& gid);
  Error Del_from_group(NodeGroupManager& store, const std::string& ids, const std::string& gid);

  // Start-up: admits every board's and core's address (a later holder of a
  // taken address gets status -1 and no check), checks each admitted one on
  // the pool, then starts the periodic check.
  void Sync_node_env();
  // One pass of the periodic check: every board, then every core, whose
  // status allows it and whose last completed check is old enough, checked
  // on the pool; returns when all of them are done.
  void Handle_node_update();

  // (total matches, the page). Page and limit below 1 count as 1 and 10.
  std::pair<int64_t, std::vector<BaseInfoPtr>> Search_term_list(
      const std::string& ttype, const std::string& stype, const std::string& val,
      const std::string& gid, int64_t page, int64_t limit, const std::string& token);

  // Blocks until no check is queued or running (tests, the bench).
  void WaitChecksIdle();
  // The most checks that ran at once so far.
  int PeakChecks() const;

 private:
  // Declared in this order so that the groups go before the tree they refer to.
  const std::unique_ptr<NodeManager> tree_;
  const std::unique_ptr<NodeGroupManager> groups_;
  Cache<SearchResult> search_cache_;
  // Address -> the board or core holding it. Not persisted.
  SyncMap<std::string, NodePtr> held_ips_;

  struct NodeGuard;
  class CheckPool;

  std::shared_ptr<NodeGuard> Guard(const std::string& id);
  // Whether `node` is still in the tree and not being removed.
  bool Alive(const NodePtr& node, NodeGuard& guard);
  // Creates `info` under `parent` unless the parent is being removed.
  NodePtr CreateChild(const BaseInfoPtr& info, const NodePtr& parent);
  // Enters `info`'s address for a node about to be created under `parent`;
  // the holder when the address is taken.
  NodePtr AdmitAddress(const std::string& ip, const BaseInfoPtr& info, const NodePtr& parent);
  // Marks `node` and its descendants removed so no check adds below them.
  void MarkRemoved(const NodePtr& node);
  void ForgetGuards(const NodePtr& node);
  bool Probe(const NodePtr& node, const std::string& ip, std::string* why);
  // Records the outcome of a full check in the node's diagnosis.
  void CheckEnded(const NodePtr& node, NodeGuard& guard, const std::string& step,
                  const std::string& reason, bool answered);
  struct ProbeTarget;
  // Probes `targets` and applies the results; returns those that missed
  // without reaching a verdict yet.
  std::vector<ProbeTarget> ProbeAndApply(const TermDevices& devices,
                                         const std::vector<ProbeTarget>& targets);
  // The node's misses in a row after `result`; -1 when the result was
  // dropped for a fresher word on the node.
  int ApplyProbe(const NodePtr& node, NodeGuard& guard, uint64_t generation,
                 const TcpProbe& result);
  void CheckCluster(const NodePtr& node, NodeGuard& guard);
  void CheckCore(const NodePtr& node, NodeGuard& guard);
  void SetStatusIfAlive(const NodePtr& node, NodeGuard& guard, int8_t status);
  // Records `act` of `node` on the audit trail, if there is one.
  void RecordSystem(const std::string& act, const NodePtr& node,
                    std::vector<std::pair<std::string, std::string>> notes) EXCLUDES(wiring_mu_);
  // A board or core whose status went from `before` to `after`: its loss of
  // contact, or its return, is recorded.
  void NoteReachability(const NodePtr& node, int8_t before, int8_t after);
  void RunChecksAndWait(const std::vector<NodePtr>& nodes, const char* log_format);
  TermDevices Devices() const;
  int64_t Now() const;

  const TermOptions options_;
  SteadyTime& time_;
  mutable Mutex wiring_mu_;
  TermDevices devices_ GUARDED_BY(wiring_mu_);
  std::function<void(const std::string&)> drop_rights_ GUARDED_BY(wiring_mu_);
  AuditLog* audit_ GUARDED_BY(wiring_mu_) = nullptr;
  SyncMap<std::string, std::shared_ptr<NodeGuard>> guards_;  // by node Id
  std::unique_ptr<CheckPool> pool_;
  std::unique_ptr<PeriodicTask> loop_;
  std::stop_source probe_stop_;
  std::unique_ptr<PeriodicTask> probe_loop_;  // last: stops first
};

// The node type for an operator's type text (lower-cased first); 0 when the
// text names no type.
int32_t Trans_ttype_to_ntype(const std::string& ttype);

// Opens the tree ("Terms") and the operators' groups ("TGroup") in `dir`.
// Error: "初始化TermManager出错".
Result<std::unique_ptr<TermManager>> NewTermManager(const std::string& dir,
                                                    StoreOptions options = {},
                                                    TermOptions term_options = {});

}  // namespace korven
