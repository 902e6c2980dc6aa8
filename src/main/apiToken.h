// API tokens: named, revocable credentials that scripts and CI pipelines
// present instead of a person's login. Each belongs to one account, has a
// scope that narrows what the account may do, and an expiry.
//
// The text of a token ("kvt_" and 64 hex digits, 256 random bits) is shown
// once, when it is made; the store keeps only its SHA-256, beside the
// accounts in "api_tokens.yaml" under the top key "token", with the journal
// discipline of every store (an answered creation or revocation survives a
// kill).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "threadSafety.h"
#include "yamlStore.h"

namespace korven {

// What a caller may do. A login reaches all its account may; a token
// reaches less: "read" the calls that only read and the event stream,
// "operate" also the acts on devices, "admin" all a login reaches, and
// "metrics" only the metrics endpoint.
enum class TokenScope : unsigned char { kLogin, kRead, kOperate, kAdmin, kMetrics };

std::optional<TokenScope> ParseTokenScope(std::string_view name);
const char* TokenScopeName(TokenScope scope);
// Whether a caller of scope `have` reaches what needs `need` (kRead,
// kOperate, kAdmin or kMetrics).
bool ScopeReaches(TokenScope have, TokenScope need);

inline constexpr std::string_view kApiTokenPrefix = "kvt_";
// Whether `token` is written as an API token (as a request carries it,
// after lower-casing).
bool IsApiToken(std::string_view token);

struct ApiTokenInfo {
  std::string Id;  // 16 hex digits, how the token is named once made
  std::string Uname;
  std::string Name;
  TokenScope Scope = TokenScope::kRead;
  std::string Hash;  // SHA-256 of the text, hex
  int64_t CTime = 0;
  int64_t ExpireAt = 0;
  int64_t LastUse = 0;
  std::string LastIp;
  std::string By;  // the account that made it
  // The account as it was when the token was made: a token of an account
  // made anew under the same name, or of a changed type, is not honoured.
  int64_t AccCTime = 0;
  int AccType = 0;
};

// Who may hold how many tokens: bounds the store whatever a client sends.
inline constexpr size_t kMaxTokensPerAccount = 100;
// Last use is written at most this often per token.
inline constexpr int64_t kTokenUseResolution = 60;

class ApiTokenStore final : private YamlStore::Codec {
 public:
  // Use OpenApiTokenStore.
  ApiTokenStore(const std::string& dir, const std::string& name, StoreOptions options);
  ~ApiTokenStore() override;

  struct Made {
    std::string text;  // the only time it is known
    ApiTokenInfo info;
  };
  // `info` gives everything but Id, Hash, CTime and the last use. Errors:
  // the account already holds kMaxTokensPerAccount, or no random source.
  Result<Made> Create(ApiTokenInfo info);
  // The tokens of `uname`, oldest first (those of one second in any order).
  std::vector<ApiTokenInfo> List(const std::string& uname) const;
  std::optional<ApiTokenInfo> Get(const std::string& id) const;
  // The token whose text is `text`, if any.
  std::optional<ApiTokenInfo> Find(std::string_view text) const;
  // Removes the token; false when there was none (also for the second of
  // two revocations at once).
  bool Revoke(const std::string& id);
  // Removes every token of `uname`; returns their ids.
  std::vector<std::string> RevokeAllOf(const std::string& uname);
  // Notes a use at `now` from `ip`; written when the last one noted is at
  // least kTokenUseResolution old.
  void Touch(const std::string& id, int64_t now, const std::string& ip);

  Error SaveToYaml() { return store_.SaveToYaml(); }
  YamlStore& Store() { return store_; }

 private:
  friend Result<std::unique_ptr<ApiTokenStore>> OpenApiTokenStore(const std::string&,
                                                                  const std::string&, StoreOptions);
  Error DecodeRecords(const nlohmann::json& list) override;
  nlohmann::ordered_json EncodeRecords() override;
  JournalShape Shape() const override { return {{"id"}, false}; }
  void Journal(const std::string& id);
  int64_t Now() const { return clock_(); }

  const UnixClock clock_;
  mutable Mutex mu_;
  std::map<std::string, ApiTokenInfo> by_id_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> id_by_hash_ GUARDED_BY(mu_);
  YamlStore store_;
};

// Opens `dir`/`name`.yaml and starts its save task.
Result<std::unique_ptr<ApiTokenStore>> OpenApiTokenStore(const std::string& dir,
                                                         const std::string& name,
                                                         StoreOptions options = {});

}  // namespace korven
