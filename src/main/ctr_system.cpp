// The controller "system": versions and the self-update, the vendor's Android
// image list, the customer-data store and the system messages.
#include <fmt/format.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "CustomerData.h"
#include "Util.h"
#include "accountMgr.h"
#include "adminAuth.h"
#include "cmsServer.h"
#include "cmsServer_api.h"
#include "config.h"
#include "messageMgr.h"
#include "sysUpdate.h"
#include "yamlText.h"

namespace korven {
namespace {

using ordered_json = nlohmann::ordered_json;

// The answer of this controller: the envelope, and "count" for the
// customer-data lists. Keys in sorted order; records keep their field order.
struct SystemAnswer {
  int code = 800000;
  std::string msg = "Unknow error";
  ordered_json data = ordered_json::object();
  std::optional<int> count;

  void Ok(ordered_json d = ordered_json::object()) {
    code = 200;
    msg = "OK";
    data = std::move(d);
  }
  std::string Text() const {
    ordered_json out = ordered_json::object();
    out["code"] = code;
    if (count) out["count"] = *count;
    out["data"] = data;
    out["msg"] = msg;
    return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  }
};

// Texts are stored as the data file writes them, so that what a request
// stored is what every later request, and the next start, reads back.
std::string Field(const ApiCall& call, const std::string& key) {
  return AsUtf8Written(call.form.Get(key));
}

ordered_json Records(const std::vector<CDataUnitPtr>& records) {
  if (records.empty()) return nullptr;
  ordered_json list = ordered_json::array();
  for (const auto& record : records) list.push_back(record->ToJson());
  return list;
}

void ListOfKind(CDataManager& store, const std::string& dtype, SystemAnswer& r) {
  auto [count, records] = store.GetDataList(dtype);
  r.Ok(Records(records));
  r.count = count;
}

ordered_json Versions() {
  auto snap = gSysConfig();
  ordered_json v = ordered_json::object();
  v["mver"] = MinVersion;
  v["newver"] = snap->config.VerInfo.Version;
  v["nowver"] = snap->local_version;
  v["rver"] = snap->local_res_version;
  return v;
}

using Handler = void (*)(const ApiCall&, SystemAnswer&);

void VersionView(const ApiCall&, SystemAnswer& r) { r.Ok(Versions()); }

// The service could not be asked (or its answer read): the versions shown
// are those of the last good answer, and the caller must know that.
constexpr int kCheckFailed = 514;

// The service's address as an answer may show it: credentials and query
// (where a key may travel) left out.
std::string ShownUrl(std::string url) {
  const size_t scheme = url.find("://");
  const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t path = url.find_first_of("/?#", host);
  const size_t at = url.rfind('@', path == std::string::npos ? std::string::npos : path);
  if (at != std::string::npos && at >= host) url.erase(host, at + 1 - host);
  if (size_t q = url.find_first_of("?#", host); q != std::string::npos) url.resize(q);
  return url;
}

std::string WithoutSecrets(std::string text) {
  const std::string url = VERSION_INFO_URL;
  if (url.empty()) return text;
  const std::string shown = ShownUrl(url);
  for (size_t p = 0; (p = text.find(url, p)) != std::string::npos; p += shown.size()) {
    text.replace(p, url.size(), shown);
  }
  return text;
}

void VersionRefresh(const ApiCall&, SystemAnswer& r) {
  if (Error e = Init_system_config()) {
    r.code = 513;
    r.msg = e.Message();
    return;
  }
  auto snap = gSysConfig();
  if (!snap->check_error.empty()) {
    ordered_json v = Versions();
    // Before the other members, as the answer's members are sorted.
    ordered_json out = ordered_json::object();
    out["checked_at"] = snap->checked_at > 0 ? FormatTime(snap->checked_at) : std::string();
    for (auto& [k, val] : v.items()) out[k] = val;
    r.code = kCheckFailed;
    r.msg = fmt::format("无法获取最新版本信息: {}", WithoutSecrets(snap->check_error));
    r.data = std::move(out);
    return;
  }
  r.Ok(Versions());
}

// A failure is still code 200; its text is the message.
void VersionUpdate(const ApiCall&, SystemAnswer& r) {
  Error e = UpdateSys(true);
  r.Ok();
  if (e) r.msg = e.Message();
}

void AndroidImages(const ApiCall&, SystemAnswer& r) {
  r.Ok(AndroidImagesJson(gSysConfig()->config));
}

void DataList(const ApiCall& call, SystemAnswer& r) {
  if (CDataManager* store = CDataMgr()) ListOfKind(*store, Field(call, "dtype"), r);
}

void DataAdd(const ApiCall& call, SystemAnswer& r) {
  CDataManager* store = CDataMgr();
  if (!store) return;
  const std::string value = Field(call, "data");
  if (value.empty()) {
    r.code = 520;
    r.msg = "没有数据需要保存";
    r.data = nullptr;
    r.count = 0;
    return;
  }
  const std::string dtype = Field(call, "dtype");
  const std::string id = call.form.Get("id");
  if (CDataUnitPtr record = id.empty() ? nullptr : store->GetData(id)) {
    // The record keeps its kind; the answer still lists the asked kind.
    record->SetName(Field(call, "name"));
    record->SetData(MakeCDataText(value));
    store->RecordChange(record->Id());
  } else if (Error e = store->Add_Data("", dtype, Field(call, "name"), MakeCDataText(value))) {
    r.msg = e.Message();
    return;
  }
  ListOfKind(*store, dtype, r);
}

// The record named by "id"; none answers 404.
CDataUnitPtr FindRecord(CDataManager* store, const ApiCall& call, SystemAnswer& r) {
  CDataUnitPtr record = store ? store->GetData(call.form.Get("id")) : nullptr;
  if (!record) {
    r.code = 404;
    r.msg = "数据不存在";
  }
  return record;
}

void DataView(const ApiCall& call, SystemAnswer& r) {
  if (CDataUnitPtr record = FindRecord(CDataMgr(), call, r)) r.Ok(record->ToJson());
}

void DataEdit(const ApiCall& call, SystemAnswer& r) {
  CDataManager* store = CDataMgr();
  CDataUnitPtr record = FindRecord(store, call, r);
  if (!record) return;
  if (call.form.Has("name")) {
    record->SetName(Field(call, "name"));
    store->RecordChange(record->Id());
  }
  if (call.form.Has("data")) {
    record->SetData(MakeCDataText(Field(call, "data")));
    store->RecordChange(record->Id());
  }
  r.Ok();
}

void DataDelete(const ApiCall& call, SystemAnswer& r) {
  if (CDataManager* store = CDataMgr()) store->DeleteData(call.form.Get("id"));
  r.Ok();
}

void MessageGet(const ApiCall&, SystemAnswer& r) {
  ordered_json list = ordered_json::array();
  if (MessageManager* messages = SystemMsg()) {
    for (const auto& text : messages->GetAllMessagesList()) list.push_back(text);
  }
  r.Ok(std::move(list));
}

void MessageOther(const ApiCall&, SystemAnswer& r) { r.Ok(); }

constexpr unsigned Types(std::initializer_list<int> types) {
  unsigned bits = 0;
  for (int t : types) bits |= 1u << t;
  return bits;
}
// The accounts this controller serves; the messages are public.
constexpr unsigned kStaff = Types({ACC_TYPE_ADMIN, ACC_TYPE_OPERATION});
constexpr unsigned kAnyone = ~0u;
// Stands for every act of a method.
constexpr std::string_view kAnyAct = "*";

struct SystemAct {
  std::string_view method;
  std::string_view act;
  unsigned types;  // who may call it
  Handler handler;
};

// The first entry that matches method and act answers; no entry: the default
// envelope.
constexpr SystemAct kSystemActs[] = {
    {"version", "view", kStaff, VersionView},     {"version", "refresh", kStaff, VersionRefresh},
    {"version", "update", kStaff, VersionUpdate}, {"android_img", kAnyAct, kStaff, AndroidImages},
    {"customer_data", "lst", kStaff, DataList},   {"customer_data", "add", kStaff, DataAdd},
    {"customer_data", "view", kStaff, DataView},  {"customer_data", "edit", kStaff, DataEdit},
    {"customer_data", "del", kStaff, DataDelete}, {"message", "get", kAnyone, MessageGet},
    {"message", kAnyAct, kAnyone, MessageOther},
};

}  // namespace

std::string Ctr_System(CMS_SESSION& session, const ApiCall& call) {
  SystemAnswer r;
  for (const SystemAct& entry : kSystemActs) {
    if (entry.method != session.Method || (entry.act != kAnyAct && entry.act != session.Act)) {
      continue;
    }
    const int type = session.CurAdmin ? session.CurAdmin->Acc->Type() : ACC_TYPE_NONE;
    if (entry.types != kAnyone && (type < 0 || type >= 32 || !((entry.types >> type) & 1u))) {
      r.code = 400;
      r.msg = "Access denied";
      break;
    }
    entry.handler(call, r);
    break;
  }
  return r.Text();
}

}  // namespace korven
