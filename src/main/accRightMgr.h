// Access rights: which Android instances each account may use, each grant
// with an optional end. Every account has its own directory under the
// configuration directory with three stores: its grants ("Permission"), its
// own instance groups ("AGroup", whose group "ALL" holds every granted
// instance) and its customer data ("CData"). Rights are loaded on first need
// and stay loaded; an expiry task clears grants one day after their end and
// tells the account's browsers with the event "expire".
//
// Thread-safety: every method may be called from any thread. An account's
// rights are loaded at most once, however many tasks ask at the same moment.
// A node's account list is changed only under that node's event lock. Every
// change of one account's grant of one object (record, groups, node list)
// holds that grant's lock over the whole step; the node's event lock nests
// inside it, never the other way round.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CustomerData.h"
#include "accountMgr.h"
#include "error.h"
#include "groupMgr.h"
#include "nodeMgr.h"
#include "periodicTask.h"
#include "syncMap.h"
#include "threadSafety.h"
#include "yamlStore.h"

namespace korven {

class AuditLog;
class EventMutexManager;

inline constexpr int64_t EXPIRE_DEL_TIME = 86400;
inline constexpr int64_t FLAG_NOTICE_MARK = 15;
inline constexpr int64_t NOTICE_MAX = 3;
inline constexpr const char* kPermAndroid = "android";

struct PermissionData {
  int64_t CTime = 0;
  int64_t ExpireAt = 0;  // 0: never ends
  int64_t MTime = 0;
  int64_t TTime = 0;
  int64_t Flag = 0;  // expiry warnings given, in the bits of FLAG_NOTICE_MARK
};

// One grant's value; changed in place under its own lock.
class Permission final : public CDataTyped {
 public:
  Permission() = default;
  explicit Permission(PermissionData data) : data_(data) {}

  PermissionData Snapshot() const {
    std::lock_guard lock(mu_);
    return data_;
  }
  template <class F>
  void Update(F&& change) {
    std::lock_guard lock(mu_);
    change(data_);
  }

  nlohmann::ordered_json Encode() const override;
  Error Decode(const nlohmann::json& generic) override;

 private:
  mutable std::mutex mu_;
  PermissionData data_;
};

std::shared_ptr<CDataTyped> CreatePermissionData();

// One grant as the Admin API lists it.
struct PermApi {
  std::string Id;
  int64_t ExpireAt = 0;
  int64_t TTime = 0;
  int64_t CTime = 0;
  BaseInfoPtr Info;  // null unless an existing instance

  // {"id", "expireat", "ttime", "ctime", "info"}.
  nlohmann::ordered_json ToJson() const;
};

// Serialises everything that changes one account's grant of one object: its
// record, the account's groups and the node's account list must change
// together, or a revoke racing an extension (or the expiry pass) leaves a
// record that "ALL" or the node no longer knows. A key's lock exists only
// while it is held or awaited, so the map does not grow with every grant
// ever made.
class GrantLocks {
 public:
  class Held;
  // Blocks until the (account, object) pair is free.
  [[nodiscard]] Held Lock(const std::string& uname, const std::string& id);

 private:
  struct Entry {
    std::mutex mu;
    int users = 0;  // holders and waiters; guarded by GrantLocks::mu_
  };
  void Release(const std::string& key, Entry* entry);

  Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
};

class GrantLocks::Held {
 public:
  Held(GrantLocks* owner, std::string key, std::shared_ptr<Entry> entry);
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  GrantLocks* const owner_;
  const std::string key_;
  const std::shared_ptr<Entry> entry_;
};

class AccRightManager;

class AccRight {
 public:
  AccRight(AccountPtr acc, AccRightManager* parent, std::unique_ptr<NodeGroupManager> groups,
           std::unique_ptr<CDataManager> cdata, std::unique_ptr<CDataManager> perms);

  const AccountPtr Acc;
  AccRightManager* const Parent;
  const std::unique_ptr<NodeGroupManager> AndroidGroup;
  const std::unique_ptr<CDataManager> CDataMgr;
  const std::unique_ptr<CDataManager> PermData;

  // Grants `id` of `kind` for `ttime` seconds or until `expire` (which wins
  // when not 0). Null when the instance does not exist (an old grant of it is
  // then deleted). A changed grant of an instance is put back into "ALL"
  // and into the node's account list if either lost it.
  std::shared_ptr<Permission> AddPermission(const std::string& kind, const std::string& id,
                                            const std::string& name, int64_t ttime, int64_t expire);
  void DelPermission(const std::string& id);
  // The one rule for a console account's use of an instance: it holds a
  // grant of instance `id` that has not ended at `now` (a grant whose value
  // did not convert at load grants nothing).
  bool HoldsRunningGrant(const std::string& id, int64_t now) const;
  std::pair<int, std::vector<PermApi>> GetAllPermissionList(const std::string& kind) const;
  // The healthy instances of the group ("" means "ALL") with a grant still
  // running; instances without any grant leave the account on the way.
  std::pair<int, std::vector<BaseInfoPtr>> GetValidAndroidList(const std::string& gid);
  // Warns about ended grants (three times at most) and clears them one day
  // after their end.
  void ClearExpireAndroid();
  // Tells the notifier which instances the account now holds grants for.
  // Called after every change of the grants' store; the account's browsers
  // see node events by what was told last.
  void PublishGrants();

