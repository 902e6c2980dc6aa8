/*
 * Appends one checksummed JSON line per changed record, makes the lines durable in the background,
 * and reads them back over a loaded list. Record writes under the journal's mutex and hands the
 * open file to the one Flusher thread, which syncs it later. A save calls Rotate before it encodes
 * the records and SaveDone after it, so lines written during the save land in a fresh file. At
 * start ReadForReplay collects the entries, and ApplyJournal merges them in file order, later
 * entries winning. Open files are held by shared_ptr, so a queued sync outlives a rotation.
 */
#include "storeJournal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "Util.h"
#include "lgCoreLogger.h"

namespace korven {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

// Deeper than any tree a data file may hold; stops a cycle made by a damaged
// journal from recursing without end.
constexpr int kMaxTreeDepth = 256;

// Built once, on first use; the initialisation of a function-local static is thread-safe. Entry
// 128 shows the step: seven shifts bring 0x80 down to 1, and the eighth finds the low bit set and
// leaves 0xEDB88320.
const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// The keys of a loaded data file are folded to lower case at every depth; a
// replayed record must look the same to the decoders.
json FoldKeys(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    // Keys that differ only in case collapse into one, and the last visited wins. json visits its
    // keys in sorted order, capitals first, so {"ID": 1, "id": 2} becomes {"id": 2}.
    for (const auto& [key, value] : v.items()) out[ToLower(key)] = FoldKeys(value);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const json& item : v) out.push_back(FoldKeys(item));
    return out;
  }
  return v;
}

// Walks the path through nested objects and gives the identity as text, so the integer 7 and the
// string "7" are the same key. A missing step or a value of another type gives "", which callers
// treat as "no identity".
std::string KeyOf(const json& item, const std::vector<std::string>& path) {
  const json* v = &item;
  for (const std::string& step : path) {
    if (!v->is_object()) return "";
    auto it = v->find(step);
    if (it == v->end()) return "";
    v = &*it;
  }
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return v->dump();
  return "";
}

// A new, renamed or removed name is durable only once its directory is synced; syncing the file
// alone does not cover it.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // some file systems refuse; nothing better can be done then
  ::close(fd);
}

std::optional<JournalEntry> ParseLine(std::string_view line) {
  // "xxxxxxxx {...}"
  if (line.size() < 10 || line[8] != ' ') return std::nullopt;
  // Eight lower-case hex digits, most significant first: "000000ff" gives 255. Capitals are
  // refused, as Record writes none.
  uint32_t crc = 0;
  for (int i = 0; i < 8; ++i) {
    char c = line[i];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    crc = crc << 4 | d;
  }
  std::string_view body = line.substr(9);
  // The checksum is compared before parsing, so a torn line is dropped even where its remains
  // happen to be valid JSON.
  if (Crc32(body) != crc) return std::nullopt;
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto k = j.find("k");
  if (k == j.end() || !k->is_string()) return std::nullopt;
  JournalEntry e;
  e.key = k->get<std::string>();
  // The presence of "d" decides, not its value, and it wins over a "v" in the same line.
  if (auto d = j.find("d"); d != j.end()) {
    e.erase = true;
    return e;
  }
  auto v = j.find("v");
  if (v == j.end()) return std::nullopt;
  e.value = FoldKeys(*v);
  if (auto p = j.find("p"); p != j.end() && p->is_string()) e.parent = p->get<std::string>();
  return e;
}

}  // namespace

