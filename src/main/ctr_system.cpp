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
#include "config.h"
#include "ctr_kit.h"
#include "messageMgr.h"
#include "sysUpdate.h"
#include "yamlText.h"

namespace korven {
namespace {

using ordered_json = nlohmann::ordered_json;

// Success in this controller says "OK" and carries data, an empty object
// unless given.
void Ok(Answer& r, ordered_json d = ordered_json::object()) {
  r.Set(200, "OK");
  r.data = std::move(d);
}

// Texts are stored as the data file writes them, so that what a request
// stored is what every later request, and the next start, reads back.
std::string Field(const Request& q, const char* key) { return AsUtf8Written(q.Get(key)); }

ordered_json Records(const std::vector<CDataUnitPtr>& records) {
  if (records.empty()) return nullptr;
  ordered_json list = ordered_json::array();
  for (const auto& record : records) list.push_back(record->ToJson());
  return list;
}

void ListOfKind(CDataManager& store, const std::string& dtype, Answer& r) {
  auto [count, records] = store.GetDataList(dtype);
  Ok(r, Records(records));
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

void VersionView(const Request& q, Answer& r) { Ok(r, Versions()); }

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

void VersionRefresh(const Request& q, Answer& r) {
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
  Ok(r, Versions());
}

// A failure is still code 200; its text is the message.
void VersionUpdate(const Request& q, Answer& r) {
  Error e = UpdateSys(true);
  Ok(r);
  if (e) r.msg = e.Message();
}

void AndroidImages(const Request& q, Answer& r) { Ok(r, AndroidImagesJson(gSysConfig()->config)); }

void DataList(const Request& q, Answer& r) {
  if (CDataManager* store = q.ctx.cdata) ListOfKind(*store, Field(q, "dtype"), r);
}

void DataAdd(const Request& q, Answer& r) {
  CDataManager* store = q.ctx.cdata;
  if (!store) return;
  const std::string value = Field(q, "data");
  if (value.empty()) {
    r.code = 520;
    r.msg = "没有数据需要保存";
    r.data = ordered_json(nullptr);
    r.count = 0;
    return;
  }
  const std::string dtype = Field(q, "dtype");
  const std::string id = q.Get("id");
  if (CDataUnitPtr record = id.empty() ? nullptr : store->GetData(id)) {
    // The record keeps its kind; the answer still lists the asked kind.
    record->SetName(Field(q, "name"));
    record->SetData(MakeCDataText(value));
    store->RecordChange(record->Id());
  } else if (Error e = store->Add_Data("", dtype, Field(q, "name"), MakeCDataText(value))) {
    r.msg = e.Message();
    return;
  }
  ListOfKind(*store, dtype, r);
}

// The record named by "id"; none answers 404.
CDataUnitPtr FindRecord(CDataManager* store, const Request& q, Answer& r) {
  CDataUnitPtr record = store ? store->GetData(q.Get("id")) : nullptr;
  if (!record) {
    r.code = 404;
    r.msg = "数据不存在";
  }
  return record;
}

void DataView(const Request& q, Answer& r) {
  if (CDataUnitPtr record = FindRecord(q.ctx.cdata, q, r)) Ok(r, record->ToJson());
}

void DataEdit(const Request& q, Answer& r) {
  CDataManager* store = q.ctx.cdata;
  CDataUnitPtr record = FindRecord(store, q, r);
  if (!record) return;
  if (q.form().Has("name")) {
    record->SetName(Field(q, "name"));
    store->RecordChange(record->Id());
  }
  if (q.form().Has("data")) {
    record->SetData(MakeCDataText(Field(q, "data")));
    store->RecordChange(record->Id());
  }
  Ok(r);
}

void DataDelete(const Request& q, Answer& r) {
  if (CDataManager* store = q.ctx.cdata) store->DeleteData(q.Get("id"));
  Ok(r);
}

void MessageGet(const Request& q, Answer& r) {
  ordered_json list = ordered_json::array();
  if (MessageManager* messages = q.ctx.messages) {
    for (const auto& text : messages->GetAllMessagesList()) list.push_back(text);
  }
  Ok(r, std::move(list));
}

void MessageOther(const Request& q, Answer& r) { Ok(r); }

// The accounts this controller serves; the messages are public.
constexpr unsigned kStaff = TypeBits({ACC_TYPE_ADMIN, ACC_TYPE_OPERATION});

// The first row that matches method and act answers; no row: the default
// envelope.
constexpr Route kRoutes[] = {
    {"version", "view", kStaff, VersionView},
    // Asks the version service again; what it changes is a cache of the
    // service's answer, not the installation.
    {"version", "refresh", kStaff, VersionRefresh},
    {"version", "update", kStaff, VersionUpdate, Trail::kChange},
    {"android_img", kAnyAct, kStaff, AndroidImages},
    {"customer_data", "lst", kStaff, DataList},
    {"customer_data", "add", kStaff, DataAdd, Trail::kChange},
    {"customer_data", "view", kStaff, DataView},
    {"customer_data", "edit", kStaff, DataEdit, Trail::kChange},
    {"customer_data", "del", kStaff, DataDelete, Trail::kChange},
    {"message", "get", kNoLogin, MessageGet},
    {"message", kAnyAct, kNoLogin, MessageOther},
};

}  // namespace

const Controller& Ctr_System() {
  static constexpr Controller kSystem{"system", TypeBits({ACC_TYPE_OPERATION}), true, kRoutes};
  return kSystem;
}

}  // namespace korven
