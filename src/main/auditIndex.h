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
// same columns, mapped on demand. The sidecar names the day file's size,
// modification time and inode; a sidecar that names other ones, or that is
// not whole, is not used (a hand edit, a crash while it was written).
//
// A mapped sidecar is checked once when mapped (sizes and tables); ids and
// record numbers read from its columns are checked where they are used, so
// a damaged sidecar can give a wrong answer until it is rebuilt but never
// reads outside the mapping.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audit.h"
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

// A day's records, oldest (first in the file) first.
struct Columns {
  size_t n = 0;
  const uint64_t* offset = nullptr;
  const int64_t* time = nullptr;
  const int64_t* code = nullptr;
  const uint32_t* len = nullptr;
  const uint32_t* uname = nullptr;
  const uint32_t* event = nullptr;
  const uint32_t* act = nullptr;
  const uint32_t* path = nullptr;  // "c.a.act"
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
  virtual Columns Cols() const = 0;
  virtual std::optional<uint32_t> Id(std::string_view text) const = 0;
  virtual size_t Strings() const = 0;
  // "" for an id out of range.
  virtual std::string_view Text(uint32_t id) const = 0;
  // The records naming node `id`, ascending; empty for none.
  virtual std::span<const uint32_t> Postings(uint32_t id) const = 0;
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

  Columns Cols() const override;
  std::optional<uint32_t> Id(std::string_view text) const override;
  size_t Strings() const override { return texts_.size(); }
  std::string_view Text(uint32_t id) const override;
  std::span<const uint32_t> Postings(uint32_t id) const override;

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

// A sidecar's parsed header and tables over its bytes; null when `bytes`
// is no whole sidecar of a day file of `key`. `keep` holds the bytes.
std::shared_ptr<const DayIndex> OpenSidecar(std::string_view bytes, const FileKey& key,
                                            std::shared_ptr<const void> keep);
// The sidecar at `path` mapped; null when absent or not valid for `key`.
std::shared_ptr<const DayIndex> MapSidecar(const std::string& path, const FileKey& key);
// Writes `bytes` to `path` through a temporary name (0600).
Error WriteSidecar(const std::string& path, std::string_view bytes);

// ".audit-YYYY-MM-DD.idx" for day file "audit-YYYY-MM-DD.jsonl".
std::string SidecarName(const std::string& day_file_name);
// The day file name a sidecar name stands for, or none.
std::optional<std::string> DayFileOfSidecar(std::string_view sidecar_name);

// The records of one day matching `q`, in the order the page wants them
// (newest, i.e. last in the file, first). Counts all into `count`; puts
// the offsets and lengths of those whose overall place (`before` + their
// place in the day) falls in [skip, skip + limit) into `page`.
struct PageLine {
  uint64_t offset;
  uint32_t len;
};
void QueryDay(const DayIndex& day, const AuditQuery& q, int64_t before, int64_t skip, int64_t limit,
              int64_t& count, std::vector<PageLine>& page);

}  // namespace korven::audit_index
