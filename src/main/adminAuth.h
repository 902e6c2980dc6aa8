// Login sessions: a successful login becomes a session with a fresh token that
// the browser sends with every later request. Sessions live in memory only; a
// restart ends them all.
//
// A session ends at its logout, when it has not been used for the expiry time
// (open event streams and group-control sockets count as use), and when its
// account is disabled, removed, changes type or gets a new password from
// elsewhere. Whoever holds something for a session (event streams, group
// control) listens for its end and lets go.
//
// Tokens are 32 lower-case hex digits: an HMAC of the user name, the login
// second and the client address under a key drawn at random when the manager
// is made, so nobody can work out another session's token.
//
// API tokens (apiToken.h) are a second way in: a token presented in the
// Authorization header yields a session object of its own, kept while the
// token is in use, with the token's scope. It ends when the token is
// revoked or expires, and is refused while its account is disabled, and
// for good once the account is removed or made anew, or changes type. A
// password change leaves tokens alone: they are credentials of their own,
// listed and revoked one by one, and rotating a password must not stop
// every pipeline; an administrator's reset of another account's password
// (the step taken when an account is taken over) revokes them all.
//
// Repeated failed logins are slowed down per client address and per account
// (adminAuth_throttle.h); the answers keep their texts.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "adminAuth_throttle.h"
#include "apiToken.h"
#include "clock.h"
#include "error.h"
#include "sessionToken.h"
#include "syncMap.h"

namespace korven {

class Account;
class AccountManager;
class PeriodicTask;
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
  // What the account was when the session began; a change of either ends it.
  int TypeAtLogin = 0;
  std::atomic<uint64_t> PwdGenAtLogin{0};
  uint64_t DisableGenAtLogin = 0;
  // Open event streams and group-control sockets: while any is open the
  // session is in use and does not expire.
  std::atomic<int> Holds{0};
  std::atomic<bool> Ended{false};
  // What the caller may do: kLogin for a login, else the API token's scope.
  TokenScope Scope = TokenScope::kLogin;
  std::string TokenId;  // the API token's id; "" for a login

  // Sets Token from Uname, LoginTime and LoginIp under `key` and returns it.
  std::string Make_token(std::span<const unsigned char> key);
};

using AdminPtr = std::shared_ptr<Admin>;

// Counts as use of a session for as long as it lives (an open stream or socket).
class SessionHold {
 public:
  SessionHold() = default;
  explicit SessionHold(AdminPtr session) : session_(std::move(session)) {
    if (session_) ++session_->Holds;
  }
  ~SessionHold() {
    if (session_) --session_->Holds;
  }
  SessionHold(SessionHold&& o) noexcept : session_(std::move(o.session_)) {}
  SessionHold& operator=(SessionHold&& o) noexcept {
    if (this != &o) {
      if (session_) --session_->Holds;
      session_ = std::move(o.session_);
    }
    return *this;
  }
  SessionHold(const SessionHold&) = delete;
  SessionHold& operator=(const SessionHold&) = delete;
  const AdminPtr& session() const { return session_; }

 private:
  AdminPtr session_;
};

class AdminAuth {
 public:
  explicit AdminAuth(std::unique_ptr<AccountManager> accounts, UnixClock clock = UnixNow,
                     LoginThrottleOptions throttle = {},
                     std::unique_ptr<ApiTokenStore> tokens = nullptr);
  ~AdminAuth();
  AdminAuth(const AdminAuth&) = delete;
  AdminAuth& operator=(const AdminAuth&) = delete;

  AccountManager* AccountMgr() const { return accounts_.get(); }
  // The manager's clock, Unix seconds.
  int64_t Now() const { return clock_(); }
  // Null when the manager was made without one: then no API token is taken.
  ApiTokenStore* Tokens() const { return tokens_.get(); }

