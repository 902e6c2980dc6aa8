// The account store: the accounts that may log in to the management console,
// with password digests, types, remarks, statuses and login times, mirrored
// into admin.yaml under the top key "account". Creates the initial
// administrator on a first start.
//
// Thread-safety: every method may be called from any thread. Accounts are
// handed out by reference and guard their own fields.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "passwordHash.h"
#include "syncMap.h"
#include "threadSafety.h"
#include "yamlStore.h"

namespace korven {

class MessageManager;

inline constexpr int ACC_TYPE_NONE = 0;
inline constexpr int ACC_TYPE_ADMIN = 1;
inline constexpr int ACC_TYPE_OPERATION = 2;
inline constexpr int ACC_TYPE_NORMAL = 3;

inline constexpr int ACC_DISABLE = 0;
inline constexpr int ACC_ENABLE = 1;
// Not a status: the list filter's "any status".
inline constexpr int ACC_STATUS_NONE = -1;

inline constexpr const char* kLastAdminText = "不能停用最后一个启用的管理员帐号";

// Whether `uname` can be an account's name: it becomes a directory name
// below the configuration directory.
bool AcceptableUname(const std::string& uname);

// Why a new account may not take `uname` (no error when it may): besides
// AcceptableUname, the name is joined into a node's comma-separated account
// list, and its directory must not take the place of a file that lives in
// the configuration directory. Accounts made before this rule are loaded and
// keep working; it is applied only when an account is created.
Error NewUnameError(const std::string& uname);

// Why `password` may not become the password of `uname` (no error when it
// may): at least kMinPasswordChars characters (not bytes), and not the user
// name in any letter case. Applied where a person chooses a password (the
// Admin API); the configured initial password is the operator's choice.
inline constexpr size_t kMinPasswordChars = 8;
Error NewPasswordError(const std::string& uname, const std::string& password);

// One account's fields as one consistent copy, in their file order.
struct AccountInfo {
  std::string Uname;
  std::string Pwd;  // digest (passwordHash.h): scrypt form, or the old 32 hex digits
  int Type = ACC_TYPE_NONE;
  std::string Remark;
  int Status = ACC_DISABLE;
  int64_t CTime = 0;
  int64_t MTime = 0;
  int64_t LTime = 0;
  std::string LIP;
  // Not stored: counts the password changes of this run, so that sessions
  // can tell a new password from a digest merely rewritten in a newer form.
  uint64_t PwdGen = 0;
  // Not stored: counts the times this run disabled the account, so that a
  // session ends even when the account is enabled again before its next use.
  uint64_t DisableGen = 0;
};

class Account {
 public:
  explicit Account(AccountInfo info) : uname_(info.Uname), info_(std::move(info)) {}

  const std::string& Uname() const { return uname_; }
  AccountInfo Snapshot() const {
    std::lock_guard lock(mu_);
    return info_;
  }
  std::string Pwd() const { return Snapshot().Pwd; }
  int Type() const { return Snapshot().Type; }
  std::string Remark() const { return Snapshot().Remark; }
  int Status() const { return Snapshot().Status; }
  int64_t MTime() const { return Snapshot().MTime; }
  int64_t LTime() const { return Snapshot().LTime; }
  std::string LIP() const { return Snapshot().LIP; }

  // Changes fields under the account's lock; the user name never changes.
  template <class F>
  void Update(F&& change) {
    std::lock_guard lock(mu_);
    change(info_);
    info_.Uname = uname_;
  }

 private:
  const std::string uname_;
  mutable std::mutex mu_;
  AccountInfo info_;
};

using AccountPtr = std::shared_ptr<Account>;

// What the account store asks of the access-rights manager: make sure an
// account's rights are loaded (its result does not matter here).
class AccountRightsLoader {
 public:
  virtual ~AccountRightsLoader() = default;
  virtual void InitAccRightByName(const std::string& uname) = 0;
};

struct AccountOptions {
  // Salt of the digests of earlier versions (PWD_SALT), which still log in.
  std::string salt;
  // Cost of new digests; tests lower it.
  ScryptCost pwd_cost;
  // Password of the initial administrator (INIT_ADMIN_PWD); without one a
  // random password is written to "initial_admin_password" beside the data
  // file, readable by the owner only. That file lives until the account's
  // first password change, which deletes it and withdraws the first-start
  // notice; until then MustChangePassword says so. A file left from an
  // earlier version whose password no longer logs in is deleted at start.
  std::optional<std::string> initial_password;
  // Where the first-start notice goes (SystemMsg); may be null.
  MessageManager* messages = nullptr;
  StoreOptions store;
};

class AccountManager final : private YamlStore::Codec {
 public:
  // Use NewAccountManager.
  AccountManager(const std::string& dir, const std::string& name, AccountOptions options);
  ~AccountManager() override;

