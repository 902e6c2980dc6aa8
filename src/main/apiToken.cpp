/*
 * Keeps the API tokens of the accounts in memory and on disk, and answers which token a presented
 * text stands for. One map holds the records by id and a second leads from a token's hash to its
 * id; both change together under mu_. Each change is made in the maps first and then handed to
 * store_ by Journal, once mu_ is released. OpenApiTokenStore loads the saved records before it
 * starts the saving task. The text of a token leaves Create once, in its result; the records carry
 * only its SHA-256 hash.
 */
#include "apiToken.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>

#include "Util.h"

namespace korven {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// kLogin is absent on purpose of lookup: its name comes from the fallback in TokenScopeName, and
// ParseTokenScope refuses "login", so no stored record can carry that scope.
constexpr std::pair<TokenScope, const char*> kScopeNames[] = {
    {TokenScope::kRead, "read"},
    {TokenScope::kOperate, "operate"},
    {TokenScope::kAdmin, "admin"},
    {TokenScope::kMetrics, "metrics"},
};

// Gives two hex digits per byte, so 32 bytes make 64 characters. When the generator fails the
// caller gets an error, never a predictable value.
Result<std::string> RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    return Error("random bytes unavailable");
  }
  return HexEncode(raw);
}

// Used both for single journal records and for the full list, so the two cannot differ in form.
// The keys must match those DecodeRecords reads.
ordered_json TokenRecord(const ApiTokenInfo& t) {
  ordered_json rec = ordered_json::object();
  rec["id"] = t.Id;
  rec["uname"] = t.Uname;
  rec["name"] = t.Name;
  rec["scope"] = TokenScopeName(t.Scope);
  rec["hash"] = t.Hash;
  rec["ctime"] = t.CTime;
  rec["expireat"] = t.ExpireAt;
  rec["lastuse"] = t.LastUse;
  rec["lastip"] = t.LastIp;
  rec["by"] = t.By;
  rec["accctime"] = t.AccCTime;
  rec["acctype"] = t.AccType;
  return rec;
}

StoreOptions TokenStoreOptions(StoreOptions options) {
  // A revocation must hold as surely as a password change.
  options.sync_delay = std::min(options.sync_delay, kUrgentSyncDelay);
  options.save_failed = "保存令牌文件失败：{}";
  options.save_ok = "保存令牌文件成功：{}";
  return options;
}

}  // namespace

std::optional<TokenScope> ParseTokenScope(std::string_view name) {
  for (auto [scope, text] : kScopeNames) {
    if (name == text) return scope;
  }
  return std::nullopt;
}

const char* TokenScopeName(TokenScope scope) {
  for (auto [s, text] : kScopeNames) {
    if (s == scope) return text;
  }
  return "login";
}

// Login and admin reach everything, metrics included. Metrics otherwise stands apart: it reaches
// only itself, and neither read nor operate reaches it. For example, operate reaches read, but
// read does not reach operate, and neither reaches login.
bool ScopeReaches(TokenScope have, TokenScope need) {
  if (have == TokenScope::kLogin || have == TokenScope::kAdmin) return true;
  if (have == TokenScope::kMetrics || need == TokenScope::kMetrics) return have == need;
  // "read" below "operate".
  return need == TokenScope::kRead ||
         (need == TokenScope::kOperate && have == TokenScope::kOperate);
}

// Only the prefix is compared, ignoring case. Find hashes the text exactly as given, so a token
// whose prefix was typed in another case is recognised as one here but matches no record there.
bool IsApiToken(std::string_view token) {
  return token.size() >= kApiTokenPrefix.size() &&
         EqualsIgnoringCase(token.substr(0, kApiTokenPrefix.size()), kApiTokenPrefix);
}

ApiTokenStore::ApiTokenStore(const std::string& dir, const std::string& name, StoreOptions options)
    : clock_(options.clock), store_(dir, name, "token", this, TokenStoreOptions(options)) {}

// Stops the store while the maps and mu_ still exist, since store_ was given a pointer to this
// object.
ApiTokenStore::~ApiTokenStore() { store_.Stop(); }

// The callback reads the record as it is when it runs; an id no longer in the map yields none,
// which is how a removal is told from a change. It takes mu_ itself, so callers must have released
// it.
void ApiTokenStore::Journal(const std::string& id) {
  store_.RecordChange(id, [&]() -> std::optional<JournalRecord> {
    MutexLock lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    return JournalRecord{TokenRecord(it->second), ""};
  });
}

Result<ApiTokenStore::Made> ApiTokenStore::Create(ApiTokenInfo info) {
  auto secret = RandomHex(32);
  if (!secret.ok()) return secret.error();
  Made made;
  made.text = std::string(kApiTokenPrefix) + *secret;
  info.Hash = Sha256Hex(made.text);
  info.CTime = Now();
  info.LastUse = 0;
  // Hash, creation time and last use are set here whatever the caller passed in.
  info.LastIp.clear();
  {
    MutexLock lock(mu_);
    // Counted under the same lock that covers the insertion, so parallel requests for one account
    // cannot together exceed the limit.
    size_t held = 0;
    for (const auto& [id, t] : by_id_) held += t.Uname == info.Uname;
    if (held >= kMaxTokensPerAccount) {
      return Error(fmt::format("帐号 {} 的令牌已达上限 {} 个", info.Uname, kMaxTokensPerAccount));
    }
    // Draws 8 random bytes, 16 hex digits, again until the id is unused. A failure here returns
    // before either map has changed.
    do {
      auto id = RandomHex(8);
      if (!id.ok()) return id.error();
      info.Id = *id;
    } while (by_id_.count(info.Id));
    id_by_hash_[info.Hash] = info.Id;
    by_id_[info.Id] = info;
  }
  Journal(info.Id);
  made.info = std::move(info);
  return made;
}

