/*
 * Keeps the console's accounts in memory, checks logins against their digests and passes each
 * answered change to a YAML store with a journal. NewAccountManager loads the store through
 * DecodeRecords, then either creates the first administrator or checks a password file left by an
 * earlier start, and starts saving last. Later changes follow one path: find the account in
 * AccountMap, do the slow hashing without a lock, change the fields inside Account::Update, then
 * call RecordChange, which reads the account back from the map. The state of the initial password
 * lives apart under initial_mu_ and ends with the first password change.
 */
#include "accountMgr.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "Util.h"
#include "lgCoreLogger.h"
#include "messageMgr.h"

namespace korven {
namespace {

// The administrator a first start creates.
constexpr const char* kInitialAdmin = "admin";

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Draws 20 characters from an alphabet of 57 that leaves out I, O, l, 0 and 1, which are easily
// misread. 256 % 57 is 28, so bytes from 228 up are dropped and the other 228 give each character
// exactly 4 byte values: byte 60 gives index 3, "D", while byte 230 is skipped. Another 32 bytes
// are drawn when too few were usable.
Result<std::string> RandomPassword() {
  static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  constexpr size_t kAlphabetSize = sizeof kAlphabet - 1;
  std::string out;
  while (out.size() < 20) {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) return Error("random bytes unavailable");
    for (unsigned char b : buf) {
      // Rejection keeps every character equally likely.
      if (b < 256 - 256 % kAlphabetSize && out.size() < 20) out += kAlphabet[b % kAlphabetSize];
    }
  }
  return out;
}

// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
// password is not written through it to some other file. Each later step runs only if the ones
// before it succeeded, and the first error is the one returned; the descriptor is closed either
// way.
Error WriteSecretFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, ErrnoText(errno)));
  Error err;
  // The mode given to open applies only to a file it creates. One that already exists keeps its
  // old mode, so it is narrowed here, before any of the content is written.
  if (::fchmod(fd, 0600) != 0) err = Error(fmt::format("chmod {}: {}", path, ErrnoText(errno)));
  if (!err) err = WriteAllFd(fd, content, path);
  if (!err && ::fsync(fd) != 0) err = Error(fmt::format("sync {}: {}", path, ErrnoText(errno)));
  ::close(fd);
  return err;
}

// Shared by AccountLogin and RefusedLogin, as is WrongPassword, so that a login refused without
// looking at the password gets the same text as one that was checked.
Error DisabledLogin(const std::string& uname) {
  return Error(fmt::format("Uname {} disableed", uname));
}
Error WrongPassword(const std::string& uname) {
  return Error(fmt::format("Uname {} pwd error", uname));
}

// Caps the sync delay at kUrgentSyncDelay; a shorter configured delay stands. The read error is
// wrapped twice, each layer keeping the one below as its cause.
StoreOptions AccountStoreOptions(StoreOptions options) {
  options.sync_delay = std::min(options.sync_delay, kUrgentSyncDelay);
  options.save_failed = "保存帐号配置文件失败：{}";
  options.save_ok = "保存帐号配置文件成功：{}";
  options.read_error = [](const Error& reason) {
    Error inner("读取帐号配置文件出错: " + reason.Message(), reason);
    return Error("加载数据出错: " + inner.Message(), inner);
  };
  return options;
}

}  // namespace

