// The generic keyed record store: CDataUnit records (identifier, name, kind,
// free-form value) mirrored into one YAML data file under the top key "data".
// Used for the customer data (CDataMgr, file "CData") and, per account, for
// its permission records and its own data.
//
// Thread-safety: every method may be called from any thread. Records are
// handed out by reference; their setters take the record's own lock, so a
// caller may change a record while a save encodes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "syncMap.h"
#include "yamlStore.h"

namespace korven {

// A record's payload as written to the data file and to JSON answers.
class CDataValue {
 public:
  virtual ~CDataValue() = default;
  // Typed values list their fields in declaration order.
  virtual nlohmann::ordered_json Encode() const = 0;
};

// A free-form value: text, number, mapping or list as the caller gave it, or
// as the data file held it (mapping keys then in lower case). Immutable.
class CDataGeneric final : public CDataValue {
 public:
  explicit CDataGeneric(nlohmann::json value);
  ~CDataGeneric() override;
  const nlohmann::json& Value() const { return *value_; }
  nlohmann::ordered_json Encode() const override;

 private:
  std::unique_ptr<const nlohmann::json> value_;
};

// A value that RestoreData can make from a loaded mapping. Implementations
// that are changed in place guard their own fields.
class CDataTyped : public CDataValue {
 public:
  // Fills the fields from `generic`, matching keys to field names without
  // regard to case and without converting between text and numbers.
  virtual Error Decode(const nlohmann::json& generic) = 0;
};

std::shared_ptr<CDataValue> MakeCDataText(std::string text);

class CDataUnit {
 public:
  CDataUnit(std::string id, std::string dtype, std::string name, std::shared_ptr<CDataValue> data)
      : id_(std::move(id)),
        dtype_(std::move(dtype)),
        name_(std::move(name)),
        data_(std::move(data)) {}

  const std::string& Id() const { return id_; }
  const std::string& DType() const { return dtype_; }
  std::string Name() const;
  void SetName(std::string name);
  // May be null (written as null).
  std::shared_ptr<CDataValue> Data() const;
  void SetData(std::shared_ptr<CDataValue> data);

  // {"id", "name", "dtype", "data"}, the form of the data file and of answers.
  nlohmann::ordered_json ToJson() const;

 private:
  const std::string id_;
  const std::string dtype_;
  mutable std::mutex mu_;
  std::string name_;
  std::shared_ptr<CDataValue> data_;
};

using CDataUnitPtr = std::shared_ptr<CDataUnit>;

// Mappings and lists a record's value may nest; the file adds three levels
// around it (document, list, record).
inline constexpr int kCDataMaxDepth = 128;

class CDataManager final : private YamlStore::Codec {
 public:
  // Use NewCDataManager.
  CDataManager(const std::string& dir, const std::string& name, StoreOptions options);
  ~CDataManager() override;

  // Every record whose kind equals `dtype` exactly, in no particular order,
  // with their count.
  std::pair<int, std::vector<CDataUnitPtr>> GetDataList(const std::string& dtype) const;
  // Stores a new record, replacing one with the same identifier; an empty
  // identifier is replaced by a fresh one. Counts a change. A value nested
  // more than kCDataMaxDepth levels deep is refused (nothing stored): the
  // data file could not hold it.
  Error Add_Data(std::string id, std::string dtype, std::string name,
                 std::shared_ptr<CDataValue> value);
  // The stored record itself, or null.
  CDataUnitPtr GetData(const std::string& id) const;
  // The removed record, or null; counts a change only when one was removed.
  CDataUnitPtr DeleteData(const std::string& id);
  // Turns every record's value into a fresh typed value from `maker`; a
  // record whose value does not fit stays as it was ("转换出错: ..." on
  // standard output).
  void RestoreData(const std::function<std::shared_ptr<CDataTyped>()>& maker);

  void SetNeedSave() { store_.SetNeedSave(); }
  // An answered change of the record `id` made in place (or its removal):
  // journalled before the caller answers, then counted. Add_Data and
  // DeleteData do this themselves.
  void RecordChange(const std::string& id);
  Error SaveToYaml() { return store_.SaveToYaml(); }
  YamlStore& Store() { return store_; }

 private:
  friend Result<std::unique_ptr<CDataManager>> NewCDataManager(const std::string&,
                                                               const std::string&, StoreOptions);
  Error DecodeRecords(const nlohmann::json& list) override;
  nlohmann::ordered_json EncodeRecords() override;

  SyncMap<std::string, CDataUnitPtr> DataMap;
  YamlStore store_;
};

// Opens the store over `dir`/`name`.yaml and starts its save task (unless its
// records failed to decode). Error: "加载数据出错: %w".
Result<std::unique_ptr<CDataManager>> NewCDataManager(const std::string& dir,
                                                      const std::string& name,
                                                      StoreOptions options = {});

}  // namespace korven
