#include "adminAuth.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "Util.h"
#include "accountMgr.h"
#include "lgCoreLogger.h"
#include "periodicTask.h"

namespace korven {

std::string Admin::Make_token(std::span<const unsigned char> key) {
  std::string text = fmt::format("{}_{}_{}", Uname, LoginTime, LoginIp);
  std::string_view raw_key(reinterpret_cast<const char*>(key.data()), key.size());
  // 16 bytes keep the token's established form of 32 hex digits.
  Token = HexEncode(HmacSha256(raw_key, text).substr(0, 16));
  return Token;
}

AdminAuth::AdminAuth(std::unique_ptr<AccountManager> accounts, UnixClock clock,
                     LoginThrottleOptions throttle, std::unique_ptr<ApiTokenStore> tokens)
    : accounts_(std::move(accounts)),
      clock_(std::move(clock)),
      throttle_(std::move(throttle)),
      tokens_(std::move(tokens)) {
  if (RAND_bytes(token_key_.data(), static_cast<int>(token_key_.size())) != 1) {
    // Without a secret key tokens could be computed by anyone.
    LogFatal("无法生成登录令牌密钥");
  }
}

AdminAuth::~AdminAuth() { sweeper_.reset(); }

void AdminAuth::StartSweep(std::chrono::nanoseconds period) {
  sweeper_ = std::make_unique<PeriodicTask>(period, [this] { Sweep(); });
}

Result<AdminPtr> AdminAuth::User_login(const std::string& uname, const std::string& pwd,
                                       const std::string& ip, int loginType, bool* throttled) {
  const bool known = accounts_->GetAccount(uname).ok();
  const bool allowed = throttle_.TryAttempt(uname, known, ip);
  if (throttled) *throttled = !allowed;
  if (!allowed) return accounts_->RefusedLogin(uname);
  auto account = accounts_->AccountLogin(uname, pwd, ip);
  if (!account.ok()) return account.error();
  throttle_.Succeeded(uname, ip);
  auto session = std::make_shared<Admin>();
  session->Uname = uname;
  session->LoginIp = ip;
  session->LoginTime = clock_();
  session->LastOPTime = session->LoginTime;
  session->LoginType = loginType;
  session->Acc = *account;
  {
    AccountInfo info = session->Acc->Snapshot();
    session->TypeAtLogin = info.Type;
    session->PwdGenAtLogin = info.PwdGen;
    session->DisableGenAtLogin = info.DisableGen;
  }
  session->Make_token(token_key_);
  AdminMap.Store(session->Token, session);
  WriteLog(LOG_LEVL_DEBUG, "Login OK:", uname, ip, session->LoginTime);
  return session;
}

void AdminAuth::User_loginout(const std::string& token) {
  auto session = AdminMap.Load(token);
  if (!session) return;
  int64_t login_time = (*session)->LoginTime;
  (*session)->Acc->Update([&](AccountInfo& info) { info.LTime = login_time; });
  End(*session, "logout");
}

Result<AdminPtr> AdminAuth::Check_token(const std::string& token) {
  if (IsApiToken(token)) return Error("Token error");
  auto session = AdminMap.Load(token);
  if (!session) return Error("Token error");
  const int64_t now = clock_();
  if (const char* why = EndReason(**session, now)) {
    End(*session, why);
    return Error("Token error");
  }
  (*session)->LastOPTime = now;
  return *session;
}

Result<AdminPtr> AdminAuth::Check_request(const PresentedToken& token, const std::string& client) {
  if (!IsApiToken(token.text)) return Check_token(token.text);
  if (token.bearer) return Check_api_token(token.text, client);
  // Sent where it may have been logged or kept: refused, and counted like
  // any wrong token so that this way is no faster for guessing.
  if (throttle_.AddressAllowed(client)) throttle_.AddressFailed(client);
  return Error("Token error");
}

const char* AdminAuth::ApiRefusal(const ApiTokenInfo& info, int64_t now,
                                  AccountPtr* account) const {
  if (info.ExpireAt != 0 && now >= info.ExpireAt) return "expired";
  auto acc = accounts_->GetAccount(info.Uname);
  if (!acc.ok()) return "account removed";
  const AccountInfo a = (*acc)->Snapshot();
  // An account removed and made again under the same name is another one.
  if (a.CTime != info.AccCTime) return "account removed";
  if (a.Status != ACC_ENABLE) return "account disabled";
  if (a.Type != info.AccType) return "account type changed";
  if (account) *account = *acc;
  return nullptr;
}

Result<AdminPtr> AdminAuth::Check_api_token(const std::string& token, const std::string& client) {
  // While the address is locked nothing is looked up, as for a login.
  if (!tokens_ || !throttle_.AddressAllowed(client)) return Error("Token error");
  const int64_t now = clock_();
  auto info = tokens_->Find(token);
  AccountPtr account;
  const char* why = info ? ApiRefusal(*info, now, &account) : "unknown token";
  if (why) {
    throttle_.AddressFailed(client);
    if (info) EndApiSession(info->Id, why);
    return Error("Token error");
  }
  AdminPtr session;
  if (auto cached = api_sessions_.Load(info->Id);
      cached && !(*cached)->Ended && (*cached)->Acc.get() == account.get()) {
    session = *cached;
  } else {
    auto made = std::make_shared<Admin>();
    made->Uname = info->Uname;
    // Never the token's text: this name reaches logs and listeners.
    made->Token = "api:" + info->Id;
    made->LoginIp = client;
    made->LoginTime = now;
    made->LoginType = LOGIN_MODE_API;
    made->Acc = account;
    const AccountInfo a = account->Snapshot();
    made->TypeAtLogin = a.Type;
    made->PwdGenAtLogin = a.PwdGen;
    made->DisableGenAtLogin = a.DisableGen;
    made->Scope = info->Scope;
    made->TokenId = info->Id;
    api_sessions_.Store(info->Id, made);
    session = std::move(made);
  }
  // A revocation that ran since the lookup ended the session it found,
  // maybe before this one was stored: look again.
  if (!tokens_->Get(info->Id)) {
    EndApiSession(info->Id, "revoked");
    throttle_.AddressFailed(client);
    return Error("Token error");
  }
  session->LastOPTime = now;
  tokens_->Touch(info->Id, now, client);
  return session;
}

bool AdminAuth::RevokeApiToken(const std::string& id) {
  if (!tokens_ || !tokens_->Revoke(id)) return false;
  EndApiSession(id, "revoked");
  return true;
}

void AdminAuth::RevokeApiTokensOf(const std::string& uname) {
  if (!tokens_) return;
  for (const std::string& id : tokens_->RevokeAllOf(uname)) EndApiSession(id, "revoked");
}

void AdminAuth::EndApiSession(const std::string& id, const char* why) {
  auto session = api_sessions_.LoadAndDelete(id);
  if (!session || (*session)->Ended.exchange(true)) return;
  WriteLog(LOG_LEVL_DEBUG, "API token session end:", (*session)->Uname, id, why);
  Notify(**session);
}

const char* AdminAuth::EndReason(const Admin& session, int64_t now) const {
  if (session.Ended) return "ended";
  // The account must still be the one the store holds under this name: a
  // removed account, or one removed and made again, is not the same login.
  auto current = accounts_->GetAccount(session.Uname);
  if (!current.ok() || current->get() != session.Acc.get()) return "account removed";
  AccountInfo info = session.Acc->Snapshot();
  if (info.Status != ACC_ENABLE || info.DisableGen != session.DisableGenAtLogin) {
    return "account disabled";
  }
  if (info.Type != session.TypeAtLogin) return "account type changed";
  if (info.PwdGen != session.PwdGenAtLogin) return "password changed";
  const int64_t expire = expire_seconds_;
  if (expire > 0 && session.Holds == 0 && now - session.LastOPTime > expire) return "expired";
  return nullptr;
}

void AdminAuth::End(const AdminPtr& session, const char* why) {
  // Only the first ender tells the listeners, however many threads race here.
  // The first ender also removes the entry; a later one must not, as a new
  // login may have taken the same token since.
  if (session->Ended.exchange(true)) return;
  if (auto stored = AdminMap.Load(session->Token); stored && stored->get() == session.get()) {
    AdminMap.Delete(session->Token);
  }
  WriteLog(LOG_LEVL_DEBUG, "Session end:", session->Uname, session->LoginIp, why);
  Notify(*session);
}

void AdminAuth::Notify(const Admin& ended) {
  std::vector<SessionEndListener> listeners;
  {
    std::lock_guard lock(listeners_mu_);
    listeners = listeners_;
  }
  for (const auto& listener : listeners) listener(ended);
}

void AdminAuth::AddSessionEndListener(SessionEndListener listener) {
  std::lock_guard lock(listeners_mu_);
  listeners_.push_back(std::move(listener));
}

void AdminAuth::EndSessionsOf(const std::string& uname, const std::string& keep_token) {
  for (const auto& [token, session] : AdminMap.Snapshot()) {
    if (session->Uname == uname && token != keep_token) End(session, "account changed");
  }
  // A token outlives a password change but not its account's disabling:
  // its streams close now rather than at the next sweep.
  EndRefusedApiSessions(clock_(), &uname);
}

void AdminAuth::AdoptPassword(const std::string& keep_token) {
  auto session = AdminMap.Load(keep_token);
  if (!session) return;
  (*session)->PwdGenAtLogin = (*session)->Acc->Snapshot().PwdGen;
}

void AdminAuth::Sweep() {
  const int64_t now = clock_();
  for (const auto& [token, session] : AdminMap.Snapshot()) {
    if (const char* why = EndReason(*session, now)) End(session, why);
  }
  EndRefusedApiSessions(now, nullptr);
}

void AdminAuth::EndRefusedApiSessions(int64_t now, const std::string* uname) {
  if (!tokens_) return;
  for (const auto& [id, session] : api_sessions_.Snapshot()) {
    if (uname && session->Uname != *uname) continue;
    auto info = tokens_->Get(id);
    const char* why = info ? ApiRefusal(*info, now, nullptr) : "revoked";
    // The same name made anew: the session holds the account that went.
    if (!why) {
      auto current = accounts_->GetAccount(session->Uname);
      if (!current.ok() || current->get() != session->Acc.get()) why = "account removed";
    }
    if (why) EndApiSession(id, why);
  }
}

Result<std::unique_ptr<AdminAuth>> NewAdminAuth(const std::string& dir, AccountOptions options,
                                                LoginThrottleOptions throttle) {
  UnixClock clock = options.store.clock;
  StoreOptions store = options.store;
  auto accounts = NewAccountManager(dir, "admin", std::move(options));
  if (!accounts.ok()) return accounts.error();
  auto tokens = OpenApiTokenStore(dir, "api_tokens", std::move(store));
  if (!tokens.ok()) return tokens.error();
  return std::make_unique<AdminAuth>(std::move(*accounts), std::move(clock), std::move(throttle),
                                     std::move(*tokens));
}

}  // namespace korven
