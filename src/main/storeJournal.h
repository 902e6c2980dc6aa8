// The change journal beside a store's data file: the YAML file is written
// whole on a timer, so a change answered between two saves would live only in
// memory. Each change appends one line to "<name>.journal" before the caller
// returns; the next start replays the lines over the data file, and each
// completed save empties the journal.
//
// A line is "<crc32 in 8 hex digits> <json>\n", the JSON being either
//   {"k": key, "v": record}             the record's whole current state,
//   {"k": key, "p": parent, "v": item}  the same for a tree (item without its
//                                        "childs", under the parent's key),
//   {"k": key, "d": 1}                  the record (and, in a tree, its
//                                        subtree) is gone.
// Whole records rather than field changes: replaying a line never depends on
// an earlier one, so a lost or damaged line costs only that line.
//
// Durability: the line is written with one write(2) (kill -9 of the process
// cannot lose it once write returns); a shared background flusher calls
// fdatasync within the store's sync delay (group commit), so a power loss
// loses at most the changes of the last delay.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace korven {

uint32_t Crc32(std::string_view data);

// One change as a journal holds it.
struct JournalEntry {
  std::string key;
  bool erase = false;
  std::string parent;    // trees only; "" for a root
  nlohmann::json value;  // the record, keys folded to lower case like a loaded file's
};

// What a store's journal records for a key whose record exists.
struct JournalRecord {
  nlohmann::ordered_json value;
  std::string parent;  // trees only
};

// How a store's list is keyed, for replaying entries over it.
struct JournalShape {
  // Path of the identity inside a list item, in lower case
  // (e.g. {"uname"}, {"info", "id"}).
  std::vector<std::string> key_path{"id"};
  // Items nest their children under "childs" (node tree, groups).
  bool tree = false;
};

// What reading a journal found.
struct JournalRead {
  std::vector<JournalEntry> entries;
  // Bytes up to the end of the last whole line; a cut last line lies beyond.
  uint64_t good_size = 0;
  bool cut_tail = false;
  int damaged = 0;  // whole lines that failed their checksum or did not parse
};

// Reads a journal file; a missing file reads as empty.
Result<JournalRead> ReadJournal(const std::string& path);

// Applies entries in order to a loaded list (an array, or null for none) and
// returns the merged list. New records are appended; a tree's item whose
// parent is gone is dropped, as a save would not reach it.
nlohmann::json ApplyJournal(nlohmann::json list, const std::vector<JournalEntry>& entries,
                            const JournalShape& shape);

class StoreJournal {
 public:
  // `path` is the journal; the rotated one is `path` + ".old".
  StoreJournal(std::string path, std::chrono::milliseconds sync_delay);
  ~StoreJournal();
  StoreJournal(const StoreJournal&) = delete;
  StoreJournal& operator=(const StoreJournal&) = delete;

  const std::string& Path() const { return path_; }
  std::string OldPath() const { return path_ + ".old"; }

  // Appends the current state of `key`: `current` runs under the journal's
  // lock and gives the record, or none when the record no longer exists (a
  // delete is written). Taking the state under the lock is what makes the
  // last line of a key hold every change made before it was written.
  Error Record(const std::string& key,
               const std::function<std::optional<JournalRecord>()>& current);

  // At the start of a save, before the records are encoded: the lines
  // written so far move to the old journal, later ones go to a fresh file.
  void Rotate();
  // After a save: when the data file was replaced, the old journal is no
  // longer needed.
  void SaveDone(bool saved);

  // Replay at start: the old journal, then the current one. A cut last line
  // is cut off the file so that appending continues on a line of its own.
  // Damage is logged with the journal's name.
  std::vector<JournalEntry> ReadForReplay();

  // Writes and syncs everything pending now (tests, shutdown).
  void SyncNow();

  struct File;

 private:
  std::shared_ptr<File> OpenLocked();

  const std::string path_;
  const std::string dir_;
  const std::chrono::milliseconds sync_delay_;
  std::mutex mu_;
  std::shared_ptr<File> file_;  // guarded by mu_; null until the first line
};

}  // namespace korven