 private:
  // Takes the instance away from this account: groups and the node's list.
  // REQUIRES: the grant's lock.
  void Withdraw(const BaseInfoPtr& info);
  // Tells the account's browsers "expire" with `data` (the instance as it
  // was granted), after the grant has gone.
  void SendExpire(const std::string& data);

  // Makes reading the store and telling one step, so that of two changes
  // told at once the later reading is told last.
  std::mutex publish_mu_;
};

using AccRightPtr = std::shared_ptr<AccRight>;

struct AccRightOptions {
  // Period of the expiry task.
  std::chrono::milliseconds expire_period{15000};
  // Options of every account's stores; its clock is also the grants' clock
  // and its steady time what the expiry task waits on.
  StoreOptions store;
};

class AccRightManager {
 public:
  // Use NewAccRightManager. Every collaborator must outlive the manager;
  // `notifier` may be null (nothing is sent).
  AccRightManager(std::string path, AccountManager* accounts, NodeManager* nodes,
                  EventNotifier* notifier, EventMutexManager* locks, AccRightOptions options);
  ~AccRightManager();
  AccRightManager(const AccRightManager&) = delete;
  AccRightManager& operator=(const AccRightManager&) = delete;

  // The account's rights, loaded on first need; null for a null account.
  // Error: "初始化AccRight出错".
  Result<AccRightPtr> InitAccRight(const AccountPtr& acc);
  // As InitAccRight, or the account store's "Uname %s not found".
  Result<AccRightPtr> InitAccRightByName(const std::string& uname);
  // Loaded rights only: "无权限信息".
  Result<AccRightPtr> GetAccRight(const std::string& uname) const;
  // Whether `uname`'s loaded account may use instance `id` now; with a
  // `device_ip`, only through the device that carries the instance (another
  // device would be handed a stranger's container id).
  bool MayUseInstance(const std::string& uname, const std::string& id,
                      const std::string& device_ip = {}) const;
  // An instance goes away: every account holding it hears "expire", and
  // every loaded account loses its grant and group membership.
  void DeleteAndroid(const std::string& nid);
  // The shutdown save of every loaded account's three stores.
  void SaveToYaml();
  // One pass of the expiry task.
  void RunExpireCheck();

  // Where the expiry task records the grants it finds ended and those it
  // clears; null: nowhere. May be set while the task runs.
  void SetAudit(AuditLog* audit) { audit_.store(audit); }
  AuditLog* Audit() const { return audit_.load(); }

  // What the account store calls on creation and login.
  AccountRightsLoader* Loader() { return &loader_; }

  NodeManager* Nodemgr() const { return Nodemgr_; }
  EventNotifier* Notifyer() const { return Notifyer_; }
  EventMutexManager& Locks() const { return *locks_; }
  int64_t Now() const { return options_.store.clock(); }
  // The lock of one account's grant of one object (see GrantLocks).
  [[nodiscard]] GrantLocks::Held LockGrant(const std::string& uname, const std::string& id) {
    return grant_locks_.Lock(uname, id);
  }

 private:
  friend std::unique_ptr<AccRightManager> NewAccRightManager(const std::string&, AccountManager*,
                                                             NodeManager*, EventNotifier*,
                                                             EventMutexManager*, AccRightOptions);
  class LoaderAdapter final : public AccountRightsLoader {
   public:
    explicit LoaderAdapter(AccRightManager* m) : m_(m) {}
    void InitAccRightByName(const std::string& uname) override { m_->InitAccRightByName(uname); }

   private:
    AccRightManager* m_;
  };

  const std::string Path;
  AccountManager* const AccountMgr;
  NodeManager* const Nodemgr_;
  EventNotifier* const Notifyer_;
  EventMutexManager* const locks_;
  const AccRightOptions options_;
  SyncMap<std::string, AccRightPtr> AccRightMap;
  // One lock per user name so that an account's rights load only once.
  SyncMap<std::string, std::shared_ptr<std::mutex>> init_locks_;
  LoaderAdapter loader_{this};
  GrantLocks grant_locks_;
  std::atomic<AuditLog*> audit_{nullptr};

  std::unique_ptr<PeriodicTask> expire_task_;  // last: stopped before the members it reads
};

// Makes the manager and starts its expiry task.
std::unique_ptr<AccRightManager> NewAccRightManager(const std::string& path,
                                                    AccountManager* accounts, NodeManager* nodes,
                                                    EventNotifier* notifier,
                                                    EventMutexManager* locks,
                                                    AccRightOptions options = {});

}  // namespace korven
