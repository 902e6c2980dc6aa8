// The management API at "/ajax.php": the per-request session, the JSON
// envelope every controller answers in, authorisation and the controllers.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "error.h"
#include "httpProxy_form.h"

namespace korven {

struct Admin;
class AccRight;

// The call as the controllers see it.
struct ApiCall {
  Form form;
  std::string remote_address;  // host:port of the client
  std::string target;          // the request URI
  std::string host;            // the Host header as sent
};

struct CMS_SESSION {
  std::string Control;
  std::string Method;
  std::string Act;
  std::string Token;
  std::shared_ptr<Admin> CurAdmin;  // null for public calls
  // Null for public calls and for accounts whose rights are not loaded.
  std::shared_ptr<AccRight> CurAccRight;
};

// The envelope: {"code":…,"data":…,"msg":…} with sorted keys and no blanks.
class ApiResult {
 public:
  ApiResult();
  ~ApiResult();
  ApiResult(const ApiResult&);
  ApiResult& operator=(const ApiResult&);
  void Set(int code, std::string msg);
  void SetData(const nlohmann::json& data);
  void SetData(nlohmann::json&& data);
  std::string Text() const;

 private:
  int code_ = 800000;
  std::string msg_ = "Unknow error";
  std::unique_ptr<nlohmann::json> data_;
};

inline constexpr const char* kApiBanner = "VESTRAL API SERVER";

// The outcome of AuthCheck: code 200 without an error lets the call go on;
// otherwise the code and the error's message make the rejection's envelope.
struct AuthResult {
  int code = 200;
  Error err;
};

// Checks the token and the role.
AuthResult AuthCheck(CMS_SESSION& session, const ApiCall& call);

// The whole answer to one call (banner, rejection or controller answer).
std::string HandleApiCall(const ApiCall& call);

std::string Ctr_Home(CMS_SESSION& session, const ApiCall& call);
std::string Ctr_Admin(CMS_SESSION& session, const ApiCall& call);
std::string Ctr_Console(CMS_SESSION& session, const ApiCall& call);
std::string Ctr_System(CMS_SESSION& session, const ApiCall& call);
std::string Ctr_MCtrl(CMS_SESSION& session, const ApiCall& call);
std::string Ctr_SCtrl(CMS_SESSION& session, const ApiCall& call);
std::string Ctr_Term(CMS_SESSION& session, const ApiCall& call);
std::string Ctr_Device(CMS_SESSION& session, const ApiCall& call);

}  // namespace korven
