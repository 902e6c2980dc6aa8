// What a management call is made of, as the controllers and the dispatch
// share it: the call, the per-request session and the managers.
#pragma once

#include <memory>
#include <string>

#include "httpProxy_form.h"

namespace korven {

struct Admin;
class AccRight;
class AccRightManager;
class AdminAuth;
class AndroidBatch;
class AuditLog;
class CDataManager;
class GroupControl;
class MessageManager;
class TermManager;

// The managers the controllers work with, made by the wiring; a null
// member is a manager that does not exist (yet), and its calls do nothing.
struct ControllerContext {
  AdminAuth* auth = nullptr;
  AccRightManager* rights = nullptr;
  TermManager* term = nullptr;
  CDataManager* cdata = nullptr;
  MessageManager* messages = nullptr;
  AndroidBatch* batch = nullptr;
  GroupControl* group = nullptr;
  // The audit trail; null: nothing is recorded.
  AuditLog* audit = nullptr;
  // The ports of the group-control and single-control WebSocket servers.
  std::string group_port;
  std::string single_port;
};

// The call as the controllers see it.
struct ApiCall {
  Form form;
  std::string remote_address;  // host:port of the client
  std::string target;          // the request URI
  std::string host;            // the Host header as sent
  std::string authorization;   // the Authorization header as sent
  // Asked for as a file ("/audit.csv"): a handler that can, answers with
  // an attachment instead of the envelope's data.
  bool export_csv = false;
};

struct CMS_SESSION {
  std::string Control;
  std::string Method;
  std::string Act;
  // The login token; for an API token, once accepted, its session's name
  // ("api:<id>"), so that no handler ever holds the token's text.
  std::string Token;
  bool TokenFromHeader = false;     // sent as "Authorization: Bearer"
  std::shared_ptr<Admin> CurAdmin;  // null for public calls
  // Null for public calls and for accounts whose rights are not loaded.
  std::shared_ptr<AccRight> CurAccRight;
};

}  // namespace korven
