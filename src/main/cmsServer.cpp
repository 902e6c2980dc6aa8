#include "cmsServer.h"

#include <fmt/format.h>

#include <memory>

#include "CustomerData.h"
#include "Util.h"
#include "accRightMgr.h"
#include "adminAuth.h"
#include "androidBatch.h"
#include "audit.h"
#include "cmsServer_api.h"
#include "config.h"
#include "eventMutex.h"
#include "groupCtrl.h"
#include "lgCoreLogger.h"
#include "messageMgr.h"
#include "orbSDK.h"
#include "orbSDK_api.h"
#include "sse.h"
#include "termMgr.h"
#include "upload.h"

namespace korven {
namespace {

// The hub as the tree's and the rights' notifier, so that neither depends on
// the HTTP layer.
class HubNotifier final : public EventNotifier {
 public:
  explicit HubNotifier(Hub* hub) : hub_(hub) {}
  void Broadcast(const std::string& eventType, const std::string& data) override {
    hub_->Broadcast(eventType, data);
  }
  void BroadcastNode(const std::string& eventType, const std::string& data,
                     const std::string& instance) override {
    hub_->BroadcastNode(eventType, data, instance);
  }
  void SendToAccount(const std::string& uname, const std::string& eventType,
                     const std::string& data) override {
    hub_->SendToAccount(uname, eventType, data);
  }
  void GrantsChanged(const std::string& uname, GrantViewPtr grants) override {
    hub_->SetGrants(uname, std::move(grants));
  }