// The name becomes a directory name under the configuration directory.
bool AcceptableUname(const std::string& uname) {
  if (uname.empty() || uname == "." || uname == "..") return false;
  for (size_t i = 0; i < uname.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(uname[i]);
    // Bytes from 0x80 up pass this line, so names in Chinese or other UTF-8 text are accepted.
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    // C1 control characters (U+0080 to U+009F) in UTF-8.
    if (c == 0xC2 && i + 1 < uname.size() && static_cast<unsigned char>(uname[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(uname[i + 1]) <= 0x9F) {
      return false;
    }
  }
  return true;
}

Error NewUnameError(const std::string& uname) {
  // Must come first: it refuses the empty name, on which front() below would be undefined.
  if (!AcceptableUname(uname)) {
    return Error("用户名不可用：不能为空、\".\"或\"..\"，也不能含有\"/\"、\"\\\"或控制字符");
  }
  if (uname.find(',') != std::string::npos) {
    return Error(fmt::format("用户名不可用：{} 含有逗号\",\"", uname));
  }
  if (uname.front() == '.') {
    return Error(fmt::format("用户名不可用：{} 以\".\"开头", uname));
  }
  // The files korven keeps beside the account directories: every data file,
  // its temporary, backup and set-aside copies end in ".yaml" (main.yaml
  // too), each store's change journal in ".journal" or ".journal.old"; the
  // others are matched with any suffix a writer might add. Case is
  // ignored so that the rule also holds on case-insensitive file systems.
  const std::string lower = ToLower(uname);
  // The length test has to precede the subtraction, which would wrap around for a name shorter
  // than the tail.
  auto ends_with = [&](std::string_view tail) {
    return lower.size() >= tail.size() &&
           lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
  };
  // Matches the file name alone or followed by a dot: "Known_Hosts" and "known_hosts.old" are
  // refused, "known_hosts2" is not.
  auto names_file = [&](std::string_view file) {
    return lower.rfind(file, 0) == 0 && (lower.size() == file.size() || lower[file.size()] == '.');
  };
  if (ends_with(".yaml") || ends_with(".journal") || ends_with(".journal.old") ||
      names_file("known_hosts") || names_file("initial_admin_password")) {
    return Error(fmt::format("用户名不可用：{} 与配置目录中的文件同名", uname));
  }
  return Error();
}

Error NewPasswordError(const std::string& uname, const std::string& password) {
  // Counts code points, not bytes: "é" is C3 A9, of which only C3 is counted, so eight Chinese
  // characters of three bytes each count as 8 and not 24.
  size_t chars = 0;
  for (char c : password) {
    // UTF-8 continuation bytes belong to the character before them.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  if (chars < kMinPasswordChars || ToLower(password) == ToLower(uname)) {
    return Error("密码至少8个字符，且不能与帐号相同");
  }
  return Error();
}

// store_ receives this object as its codec and calls back into it. It is declared last in the
// class, so the map and options it needs are built before it and destroyed after it; keep that
// order when adding members.
AccountManager::AccountManager(const std::string& dir, const std::string& name,
                               AccountOptions options)
    : options_(std::move(options)),
      initial_pwd_file_((std::filesystem::path(dir.empty() ? "." : dir) / "initial_admin_password")
                            .lexically_normal()
                            .string()),
      store_(dir, name, "account", this, AccountStoreOptions(options_.store)) {
  if (RAND_bytes(tag_key_.data(), static_cast<int>(tag_key_.size())) != 1) {
    // A known key would let anyone test passwords against the shown tags.
    LogFatal("无法生成密码摘要标记密钥");
  }
}

// Stops the store while the members its codec calls use still exist. This also runs when
// NewAccountManager gives up after a failed load, before the save task was ever started.
AccountManager::~AccountManager() { store_.Stop(); }

Result<std::string> AccountManager::encryptPassword(const std::string& password) const {
  return HashPassword(password, options_.pwd_cost);
}

PasswordCheck AccountManager::checkPassword(const std::string& password,
                                            const std::string& stored) const {
  return CheckPassword(password, stored, options_.salt, options_.pwd_cost);
}

std::string AccountManager::PasswordTag(const std::string& stored) const {
  std::string_view key(reinterpret_cast<const char*>(tag_key_.data()), tag_key_.size());
  // 16 of the 32 bytes of the MAC are kept, which gives 32 hex digits. The key is drawn by each
  // manager, so tags cannot be compared across restarts.
  return HexEncode(HmacSha256(key, stored).substr(0, 16));
}

bool AccountManager::MustChangePassword(const std::string& uname) const {
  MutexLock lock(initial_mu_);
  return !initial_uname_.empty() && initial_uname_ == uname;
}

// Restores after a restart what CreateInitialAdmin noted in memory, since initial_uname_ is not
// stored. If the file still holds the password of "admin", the change stays demanded; if it does
// not, the file is deleted. A file that cannot be read is left in place with a warning, and no
// change is demanded.
void AccountManager::CheckInitialPasswordFile() {
  struct stat st;
  if (::lstat(initial_pwd_file_.c_str(), &st) != 0) return;
  auto text = ReadWholeFile(initial_pwd_file_);
  if (!text.ok()) {
    WriteLog(LOG_LEVL_WARNING, text.error().Message());
    return;
  }
  std::string password = *text;
  // CreateInitialAdmin ends the file with a newline that is not part of the password; an editor
  // may have added others.
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
    password.pop_back();
  }
  auto admin = GetAccount(kInitialAdmin);
  // An empty file or a missing "admin" account also falls through to the deletion below.
  if (admin.ok() && !password.empty() && checkPassword(password, (*admin)->Pwd()).match) {
    MutexLock lock(initial_mu_);
    initial_uname_ = kInitialAdmin;
    return;
  }
  // The password was changed before changes removed the file: it only
  // keeps an old password around.
  if (::unlink(initial_pwd_file_.c_str()) == 0) {
    WriteLog(LOG_LEVL_INFO,
             fmt::format("初始管理员密码已不再有效，已删除文件：{}", initial_pwd_file_));
  }
}

void AccountManager::ForgetInitialPassword(const std::string& uname) {
  std::string msg_id;
  bool generated = false;
  {
    // The lock covers only taking the state. Swapping the id out and clearing the name mean that
    // of two password changes at once only one withdraws the notice and deletes the file, and
    // neither does so while holding the lock.
    MutexLock lock(initial_mu_);
    // The first-start notice asks for this change, whether the password was
    // generated or configured.
    if (uname == kInitialAdmin) msg_id.swap(initial_msg_id_);
    generated = !initial_uname_.empty() && initial_uname_ == uname;
    if (generated) initial_uname_.clear();
  }
  if (!msg_id.empty() && options_.messages) options_.messages->RemoveMessage(msg_id);
  if (!generated) return;
  // A file that is already gone (ENOENT) counts as deleted and is not logged.
  if (::unlink(initial_pwd_file_.c_str()) == 0) {
    WriteLog(LOG_LEVL_INFO, fmt::format("初始管理员密码已修改，已删除文件：{}", initial_pwd_file_));
  } else if (errno != ENOENT) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("初始管理员密码已修改，但无法删除文件 {}：{}",
                                         initial_pwd_file_, ErrnoText(errno)));
  }
}

