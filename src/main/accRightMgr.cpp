/*
 * Keeps the grants that let accounts use Android instances. Such a grant lives in three places: a
 * record in `PermData`, an entry in the account's group "ALL", and the account's name in the
 * instance's admin list. Adding, deleting and expiring change the three under one lock per account
 * and id, then hand the account's whole grant list to the notifier. The manager loads one
 * `AccRight` per account on demand, and its checks, expiry runs and saves see only the accounts
 * loaded so far. A periodic task warns about ended grants and clears them once `EXPIRE_DEL_TIME`
 * has passed.
 */
#include "accRightMgr.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "Util.h"
#include "audit.h"
#include "eventMutex.h"
#include "lgCoreLogger.h"

namespace korven {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

std::string ExpireData(const BaseInfoPtr& info, const std::string& pid) {
  ordered_json data = ordered_json::object();
  data["data"] = info->ToJson();
  data["pid"] = pid;
  // The replace handler turns invalid UTF-8, say in a name, into a replacement character; with the
  // default handler `dump` would throw.
  return data.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Null means either that there is no record or that its value is not a `Permission`. Callers that
// treat the two differently, as `ClearExpireAndroid` does, must test the record first.
std::shared_ptr<Permission> PermissionOf(const CDataUnitPtr& record) {
  return record ? std::dynamic_pointer_cast<Permission>(record->Data()) : nullptr;
}

// A grant without an end (0) runs until it is taken back.
bool Running(const Permission& perm, int64_t now) {
  // Read once, so both comparisons judge the same value even while another thread extends the
  // grant. The end itself is already outside: with an end of 1000 the grant runs at 999 and not at
  // 1000.
  const int64_t end = perm.Snapshot().ExpireAt;
  return end == 0 || end > now;
}

}  // namespace

// ---- Permission ----------------------------------------------------------------

nlohmann::ordered_json Permission::Encode() const {
  PermissionData d = Snapshot();
  ordered_json out = ordered_json::object();
  out["ctime"] = d.CTime;
  out["expireat"] = d.ExpireAt;
  out["mtime"] = d.MTime;
  out["ttime"] = d.TTime;
  out["flag"] = d.Flag;
  return out;
}

// Replaces the whole value rather than merging into it: absent, null and unknown keys leave the
// defaults of a fresh `PermissionData`. The result is built aside and stored only at the end, so a
// failed decode leaves the old data untouched.
Error Permission::Decode(const nlohmann::json& generic) {
  if (!generic.is_object()) {
    return Error(fmt::format("expected a mapping, got {}", generic.type_name()));
  }
  PermissionData d;
  struct Field {
    const char* key;
    int64_t* target;
  };
  const Field fields[] = {{"ctime", &d.CTime},
                          {"expireat", &d.ExpireAt},
                          {"mtime", &d.MTime},
                          {"ttime", &d.TTime},
                          {"flag", &d.Flag}};
  for (const auto& [key, value] : generic.items()) {
    // Keys match in any letter case. If two differ only in case, the later in sort order wins, and
    // capitals sort first: {"CTIME": 5, "ctime": 7} yields 7.
    const std::string lower = ToLower(key);
    for (const Field& f : fields) {
      if (lower != f.key) continue;
      if (auto n = JsonInt64(value)) {
        *f.target = *n;
      } else if (!value.is_null()) {
        return Error(fmt::format("'{}' expected an integer, got {}", key, value.type_name()));
      }
    }
  }
  std::lock_guard lock(mu_);
  data_ = d;
  return Error();
}

std::shared_ptr<CDataTyped> CreatePermissionData() { return std::make_shared<Permission>(); }

nlohmann::ordered_json PermApi::ToJson() const {
  ordered_json out = ordered_json::object();
  out["id"] = Id;
  out["expireat"] = ExpireAt;
  out["ttime"] = TTime;
  out["ctime"] = CTime;
  // The key is present even without an instance, as null; `GetAllPermissionList` leaves `Info`
  // empty for other kinds and for nodes that are gone.
  out["info"] = Info ? Info->ToJson() : ordered_json(nullptr);
  return out;
}

// ---- GrantLocks ----------------------------------------------------------------------

GrantLocks::Held GrantLocks::Lock(const std::string& uname, const std::string& id) {
  // User names hold no control characters, so the key is unambiguous.
  std::string key = uname + '\n' + id;
  std::shared_ptr<Entry> entry;
  {
    MutexLock lock(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<Entry>();
    // Counts waiters as well as the holder, and does so before blocking. With A holding and B
    // waiting the count is 2; A's release leaves 1, so the entry stays for B. Were it erased then,
    // a third caller would make a new mutex and share the grant with B.
    ++slot->users;
    entry = slot;
  }
  // Taken after `mu_` is let go, so waiting for one busy grant does not hold up callers that want
  // another.
  entry->mu.lock();
  return Held(this, std::move(key), std::move(entry));
}

// `entry` stays valid throughout, even after the erase, because the `Held` being destroyed still
// owns a reference to it.
void GrantLocks::Release(const std::string& key, Entry* entry) {
  entry->mu.unlock();
  MutexLock lock(mu_);
  if (--entry->users == 0) entries_.erase(key);
}

GrantLocks::Held::Held(GrantLocks* owner, std::string key, std::shared_ptr<Entry> entry)
    : owner_(owner), key_(std::move(key)), entry_(std::move(entry)) {}

// Releases without any check, so a lock must belong to exactly one `Held`. `Lock` builds it right
// in its return statement, which makes no copy or move. The `GrantLocks` must outlive it.
GrantLocks::Held::~Held() { owner_->Release(key_, entry_.get()); }

// ---- AccRight ----------------------------------------------------------------------

AccRight::AccRight(AccountPtr acc, AccRightManager* parent,
                   std::unique_ptr<NodeGroupManager> groups, std::unique_ptr<CDataManager> cdata,
                   std::unique_ptr<CDataManager> perms)
    : Acc(std::move(acc)),
      Parent(parent),
      AndroidGroup(std::move(groups)),
      CDataMgr(std::move(cdata)),
      PermData(std::move(perms)) {}

void AccRight::SendExpire(const std::string& data) {
  if (EventNotifier* n = Parent->Notifyer()) n->SendToAccount(Acc->Uname(), "expire", data);
}

// Undoes the group entry and the admin entry, but not the record, and takes no grant lock itself.
// Callers hold that lock, see to it that the record is gone, and call `RecordChange` afterwards.
void AccRight::Withdraw(const BaseInfoPtr& info) {
  AndroidGroup->DeleteNode(info->Id());
  info->DelAdmin(Parent->Locks(), Acc->Uname());
}

// Makes a new grant or changes the one under `id`. Returns null, with nothing granted, when the
// kind is `kPermAndroid` and the node does not exist.
std::shared_ptr<Permission> AccRight::AddPermission(const std::string& kind, const std::string& id,
                                                    const std::string& name, int64_t ttime,
                                                    int64_t expire) {
  // Held to the end of the method, so that `DelPermission`, the expiry run and the clean-up in
  // `GetValidAndroidList` cannot act on a half-made grant.
  auto held = Parent->LockGrant(Acc->Uname(), id);
  const int64_t now = Parent->Now();
  // A total time past the end of the clock never ends (instead of wrapping
  // round to an end in the past).
  if (expire == 0 && ttime > 0) {
    // The room left is compared instead of the sum, since the sum itself could overflow. With
    // `now` 1000 and `ttime` 3600 the end is 4600. An end given by the caller is kept as it is,
    // and zero for both means no end.
    expire = ttime > std::numeric_limits<int64_t>::max() - now ? std::numeric_limits<int64_t>::max()
                                                               : now + ttime;
  }
  CDataUnitPtr existing = PermData->GetData(id);
  NodePtr node;
  if (kind == kPermAndroid) {
    node = Parent->Nodemgr()->GetNode(id);
    if (!node) {
      if (existing) {
        WriteLog(
            LOG_LEVL_ERROR,
            fmt::format("对管理员[{}]修改授权时，安卓节点[{}]不存在，直接删除授权，自动修正数据",
                        Acc->Uname(), id));
        PermData->DeleteData(id);
        PublishGrants();
      } else {
        WriteLog(LOG_LEVL_ERROR,
                 fmt::format("给管理员[{}]授权添加的安卓节点[{}]不存在，直接忽略此次授权",
                             Acc->Uname(), id));
      }
      return nullptr;
    }
  }
  // Also null when a record exists but its value is no `Permission`; such a record gets a fresh
  // value below. A usable one is changed in place and keeps its creation time.
  std::shared_ptr<Permission> perm = PermissionOf(existing);
  if (perm) {
    perm->Update([&](PermissionData& d) {
      d.MTime = now;
      d.TTime = ttime;
      d.ExpireAt = expire;
    });
  } else {
    PermissionData d;
    d.CTime = now;
    d.ExpireAt = expire;
    d.TTime = ttime;
    perm = std::make_shared<Permission>(d);
  }
  if (node) {
    // Both are no-ops when present; for a changed grant they mend a record
    // that an older inconsistency left outside "ALL" or the node's list.
    node->Info->AddAdmin(Parent->Locks(), Acc->Uname());
    // Without "ALL" (the account deleted it) the grant still stands.
    AndroidGroup->AddNodeToGroupById(node->Info, "ALL");
    Parent->Nodemgr()->RecordChange(id);
  }
  // A new grant's record goes in last: `HoldsRunningGrant` looks at nothing else, so the instance
  // becomes usable only once the group and the admin list have been dealt with.
  PermData->Add_Data(id, kind, name, perm);
  // Also for another kind: it may have replaced an instance's grant.
  PublishGrants();
  return perm;
}

void AccRight::DelPermission(const std::string& id) {
  auto held = Parent->LockGrant(Acc->Uname(), id);
  CDataUnitPtr removed = PermData->DeleteData(id);
  if (!removed || removed->DType() != kPermAndroid) return;
  // Done before the node is looked up, so the notifier drops the grant even if the instance no
  // longer exists.
  PublishGrants();
  NodePtr node = Parent->Nodemgr()->GetNode(id);
  if (!node) {
    WriteLog(LOG_LEVL_ERROR,
             fmt::format("删除管理员[{}]授权时，安卓节点[{}]不存在，直接忽略此次操作", Acc->Uname(),
                         id));
    return;
  }
  // The instance as it was granted, told once the grant is gone: a browser
  // that re-reads on the event must not find it still in its groups.
  const std::string expire = ExpireData(node->Info, node->ParentId());
  Withdraw(node->Info);
  Parent->Nodemgr()->RecordChange(id);
  SendExpire(expire);
}

// Decides from the record alone, without the grant lock; membership in a group gives no right by
// itself.
bool AccRight::HoldsRunningGrant(const std::string& id, int64_t now) const {
  CDataUnitPtr record = PermData->GetData(id);
  if (!record || record->DType() != kPermAndroid) return false;
  auto perm = PermissionOf(record);
  return perm && Running(*perm, now);
}

std::pair<int, std::vector<PermApi>> AccRight::GetAllPermissionList(const std::string& kind) const {
  std::vector<PermApi> out;
  for (const CDataUnitPtr& record : PermData->GetDataList(kind).second) {
    auto perm = PermissionOf(record);
    if (!perm) continue;  // its value did not convert at load
    PermissionData d = perm->Snapshot();
    PermApi api{record->Id(), d.ExpireAt, d.TTime, d.CTime, nullptr};
    if (record->DType() == kPermAndroid) {
      if (NodePtr node = Parent->Nodemgr()->GetNode(record->Id())) api.Info = node->Info;
    }
    out.push_back(std::move(api));
  }
  // A braced list is evaluated from left to right, so the size is read before the vector can be
  // moved from.
  return {static_cast<int>(out.size()), std::move(out)};
}

// Lists the usable instances of a group, "ALL" when `gid` is empty. It is not a pure read: members
// that have no record are withdrawn on the way.
std::pair<int, std::vector<BaseInfoPtr>> AccRight::GetValidAndroidList(const std::string& gid) {
  std::vector<BaseInfoPtr> members = AndroidGroup->GetSubNodesInfo(gid.empty() ? "ALL" : gid);
  std::vector<BaseInfoPtr> out;
  if (members.empty()) return {0, out};
  const int64_t now = Parent->Now();
  for (const BaseInfoPtr& info : members) {
    const std::string id = info->Id();
    CDataUnitPtr record = PermData->GetData(id);
    if (!record) {
      // The first lookup ran without the lock, so it is repeated under it. Without the repeat, a
      // grant that `AddPermission` is just completing would be torn out again. An instance whose
      // record turns up here is missing from this answer and is judged afresh by the next call.
      auto held = Parent->LockGrant(Acc->Uname(), id);
      // A grant being made right now enters "ALL" before its record.
      if (PermData->GetData(id)) continue;
      Withdraw(info);
      Parent->Nodemgr()->RecordChange(id);
      WriteLog(LOG_LEVL_DEBUG,
               fmt::format("管理员[{}]获取安卓列表，安卓节点[{}]无授权被清除", Acc->Uname(), id));
      continue;
    }
    auto perm = PermissionOf(record);
    // Ended grants are only left out here; removing them is up to `ClearExpireAndroid`, which
    // waits out the delay first.
    if (perm && Running(*perm, now) && info->IsHealth()) out.push_back(info);
  }
  return {static_cast<int>(out.size()), std::move(out)};
}

namespace {

// A grant the expiry task found ended ("grant_expired", once per grant) or
// cleared ("grant_cleared"), on the trail as the server's own act.
void RecordGrant(AuditLog* audit, const char* act, const std::string& uname, const std::string& id,
                 int64_t end) {
  if (!audit) return;
  AuditRecord rec;
  rec.event = "system";
  rec.act = act;
  rec.nodes.push_back(id);
  rec.accounts.push_back(uname);
  // An end of 0 comes from a group entry that had no record, so there is no time to report.
  if (end > 0) rec.figures.emplace_back("expire_at", end);
  audit->Append(rec);
}

}  // namespace

// Works in two passes: the first marks candidates without grant locks, the second locks each one
// and checks it again. `now` is read once, so both passes judge by the same time. For an end of
// 1000, nothing happens at 999, warnings may be logged from 1000 on, and the grant is cleared from
// 1000 + `EXPIRE_DEL_TIME`.
void AccRight::ClearExpireAndroid() {
  const int64_t now = Parent->Now();
  const std::string& uname = Acc->Uname();
  std::vector<BaseInfoPtr> marked;
  for (const BaseInfoPtr& info : AndroidGroup->GetSubNodesInfo("ALL")) {
    const std::string id = info->Id();
    CDataUnitPtr record = PermData->GetData(id);
    if (!record) {
      WriteLog(LOG_LEVL_DEBUG,
               fmt::format("检测管理员[{}]安卓授权，安卓节点[{}]不存在将被清除授权", uname, id));
      marked.push_back(info);
      continue;
    }
    auto perm = PermissionOf(record);
    // A value that did not convert has no known end, so its record is kept and not treated like a
    // missing one.
    if (!perm) continue;
    const int64_t end = perm->Snapshot().ExpireAt;
    if (end <= 0 || now < end) continue;
    if (now >= end + EXPIRE_DEL_TIME) {
      WriteLog(LOG_LEVL_WARNING,
               fmt::format(
                   "检测管理员[{}]安卓授权，安卓节点[{}]已过期,且到达延迟删除时间将被清除授权记录",
                   uname, id));
      marked.push_back(info);
      continue;
    }
    bool warn = false;
    bool first = false;
    // The masked part of `Flag` counts the warnings, so a grant is warned about in at most
    // `NOTICE_MAX` runs rather than in every one. Testing and counting happen in one update; the
    // audit entry and the log line wait until it is over.
    perm->Update([&](PermissionData& d) {
      if ((d.Flag & FLAG_NOTICE_MARK) < NOTICE_MAX) {
        first = (d.Flag & FLAG_NOTICE_MARK) == 0;
        ++d.Flag;
        warn = true;
      }
    });
    if (first) RecordGrant(Parent->Audit(), "grant_expired", uname, id, end);
    if (warn) {
      WriteLog(LOG_LEVL_WARNING,
               fmt::format("检测管理员[{}]安卓授权，安卓节点[{}]已过期，将在[{}]后被清除授权记录",
                           uname, id, TimeFormat(end + EXPIRE_DEL_TIME)));
    }
  }
  // Recorded once the grant locks are let go: a record is a file write.
  std::vector<std::pair<std::string, int64_t>> cleared_ends;
  for (const BaseInfoPtr& info : marked) {
    const std::string id = info->Id();
    auto held = Parent->LockGrant(uname, id);
    // The grant may have been made or extended since it was marked.
    int64_t end = 0;
    // No record at all means a leftover group entry: `end` stays 0 and the clearing goes ahead. A
    // record whose value is unusable also gives 0, but is skipped.
    if (CDataUnitPtr record = PermData->GetData(id)) {
      auto perm = PermissionOf(record);
      end = perm ? perm->Snapshot().ExpireAt : 0;
      if (end <= 0 || now < end + EXPIRE_DEL_TIME) continue;
    }
    const std::string expire = ExpireData(info, "");
    PermData->DeleteData(id);
    Withdraw(info);
    Parent->Nodemgr()->RecordChange(id);
    SendExpire(expire);
    cleared_ends.emplace_back(id, end);
    WriteLog(LOG_LEVL_DEBUG, fmt::format("清除管理员[{}]安卓节点[{}]授权", uname, id));
  }
  // One list covers the whole batch, so the notifier is called once per run, and not at all if
  // every marked grant was renewed meanwhile.
  if (cleared_ends.empty()) return;
  PublishGrants();
  for (const auto& [id, end] : cleared_ends) {
    RecordGrant(Parent->Audit(), "grant_cleared", uname, id, end);
  }
}

void AccRight::PublishGrants() {
  EventNotifier* notifier = Parent->Notifyer();
  if (!notifier) return;
  // Covers both reading the records and handing them over. Grant locks differ by id, so two
  // changes for one account can publish at the same time; without this lock the one that read
  // first could deliver last and bring back a grant just deleted.
  std::lock_guard lock(publish_mu_);
  std::vector<GrantView::Grant> grants;
  for (const CDataUnitPtr& record : PermData->GetDataList(kPermAndroid).second) {
    // A value that did not convert at load grants nothing, as everywhere.
    if (auto perm = PermissionOf(record)) {
      grants.emplace_back(record->Id(), perm->Snapshot().ExpireAt);
    }
  }
  notifier->GrantsChanged(Acc->Uname(), std::make_shared<const GrantView>(std::move(grants)));
}

// ---- AccRightManager ---------------------------------------------------------------

bool AccRightManager::MayUseInstance(const std::string& uname, const std::string& id,
                                     const std::string& device_ip) const {
  // An account whose rights are not loaded is refused, since `GetAccRight` does not load them.
  auto rights = GetAccRight(uname);
  if (!rights.ok() || !(*rights)->HoldsRunningGrant(id, Now())) return false;
  if (device_ip.empty()) return true;
  NodePtr node = Nodemgr_->GetNode(id);
  return !node || node->Info->HIp() == device_ip;
}

// The pointers are kept but not owned, so what they point to must outlive the manager. `notifier`
// may be null, which turns events and published lists off; `locks` is dereferenced unchecked.
AccRightManager::AccRightManager(std::string path, AccountManager* accounts, NodeManager* nodes,
                                 EventNotifier* notifier, EventMutexManager* locks,
                                 AccRightOptions options)
    : Path(std::move(path)),
      AccountMgr(accounts),
      Nodemgr_(nodes),
      Notifyer_(notifier),
      locks_(locks),
      options_(std::move(options)) {}

AccRightManager::~AccRightManager() {
  // Stopped before the members go, because the task calls back into this object. It is null when
  // the manager was not built by `NewAccRightManager`.
  if (expire_task_) expire_task_->Stop();
}

void AccRightManager::RunExpireCheck() {
  for (const auto& [uname, rights] : AccRightMap.Snapshot()) rights->ClearExpireAndroid();
}

// Loads an account's rights once and shares them afterwards. A null account gives a successful
// result holding a null pointer, so callers must check both. After a failure nothing is stored,
// and the next call tries again.
Result<AccRightPtr> AccRightManager::InitAccRight(const AccountPtr& acc) {
  if (!acc) return AccRightPtr();
  const std::string& uname = acc->Uname();
  if (auto loaded = AccRightMap.Load(uname)) return *loaded;
  // One mutex per account, so a slow load does not block other accounts. Callers that lose the
  // race wait here and find the finished object in the second lookup; otherwise two objects would
  // write to the same directory.
  auto [mu, existed] = init_locks_.LoadOrStore(uname, std::make_shared<std::mutex>());
  std::lock_guard load(*mu);
  if (auto loaded = AccRightMap.Load(uname)) return *loaded;

  auto fail = [&] {
    WriteLog(LOG_LEVL_ERROR, fmt::format("初始化AccRight出错，uname={}", uname));
    return Error("初始化AccRight出错");
  };
  // The name becomes a path component below, so it is checked before the path is built.
  if (!AcceptableUname(uname)) return fail();
  const std::string dir = Path + "/" + uname;
  std::error_code ec;
  // True only when the directory was newly made, so an existing one keeps its mode. An error is
  // logged and loading goes on; it fails only if one of the stores cannot be opened.
  if (std::filesystem::create_directories(dir, ec)) {
    std::filesystem::permissions(dir, std::filesystem::perms(kPrivateDirMode), ec);
    WriteLog(LOG_LEVL_INFO, fmt::format("目录 {} 创建成功。", dir));
  } else if (!ec) {
    WriteLog(LOG_LEVL_INFO, fmt::format("目录 {} 已经存在。", dir));
  } else {
    WriteLog(LOG_LEVL_INFO,
             fmt::format("创建目录 {} 时出错，权限数据可能不会被保存：{}", dir, ec.message()));
  }
  // The grants: the instance list "ALL" and the permission records.
  StoreOptions grants = options_.store;
  // Caps the delay without lengthening it: a configured delay shorter than `kUrgentSyncDelay`
  // stays. `CData` keeps the ordinary delay.
  grants.sync_delay = std::min(grants.sync_delay, kUrgentSyncDelay);
  auto groups = NewNodeGroupManager(dir, "AGroup", Nodemgr_, grants);
  auto cdata = NewCDataManager(dir, "CData", options_.store);
  auto perms = NewCDataManager(dir, "Permission", grants);
  if (!groups.ok() || !cdata.ok() || !perms.ok()) return fail();

  auto rights = std::make_shared<AccRight>(acc, this, std::move(*groups), std::move(*cdata),
                                           std::move(*perms));
  // Must come before the object enters the map. If others could reach it without its records,
  // `GetValidAndroidList` would take the members of "ALL" for leftovers and withdraw them.
  rights->PermData->RestoreData(CreatePermissionData);
  rights->AndroidGroup->CreateGroup("ALL", "ALL", nullptr);
  AccRightMap.Store(uname, rights);
  rights->PublishGrants();
  return rights;
}

Result<AccRightPtr> AccRightManager::InitAccRightByName(const std::string& uname) {
  auto acc = AccountMgr->GetAccount(uname);
  if (!acc.ok()) return acc.error();
  return InitAccRight(*acc);
}

Result<AccRightPtr> AccRightManager::GetAccRight(const std::string& uname) const {
  if (auto loaded = AccRightMap.Load(uname)) return *loaded;
  return Error("无权限信息");
}

// Takes an instance away from each account that has it. If the node is already gone, the group
// entries and records are still removed, but there is no admin list to mend and no event to send.
void AccRightManager::DeleteAndroid(const std::string& nid) {
  NodePtr node = Nodemgr_->GetNode(nid);
  std::vector<std::string> holders;
  std::string expire;
  if (node) {
    holders = node->Info->AdminList();
    // Built now, while the admin list is still whole, because the loop below empties it name by
    // name.
    if (!holders.empty()) expire = ExpireData(node->Info, node->ParentId());
    // A holder whose rights are not loaded would otherwise keep its grant
    // and find the instance again in "ALL" when it next logs in, although
    // the node no longer names it: an instance re-bound to another account
    // would stay usable. Loading the holders lets the step below clear them.
    for (const std::string& uname : holders) InitAccRightByName(uname);
  }
  // Account by account under the grant's lock rather than emptying the
  // node's list in one go: a grant made meanwhile for one account must keep
  // its entry there.
  for (const auto& [uname, rights] : AccRightMap.Snapshot()) {
    auto held = LockGrant(uname, nid);
    // Runs for each loaded account, not just the holders, so entries that the node's own list does
    // not name go too.
    rights->AndroidGroup->DeleteNode(nid);
    CDataUnitPtr removed = rights->PermData->DeleteData(nid);
    if (node) node->Info->DelAdmin(*locks_, uname);
    if (removed && removed->DType() == kPermAndroid) rights->PublishGrants();
  }
  // Names that belong to no account hold no grant.
  for (const std::string& uname : holders) {
    if (node && !AccRightMap.Load(uname)) node->Info->DelAdmin(*locks_, uname);
  }
  // Told once it is so: a browser that re-reads on the event must not find
  // the instance still in its groups.
  if (!expire.empty() && Notifyer_) {
    for (const std::string& uname : holders) Notifyer_->SendToAccount(uname, "expire", expire);
  }
}

void AccRightManager::SaveToYaml() {
  for (const auto& [uname, rights] : AccRightMap.Snapshot()) {
    rights->AndroidGroup->SaveToYaml();
    rights->CDataMgr->SaveToYaml();
    rights->PermData->SaveToYaml();
  }
}

std::unique_ptr<AccRightManager> NewAccRightManager(const std::string& path,
                                                    AccountManager* accounts, NodeManager* nodes,
                                                    EventNotifier* notifier,
                                                    EventMutexManager* locks,
                                                    AccRightOptions options) {
  auto manager =
      std::make_unique<AccRightManager>(path, accounts, nodes, notifier, locks, std::move(options));
  AccRightManager* m = manager.get();
  // Set up after construction because the callback needs the manager's address. Capturing the raw
  // pointer works since moving the `unique_ptr` out to the caller does not move the object.
  // `store.steady` must not be null.
  m->expire_task_ = std::make_unique<PeriodicTask>(
      m->options_.expire_period, [m] { m->RunExpireCheck(); }, *m->options_.store.steady);
  return manager;
}

}  // namespace korven
