// The audit trail's index: what a query needs of each record of a day file,
// so that a query reads only its page's lines.
//
// For each record of a day: where its line starts and how long it is, its
// time and code, and small per-day ids of its uname, event, act and
// "c.a.act"; and for each node id the records that name it. Columns, not
// rows: a filter reads only the columns it tests.
//
// Today's file has a LiveIndex in memory that grows with each record
// written. A closed day's index is a sidecar file beside the day file
// (".audit-YYYY-MM-DD.idx", which no day-file name matches) holding the
// same columns; its small tables are read into memory on demand, its
// columns and record lists are read (pread) as a query needs them. Not
// mapped: a sidecar cut short under a running server must not fault it.
// The sidecar names the day file's size, modification time and inode; a
// sidecar that names other ones, or that is not whole, is not used (a hand
// edit, a crash while it was written).
//
// A sidecar's tables are checked when read; record numbers and ids read
// from its columns are checked where they are used, so a damaged sidecar
// can give a wrong answer until it is rebuilt but never reads out of
// bounds.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auditQuery.h"
#include "error.h"

namespace korven::audit_index {

// What identifies a day file's content: a sidecar is valid for one key.
struct FileKey {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t ino = 0;
  bool operator==(const FileKey&) const = default;
};
FileKey KeyOf(const struct stat& st);

// A column of a day's records, oldest (first in the file) first.
enum class Col : unsigned char { kOffset, kTime, kCode, kLen, kUname, kEvent, kAct, kPath };

struct Summary {
  uint64_t n = 0;  // records
  int64_t min_time = INT64_MAX;
  int64_t max_time = INT64_MIN;
  // Complete lines that are no record; and whether the file ends inside a
  // line (only damage once the day is over).
  uint64_t damaged = 0;
  bool cut_tail = false;
};

class DayIndex {
 public:
  virtual ~DayIndex() = default;
  virtual Summary Info() const = 0;
  virtual std::optional<uint32_t> Id(std::string_view text) const = 0;
  virtual size_t Strings() const = 0;
  // "" for an id out of range.
  virtual std::string_view Text(uint32_t id) const = 0;
  // Appends the records naming node `id`, ascending; false when they could
  // not be read.
  virtual bool Postings(uint32_t id, std::vector<uint32_t>& out) const = 0;
  // Column `c` of records [first, first + count); false when out of range
  // or unreadable.
  virtual bool Read(Col c, uint64_t first, uint64_t count, int64_t* out) const = 0;
};

// A day's index built in memory: from a file read through, then record by
// record as they are written.
class LiveIndex final : public DayIndex {
 public:
  // Indexes the lines of `data`, which starts at offset End() of the file;
  // a last line without its newline is left for later (`cut_tail`).
  // Returns the bytes taken, up to and including the last newline.
  size_t AddLines(std::string_view data);
  // One line (without its newline) at offset `at` (>= End()); bytes
  // between End() and `at` must have been added first.
  void AddLine(std::string_view line, uint64_t at);
  // A damaged line, too long to be held, that ends at `end` (its newline
  // included).
  void SkipLine(uint64_t end);
  // The bytes of the file the index covers: its lines end there.
  uint64_t End() const { return end_; }
  void SetCutTail(bool cut) { cut_tail_ = cut; }

  Summary Info() const override;
  std::optional<uint32_t> Id(std::string_view text) const override;
  size_t Strings() const override { return texts_.size(); }
  std::string_view Text(uint32_t id) const override;
  bool Postings(uint32_t id, std::vector<uint32_t>& out) const override;
  bool Read(Col c, uint64_t first, uint64_t count, int64_t* out) const override;

  // The sidecar's bytes for a day file of `key`.
  std::string Serialize(const FileKey& key) const;

 private:
  uint32_t Intern(std::string_view text);

  std::vector<uint64_t> offset_;
  std::vector<int64_t> time_, code_;
  std::vector<uint32_t> len_, uname_, event_, act_, path_;
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<const std::string*> texts_;  // by id; the keys of ids_
  std::unordered_map<uint32_t, std::vector<uint32_t>> postings_;
  int64_t min_time_ = INT64_MAX, max_time_ = INT64_MIN;
  uint64_t damaged_ = 0;
  uint64_t end_ = 0;
  bool cut_tail_ = false;
};

// Indexes the file of `fd` from `index`.End() to its end (pread).
Error IndexFile(int fd, LiveIndex& index);

// A sidecar's header and the tables a lookup needs (the strings, the node
// keys), read into memory; its columns and record lists stay on disk.
class SidecarTables;
// The tables of the sidecar open on `fd`; null when it is no whole
// sidecar of a day file of `key`.
std::shared_ptr<const SidecarTables> LoadSidecar(int fd, const FileKey& key);
// A day's index over `tables` reading the sidecar open on `fd` (taken);
// null when the file on `fd` is no longer the one `tables` came from.
std::unique_ptr<DayIndex> OpenSidecar(std::shared_ptr<const SidecarTables> tables, int fd);

// Writes `bytes` to `path` through a temporary name (0600).
Error WriteSidecar(const std::string& path, std::string_view bytes);

// ".audit-YYYY-MM-DD.idx" for day file "audit-YYYY-MM-DD.jsonl".
std::string SidecarName(const std::string& day_file_name);
// The day file name a sidecar name stands for, or none.
std::optional<std::string> DayFileOfSidecar(std::string_view sidecar_name);

// The records of one day matching `q`, in the order the page wants them
// (newest, i.e. last in the file, first). Counts all into `count`; puts
// the offsets and lengths of those whose overall place (`before` + their
// place in the day) falls in [skip, skip + limit) into `page`. False, with
// nothing counted, when the index could not be read.
struct PageLine {
  uint64_t offset;
  uint32_t len;
};
bool QueryDay(const DayIndex& day, const AuditQuery& q, int64_t before, int64_t skip, int64_t limit,
              int64_t& count, std::vector<PageLine>& page);

}  // namespace korven::audit_index
