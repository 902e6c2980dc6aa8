#include "adminAuth.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "accountMgr.h"
#include "lgCoreLogger.h"

namespace korven {

std::string Admin::Make_token(std::span<const unsigned char> key) {
  std::string text = fmt::format("{}_{}_{}", Uname, LoginTime, LoginIp);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  // 16 bytes keep the token's established form of 32 hex digits.
  static const char kDigits[] = "0123456789abcdef";
  std::string token;
  for (unsigned int i = 0; i < 16 && i < len; ++i) {
    token += kDigits[mac[i] >> 4];
    token += kDigits[mac[i] & 15];
  }
  Token = token;
  return token;
}

AdminAuth::AdminAuth(std::unique_ptr<AccountManager> accounts, UnixClock clock)
    : accounts_(std::move(accounts)), clock_(std::move(clock)) {
  if (RAND_bytes(token_key_.data(), static_cast<int>(token_key_.size())) != 1) {
    // Without a secret key tokens could be computed by anyone.
    LogFatal("无法生成登录令牌密钥");
  }
}

AdminAuth::~AdminAuth() = default;

Result<AdminPtr> AdminAuth::User_login(const std::string& uname, const std::string& pwd,
                                       const std::string& ip, int loginType) {
  auto account = accounts_->AccountLogin(uname, pwd, ip);
  if (!account.ok()) return account.error();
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

Result<std::unique_ptr<AdminAuth>> NewAdminAuth(const std::string& dir, AccountOptions options) {
  UnixClock clock = options.store.clock;
  auto accounts = NewAccountManager(dir, "admin", std::move(options));
  if (!accounts.ok()) return accounts.error();
  return std::make_unique<AdminAuth>(std::move(*accounts), std::move(clock));
}

}  // namespace korven
