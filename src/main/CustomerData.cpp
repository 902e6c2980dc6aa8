/*
 * Holds records in a map in memory and mirrors them to a YAML file through a store that calls back
 * here to decode and encode the record list. A change goes to the map first and then to
 * RecordChange, whose callback looks the identifier up again, so the journal gets the record's
 * present form or learns that it is gone. Loaded values start out generic, and RestoreData swaps
 * them for typed ones. NewCDataManager keeps the opening order: build, load, then start the save
 * task.
 */
#include "CustomerData.h"

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "Util.h"
#include "yamlText.h"

namespace korven {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Stops the build if the record limit is raised past what a file can hold, which would let
// Add_Data accept values that no save could write.
static_assert(kCDataMaxDepth + 3 <= kYamlMaxDepth, "a record's value must fit in its file");

CDataGeneric::CDataGeneric(nlohmann::json value)
    : value_(std::make_unique<const json>(std::move(value))) {}
// Defined here because the header sees json only as a forward declaration, and destroying value_
// needs the whole type.
CDataGeneric::~CDataGeneric() = default;

nlohmann::ordered_json CDataGeneric::Encode() const { return ordered_json(*value_); }

std::shared_ptr<CDataValue> MakeCDataText(std::string text) {
  return std::make_shared<CDataGeneric>(json(std::move(text)));
}

std::string CDataUnit::Name() const {
  std::lock_guard lock(mu_);
  return name_;
}

void CDataUnit::SetName(std::string name) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
}

std::shared_ptr<CDataValue> CDataUnit::Data() const {
  std::lock_guard lock(mu_);
  return data_;
}

void CDataUnit::SetData(std::shared_ptr<CDataValue> data) {
  std::lock_guard lock(mu_);
  data_ = std::move(data);
}

nlohmann::ordered_json CDataUnit::ToJson() const {
  std::string name;
  std::shared_ptr<CDataValue> data;
  {
    // Name and value are copied together under the lock, but Encode runs after its release, so a
    // value's own locking does not nest inside mu_. The copied pointer keeps the value alive if
    // SetData swaps it meanwhile.
    std::lock_guard lock(mu_);
    name = name_;
    data = data_;
  }
  ordered_json out = ordered_json::object();
  out["id"] = id_;
  out["name"] = std::move(name);
  out["dtype"] = dtype_;
  out["data"] = data ? data->Encode() : ordered_json(nullptr);
  return out;
}

CDataManager::CDataManager(const std::string& dir, const std::string& name, StoreOptions options)
    : store_(dir, name, "data", this, std::move(options)) {}

// Stops the store while DataMap and the codec methods it calls still exist.
CDataManager::~CDataManager() { store_.Stop(); }

Error CDataManager::DecodeRecords(const nlohmann::json& list) {
  if (list.is_null()) return Error();
  if (!list.is_array())
    return Error(fmt::format("'data' expected a list, got {}", list.type_name()));
  // All or nothing: a store whose file does not decode starts empty.
  std::vector<CDataUnitPtr> records;
  records.reserve(list.size());
  for (const json& item : list) {
    RecordReader r(item);
    std::string id = r.String("id");
    std::string name = r.String("name");
    std::string dtype = r.String("dtype");
    const json* data = r.Find("data");
    if (r.error()) return r.error();
    records.push_back(
        std::make_shared<CDataUnit>(std::move(id), std::move(dtype), std::move(name),
                                    std::make_shared<CDataGeneric>(data ? *data : json(nullptr))));
  }
  for (auto& record : records) DataMap.Store(record->Id(), record);  // later ones win
  return Error();
}

nlohmann::ordered_json CDataManager::EncodeRecords() {
  ordered_json list = ordered_json::array();
  for (const auto& [id, record] : DataMap.Snapshot()) list.push_back(record->ToJson());
  return list;
}

// Call it after the map has changed, not before: the entry is built from what DataMap holds, and
// an absent record is reported as nullopt.
void CDataManager::RecordChange(const std::string& id) {
  store_.RecordChange(id, [&]() -> std::optional<JournalRecord> {
    auto record = DataMap.Load(id);
    if (!record) return std::nullopt;
    return JournalRecord{(*record)->ToJson(), ""};
  });
}

std::pair<int, std::vector<CDataUnitPtr>> CDataManager::GetDataList(
    const std::string& dtype) const {
  std::vector<CDataUnitPtr> out;
  for (const auto& [id, record] : DataMap.Snapshot()) {
    if (record->DType() == dtype) out.push_back(record);
  }
  return {static_cast<int>(out.size()), std::move(out)};
}

Error CDataManager::Add_Data(std::string id, std::string dtype, std::string name,
                             std::shared_ptr<CDataValue> value) {
  if (value && NestedDeeperThan(value->Encode(), kCDataMaxDepth)) {
    return Error(fmt::format("数据嵌套超过{}层", kCDataMaxDepth));
  }
  if (id.empty()) id = GenerateUniqueID();
  auto record =
      std::make_shared<CDataUnit>(id, std::move(dtype), std::move(name), std::move(value));
  DataMap.Store(id, std::move(record));
  RecordChange(id);
  return Error();
}

CDataUnitPtr CDataManager::GetData(const std::string& id) const {
  return DataMap.Load(id).value_or(nullptr);
}

CDataUnitPtr CDataManager::DeleteData(const std::string& id) {
  auto removed = DataMap.LoadAndDelete(id);
  if (!removed) return nullptr;
  RecordChange(id);
  return *removed;
}

void CDataManager::RestoreData(const std::function<std::shared_ptr<CDataTyped>()>& maker) {
  for (const auto& [id, record] : DataMap.Snapshot()) {
    auto current = record->Data();
    json generic = current ? json(current->Encode()) : json(nullptr);
    std::shared_ptr<CDataTyped> typed = maker();
    // Decode fills a fresh object, so a failure halfway leaves the record's old value whole. A
    // value that is already typed is encoded and decoded again.
    if (Error e = typed->Decode(generic)) {
      std::printf("转换出错: %s\n", e.Message().c_str());
      std::fflush(stdout);
      continue;
    }
    record->SetData(std::move(typed));
  }
}

Result<std::unique_ptr<CDataManager>> NewCDataManager(const std::string& dir,
                                                      const std::string& name,
                                                      StoreOptions options) {
  auto store = std::make_unique<CDataManager>(dir, name, std::move(options));
  // An error here destroys the store. A file that loads but does not decode still gives a store,
  // with no records and no save task.
  if (Error e = store->store_.Load()) return e;
  if (store->store_.decoded()) store->store_.StartSaveTask();
  return store;
}

}  // namespace korven
