// The "device" controller: batch creation of Android instances on cores and
// batch update of instances to another image. The answer only says that the
// request was taken; the work shows in the nodes' statuses and events.
#include "accountMgr.h"
#include "androidBatch.h"
#include "ctr_kit.h"
#include "lgCoreLogger.h"

namespace korven {
namespace {

constexpr unsigned kOperators = TypeBits({ACC_TYPE_ADMIN, ACC_TYPE_OPERATION});

enum class BatchKind { kCreate, kUpdate };

// A batch none of whose identifiers names a target that can take the work.
constexpr int kNoTarget = 602;
constexpr const char* kNoCoreText =
    "没有可接受创建请求的设备（节点不存在、类型不符或正在执行任务）";
constexpr const char* kNoInstanceText = "没有可更新的实例（节点不存在或不在单板/核心板上）";

void Batch(const Request& q, Answer& r, BatchKind kind) {
  const std::string ids_text = q.Get("ids");
  if (ids_text.empty()) return r.Set(200, "OK");
  auto ids = DecodeBatchIds(ids_text);
  if (!ids.ok()) {
    WriteLog(LOG_LEVL_ERROR, "参数解码错误 ids:" + ids_text);
    return r.Set(601, ids.error().Message());
  }
  if (ids->empty()) return r.Set(200, "OK");
  const std::string args_text = q.Get("args");
  auto args = DecodeAndroidArgs(args_text, kind == BatchKind::kCreate);
  if (!args.ok()) {
    WriteLog(LOG_LEVL_ERROR, "参数解码错误 args:" + args_text);
    return r.Set(601, args.error().Message());
  }
  // Without an image the batch does nothing, and says "OK" as it always did.
  if (!args->image_addr) return r.Set(200, "OK");
  size_t taken = 0;
  if (AndroidBatch* batch = q.ctx.batch) {
    taken = kind == BatchKind::kCreate ? batch->StartCreate(std::move(*ids), std::move(*args))
                                       : batch->StartUpdate(std::move(*ids), std::move(*args));
  }
  // "OK" only when something will happen: an operator who named nothing
  // that can take the work (no such node, the wrong kind, a core busy with
  // another batch) would otherwise wait for changes that never come.
  if (taken == 0) {
    return r.Set(kNoTarget, kind == BatchKind::kCreate ? kNoCoreText : kNoInstanceText);
  }
  r.Set(200, "OK");
}

void Create(const Request& q, Answer& r) { Batch(q, r, BatchKind::kCreate); }
void Update(const Request& q, Answer& r) { Batch(q, r, BatchKind::kUpdate); }
// Any other act of "android" does nothing and says so as it always did.
void OtherAct(const Request&, Answer& r) { r.Set(200, "OK"); }

constexpr Route kRoutes[] = {
    {"android", "create", kOperators, Create, Trail::kChange},
    {"android", "update", kOperators, Update, Trail::kChange},
    {"android", kAnyAct, kOperators, OtherAct},
};

}  // namespace

const Controller& Ctr_Device() {
  static constexpr Controller kDevice{"device", TypeBits({ACC_TYPE_OPERATION}), true, kRoutes};
  return kDevice;
}

}  // namespace korven
