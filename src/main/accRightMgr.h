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
// A node's account list is changed only under that node's event lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "CustomerData.h"
#include "accountMgr.h"
#include "error.h"
#include "groupMgr.h"
#include "nodeMgr.h"
#include "periodicTask.h"
#include "syncMap.h"
#include "yamlStore.h"

namespace korven {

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
  // then deleted).
  std::shared_ptr<Permission> AddPermission(const std::string& kind, const std::string& id,
                                            const std::string& name, int64_t ttime, int64_t expire);
  void DelPermission(const std::string& id);
  std::pair<int, std::vector<PermApi>> GetAllPermissionList(const std::string& kind) const;
  // The healthy instances of the group ("" means "ALL") with a grant still
  // running; instances without any grant leave the account on the way.
  std::pair<int, std::vector<BaseInfoPtr>> GetValidAndroidList(const std::string& gid);
  // Warns about ended grants (three times at most) and clears them one day
  // after their end.
  void ClearExpireAndroid();

 private:
  // Takes the instance away from this account: groups and the node's list.
  void Withdraw(const BaseInfoPtr& info);
  void SendExpire(const BaseInfoPtr& info, const std::string& pid);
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
  // An instance goes away: every account holding it hears "expire", and
  // every loaded account loses its grant and group membership.
  void DeleteAndroid(const std::string& nid);
  // The shutdown save of every loaded account's three stores.
  void SaveToYaml();
  // One pass of the expiry task.
  void RunExpireCheck();

  // What the account store calls on creation and login.
  AccountRightsLoader* Loader() { return &loader_; }

  NodeManager* Nodemgr() const { return Nodemgr_; }
  EventNotifier* Notifyer() const { return Notifyer_; }
  EventMutexManager& Locks() const { return *locks_; }
  int64_t Now() const { return options_.store.clock(); }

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

  std::unique_ptr<PeriodicTask> expire_task_;  // last: stopped before the members it reads
};

// Makes the manager and starts its expiry task.
std::unique_ptr<AccRightManager> NewAccRightManager(const std::string& path,
                                                    AccountManager* accounts, NodeManager* nodes,
                                                    EventNotifier* notifier,
                                                    EventMutexManager* locks,
                                                    AccRightOptions options = {});

}  // namespace korven