// The usual CRC-32 with inverted start and end values; empty input gives 0. Journals already on
// disk depend on it, so any change here would make their lines count as damaged.
uint32_t Crc32(std::string_view data) {
  const auto& table = CrcTable();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// ---- Reading and replaying --------------------------------------------------

Result<JournalRead> ReadJournal(const std::string& path) {
  JournalRead out;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return out;
  auto text = ReadWholeFile(path);
  if (!text.ok()) return text.error();
  std::string_view all = *text;
  size_t pos = 0;
  bool last_damaged = false;
  size_t last_start = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    // No newline means the last write did not finish. good_size stays at the end of the previous
    // line: for "A\nB" it is 2, and B is left out.
    if (nl == std::string_view::npos) {
      out.cut_tail = true;
      break;
    }
    std::string_view line = all.substr(pos, nl - pos);
    const size_t start = pos;
    pos = nl + 1;
    out.good_size = pos;
    // An empty line moves good_size on but leaves last_damaged alone, so a damaged line followed
    // only by empty ones still counts as the tail.
    if (line.empty()) continue;
    if (auto e = ParseLine(line)) {
      out.entries.push_back(std::move(*e));
      last_damaged = false;
    } else {
      ++out.damaged;
      last_damaged = true;
      last_start = start;
    }
  }
  // A damaged last line is what a cut write looks like after a power loss
  // (the file's new length reached the disk, its bytes did not): it is the
  // cut tail, not damage in the middle.
  if (!out.cut_tail && last_damaged) {
    --out.damaged;
    out.cut_tail = true;
    out.good_size = last_start;
  }
  return out;
}

json ApplyJournal(json list, const std::vector<JournalEntry>& entries, const JournalShape& shape) {
  if (!list.is_array()) list = json::array();
  if (entries.empty()) return list;

  if (!shape.tree) {
    // A key maps to every position that holds it, so duplicates in the data file are replaced or
    // erased together.
    std::unordered_map<std::string, std::vector<size_t>> where;
    std::vector<bool> gone(list.size(), false);
    for (size_t i = 0; i < list.size(); ++i) where[KeyOf(list[i], shape.key_path)].push_back(i);
    for (const JournalEntry& e : entries) {
      auto& at = where[e.key];
      if (e.erase) {
        // Items are only flagged here, because removing one would shift the positions kept in
        // `where`. Clearing `at` makes a later record of the same key a new item at the end: [a,
        // b] with "erase a, set a" gives [b, a].
        for (size_t i : at) gone[i] = true;
        at.clear();
      } else if (at.empty()) {
        list.push_back(e.value);
        gone.push_back(false);
        at.push_back(list.size() - 1);
      } else {
        for (size_t i : at) list[i] = e.value;
      }
    }
    json out = json::array();
    for (size_t i = 0; i < list.size(); ++i) {
      if (!gone[i]) out.push_back(std::move(list[i]));
    }
    return out;
  }

  struct Item {
    std::string key, parent;
    json value;
    bool gone = false;
  };
  std::vector<Item> items;
  std::unordered_map<std::string, size_t> index;
  // Turns the tree into a flat list in which each item knows its parent's key. The children are
  // cut out of the stored value, so replacing a value later leaves the subtree attached through
  // the key.
  std::function<void(const json&, const std::string&, int)> flatten =
      [&](const json& chain, const std::string& parent, int depth) {
        if (!chain.is_array() || depth > kMaxTreeDepth) return;
        for (const json& it : chain) {
          Item item{KeyOf(it, shape.key_path), parent, it, false};
          json childs;
          if (item.value.is_object()) {
            if (auto c = item.value.find("childs"); c != item.value.end()) {
              childs = std::move(*c);
              item.value.erase("childs");
            }
          }
          std::string key = item.key;
          index[key] = items.size();
          items.push_back(std::move(item));
          flatten(childs, key, depth + 1);
        }
      };
  flatten(list, "", 0);

  for (const JournalEntry& e : entries) {
    if (e.erase) {
      std::unordered_set<std::string> removed{e.key};
      // Passes repeat until one adds no new key. One pass is not enough, because an item that was
      // moved may stand in the list before its new parent.
      for (bool more = true; more;) {
        more = false;
        for (Item& item : items) {
          if (item.gone || (!removed.count(item.key) && !removed.count(item.parent))) continue;
          item.gone = true;
          // The insert has to stand left of ||; the other way round it would be skipped once
          // `more` is true, and that item's children would be missed.
          more = removed.insert(item.key).second || more;
        }
      }
      continue;
    }
    auto it = index.find(e.key);
    // The index may still point at an erased item. The key then gets a new item and the index is
    // redirected to it, so the old subtree does not come back.
    if (it != index.end() && !items[it->second].gone) {
      items[it->second].value = e.value;
      items[it->second].parent = e.parent;
    } else {
      index[e.key] = items.size();
      items.push_back(Item{e.key, e.parent, e.value, false});
    }
  }

  // Grouped only after all entries are applied, since an entry may name a parent that a later
  // entry creates. Children keep the order of `items`.
  std::unordered_map<std::string, std::vector<size_t>> children;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].gone) children[items[i].parent].push_back(i);
  }
  // Each item goes into the result at most once, so neither a repeated key nor a loop of parents
  // can copy a subtree again.
  std::unordered_set<size_t> placed;
  std::function<json(size_t, int)> build = [&](size_t i, int depth) {
    json node = items[i].value;
    json childs = json::array();
    // An item without a key gets no children: "" as a parent means a root, so looking it up would
    // hang the roots below this item.
    if (depth < kMaxTreeDepth && !items[i].key.empty()) {
      if (auto c = children.find(items[i].key); c != children.end()) {
        for (size_t j : c->second) {
          if (placed.insert(j).second) childs.push_back(build(j, depth + 1));
        }
      }
    }
    if (node.is_object()) node["childs"] = std::move(childs);
    return node;
  };
  json out = json::array();
  // Building starts from the roots only. An item whose parent does not exist, or a ring of items
  // that are each other's parents, is not reached and drops out.
  if (auto roots = children.find(""); roots != children.end()) {
    for (size_t i : roots->second) {
      if (placed.insert(i).second) out.push_back(build(i, 0));
    }
  }
  return out;
}

