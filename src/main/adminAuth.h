// Login sessions: a successful login becomes a session with a fresh token that
// the browser sends with every later request. Sessions live in memory only; a
// restart ends them all, and nothing ends them by time.
//
// Tokens are 32 lower-case hex digits: an HMAC of the user name, the login
// second and the client address under a key drawn at random when the manager
// is made, so nobody can work out another session's token.
//
// Repeated failed logins are slowed down per client address and per account
// (adminAuth_throttle.h); the answers keep their texts.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "adminAuth_throttle.h"
#include "clock.h"
#include "error.h"
#include "syncMap.h"

namespace korven {

class Account;
class AccountManager;
struct AccountOptions;
using AccountPtr = std::shared_ptr<Account>;

inline constexpr int LOGIN_MODE_CS = 1;
inline constexpr int LOGIN_MODE_API = 2;

// One login session.
struct Admin {
  std::string Uname;
  std::string Token;
  std::string LoginIp;  // host and port of the client
  int64_t LoginTime = 0;
  std::atomic<int64_t> LastOPTime{0};  // when the token was last accepted
  int LoginType = 0;
  AccountPtr Acc;  // shared with the account store

  // Sets Token from Uname, LoginTime and LoginIp under `key` and returns it.
  std::string Make_token(std::span<const unsigned char> key);
};

using AdminPtr = std::shared_ptr<Admin>;

class AdminAuth {
 public:
  explicit AdminAuth(std::unique_ptr<AccountManager> accounts, UnixClock clock = UnixNow,
                     LoginThrottleOptions throttle = {});
  ~AdminAuth();
  AdminAuth(const AdminAuth&) = delete;
  AdminAuth& operator=(const AdminAuth&) = delete;

  AccountManager* AccountMgr() const { return accounts_.get(); }

  // A new session, or the account store's login error unchanged. While the
  // address or the account is locked for too many failures the password is
  // not looked at and the answer is the one a wrong password gets.
  Result<AdminPtr> User_login(const std::string& uname, const std::string& pwd,
                              const std::string& ip, int loginType);
  // Ends the session of `token`, if any; the account's LTime becomes the
  // session's login time.
  void User_loginout(const std::string& token);
  // The session of `token` (exact match), refreshed; or "Token error".
  Result<AdminPtr> Check_token(const std::string& token);

 private:
  std::unique_ptr<AccountManager> accounts_;
  UnixClock clock_;
  LoginThrottle throttle_;
  std::array<unsigned char, 32> token_key_{};
  SyncMap<std::string, AdminPtr> AdminMap;
};

// Opens the account store over `dir`/"admin" and makes the session manager.
Result<std::unique_ptr<AdminAuth>> NewAdminAuth(const std::string& dir, AccountOptions options,
                                                LoginThrottleOptions throttle = {});

}  // namespace korven
