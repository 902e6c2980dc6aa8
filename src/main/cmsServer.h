// The process-wide managers and their creation and final saves.
//
// Each manager is created once by Init_cms_obj, in a fixed order, before any
// request can arrive; the accessors return null before that.
#pragma once

#include <string>

#include "error.h"

namespace korven {

class AccRightManager;
class AndroidBatch;
class AdminAuth;
class AuditLog;
class Hub;
struct RouteTable;
class CDataManager;
class DeviceApi;
class EventMutexManager;
class MessageManager;
class OrbSDK;
class TermManager;
struct ApiCall;
struct ControllerContext;

MessageManager* SystemMsg();
AdminAuth* Author();
EventMutexManager* EventMgr();
CDataManager* CDataMgr();
Hub* SSEHub();
TermManager* TermMgr();
AccRightManager* AccRightMgr();
OrbSDK* OrbSdk();
DeviceApi* DeviceAPI();
// Batch creation and update of instances; null before Init_device_obj.
AndroidBatch* AndroidBatchMgr();
// Why the server cannot do its work yet ("" when it can): a store not
// loaded, the terminal manager or group control not started. The HTTP
// server answering is the rest.
std::string NotReadyReason();

// The audit trail; null before Init_audit.
AuditLog* AuditTrail();

// The HTTP routes over the managers: the web root and the share as
// configured, the API, the event hub and the device routes.
RouteTable MakeRouteTable();

// The managers as the controllers of the management API see them, read at
// the moment of the call (some are made after the HTTP server starts).
ControllerContext ControllersContext();
// One management call over the process's managers.
std::string HandleApiCall(const ApiCall& call);

// Creates every manager that does not exist yet. A store whose data file
// cannot be read stops the creation with its error: starting without it would
// lose or hide the operator's data.
Error Init_cms_obj();
// Creates device access (SDK and container management, the device API
// client) from the settings, and starts the terminal manager's start-up
// registration and periodic check over it. REQUIRES: Init_cms_obj succeeded and the main
// configuration has been applied (it may move the share root).
void Init_device_obj();
// Opens the audit trail in AuditDirFor(CONFIG_PATH) with the retention of
// AUDIT_RETENTION_DAYS. Apart from Init_cms_obj, since the trail lives
// beside the configuration directory, not in it. REQUIRES: Init_cms_obj
// succeeded.
void Init_audit();
// Saves every store; a store that fails reports it and the rest still save.
void Persistence_cms_obj();

}  // namespace korven