  // A new session, or the account store's login error unchanged. While the
  // address or the account is locked for too many failures the password is
  // not looked at and the answer is the one a wrong password gets;
  // `throttled` (if given) tells whether that happened.
  Result<AdminPtr> User_login(const std::string& uname, const std::string& pwd,
                              const std::string& ip, int loginType, bool* throttled = nullptr);
  // Ends the session of `token`, if any; the account's LTime becomes the
  // session's login time.
  void User_loginout(const std::string& token);
  // The session of `token` (exact match), refreshed; or "Token error" when
  // there is none or it has just ended (expired, or its account changed).
  // An API token is never a login token here.
  Result<AdminPtr> Check_token(const std::string& token);
  // The session of a token as a request presents it: an API token is looked
  // up when it came from the Authorization header and refused from anywhere
  // else. A refused API token counts against `client` (host and port) in
  // the login throttle, and none is looked at while `client` is locked.
  Result<AdminPtr> Check_request(const PresentedToken& token, const std::string& client);
  // Revokes the API token `id`: refused from now on, its streams end. False
  // when there was none (already revoked).
  bool RevokeApiToken(const std::string& id);
  // Revokes every API token of `uname`.
  void RevokeApiTokensOf(const std::string& uname);

  // Called once for every session that ends, whatever ended it, on the thread
  // that ended it; must not block. Add listeners before serving requests.
  using SessionEndListener = std::function<void(const Admin& ended)>;
  void AddSessionEndListener(SessionEndListener listener);
  // Ends every session of `uname` except the one of `keep_token` (the session
  // that changed its own password keeps going).
  void EndSessionsOf(const std::string& uname, const std::string& keep_token = "");
  // The session of `keep_token` takes the account's current password as its
  // own (after it changed its own password), so it goes on.
  void AdoptPassword(const std::string& keep_token);
  // Sessions unused for this many seconds end; 0: never.
  void SetExpireSeconds(int64_t seconds) { expire_seconds_ = seconds; }
  // Ends every session that expired or whose account changed; run
  // periodically, so that nothing an ended session holds stays open.
  void Sweep();
  // Runs Sweep every `period` until the manager goes.
  void StartSweep(std::chrono::nanoseconds period);
  size_t SessionCount() const { return AdminMap.Size(); }

 private:
  std::unique_ptr<AccountManager> accounts_;
  UnixClock clock_;
  LoginThrottle throttle_;
  // Why `session` must end now, or null when it may go on.
  const char* EndReason(const Admin& session, int64_t now) const;
  void End(const AdminPtr& session, const char* why);
  void Notify(const Admin& ended);
  Result<AdminPtr> Check_api_token(const std::string& token, const std::string& client);
  // Why the token `info` is not honoured at `now`, or null; `account` gets
  // its account when it is.
  const char* ApiRefusal(const ApiTokenInfo& info, int64_t now, AccountPtr* account) const;
  void EndApiSession(const std::string& id, const char* why);
  // Ends the sessions of tokens (of `uname` only, when given) that are no
  // longer honoured.
  void EndRefusedApiSessions(int64_t now, const std::string* uname);

  std::array<unsigned char, 32> token_key_{};
  std::atomic<int64_t> expire_seconds_{0};
  SyncMap<std::string, AdminPtr> AdminMap;
  std::unique_ptr<ApiTokenStore> tokens_;
  // Sessions of API tokens in use, by token id.
  SyncMap<std::string, AdminPtr> api_sessions_;
  std::mutex listeners_mu_;
  std::vector<SessionEndListener> listeners_;
  // Last: stops before the members it reads go.
  std::unique_ptr<PeriodicTask> sweeper_;
};

// Opens the account store over `dir`/"admin" and the API token store over
// `dir`/"api_tokens", and makes the session manager.
Result<std::unique_ptr<AdminAuth>> NewAdminAuth(const std::string& dir, AccountOptions options,
                                                LoginThrottleOptions throttle = {});

}  // namespace korven
