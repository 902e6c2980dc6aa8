#include "adminAuth.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "Util.h"
#include "accountMgr.h"
#include "lgCoreLogger.h"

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

AdminAuth::~AdminAuth() = default;

Result<AdminPtr> AdminAuth::User_login(const std::string& uname, const std::string& pwd,
                                       const std::string& ip, int loginType) {
  const bool known = accounts_->GetAccount(uname).ok();
  if (!throttle_.TryAttempt(uname, known, ip)) return accounts_->RefusedLogin(uname);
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
  AdminMap.Delete(token);
}

Result<AdminPtr> AdminAuth::Check_token(const std::string& token) {
  auto session = AdminMap.Load(token);
  if (!session) return Error("Token error");
  (*session)->LastOPTime = clock_();
  return *session;
}

Result<std::unique_ptr<AdminAuth>> NewAdminAuth(const std::string& dir, AccountOptions options,
                                                LoginThrottleOptions throttle) {
  UnixClock clock = options.store.clock;
  auto accounts = NewAccountManager(dir, "admin", std::move(options));
  if (!accounts.ok()) return accounts.error();
  return std::make_unique<AdminAuth>(std::move(*accounts), std::move(clock), std::move(throttle));
}

}  // namespace korven