std::vector<ApiTokenInfo> ApiTokenStore::List(const std::string& uname) const {
  std::vector<ApiTokenInfo> out;
  {
    MutexLock lock(mu_);
    for (const auto& [id, t] : by_id_) {
      if (t.Uname == uname) out.push_back(t);
    }
  }
  // Oldest first; tokens created at the same time keep the order they had in by_id_.
  std::stable_sort(out.begin(), out.end(),
                   [](const ApiTokenInfo& a, const ApiTokenInfo& b) { return a.CTime < b.CTime; });
  return out;
}

std::optional<ApiTokenInfo> ApiTokenStore::Get(const std::string& id) const {
  MutexLock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

// Looks up by hash, so the text itself is never compared with anything stored. ExpireAt is not
// examined: an expired token is still returned, with its record.
std::optional<ApiTokenInfo> ApiTokenStore::Find(std::string_view text) const {
  const std::string hash = Sha256Hex(text);
  MutexLock lock(mu_);
  auto h = id_by_hash_.find(hash);
  if (h == id_by_hash_.end()) return std::nullopt;
  auto it = by_id_.find(h->second);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

bool ApiTokenStore::Revoke(const std::string& id) {
  {
    MutexLock lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    // Must come before the erase below, which destroys the record holding the hash.
    id_by_hash_.erase(it->second.Hash);
    by_id_.erase(it);
  }
  Journal(id);
  return true;
}

std::vector<std::string> ApiTokenStore::RevokeAllOf(const std::string& uname) {
  // The ids are gathered first because Journal needs mu_ free; they are also the result, empty
  // when the account had no tokens.
  std::vector<std::string> ids;
  {
    MutexLock lock(mu_);
    for (auto it = by_id_.begin(); it != by_id_.end();) {
      if (it->second.Uname == uname) {
        ids.push_back(it->first);
        id_by_hash_.erase(it->second.Hash);
        it = by_id_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::string& id : ids) Journal(id);
  return ids;
}

void ApiTokenStore::Touch(const std::string& id, int64_t now, const std::string& ip) {
  {
    MutexLock lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    // Limits how often use of a token causes a write: within kTokenUseResolution of the last
    // recorded use nothing changes, not even the address. A new token has LastUse 0, so its first
    // use is normally recorded.
    if (now - it->second.LastUse < kTokenUseResolution) return;
    it->second.LastUse = now;
    it->second.LastIp = ip;
  }
  Journal(id);
}

Error ApiTokenStore::DecodeRecords(const nlohmann::json& list) {
  if (list.is_null()) return Error();
  if (!list.is_array()) {
    return Error(fmt::format("'token' expected a list, got {}", list.type_name()));
  }
  // Records are collected here first, so an error in any of them leaves the maps untouched. If an
  // id occurs twice, the later record wins.
  std::map<std::string, ApiTokenInfo> loaded;
  for (const json& item : list) {
    RecordReader r(item);
    ApiTokenInfo t;
    t.Id = r.String("id");
    t.Uname = r.String("uname");
    t.Name = r.String("name");
    const std::string scope = r.String("scope");
    t.Hash = r.String("hash");
    t.CTime = r.Int("ctime");
    t.ExpireAt = r.Int("expireat");
    t.LastUse = r.Int("lastuse");
    t.LastIp = r.String("lastip");
    t.By = r.String("by");
    t.AccCTime = r.Int("accctime");
    const int64_t acctype = r.Int("acctype");
    if (r.error()) return r.error();
    auto parsed = ParseTokenScope(scope);
    if (!parsed) return Error(fmt::format("token {}: unknown scope \"{}\"", t.Id, scope));
    // 64 is the length of a SHA-256 hash in hex; only the length is checked, not the digits.
    if (t.Id.empty() || t.Hash.size() != 64) {
      return Error(fmt::format("token \"{}\": no id or hash", t.Id));
    }
    // Checked before the cast below, which would otherwise silently change a value that does not
    // fit an int.
    if (acctype < INT_MIN || acctype > INT_MAX) {
      return Error(fmt::format("token {}: account type out of range", t.Id));
    }
    t.Scope = *parsed;
    t.AccType = static_cast<int>(acctype);
    loaded[t.Id] = std::move(t);
  }
  MutexLock lock(mu_);
  for (auto& [id, t] : loaded) {
    id_by_hash_[t.Hash] = id;
    by_id_[id] = std::move(t);
  }
  return Error();
}

nlohmann::ordered_json ApiTokenStore::EncodeRecords() {
  ordered_json list = ordered_json::array();
  MutexLock lock(mu_);
  for (const auto& [id, t] : by_id_) list.push_back(TokenRecord(t));
  return list;
}

Result<std::unique_ptr<ApiTokenStore>> OpenApiTokenStore(const std::string& dir,
                                                         const std::string& name,
                                                         StoreOptions options) {
  auto store = std::make_unique<ApiTokenStore>(dir, name, std::move(options));
  // A load error is returned before any saving task starts, and the store is discarded with it.
  if (Error e = store->store_.Load()) return e;
  // A file that did not decode was set aside and the store starts empty, as
  // the account store does; it is not saved over until looked at.
  if (store->store_.decoded()) store->store_.StartSaveTask();
  return store;
}

}  // namespace korven
