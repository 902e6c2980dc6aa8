// The process-wide updater, made from the settings at start-up.
#include <memory>

#include "cmsServer.h"
#include "config.h"
#include "sysUpdate.h"

namespace korven {
namespace {

// Made once at start-up, before requests can reach it; never replaced.
std::unique_ptr<SysUpdater> g_sys_updater;

Error NotStarted() { return Error("system update not started"); }

}  // namespace

SysUpdater* SysUpdate() { return g_sys_updater.get(); }

// The first call builds the updater. A later call keeps that one, ignores both callbacks and only
// runs the information step again. An error from that step leaves the updater in place, so
// SysUpdate() stays non-null.
Error StartSysUpdate(std::function<void()> save_stores, std::function<void()> end_process) {
  if (!g_sys_updater) {
    SysUpdateOptions options;
    options.web_root = VESTRAL_ROOT;
    options.cache_path = CACHE_PATH;
    options.info_url = VERSION_INFO_URL;
    options.locks = EventMgr();
    options.local_version = &LocalVersion;
    options.local_res_version = &LocalResVersion;
    options.sdk_image = &ORB_SDK_IMAGE;
    options.program_version = MinVersion;
    // Read before the first Init_system_config, which publishes the installed versions into these
    // same settings; the updater thus keeps the values they held at start-up as its fallback.
    options.default_version = LocalVersion.Get();
    options.default_res_version = LocalResVersion.Get();
    options.save_stores = std::move(save_stores);
    options.audit = AuditTrail();
    options.end_process = std::move(end_process);
    g_sys_updater = std::make_unique<SysUpdater>(std::move(options));
  }
  return g_sys_updater->Init_system_config();
}

Error Init_system_config() {
  return g_sys_updater ? g_sys_updater->Init_system_config() : NotStarted();
}

Error UpdateSys(bool install) {
  return g_sys_updater ? g_sys_updater->UpdateSys(install) : NotStarted();
}

Error ReplaceAndRestart(const std::string& newFilePath) {
  return g_sys_updater ? g_sys_updater->ReplaceAndRestart(newFilePath) : NotStarted();
}

// Never null: without an updater the versions come straight from the settings, while the vendor
// information stays empty and checked_at stays 0.
std::shared_ptr<const SysSnapshot> gSysConfig() {
  if (g_sys_updater) return g_sys_updater->Snapshot();
  auto empty = std::make_shared<SysSnapshot>();
  empty->local_version = LocalVersion.Get();
  empty->local_res_version = LocalResVersion.Get();
  return empty;
}

}  // namespace korven
