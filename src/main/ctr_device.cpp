// The "device" controller: batch creation of Android instances on cores and
// batch update of instances to another image. The answer only says that the
// request was taken; the work shows in the nodes' statuses and events.
#include <string_view>

#include "accountMgr.h"
#include "adminAuth.h"
#include "androidBatch.h"
#include "cmsServer.h"
#include "cmsServer_api.h"
#include "lgCoreLogger.h"

namespace korven {
namespace {

constexpr unsigned kOperators = (1u << ACC_TYPE_ADMIN) | (1u << ACC_TYPE_OPERATION);

enum class BatchKind { kCreate, kUpdate };

// A batch none of whose identifiers names a target that can take the work.
constexpr int kNoTarget = 602;
constexpr const char* kNoCoreText =
    "没有可接受创建请求的设备（节点不存在、类型不符或正在执行任务）";
constexpr const char* kNoInstanceText = "没有可更新的实例（节点不存在或不在单板/核心板上）";

// Each sub-action of "android" with the account types that may call it. The
// envelope already keeps console users out of this controller; the table
// keeps that true should its row ever widen.
struct DeviceAct {
  std::string_view method;
  std::string_view act;
  unsigned callers;
  BatchKind kind;
};

constexpr DeviceAct kDeviceActs[] = {
    {"android", "create", kOperators, BatchKind::kCreate},
    {"android", "update", kOperators, BatchKind::kUpdate},
};

}  // namespace

std::string Ctr_Device(CMS_SESSION& session, const ApiCall& call) {
  ApiResult r;
  if (session.Method != "android") return r.Text();
  const std::string ids_text = call.form.Get("ids");
  const DeviceAct* row = nullptr;
  for (const DeviceAct& a : kDeviceActs) {
    if (a.method == session.Method && a.act == session.Act) row = &a;
  }
  if (!row || ids_text.empty()) {
    r.Set(200, "OK");
    return r.Text();
  }
  const int type = session.CurAdmin ? session.CurAdmin->Acc->Type() : ACC_TYPE_NONE;
  if (type < 0 || type >= 32 || ((row->callers >> type) & 1u) == 0) {
    r.Set(400, "Access denied");
    return r.Text();
  }
  auto ids = DecodeBatchIds(ids_text);
  if (!ids.ok()) {
    WriteLog(LOG_LEVL_ERROR, "参数解码错误 ids:" + ids_text);
    r.Set(601, ids.error().Message());
    return r.Text();
  }
  if (ids->empty()) {
    r.Set(200, "OK");
    return r.Text();
  }
  const std::string args_text = call.form.Get("args");
  auto args = DecodeAndroidArgs(args_text, row->kind == BatchKind::kCreate);
  if (!args.ok()) {
    WriteLog(LOG_LEVL_ERROR, "参数解码错误 args:" + args_text);
    r.Set(601, args.error().Message());
    return r.Text();
  }
  // Without an image the batch does nothing, and says "OK" as it always did.
  if (!args->image_addr) {
    r.Set(200, "OK");
    return r.Text();
  }
  size_t taken = 0;
  if (AndroidBatch* batch = AndroidBatchMgr()) {
    taken = row->kind == BatchKind::kCreate ? batch->StartCreate(std::move(*ids), std::move(*args))
                                            : batch->StartUpdate(std::move(*ids), std::move(*args));
  }
  // "OK" only when something will happen: an operator who named nothing
  // that can take the work (no such node, the wrong kind, a core busy with
  // another batch) would otherwise wait for changes that never come.
  if (taken == 0) {
    r.Set(kNoTarget, row->kind == BatchKind::kCreate ? kNoCoreText : kNoInstanceText);
    return r.Text();
  }
  r.Set(200, "OK");
  return r.Text();
}

}  // namespace korven