// All or nothing: the records are gathered in a vector first, and AccountMap is touched only once
// every one has been read, so an error in the last record leaves no half-filled map. A null list
// means no accounts and is not an error.
Error AccountManager::DecodeRecords(const nlohmann::json& list) {
  if (list.is_null()) return Error();
  if (!list.is_array()) {
    return Error(fmt::format("'account' expected a list, got {}", list.type_name()));
  }
  std::vector<AccountPtr> accounts;
  for (const json& item : list) {
    RecordReader r(item);
    AccountInfo info;
    info.Uname = r.String("uname");
    info.Pwd = r.String("pwd");
    int64_t type = r.Int("type");
    info.Remark = r.String("remark");
    int64_t status = r.Int("status");
    info.CTime = r.Int("ctime");
    info.MTime = r.Int("mtime");
    info.LTime = r.Int("ltime");
    info.LIP = r.String("lip");
    if (r.error()) return r.error();
    // Checked before the narrowing casts. A stored type of 4294967297 would otherwise typically be
    // cut down to 1, which is ACC_TYPE_ADMIN.
    if (type < INT_MIN || type > INT_MAX || status < INT_MIN || status > INT_MAX) {
      return Error(fmt::format("account {}: type or status out of range", info.Uname));
    }
    info.Type = static_cast<int>(type);
    info.Status = static_cast<int>(status);
    accounts.push_back(std::make_shared<Account>(std::move(info)));
  }
  for (auto& a : accounts) AccountMap.Store(a->Uname(), a);
  return Error();
}

namespace {
// The one record form for both the full save and the journal, with the same keys that
// DecodeRecords reads; a new stored field has to be added in both places. PwdGen and DisableGen
// are left out because they count only within a run.
ordered_json AccountRecord(const AccountInfo& a) {
  ordered_json rec = ordered_json::object();
  rec["uname"] = a.Uname;
  rec["pwd"] = a.Pwd;
  rec["type"] = a.Type;
  rec["remark"] = a.Remark;
  rec["status"] = a.Status;
  rec["ctime"] = a.CTime;
  rec["mtime"] = a.MTime;
  rec["ltime"] = a.LTime;
  rec["lip"] = a.LIP;
  return rec;
}
}  // namespace

