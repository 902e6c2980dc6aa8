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
                     LoginThrottleOptions throttle)
    : accounts_(std::move(accounts)), clock_(std::move(clock)), throttle_(std::move(throttle)) {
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
  std::vector<SessionEndListener> listeners;
  {
    std::lock_guard lock(listeners_mu_);
    listeners = listeners_;
  }
  for (const auto& listener : listeners) listener(*session);
}

void AdminAuth::AddSessionEndListener(SessionEndListener listener) {
  std::lock_guard lock(listeners_mu_);
  listeners_.push_back(std::move(listener));
}

void AdminAuth::EndSessionsOf(const std::string& uname, const std::string& keep_token) {
  for (const auto& [token, session] : AdminMap.Snapshot()) {
    if (session->Uname == uname && token != keep_token) End(session, "account changed");
  }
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
}

Result<std::unique_ptr<AdminAuth>> NewAdminAuth(const std::string& dir, AccountOptions options,
                                                LoginThrottleOptions throttle) {
  UnixClock clock = options.store.clock;
  auto accounts = NewAccountManager(dir, "admin", std::move(options));
  if (!accounts.ok()) return accounts.error();
  return std::make_unique<AdminAuth>(std::move(*accounts), std::move(clock), std::move(throttle));
}

}  // namespace korven
