#include "yamlStore.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Util.h"
#include "lgCoreLogger.h"
#include "yamlText.h"

namespace korven {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Converts free-form values with their mapping keys in sorted order (the
// order nlohmann::json keeps them in).
ordered_json Ordered(const json& v) { return ordered_json(v); }

}  // namespace

// ---- YamlStore --------------------------------------------------------------

YamlStore::YamlStore(std::string dir, std::string name, std::string top_key, Codec* codec,
                     StoreOptions options)
    : dir_(dir.empty() ? "." : std::move(dir)),
      top_key_(ToLower(top_key)),
      file_path_(dir_ + "/" + name + ".yaml"),
      codec_(codec),
      options_(std::move(options)),
      foreign_(std::make_unique<json>(json::object())),
      journal_(dir_ + "/" + name + ".journal", options_.sync_delay) {}

YamlStore::~YamlStore() { Stop(); }

Error YamlStore::Load() {
  MutexLock flock(mFMutex);
  // Decoding re-creates records through the managers' own operations; those
  // are not new changes.
  loading_ = true;
  struct Loaded {
    std::atomic<bool>& flag;
    ~Loaded() { flag = false; }
  } loaded{loading_};
  // The changes answered since the last save, over the file's records. A
  // merged list that does not decode (it cannot come from this program's own
  // lines, but a hand-edited journal could) leaves the file's records alone.
  auto decode_with_journal = [&](const json& list) {
    std::vector<JournalEntry> entries = journal_.ReadForReplay();
    if (entries.empty()) return codec_->DecodeRecords(list);
    Error merged = codec_->DecodeRecords(ApplyJournal(list, entries, codec_->Shape()));
    if (merged.ok()) {
      // The next timed save writes the merged records and empties the journal.
      MutexLock lock(mMutex);
      ++mChangeCount;
      return merged;
    }
    WriteLog(LOG_LEVL_ERROR, fmt::format("变更日志[{}]重放后无法解码，未采用", journal_.Path()),
             merged.Message());
    return codec_->DecodeRecords(list);
  };
  auto read_error = [&](const Error& reason) {
    if (options_.read_error) return options_.read_error(reason);
    return Error("加载数据出错: " + reason.Message(), reason);
  };

  struct stat st;
  if (::stat(file_path_.c_str(), &st) != 0 && errno == ENOENT) {
    *foreign_ = json::object();
    struct stat dst;
    if (::stat(dir_.c_str(), &dst) != 0 && errno == ENOENT) {
      // On a first start the stores open before the working directories are
      // made; the data file is still created at once.
      std::error_code ec;
      if (std::filesystem::create_directories(dir_, ec)) {
        ::chmod(dir_.c_str(), kPrivateDirMode);
        WriteLog(LOG_LEVL_INFO, fmt::format("目录 {} 创建成功。", dir_));
      }
    }
    if (Error e = WriteDocument(ordered_json::array())) {
      // Nothing is lost yet; the saves report the problem until it is fixed.
      WriteLog(LOG_LEVL_ERROR, fmt::format(fmt::runtime(options_.save_failed), file_path_),
               e.Message());
    }
    decoded_ = decode_with_journal(json::array()).ok();
    return Error();
  }

  auto text = ReadWholeFile(file_path_);
  if (!text.ok()) return read_error(text.error());
  bool refused = false;
  auto root = ParseYamlText(*text, &refused);
  Error decode;
  if (!root.ok()) {
    // Well-formed text that a data file may not hold is treated as records
    // that do not decode; malformed text stops the store from opening.
    if (!refused) return read_error(root.error());
    *foreign_ = json::object();
    decode = root.error();
  } else {
    if (root->is_null()) *root = json::object();
    if (!root->is_object()) {
      return read_error(Error(fmt::format("{}: the document is not a mapping", file_path_)));
    }
    json list = nullptr;
    if (auto it = root->find(top_key_); it != root->end()) {
      list = std::move(*it);
      root->erase(it);
    }
    *foreign_ = std::move(*root);
    decode = decode_with_journal(list);
  }

  decoded_ = decode.ok();
  if (!decoded_) {
    // Keep the operator's file before any save can replace it.
    std::string aside = fmt::format("{}.corrupt-{}.yaml", file_path_, options_.clock());
    Error copy = CopyFilePrivate(file_path_, aside);
    WriteLog(LOG_LEVL_ERROR, fmt::format("数据文件[{}]解码出错: {}", file_path_, decode.Message()),
             copy ? fmt::format("另存失败: {}", copy.Message())
                  : fmt::format("原文件已另存为 {}", aside));
  }
  return Error();
}

Error YamlStore::WriteDocument(const nlohmann::ordered_json& list) {
  // Top-level keys in sorted order, the records' key among them.
  json keys = *foreign_;
  keys[top_key_] = nullptr;
  ordered_json doc = ordered_json::object();
  for (const auto& [key, value] : keys.items()) {
    if (key == top_key_) {
      doc[key] = list;
    } else {
      doc[key] = Ordered(value);
    }
  }
  auto text = EmitYamlText(doc);
  if (!text.ok()) return text.error();
  return ReplaceFileAtomically(file_path_, TempPath(), BackupPath(), *text, kPrivateFileMode);
}

void YamlStore::StartSaveTask() {
  if (task_) return;
  task_ = std::make_unique<PeriodicTask>(
      options_.tick, [this] { RunSaveTick(); }, *options_.steady);
}

void YamlStore::Stop() {
  if (task_) task_->Stop();
}

void YamlStore::SetNeedSave() {
  MutexLock lock(mMutex);
  ++mChangeCount;
}

void YamlStore::JournalChange(const std::string& key,
                              const std::function<std::optional<JournalRecord>()>& current) {
  if (!loading_) journal_.Record(key, current);
}

int YamlStore::ChangeCount() const {
  MutexLock lock(mMutex);
  return mChangeCount;
}

int64_t YamlStore::SaveTime() const {
  MutexLock lock(mMutex);
  return mSaveTime;
}

Error YamlStore::SaveToYaml() {
  {
    MutexLock lock(mMutex);
    mChangeCount = 0;
    mSaveTime = options_.clock();
  }
  MutexLock flock(mFMutex);
  // Lines written from here on are not known to be in this save; those
  // written before are, as each change is made before it is journalled.
  journal_.Rotate();
  Error err = WriteDocument(codec_->EncodeRecords());
  journal_.SaveDone(!err);
  if (err) {
    WriteLog(LOG_LEVL_ERROR, fmt::format(fmt::runtime(options_.save_failed), file_path_),
             err.Message());
  } else {
    WriteLog(LOG_LEVL_INFO, fmt::format(fmt::runtime(options_.save_ok), file_path_));
  }
  return err;
}

bool YamlStore::RunSaveTick() {
  {
    MutexLock lock(mMutex);
    if (mChangeCount < 1 || options_.clock() - mSaveTime <= options_.min_gap_seconds) return false;
  }
  SaveToYaml();
  return true;
}

// ---- RecordReader -----------------------------------------------------------

RecordReader::RecordReader(const nlohmann::json& record) : record_(&record) {
  if (!record.is_object()) {
    error_ = Error(fmt::format("expected a mapping, got {}",
                               record.dump(-1, ' ', false, json::error_handler_t::replace)));
  }
}

const nlohmann::json* RecordReader::Find(std::string_view key) const {
  if (!record_->is_object()) return nullptr;
  if (auto it = record_->find(key); it != record_->end()) return &*it;
  std::string lower = ToLower(key);
  for (const auto& [k, v] : record_->items()) {
    if (ToLower(k) == lower) return &v;
  }
  return nullptr;
}

std::string RecordReader::String(std::string_view key) {
  const json* v = Find(key);
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "1" : "0";
  if (v->is_number_float()) return fmt::format("{}", v->get<double>());
  if (v->is_number()) return v->dump();
  if (!error_) error_ = Error(fmt::format("'{}' expected a text, got {}", key, v->type_name()));
  return "";
}

int64_t RecordReader::Int(std::string_view key) {
  const json* v = Find(key);
  if (!v || v->is_null()) return 0;
  if (auto n = JsonInt64(*v)) return *n;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (s.empty()) return 0;
    if (auto n = ParseYamlNumber(s); n && n->is_number_integer()) {
      if (auto i = JsonInt64(*n)) return *i;
    }
  }
  if (!error_) {
    error_ = Error(fmt::format("cannot parse '{}' as int: {}", key,
                               v->dump(-1, ' ', false, json::error_handler_t::replace)));
  }
  return 0;
}

}  // namespace korven