nlohmann::ordered_json AccountManager::EncodeRecords() {
  ordered_json list = ordered_json::array();
  // Each record is consistent in itself, but the list is not one moment in time: an account may
  // change while the others are being copied.
  for (const auto& [uname, account] : AccountMap.Snapshot()) {
    list.push_back(AccountRecord(account->Snapshot()));
  }
  return list;
}

void AccountManager::RecordChange(const std::string& uname) {
  // The record is built from the map when the store asks for it, so it holds the account's whole
  // current state and not just the one change. An account no longer in the map yields nullopt,
  // which stands for its removal. Call this after the change and outside Account::Update, because
  // Snapshot takes the same non-recursive lock.
  store_.RecordChange(uname, [&]() -> std::optional<JournalRecord> {
    auto account = AccountMap.Load(uname);
    if (!account) return std::nullopt;
    return JournalRecord{AccountRecord((*account)->Snapshot()), ""};
  });
}

// The generated password is written to its file before the account is added. In the other order a
// failed write would leave an administrator whose password nobody knows. After a failure the store
// stays without accounts, so the next start tries again.
void AccountManager::CreateInitialAdmin() {
  std::string password;
  if (options_.initial_password) {
    password = *options_.initial_password;
  } else {
    // No configured password: make one and leave it where only the owner of
    // the installation can read it.
    auto generated = RandomPassword();
    const std::string& path = initial_pwd_file_;
    Error err = generated.ok() ? WriteSecretFile(path, *generated + "\n") : generated.error();
    if (err) {
      WriteLog(LOG_LEVL_ERROR,
               fmt::format("初始管理员密码无法写入文件 {}，未创建初始管理员帐号：{}", path,
                           err.Message()));
      return;
    }
    password = *generated;
    WriteLog(LOG_LEVL_INFO, fmt::format("初始管理员密码已写入文件：{}", path));
  }
  // This runs before the manager is handed out, so AccRightMgr is still null and AddAccount loads
  // no rights here.
  auto added = AddAccount(ACC_TYPE_ADMIN, kInitialAdmin, password, "管理员");
  if (!added.ok()) {
    WriteLog(LOG_LEVL_ERROR, added.error().Message());
    return;
  }
  WriteLog(LOG_LEVL_INFO, std::string("创建初始管理员帐号:admin") + ",请尽快修改");
  std::string msg_id;
  if (options_.messages) {
    msg_id = options_.messages->AddMessage(
        "", std::string("初次启动创建初始管理员帐号:admin") + ",请尽快登陆修改");
  }
  MutexLock lock(initial_mu_);
  initial_msg_id_ = msg_id;
  // Only a generated password has to be changed before anything else; a configured one merely gets
  // the notice.
  if (!options_.initial_password) initial_uname_ = kInitialAdmin;
}

Error AccountManager::NewAccountError(const std::string& uname) const {
  if (Error refused = NewUnameError(uname)) return refused;
  if (AccountMap.Load(uname)) return Error(fmt::format("Uname {} exists", uname));
  return Error();
}

Result<AccountPtr> AccountManager::AddAccount(int type, const std::string& uname,
                                              const std::string& pwd, const std::string& remark) {
  // Hashing takes a while: not for a name that cannot be had.
  if (Error refused = NewAccountError(uname)) return refused;
  auto digest = encryptPassword(pwd);
  if (!digest.ok()) return digest.error();
  int64_t now = Now();
  AccountInfo info;
  info.Uname = uname;
  info.Pwd = std::move(*digest);
  info.Type = type;
  info.Remark = remark;
  info.Status = ACC_ENABLE;
  info.CTime = now;
  info.MTime = now;
  auto account = std::make_shared<Account>(std::move(info));
  // This decides between two callers adding the same name. Both may pass the check above while
  // they hash, but only one gets its account stored; the other gets the "exists" error and its
  // digest is dropped.
  auto [stored, existed] = AccountMap.LoadOrStore(uname, account);
  if (existed) return Error(fmt::format("Uname {} exists", uname));
  RecordChange(uname);
  if (auto* rights = AccRightMgr.load()) rights->InitAccRightByName(uname);
  return account;
}