// ---- Writing and syncing ----------------------------------------------------

struct StoreJournal::File {
  // Takes ownership of the descriptor, which is closed when the last holder lets go: the journal,
  // a queue entry or a sync in progress.
  File(int fd, std::string dir) : fd(fd), dir(std::move(dir)) {}
  ~File() {
    if (fd >= 0) ::close(fd);
  }
  // The exchange lets only the first caller sync the directory, even when the flusher and SyncNow
  // arrive together; later syncs cost one fdatasync.
  void Sync() {
    if (!dir_synced.exchange(true)) SyncDir(dir);  // the new file's name
    ::fdatasync(fd);
  }
  const int fd;
  const std::string dir;
  uint64_t size = 0;  // guarded by the journal's mutex
  std::atomic<bool> dir_synced{false};
  bool scheduled = false;  // guarded by the flusher's mutex
};

namespace {

// One thread for every journal of the process: each written line asks for a
// sync by a deadline; lines written before one sync share it.
class Flusher {
 public:
  static Flusher& Get() {
    static Flusher* flusher = new Flusher();  // never destroyed: detached thread
    return *flusher;
  }

  void Schedule(const std::shared_ptr<StoreJournal::File>& file, SteadyClock::time_point due) {
    std::lock_guard lock(mu_);
    // The flag is cleared under mu_ before a sync begins. If it is still set, that sync has not
    // started and will cover the line just written, so a second entry is not needed.
    if (file->scheduled) return;
    file->scheduled = true;
    queue_.push_back({due, file});
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  struct Due {
    SteadyClock::time_point at;
    std::shared_ptr<StoreJournal::File> file;
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // The loop looks again after every wake-up, so an early wake-up or a new entry with a nearer
      // deadline only leads to a new wait.
      auto earliest = queue_.front().at;
      for (const Due& d : queue_) earliest = std::min(earliest, d.at);
      if (SteadyClock::now() < earliest) {
        cv_.wait_until(lock, earliest);
        continue;
      }
      const auto now = SteadyClock::now();
      std::vector<std::shared_ptr<StoreJournal::File>> batch;
      for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->at <= now) {
          // Cleared before the sync: a line written during it asks again.
          it->file->scheduled = false;
          batch.push_back(std::move(it->file));
          it = queue_.erase(it);
        } else {
          ++it;
        }
      }
      // Syncing can take long; holding mu_ would stall every Record in Schedule. The batch is also
      // emptied before locking again, as dropping the last reference closes the file.
      lock.unlock();
      for (auto& file : batch) file->Sync();
      batch.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Due> queue_;
  bool started_ = false;
};

}  // namespace