  // A new digest of the password (scrypt form, fresh salt).
  Result<std::string> encryptPassword(const std::string& password) const;
  // Whether `password` matches the digest `stored`, of either form.
  PasswordCheck checkPassword(const std::string& password, const std::string& stored) const;
  // What the Admin API shows of a stored digest: 32 hex digits of an HMAC
  // under a key drawn at each start. It changes with the digest, yet nobody
  // can test passwords against it outside the login (and its throttle).
  std::string PasswordTag(const std::string& stored) const;
  // Whether `uname` still has the generated initial password, which the
  // console must have changed before anything else.
  bool MustChangePassword(const std::string& uname) const;

  // Why AddAccount would refuse `uname` (no error when it would not): an
  // unusable name, or "Uname %s exists". AddAccount checks again as it adds.
  Error NewAccountError(const std::string& uname) const;
  Result<AccountPtr> AddAccount(int type, const std::string& uname, const std::string& pwd,
                                const std::string& remark);
  // Error "Uname %s not found".
  Result<AccountPtr> GetAccount(const std::string& uname) const;
  // Filters (type 0, status ACC_STATUS_NONE and an empty name pass all) and
  // one page of the result in map order, with the number that passed.
  std::pair<int, std::vector<AccountPtr>> SearchAccountList(const std::string& uname, int type,
                                                            int status, int page, int limit) const;
  Result<AccountPtr> AccountLogin(const std::string& uname, const std::string& pwd,
                                  const std::string& ip);
  // The answer to a login whose password is not looked at (guessing is being
  // slowed down): the error of a missing or disabled account, else the error
  // of a wrong password.
  Error RefusedLogin(const std::string& uname) const;
  // Whether `oldpwd` is the password of `uname`: "Uname %s not found" or
  // "帐号： %s 密码错误", as UpdatePwd answers them.
  Error CheckOldPassword(const std::string& uname, const std::string& oldpwd) const;
  // An empty old password skips the check (password reset). Counts as a
  // password change (PwdGen), unlike the rewrite of a digest in a newer
  // form at a login.
  Error UpdatePwd(const std::string& uname, const std::string& oldpwd, const std::string& newpwd);
  Result<AccountPtr> SetStatus(const std::string& uname, int status);
  // As SetStatus, but refuses with kLastAdminText to leave the store without
  // an enabled administrator, which would lock everybody out.
  Result<AccountPtr> SetStatusKeepingAnAdmin(const std::string& uname, int status);
  // Whether `uname` is the only enabled administrator.
  bool LastEnabledAdmin(const std::string& uname) const;
  Result<AccountPtr> SetRemark(const std::string& uname, const std::string& remark);

  // Set once the access-rights manager exists; null until then.
  void SetAccRightMgr(AccountRightsLoader* rights) { AccRightMgr.store(rights); }

  void SetNeedSave() { store_.SetNeedSave(); }
  // An answered change of the account `uname` (or its removal): journalled
  // before the caller answers, then counted.
  void RecordChange(const std::string& uname);
  Error SaveToYaml() { return store_.SaveToYaml(); }
  YamlStore& Store() { return store_; }

 private:
  friend Result<std::unique_ptr<AccountManager>> NewAccountManager(const std::string&,
                                                                   const std::string&,
                                                                   AccountOptions);
  Error DecodeRecords(const nlohmann::json& list) override;
  nlohmann::ordered_json EncodeRecords() override;
  void CreateInitialAdmin();
  // At start: is the initial password file still the password of "admin"?
  void CheckInitialPasswordFile();
  // After a password change of `uname`: the initial password is gone.
  void ForgetInitialPassword(const std::string& uname);
  JournalShape Shape() const override { return {{"uname"}, false}; }
  int64_t Now() const { return options_.store.clock(); }

  const AccountOptions options_;
  const std::string initial_pwd_file_;
  std::array<unsigned char, 32> tag_key_{};
  mutable Mutex initial_mu_;
  // The account that still has the generated password ("" when none), and
  // the id of the first-start notice posted in this run ("" when none).
  std::string initial_uname_ GUARDED_BY(initial_mu_);
  std::string initial_msg_id_ GUARDED_BY(initial_mu_);
  SyncMap<std::string, AccountPtr> AccountMap;
  std::atomic<AccountRightsLoader*> AccRightMgr{nullptr};
  std::mutex admin_guard_;
  YamlStore store_;
};

// Opens the store over `dir`/`name`.yaml, creates the initial administrator
// when it holds no account, and starts its save task.
// Error: "加载数据出错: 读取帐号配置文件出错: %w".
Result<std::unique_ptr<AccountManager>> NewAccountManager(const std::string& dir,
                                                          const std::string& name,
                                                          AccountOptions options);

}  // namespace korven