Result<AccountPtr> AccountManager::GetAccount(const std::string& uname) const {
  if (auto a = AccountMap.Load(uname)) return *a;
  return Error(fmt::format("Uname {} not found", uname));
}

// Filters a snapshot of the map, then cuts out one page, counted from 1. With 12 matches, page 2
// of 10 gives start 10 and end 12, so two accounts are returned with the count 12. A page past the
// end shows the last match: page 5 gives start 40, pulled back to 11, and end 50, cut to 12. Page
// 0 gives an empty list with the count.
std::pair<int, std::vector<AccountPtr>> AccountManager::SearchAccountList(const std::string& uname,
                                                                          int type, int status,
                                                                          int page,
                                                                          int limit) const {
  std::vector<AccountPtr> passed;
  for (const auto& [name, account] : AccountMap.Snapshot()) {
    AccountInfo a = account->Snapshot();
    if (type != 0 && a.Type != type) continue;
    if (status != ACC_STATUS_NONE && a.Status != status) continue;
    if (!uname.empty() && a.Uname != uname) continue;
    passed.push_back(account);
  }
  int64_t n = static_cast<int64_t>(passed.size());
  if (n == 0) return {0, {}};
  // Multiplied in 64 bits, since page and limit are both int and their product may not fit one:
  // 100000 times 100000 is 10000000000.
  int64_t start = static_cast<int64_t>(limit) * (page - 1);
  if (start >= n) start = n - 1;
  if (start < 0) start = 0;
  int64_t end = static_cast<int64_t>(page) * limit;
  if (end > n) end = n;
  if (end < 0) end = 0;
  std::vector<AccountPtr> out;
  for (int64_t i = start; i < end; ++i) out.push_back(passed[static_cast<size_t>(i)]);
  return {static_cast<int>(n), std::move(out)};
}

// Works on a snapshot, so the slow password check holds no lock on the account. The status is
// tested before the password, so a disabled account is told so whatever password was sent.
Result<AccountPtr> AccountManager::AccountLogin(const std::string& uname, const std::string& pwd,
                                                const std::string& ip) {
  auto found = GetAccount(uname);
  if (!found.ok()) return found;
  AccountPtr account = *found;
  AccountInfo a = account->Snapshot();
  if (a.Status != ACC_ENABLE) return DisabledLogin(uname);
  const PasswordCheck check = checkPassword(pwd, a.Pwd);
  if (!check.match) return WrongPassword(uname);
  // An old form of digest is replaced now that the password is at hand. It
  // is the same password: PwdGen stays, so the account's sessions go on.
  std::string newer;
  if (check.stale) {
    // If the new digest cannot be made, the login still succeeds and the old digest stays until a
    // later login tries again.
    if (auto digest = encryptPassword(pwd); digest.ok()) newer = std::move(*digest);
  }
  // Not counted as a change: the next save for another reason writes them.
  int64_t now = Now();
  bool rewritten = false;
  account->Update([&](AccountInfo& info) {
    info.LIP = ip;
    info.LTime = now;
    // Unless the password changed meanwhile.
    if (!newer.empty() && info.Pwd == a.Pwd) {
      info.Pwd = newer;
      rewritten = true;
    }
  });
  // Only a replaced digest is journalled; the address and time of a login alone are not.
  if (rewritten) RecordChange(uname);
  if (auto* rights = AccRightMgr.load()) rights->InitAccRightByName(uname);
  return account;
}

Error AccountManager::RefusedLogin(const std::string& uname) const {
  auto found = GetAccount(uname);
  if (!found.ok()) return found.error();
  if ((*found)->Status() != ACC_ENABLE) return DisabledLogin(uname);
  return WrongPassword(uname);
}

Error AccountManager::CheckOldPassword(const std::string& uname, const std::string& oldpwd) const {
  auto found = GetAccount(uname);
  if (!found.ok()) return found.error();
  if (!checkPassword(oldpwd, (*found)->Pwd()).match) {
    return Error(fmt::format("帐号： {} 密码错误", uname));
  }
  return Error();
}