StoreJournal::StoreJournal(std::string path, std::chrono::milliseconds sync_delay)
    : path_(std::move(path)),
      dir_([&] {
        // A bare file name has no parent and lives in ".". This reads path_, so path_ must stay
        // declared before dir_ in the class.
        std::string d = std::filesystem::path(path_).parent_path().string();
        return d.empty() ? std::string(".") : d;
      }()),
      sync_delay_(sync_delay) {}

StoreJournal::~StoreJournal() = default;

// The caller holds mu_. On failure it returns null with errno from open still set, which Record
// puts into its message. The fchmod narrows a file that already existed with a wider mode;
// O_NOFOLLOW refuses a symbolic link at the path.
std::shared_ptr<StoreJournal::File> StoreJournal::OpenLocked() {
  if (file_) return file_;
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0600);
  struct stat st;
  uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  file_ = std::make_shared<File>(fd, dir_);
  file_->size = size;
  return file_;
}

Error StoreJournal::Record(const std::string& key,
                           const std::function<std::optional<JournalRecord>()>& current) {
  std::shared_ptr<File> file;
  {
    std::lock_guard lock(mu_);
    std::optional<JournalRecord> rec = current();
    ordered_json entry = ordered_json::object();
    entry["k"] = key;
    if (!rec) {
      entry["d"] = 1;
    } else {
      if (!rec->parent.empty()) entry["p"] = rec->parent;
      entry["v"] = std::move(rec->value);
    }
    // Newlines inside strings are escaped, so the only raw one ends the line. Invalid UTF-8 is
    // replaced; the default handler would throw.
    std::string body = entry.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string line = fmt::format("{:08x} {}\n", Crc32(body), body);
    file = OpenLocked();
    if (!file) {
      Error e(fmt::format("open {}: {}", path_, ErrnoText(errno)));
      WriteLog(LOG_LEVL_ERROR, fmt::format("写入变更日志失败：{}", path_), e.Message());
      return e;
    }
    ssize_t n = ::write(file->fd, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
      // A short write sets no errno, so it is reported as a full disk. With size 500 and 30 of 80
      // bytes written, the file is cut back from 530 to 500. If that fails, the file is dropped
      // and the next call takes its size from disk.
      int err = n < 0 ? errno : ENOSPC;
      // A part of a line would spoil the next one: take it back.
      if (n > 0 && ::ftruncate(file->fd, static_cast<off_t>(file->size)) != 0) {
        file_.reset();
      }
      Error e(fmt::format("write {}: {}", path_, ErrnoText(err)));
      WriteLog(LOG_LEVL_ERROR, fmt::format("写入变更日志失败：{}", path_), e.Message());
      return e;
    }
    file->size += line.size();
  }
  // Half the delay is left for the sync itself: with 1000 ms, the file falls due after 500 ms.
  Flusher::Get().Schedule(file, SteadyClock::now() + sync_delay_ / 2);
  return Error();
}

