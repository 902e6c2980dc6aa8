// The save discipline shared by every persistent manager (accounts, customer
// data, the node tree, groups): one YAML data file per store, read once when
// the store opens, changes only counted, and a save task that writes the whole
// file at most once per quiet period.
//
// A save writes "<file>.tmp.yaml", flushes it to disk, keeps the current data
// file as "<file>.bak.yaml" (hard link, or copy where links are refused) and
// renames the temporary file over the data file. Every file a store writes
// is mode 0600 (kPrivateFileMode). The data file therefore never
// goes missing, whenever the process stops, and a data file removed by hand
// does not block later saves.
//
// Between saves every answered change is also appended to the store's
// journal "<name>.journal" (storeJournal.h) before its caller returns; a start
// replays the journal over the data file, and each completed save empties it.
//
// Thread-safety: SetNeedSave, RecordChange, SaveToYaml and RunSaveTick may be called from
// any thread. Loads and saves of one store never overlap (they hold the file
// mutex); the codec is only called with that mutex held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "clock.h"
#include "error.h"
#include "periodicTask.h"
#include "storeJournal.h"
#include "threadSafety.h"

namespace korven {

// Data files hold digests, device settings and grants: only korven's user
// may read them (the backup, temporary and set-aside copies alike), and the
// directories a store makes are likewise private.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirMode = 0700;

// What differs between stores besides their records.
struct StoreOptions {
  // Period of the save task and the quiet time a periodic save waits for:
  // a save begins only when more than `min_gap_seconds` passed since the
  // previous one began.
  std::chrono::milliseconds tick{5000};
  int64_t min_gap_seconds = 10;
  UnixClock clock = UnixNow;
  // What the save task waits on.
  SteadyTime* steady = &RealSteadyTime();
  // Save messages, "{}" standing for the data file's path.
  std::string save_failed = "保存数据文件失败：{}";
  std::string save_ok = "保存数据文件成功：{}";
  // Turns a read failure other than a missing file into the open error; the
  // store's own wrapping (and logging) goes here. Default: "加载数据出错: %w".
  std::function<Error(const Error& reason)> read_error;
  // How late the journal's lines may reach the disk (a power loss loses at
  // most this much); a kill of the process loses none of them.
  std::chrono::milliseconds sync_delay{1000};
};

// The sync delay of the stores that hold accounts, passwords and grants.
inline constexpr std::chrono::milliseconds kUrgentSyncDelay{100};

class YamlStore {
 public:
  // The owning manager's records in and out of the list under the top key.
  class Codec {
   public:
    virtual ~Codec() = default;
    // `list` is the top key's value with every mapping key folded to lower
    // case; null when the key is absent. An error leaves the store without
    // its save task (the file is kept aside, see Load).
    virtual Error DecodeRecords(const nlohmann::json& list) = 0;
    // The list to write under the top key: an array of records, each an
    // object with its fields in declaration order.
    virtual nlohmann::ordered_json EncodeRecords() = 0;
    // How the list is keyed, for the journal's replay.
    virtual JournalShape Shape() const { return {}; }
  };

  // The data file is `dir` + "/" + `name` + ".yaml" (`dir` empty: ".").
  // REQUIRES: `codec` outlives the store.
  YamlStore(std::string dir, std::string name, std::string top_key, Codec* codec,
            StoreOptions options = {});
  ~YamlStore();
  YamlStore(const YamlStore&) = delete;
  YamlStore& operator=(const YamlStore&) = delete;

  // Reads the data file and hands the records to the codec. A missing file is
  // created at once holding the empty list (and its directory with it). A file
  // that cannot be read or parsed is the only error. A file whose records do
  // not decode is copied to "<file>.corrupt-<unix>.yaml" and the store starts
  // empty: decoded() is then false and the save task should not be started.
  // So is a file that holds anchors or aliases or nests too deep for the
  // text's limits (yamlText.h).
  Error Load();
  bool decoded() const {
    MutexLock lock(mFMutex);
    return decoded_;
  }

  // Starts the save task (one RunSaveTick per tick) until Stop or destruction.
  void StartSaveTask();
  void Stop();

  // Counts one change.
  void SetNeedSave();
  // An answered change of the record `key`: journals its current state
  // (`current` gives it under the journal's lock, or none once the record is
  // gone) and counts a change. Not journalled while the store loads.
  void RecordChange(const std::string& key,
                    const std::function<std::optional<JournalRecord>()>& current) {
    if (loading_) return;
    JournalChange(key, current);
    SetNeedSave();
  }
  // The same without counting, for operations whose callers count.
  void JournalChange(const std::string& key,
                     const std::function<std::optional<JournalRecord>()>& current);
  // Writes the whole file now, whatever the change count.
  Error SaveToYaml();
  // One tick of the save task: saves when a change is counted and the last
  // save began more than min_gap_seconds ago. Returns whether it saved.
  bool RunSaveTick();

  const std::string& FilePath() const { return file_path_; }
  std::string TempPath() const { return file_path_ + ".tmp.yaml"; }
  std::string BackupPath() const { return file_path_ + ".bak.yaml"; }
  std::string JournalPath() const { return journal_.Path(); }
  StoreJournal& Journal() { return journal_; }
  int ChangeCount() const;
  int64_t SaveTime() const;

 private:
  Error WriteDocument(const nlohmann::ordered_json& list) REQUIRES(mFMutex);

  const std::string dir_;
  const std::string top_key_;
  const std::string file_path_;
  Codec* const codec_;
  const StoreOptions options_;

  mutable Mutex mMutex;
  int mChangeCount GUARDED_BY(mMutex) = 0;
  int64_t mSaveTime GUARDED_BY(mMutex) = 0;

  mutable Mutex mFMutex;  // held for the whole of a load and of a save
  // Top-level keys other than the top key, kept as read and written back.
  std::unique_ptr<nlohmann::json> foreign_ PT_GUARDED_BY(mFMutex);
  bool decoded_ GUARDED_BY(mFMutex) = false;

  StoreJournal journal_;
  std::atomic<bool> loading_{false};

  std::unique_ptr<PeriodicTask> task_;
};

// ---- Reading records ------------------------------------------------------

// Reads the fields of one loaded record the lenient way the data files need:
// keys without regard to case, a missing key gives the zero value, a number
// written as text is accepted for a numeric field (and a scalar of any kind
// for a text field). The first mismatch is kept as error().
class RecordReader {
 public:
  explicit RecordReader(const nlohmann::json& record);
  std::string String(std::string_view key);
  int64_t Int(std::string_view key);
  // The raw value, or null when absent.
  const nlohmann::json* Find(std::string_view key) const;
  const Error& error() const { return error_; }

 private:
  const nlohmann::json* record_;
  Error error_;
};

}  // namespace korven