 private:
  Hub* hub_;
};

// Declared in creation order; the rights manager refers to the others.
std::unique_ptr<MessageManager> g_system_msg;
std::unique_ptr<AdminAuth> g_author;
std::unique_ptr<TermManager> g_term_mgr;
std::unique_ptr<EventMutexManager> g_event_mgr;
std::unique_ptr<CDataManager> g_cdata_mgr;
std::unique_ptr<Hub> g_sse_hub;
std::unique_ptr<HubNotifier> g_hub_notifier;
std::unique_ptr<AccRightManager> g_acc_right_mgr;
// Device access, made once the main configuration has fixed the roots.
std::unique_ptr<OrbSDK> g_orb_sdk;
std::unique_ptr<DeviceApi> g_device_api;
std::unique_ptr<AndroidBatch> g_android_batch;
std::unique_ptr<AuditLog> g_audit;

}  // namespace

MessageManager* SystemMsg() { return g_system_msg.get(); }
AdminAuth* Author() { return g_author.get(); }
EventMutexManager* EventMgr() { return g_event_mgr.get(); }
CDataManager* CDataMgr() { return g_cdata_mgr.get(); }
Hub* SSEHub() { return g_sse_hub.get(); }
TermManager* TermMgr() { return g_term_mgr.get(); }
AccRightManager* AccRightMgr() { return g_acc_right_mgr.get(); }
OrbSDK* OrbSdk() { return g_orb_sdk.get(); }
DeviceApi* DeviceAPI() { return g_device_api.get(); }
AndroidBatch* AndroidBatchMgr() { return g_android_batch.get(); }
AuditLog* AuditTrail() { return g_audit.get(); }

std::string NotReadyReason() {
  if (!g_author || !g_acc_right_mgr || !g_cdata_mgr) return "stores not loaded";
  if (!g_term_mgr) return "terminal manager not started";
  if (MCtrl().port() <= 0) return "group control not listening";
  return "";
}

ControllerContext ControllersContext() {
  ControllerContext ctx;
  ctx.auth = Author();
  ctx.rights = AccRightMgr();
  ctx.term = TermMgr();
  ctx.cdata = CDataMgr();
  ctx.messages = SystemMsg();
  ctx.batch = AndroidBatchMgr();
  ctx.group = &MCtrl();
  ctx.audit = AuditTrail();
  ctx.group_port = PROXY_WS_PORT;
  ctx.single_port = PROXY_WS_PORT_SINGLE;
  return ctx;
}

std::string HandleApiCall(const ApiCall& call) { return HandleApiCall(ControllersContext(), call); }

Error Init_cms_obj() {
  // The message list comes first: the account store announces the initial
  // administrator in it.
  if (!g_system_msg) g_system_msg = std::make_unique<MessageManager>();
  if (!g_author) {
    AccountOptions options;
    options.salt = PWD_SALT;
    options.initial_password = INIT_ADMIN_PWD;
    options.messages = g_system_msg.get();
    auto author = NewAdminAuth(CONFIG_PATH, std::move(options));
    if (!author.ok()) return author.error();
    g_author = std::move(*author);
    // A session's group control ends with it: its socket must not relay for
    // a login that is gone.
    g_author->AddSessionEndListener([](const Admin& ended) { MCtrl().EndMCtrl(ended.Token); });
  }
  if (!g_term_mgr) {
    TermOptions term_options;
    term_options.probe_period = std::chrono::seconds(PROBE_INTERVAL);
    // Two misses a period apart would leave a dead board "normal" for up to
    // two periods; the second probe follows the first miss sooner.
    term_options.probe_recheck = term_options.probe_period / 3;
    auto term = NewTermManager(CONFIG_PATH, StoreOptions{}, term_options);
    if (!term.ok()) return term.error();
    g_term_mgr = std::move(*term);
  }
  if (!g_event_mgr) g_event_mgr = std::make_unique<EventMutexManager>();
  if (!g_cdata_mgr) {
    auto cdata = NewCDataManager(CONFIG_PATH, "CData");
    if (!cdata.ok()) return cdata.error();
    g_cdata_mgr = std::move(*cdata);
  }
  if (!g_sse_hub) {
    HubOptions hub_options;
    hub_options.replay.frames = static_cast<size_t>(EVENT_REPLAY_FRAMES);
    hub_options.replay.seconds = EVENT_REPLAY_SECONDS;
    hub_options.check_request = [](const PresentedToken& token, const std::string& client) {
      return g_author->Check_request(token, client);
    };
    g_sse_hub =
        std::make_unique<Hub>([](const std::string& token) { return g_author->Check_token(token); },
                              UnixNow, std::move(hub_options));
    // An ended session's streams close with it.
    g_author->AddSessionEndListener(
        [hub = g_sse_hub.get()](const Admin& ended) { hub->CloseSession(ended.Token); });
    g_hub_notifier = std::make_unique<HubNotifier>(g_sse_hub.get());
    g_term_mgr->Tree().SetEventNotifyer(g_hub_notifier.get());
  }
  if (!g_acc_right_mgr) {
    g_acc_right_mgr = NewAccRightManager(CONFIG_PATH, g_author->AccountMgr(), &g_term_mgr->Tree(),
                                         g_hub_notifier.get(), g_event_mgr.get());
    g_author->AccountMgr()->SetAccRightMgr(g_acc_right_mgr->Loader());
    g_term_mgr->SetRightsDropper(
        [rights = g_acc_right_mgr.get()](const std::string& nid) { rights->DeleteAndroid(nid); });
  }
  return Error();
}

void Init_device_obj() {
  if (!g_orb_sdk) {
    OrbSdkOptions options;
    options.user = ORB_SYS_USER;
    options.password = ORB_SYS_PWD;
    options.share_root = SHARE_ROOT;
    options.cache_root = CACHE_PATH;
    options.container_name = ORB_SDK_CONTAINER_NAME;
    options.sdk_port = ORB_SDK_HTTP_PORT;
    options.sdk_image = [] { return ORB_SDK_IMAGE.Get(); };
    options.known_hosts = CONFIG_PATH + "known_hosts";
    g_orb_sdk = OrbSDK::Open(std::move(options), *g_event_mgr);
    // The file API refuses to write there in any case, but the share serves
    // it to anybody who asks.
    const std::string store = ImageStoreDir(CACHE_PATH);
    if (WithinRoot(SHARE_ROOT, store).ok()) {
      WriteLog(LOG_LEVL_WARNING,
               fmt::format("镜像暂存目录 {} 位于共享目录 {} 之内，其中的镜像归档可被下载", store,
                           SHARE_ROOT));
    }
  }
  if (!g_device_api) {
    g_device_api = std::make_unique<DeviceApi>(
        [](const std::string& url) { return Rpc_request_get(url); }, ORB_SDK_HTTP_PORT);
  }
  if (g_term_mgr && !g_android_batch) {
    BatchOptions options;
    options.sdk_port = ORB_SDK_HTTP_PORT;
    g_android_batch = std::make_unique<AndroidBatch>(*g_term_mgr, RealBatchDevices(*g_orb_sdk),
                                                     std::move(options));
  }
  // The devices' checks need device access, so the start-up registration
  // waits for it rather than running as the terminal manager is made.
  if (g_term_mgr) {
    g_term_mgr->SetDevices(RealTermDevices(*g_orb_sdk, *g_device_api));
    g_term_mgr->Sync_node_env();
  }
}

void Init_audit() {
  if (g_audit) return;
  if (!AUDIT_ENABLED) {
    WriteLog(LOG_LEVL_INFO, "审计记录已关闭 (AUDIT_ENABLED: false)");
    return;
  }
  AuditOptions options;
  options.dir = AuditDirFor(CONFIG_PATH);
  options.retention_days = AUDIT_RETENTION_DAYS;
  options.messages = g_system_msg.get();
  g_audit = std::make_unique<AuditLog>(std::move(options));
  // Made before the trail; what they do on their own is recorded from now on.
  if (g_term_mgr) g_term_mgr->SetAudit(g_audit.get());
  if (g_acc_right_mgr) g_acc_right_mgr->SetAudit(g_audit.get());
  WriteLog(LOG_LEVL_INFO,
           fmt::format("审计记录目录:{} 保留天数:{}", g_audit->Dir(), AUDIT_RETENTION_DAYS));
}

void Persistence_cms_obj() {
  // Each store logs its own outcome; a failure does not stop the others.
  if (g_author) g_author->AccountMgr()->SaveToYaml();
  if (g_term_mgr) {
    g_term_mgr->Tree().SaveToYaml();
    g_term_mgr->Groups().SaveToYaml();
  }
  if (g_cdata_mgr) g_cdata_mgr->SaveToYaml();
  if (g_acc_right_mgr) g_acc_right_mgr->SaveToYaml();
  if (g_audit) {
    // The process ends without destructors: the open minute's refused
    // tokens are written now.
    g_audit->CloseRefusals(true);
    g_audit->SyncNow();
  }
}

}  // namespace korven