void StoreJournal::Rotate() {
  std::shared_ptr<File> previous;
  {
    std::lock_guard lock(mu_);
    // Letting go of the file makes the next Record open path_ anew: a fresh file after a rename,
    // the same one if the rename failed.
    previous = std::move(file_);
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) return;
    const std::string old = OldPath();
    if (::stat(old.c_str(), &st) != 0) {
      if (::rename(path_.c_str(), old.c_str()) != 0) {
        WriteLog(LOG_LEVL_ERROR, fmt::format("变更日志轮换失败：{}", path_), ErrnoText(errno));
      }
    } else {
      // The last save failed and its old journal is still needed: add to it.
      auto text = ReadWholeFile(path_);
      Error err = text.ok() ? Error() : text.error();
      if (!err) {
        ScopedFd fd(::open(old.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
        if (!fd.valid()) {
          err = Error(fmt::format("open {}: {}", old, ErrnoText(errno)));
        } else {
          char last = '\n';
          // st holds the old journal's size here, from the stat above. If its last byte is no
          // newline, one is put in front, so the fragment spoils only itself and not the first
          // line added. The copy is synced before the current journal is removed.
          if (st.st_size > 0) (void)!::pread(fd.get(), &last, 1, st.st_size - 1);
          std::string add = (last == '\n' ? "" : "\n") + *text;
          err = WriteAllFd(fd.get(), add, old);
          if (!err && ::fdatasync(fd.get()) != 0) {
            err = Error(fmt::format("sync {}: {}", old, ErrnoText(errno)));
          }
        }
      }
      if (!err && ::unlink(path_.c_str()) != 0) {
        err = Error(fmt::format("remove {}: {}", path_, ErrnoText(errno)));
      }
      // On failure the lines stay in the current journal: replayed again,
      // they only repeat what the data file holds.
      if (err) WriteLog(LOG_LEVL_ERROR, fmt::format("变更日志轮换失败：{}", path_), err.Message());
    }
  }
  // The descriptor follows the file through the rename, so this syncs the lines just moved. It
  // runs outside mu_ so that new records need not wait.
  if (previous) ::fdatasync(previous->fd);
  SyncDir(dir_);
}

void StoreJournal::SaveDone(bool saved) {
  // After a failed save the old journal stays, and the next Rotate adds to it.
  if (!saved) return;
  std::lock_guard lock(mu_);
  if (::unlink(OldPath().c_str()) == 0) SyncDir(dir_);
}

std::vector<JournalEntry> StoreJournal::ReadForReplay() {
  std::lock_guard lock(mu_);
  std::vector<JournalEntry> out;
  // The order matters: the current journal is newer, and the last entry of a key wins. A file that
  // cannot be read is logged and skipped, and the other is still replayed.
  for (const std::string& path : {OldPath(), path_}) {
    auto read = ReadJournal(path);
    if (!read.ok()) {
      WriteLog(LOG_LEVL_ERROR, fmt::format("读取变更日志失败：{}", path), read.error().Message());
      continue;
    }
    if (read->cut_tail) {
      WriteLog(LOG_LEVL_WARNING,
               fmt::format("变更日志[{}]末尾的记录不完整，已读到{}字节处", path, read->good_size));
      if (::truncate(path.c_str(), static_cast<off_t>(read->good_size)) != 0) {
        WriteLog(LOG_LEVL_ERROR, fmt::format("截断变更日志失败：{}", path), ErrnoText(errno));
      }
    }
    if (read->damaged > 0) {
      WriteLog(LOG_LEVL_ERROR, fmt::format("变更日志[{}]中有{}条记录损坏，已跳过，其余记录照常重放",
                                           path, read->damaged));
    }
    for (auto& e : read->entries) out.push_back(std::move(e));
  }
  return out;
}

// Syncs outside mu_ through its own reference. Lines that went to the old journal are not covered
// here; Rotate syncs those itself.
void StoreJournal::SyncNow() {
  std::shared_ptr<File> file;
  {
    std::lock_guard lock(mu_);
    file = file_;
  }
  if (file) file->Sync();
}

}  // namespace korven