Error AccountManager::UpdatePwd(const std::string& uname, const std::string& oldpwd,
                                const std::string& newpwd) {
  if (newpwd.empty()) return Error("新密码为空，忽略修改密码");
  auto found = GetAccount(uname);
  if (!found.ok()) return found.error();
  // Check and hashing are both done before the account's lock is taken, so readers of the account
  // do not wait for them.
  if (!oldpwd.empty()) {
    if (Error wrong = CheckOldPassword(uname, oldpwd)) return wrong;
  }
  auto digest = encryptPassword(newpwd);
  if (!digest.ok()) return digest.error();
  int64_t now = Now();
  (*found)->Update([&](AccountInfo& info) {
    info.Pwd = std::move(*digest);
    info.MTime = now;
    ++info.PwdGen;
  });
  // The new digest is recorded before the initial password file is deleted. If the process ends
  // between the two, the next start finds that the file's password no longer matches and
  // CheckInitialPasswordFile deletes it.
  RecordChange(uname);
  ForgetInitialPassword(uname);
  return Error();
}

Result<AccountPtr> AccountManager::SetStatus(const std::string& uname, int status) {
  auto found = GetAccount(uname);
  if (!found.ok()) return found;
  bool changed = false;
  int64_t now = Now();
  (*found)->Update([&](AccountInfo& info) {
    // Setting the status it already has changes nothing: no new MTime, no journal record, and
    // DisableGen stays, so repeating a disable does not count twice. Disable, enable and disable
    // again raises DisableGen by 2.
    if (info.Status == status) return;
    if (status != ACC_ENABLE) ++info.DisableGen;
    info.Status = status;
    info.MTime = now;
    changed = true;
  });
  if (changed) RecordChange(uname);
  return found;
}

// False for an unknown account and for one that is not itself an enabled administrator, since
// disabling it takes no enabled administrator away.
bool AccountManager::LastEnabledAdmin(const std::string& uname) const {
  auto found = GetAccount(uname);
  if (!found.ok()) return false;
  AccountInfo info = (*found)->Snapshot();
  if (info.Type != ACC_TYPE_ADMIN || info.Status != ACC_ENABLE) return false;
  bool other = false;
  // Returning true goes on to the next account; the walk ends at the first other enabled
  // administrator.
  AccountMap.Range([&](const std::string& name, const AccountPtr& a) {
    if (name == uname) return true;
    AccountInfo i = a->Snapshot();
    other = i.Type == ACC_TYPE_ADMIN && i.Status == ACC_ENABLE;
    return !other;
  });
  return !other;
}

Result<AccountPtr> AccountManager::SetStatusKeepingAnAdmin(const std::string& uname, int status) {
  // One change at a time, so that two administrators disabling each other
  // cannot both pass the check.
  std::lock_guard lock(admin_guard_);
  // With administrators A and B enabled, the first disable passes and the second then finds no
  // other and is refused. Enabling needs no check. The guard orders only calls made through this
  // method; SetStatus does not take it, so a caller that must keep an administrator has to come
  // through here.
  if (status != ACC_ENABLE && LastEnabledAdmin(uname)) return Error(kLastAdminText);
  return SetStatus(uname, status);
}

Result<AccountPtr> AccountManager::SetRemark(const std::string& uname, const std::string& remark) {
  auto found = GetAccount(uname);
  if (!found.ok()) return found;
  int64_t now = Now();
  (*found)->Update([&](AccountInfo& info) {
    info.Remark = remark;
    info.MTime = now;
  });
  // Recorded even when the text is the same as before, unlike SetStatus, because MTime moves each
  // time.
  RecordChange(uname);
  return found;
}

Result<std::unique_ptr<AccountManager>> NewAccountManager(const std::string& dir,
                                                          const std::string& name,
                                                          AccountOptions options) {
  auto mgr = std::make_unique<AccountManager>(dir, name, std::move(options));
  if (Error e = mgr->store_.Load()) return e;
  // Without decoded records an empty map does not mean that there are no accounts, so no
  // administrator is created and the save task is not started.
  if (!mgr->store_.decoded()) return mgr;
  if (mgr->AccountMap.Size() == 0) {
    mgr->CreateInitialAdmin();
  } else {
    mgr->CheckInitialPasswordFile();
  }
  // Started only after the initial administrator has been dealt with, so the task does not run
  // while the first account is still being set up.
  mgr->store_.StartSaveTask();
  return mgr;
}

}  // namespace korven
