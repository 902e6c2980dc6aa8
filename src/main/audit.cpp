/*
 * Writes audit records as JSON lines into one file per UTC day and answers paged queries through
 * an index of each file. Append puts a record into the current day's file and its in-memory index
 * under mu_. The periodic task turns refusal counts into records, flushes files to disk, removes
 * expired days and saves the index of a closed day as a sidecar file. Find uses the live index for
 * today and sidecars for past days, then reads the chosen lines by offset. No mutex here is taken
 * while another is held, so there is no lock order to keep.
 */
#include "audit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "Util.h"
#include "auditIndex.h"
#include "lgCoreLogger.h"
#include "messageMgr.h"
#include "periodicTask.h"

namespace korven {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

constexpr int64_t kDay = 86400;
// AuditFileName builds names from these two and DayOfName takes them apart, so files written under
// other values would no longer be found or pruned.
constexpr std::string_view kPrefix = "audit-";
constexpr std::string_view kSuffix = ".jsonl";
// The system message of failing writes: one id, so a failing disk shows one
// message, not one per call.
constexpr const char* kMessageId = "audit_write";

// Rounds down rather than towards zero: second -1 divides to 0 with remainder -1 and so becomes
// day -1, not day 0.
int64_t DayOf(int64_t unix_seconds) {
  int64_t d = unix_seconds / kDay;
  if (unix_seconds % kDay < 0) --d;
  return d;
}

std::string DayText(int64_t day) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{days{day}}};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// The day of an audit file's name, or none for other names.
std::optional<int64_t> DayOfName(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view date =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // Only the exact shape "2024-03-09" passes, so a name with anything added before the suffix is
  // not taken for a day file.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  auto num = [&](size_t at, size_t n) -> std::optional<int> {
    int v = 0;
    auto [end, ec] = std::from_chars(date.data() + at, date.data() + at + n, v);
    // The number has to fill its whole field; "1x" would otherwise parse as 1.
    if (ec != std::errc() || end != date.data() + at + n) return std::nullopt;
    return v;
  };
  auto y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (!y || !m || !d) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)},
                           day{static_cast<unsigned>(*d)}};
  // Rejects dates the calendar lacks, such as 2023-02-30, which the field checks let through.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd}.time_since_epoch().count();
}

// The time comes from the caller, so that the record's stamp and the day file it goes to derive
// from one reading of the clock. JSON escapes line breaks inside texts, which keeps a record on a
// single line.
std::string Encode(const AuditRecord& r, int64_t now) {
  ordered_json j = ordered_json::object();
  j["time"] = now;
  j["uname"] = r.uname;
  j["utype"] = r.utype;
  j["addr"] = r.addr;
  j["event"] = r.event;
  j["c"] = r.c;
  j["a"] = r.a;
  j["act"] = r.act;
  j["nodes"] = r.nodes;
  j["accounts"] = r.accounts;
  ordered_json args = ordered_json::object();
  for (const auto& [k, v] : r.args) args[k] = v;
  j["args"] = std::move(args);
  j["code"] = r.code;
  j["msg"] = r.msg;
  for (const auto& [k, v] : r.notes) {
    // A note or figure can't replace a fixed field: one named "code" is dropped because the key is
    // already there. Of two with the same name the first one stays.
    if (!j.contains(k)) j[k] = v;
  }
  for (const auto& [k, v] : r.figures) {
    if (!j.contains(k)) j[k] = v;
  }
  // Texts from outside may hold broken UTF-8; the record is still written.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int64_t MinuteOf(int64_t unix_seconds) {
  int64_t m = unix_seconds / 60;
  if (unix_seconds % 60 < 0) --m;
  return m;
}

// The host of "host:port", "[v6]:port" or a bare host: refusals are
// counted per client machine, whatever ports its connections come from.
std::string HostOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    const size_t end = addr.find(']');
    if (end != std::string_view::npos) addr = addr.substr(1, end - 1);
  } else if (const size_t colon = addr.find(':');
             colon != std::string_view::npos &&
             addr.find(':', colon + 1) == std::string_view::npos) {
    addr = addr.substr(0, colon);
  }
  // A socket's address is short; anything else is cut rather than kept.
  return std::string(addr.substr(0, 64));
}

// Indexed by the numeric value of TokenRoute, as TokenRefused sets bit 1 << route and RouteList
// names bit i by entry i. The order here has to follow the enum.
constexpr std::string_view kRouteNames[kTokenRoutes] = {"/ajax.php", "/proxy", "/events",
                                                        "/upload",   "/api",   "group-control"};

// Routes 5 has bits 0 and 2 set and gives "/ajax.php /events".
std::string RouteList(unsigned routes) {
  std::string out;
  for (int i = 0; i < kTokenRoutes; ++i) {
    if (!(routes & (1u << i))) continue;
    if (!out.empty()) out += ' ';
    out += kRouteNames[i];
  }
  return out;
}

// Append stamps "time" when the record is written, which is after the refusals happened; "minute"
// therefore carries the start of the counted minute in Unix seconds.
AuditRecord RefusalRecord(std::string addr, int64_t minute, int64_t count, unsigned routes) {
  AuditRecord r;
  r.addr = std::move(addr);
  r.event = "token_refused";
  r.code = 401;
  r.msg = "Token error";
  r.notes.emplace_back("routes", RouteList(routes));
  r.figures.emplace_back("minute", minute * 60);
  r.figures.emplace_back("count", count);
  return r;
}

// Syncing a file does not make its directory entry durable; a newly created day file needs the
// directory synced too.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// Held by shared_ptr, so the descriptor stays open until the last user lets go: SyncNow and Find
// go on using it without the mutex even when the day turns meanwhile.
struct AuditLog::File {
  File(int f, std::string p) : fd(f), path(std::move(p)) {}
  ~File() { ::close(fd); }
  const int fd;  // appends; reads by pread
  const std::string path;
  // The file ends in the middle of a line (a cut write): the next record
  // starts on a line of its own. Guarded by the log's mutex.
  bool cut = false;
  // Starts false for each opened file, so the first SyncNow that sees the file also syncs the
  // directory.
  bool dir_synced = false;  // guarded by the log's mutex
  // The file's records; guarded by the log's mutex while this is the file
  // written, then the closing day's writer of the sidecar's alone.
  std::shared_ptr<audit_index::LiveIndex> index = std::make_shared<audit_index::LiveIndex>();
};

std::string AuditDirFor(const std::string& config_dir) {
  fs::path p(config_dir);
  // "/etc/korven/config" and "/etc/korven/config/" both give "/etc/korven/audit/". The closing
  // slash is needed because FileFor joins directory and file name as plain text.
  if (!p.has_filename()) p = p.parent_path();  // "config/" names "config"
  return (p.parent_path() / "audit").string() + "/";
}

std::string AuditFileName(int64_t unix_seconds) {
  return fmt::format("{}{}{}", kPrefix, DayText(DayOf(unix_seconds)), kSuffix);
}

AuditLog::AuditLog(AuditOptions options) : options_(std::move(options)) {
  // Also sets pruned_day_, which the periodic task compares with the current day to notice
  // midnight.
  Prune();
  // With a period of zero neither thread is started; flushing is then left to direct calls and the
  // destructor.
  if (options_.sync_period.count() > 0) {
    if (options_.index_at_start) indexer_ = std::thread([this] { IndexClosedDays(); });
    SteadyTime& steady = options_.steady ? *options_.steady : RealSteadyTime();
    syncer_ = std::make_unique<PeriodicTask>(
        options_.sync_period,
        [this] {
          // Comes before SyncNow, so that the refusal records it appends are flushed in the same
          // pass.
          CloseRefusals(false);
          SyncNow();
          if (DayOf(options_.clock()) != pruned_day_.load()) {
            CloseDay();
            Prune();
          }
          // Stands outside the day check, since an Append after midnight may already have moved
          // the old file to closed_ and updated pruned_day_ through its own Prune.
          PersistClosed();
        },
        steady);
  }
}

AuditLog::~AuditLog() {
  // IndexClosedDays looks at this flag between files, so the join waits for at most the day being
  // indexed.
  stopping_ = true;
  if (indexer_.joinable()) indexer_.join();
  syncer_.reset();
  // Writes out the unfinished minute as well, which would otherwise be lost; SyncNow has to follow
  // to get those records to disk.
  CloseRefusals(true);
  SyncNow();
}

// Needs refused_mu_ held. The counts are taken before refused_minute_ changes, because
// TakeRefusals labels them with that minute. The records only queue in refused_closed_;
// CloseRefusals does the writing, so counting a refusal does no file work.
void AuditLog::RollMinute() {
  const int64_t minute = MinuteOf(options_.clock());
  if (minute != refused_minute_) {
    TakeRefusals(refused_closed_);
    refused_minute_ = minute;
  }
}

void AuditLog::LoginThrottled(std::string_view addr, std::string_view uname) {
  std::string host = HostOf(addr);
  MutexLock lock(refused_mu_);
  RollMinute();
  // Falls back to the shared bucket when the host is new and the table is full. A host already in
  // the table keeps its own count, so memory stays bounded however many addresses turn up.
  Throttled* t = &throttled_others_;
  if (auto it = throttled_.find(host); it != throttled_.end()) {
    t = &it->second;
  } else if (throttled_.size() < kMaxRefusingHosts) {
    t = &throttled_.emplace(std::move(host), Throttled{}).first->second;
  }
  ++t->count;
  // A name is short; anything else is cut rather than kept.
  std::string name(uname.substr(0, 64));
  // Keeps distinct names only, up to the cap; further attempts still raise the count.
  if (t->names.size() < kMaxNamesTried &&
      std::find(t->names.begin(), t->names.end(), name) == t->names.end()) {
    t->names.push_back(std::move(name));
  }
}

void AuditLog::TokenRefused(std::string_view addr, TokenRoute route) {
  const unsigned bit = 1u << static_cast<unsigned>(route);
  std::string host = HostOf(addr);
  MutexLock lock(refused_mu_);
  RollMinute();
  auto it = refused_.find(host);
  if (it == refused_.end()) {
    // Once the table is full, new hosts are added up in one "others" entry, with the routes of all
    // of them merged.
    if (refused_.size() >= kMaxRefusingHosts) {
      ++refused_others_.count;
      refused_others_.routes |= bit;
      return;
    }
    it = refused_.emplace(std::move(host), Refusals{}).first;
  }
  ++it->second.count;
  it->second.routes |= bit;
}

// Needs refused_mu_ held. Turns both tables into records for refused_minute_ and empties them for
// the next minute.
void AuditLog::TakeRefusals(std::vector<AuditRecord>& closed) {
  // Busiest first: read top-down, the file shows the flood's source first.
  std::vector<std::pair<std::string, Refusals>> hosts(refused_.begin(), refused_.end());
  std::sort(hosts.begin(), hosts.end(), [](const auto& x, const auto& y) {
    // Equal counts are ordered by host, as the table's own order should not show in the file.
    return x.second.count != y.second.count ? x.second.count > y.second.count : x.first < y.first;
  });
  for (auto& [host, n] : hosts) {
    closed.push_back(RefusalRecord(std::move(host), refused_minute_, n.count, n.routes));
  }
  if (refused_others_.count > 0) {
    closed.push_back(
        RefusalRecord("others", refused_minute_, refused_others_.count, refused_others_.routes));
  }
  refused_.clear();
  refused_others_ = {};
  std::vector<std::pair<std::string, Throttled>> throttled(throttled_.begin(), throttled_.end());
  std::sort(throttled.begin(), throttled.end(), [](const auto& x, const auto& y) {
    return x.second.count != y.second.count ? x.second.count > y.second.count : x.first < y.first;
  });
  // Added after the sort, so "others" comes last whatever its count.
  if (throttled_others_.count > 0) throttled.emplace_back("others", std::move(throttled_others_));
  for (auto& [host, t] : throttled) {
    AuditRecord r;
    r.addr = std::move(host);
    r.event = "login";
    r.c = "home";
    r.a = "login";
    r.accounts = std::move(t.names);
    r.code = 800000;
    r.msg = "login refused by the throttle";
    r.notes.emplace_back("throttle", "refused");
    r.figures.emplace_back("minute", refused_minute_ * 60);
    r.figures.emplace_back("count", t.count);
    closed.push_back(std::move(r));
  }
  throttled_.clear();
  // Moving from the bucket does not zero its count, so without this the next minute would start
  // with the old figure.
  throttled_others_ = {};
}

// Called periodically so that a minute gets written even if no later refusal rolls it over. With
// `all` the running minute is closed too.
void AuditLog::CloseRefusals(bool all) {
  std::vector<AuditRecord> records;
  {
    MutexLock lock(refused_mu_);
    if (all || MinuteOf(options_.clock()) != refused_minute_) TakeRefusals(refused_closed_);
    // Takes the queue out under the lock and appends after releasing it, so callers counting
    // refusals don't wait for the disk.
    records.swap(refused_closed_);
  }
  for (const AuditRecord& r : records) Append(r);
}

// Needs mu_ held. Returns the open file when it is of the wanted day, else opens or creates that
// day's. On failure it sets `err`, returns null and leaves the current file in place.
std::shared_ptr<AuditLog::File> AuditLog::FileFor(int64_t day, Error& err) {
  if (file_ && day_ == day) return file_;
  const std::string path = options_.dir + AuditFileName(day * kDay);
  std::error_code ec;
  fs::create_directories(options_.dir, ec);
  ::chmod(options_.dir.c_str(), 0700);  // who did what is for administrators only
  // O_APPEND puts each write at the end even if something else has added to the file; reading is
  // needed for the index and for Find.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = Error(fmt::format("open {}: {}", path, ErrnoText(errno)));
    return nullptr;
  }
  auto file = std::make_shared<File>(fd, path);
  struct stat st {};
  // A file left from an earlier run: learn whether its last line is complete and index what it
  // holds. If the last byte can't be read, the line counts as complete.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    (void)!::pread(fd, &last, 1, st.st_size - 1);
    file->cut = last != '\n';
    audit_index::IndexFile(fd, *file->index);
  }
  // Queues the old day's file for PersistClosed, only now that the new one is open.
  if (file_) closed_.push_back(file_);
  file_ = file;
  day_ = day;
  return file_;
}

// Needs mu_ held. With an index ending at 500, a file of 300 bytes gets a fresh index, one of 700
// has the rest added, and one of 500 is left alone.
void AuditLog::CatchUp(File& f) {
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return;
  const auto size = static_cast<uint64_t>(st.st_size);
  // Cut short or rewritten in place: what the index knows is no more.
  if (size < f.index->End()) f.index = std::make_shared<audit_index::LiveIndex>();
  if (size > f.index->End()) audit_index::IndexFile(f.fd, *f.index);
}

// Writes one record and reports failure to the caller. Logging, messages and pruning come after
// mu_ is released, so other writers don't wait for them.
Error AuditLog::Append(const AuditRecord& record) {
  const int64_t now = options_.clock();
  const std::string line = Encode(record, now);
  Error err;
  bool recovered = false;
  {
    MutexLock lock(mu_);
    if (std::shared_ptr<File> f = FileFor(DayOf(now), err)) {
      // Bytes the index has not seen were written by another hand (or the
      // file was cut short): a line they leave open must not swallow this
      // record.
      struct stat st {};
      if (::fstat(f->fd, &st) == 0 && static_cast<uint64_t>(st.st_size) != f->index->End()) {
        CatchUp(*f);
        if (f->index->Info().cut_tail) f->cut = true;
      }
      // The leading newline ends the broken fragment, which costs that fragment alone and not this
      // record too.
      const std::string out = f->cut ? "\n" + line : line;
      ssize_t n;
      do {
        n = ::write(f->fd, out.data(), out.size());
      } while (n < 0 && errno == EINTR);
      if (n == static_cast<ssize_t>(out.size())) {
        // Where the line went: normally right where the index ends.
        const off_t end = ::lseek(f->fd, 0, SEEK_CUR);
        // With an index ending at 1000 and 120 bytes written, the position is 1120 and the text
        // can be indexed from memory. Any other position means foreign bytes came in between, so
        // the file is read instead.
        if (end >= 0 && static_cast<uint64_t>(end) == f->index->End() + out.size()) {
          f->index->AddLines(out);
          f->index->SetCutTail(false);
        } else {
          CatchUp(*f);
        }
        f->cut = false;
        // Lists the file once, however many records are written between two syncs.
        if (std::find(unsynced_.begin(), unsynced_.end(), f) == unsynced_.end()) {
          unsynced_.push_back(f);
        }
        // True only for the first success after a failure, so recovery is logged and the message
        // withdrawn once.
        recovered = failing_;
        failing_ = false;
      } else {
        // Part of the line reached the file, so the next record has to begin with a newline.
        if (n > 0) f->cut = true;
        err = Error(fmt::format("write {}: {}", f->path,
                                n < 0 ? ErrnoText(errno) : std::string("short write")));
      }
    }
    if (err) failing_ = true;
  }
  if (DayOf(now) != pruned_day_.load()) Prune();
  if (err) {
    WriteLog(LOG_LEVL_ERROR, "审计记录写入失败:", err.Message());
    if (options_.messages) {
      options_.messages->AddMessage(kMessageId, "审计记录写入失败: " + err.Message());
    }
  } else if (recovered) {
    WriteLog(LOG_LEVL_INFO, "审计记录恢复写入:", options_.dir);
    if (options_.messages) options_.messages->RemoveMessage(kMessageId);
  }
  return err;
}

// Takes the list under mu_ but syncs without it, so Append isn't held up by the disk. A record
// written after the swap lists its file again for the next pass.
void AuditLog::SyncNow() {
  std::vector<std::shared_ptr<File>> files;
  bool sync_dir = false;
  {
    MutexLock lock(mu_);
    files.swap(unsynced_);
    for (const auto& f : files) {
      sync_dir = sync_dir || !f->dir_synced;
      f->dir_synced = true;
    }
  }
  for (const auto& f : files) ::fdatasync(f->fd);
  if (sync_dir) SyncDir(options_.dir);  // the new files' names
}

void AuditLog::Prune() {
  const int64_t today = DayOf(options_.clock());
  pruned_day_ = today;
  // Today counts as one of the kept days: on day 100 with a retention of 7, days 94 to 100 stay.
  // Zero or less keeps everything.
  const int64_t keep_from =
      options_.retention_days > 0 ? today - options_.retention_days + 1 : INT64_MIN;
  std::error_code ec;
  std::vector<fs::path> sidecars;
  for (fs::directory_iterator it(options_.dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only collected here and judged after the walk, when expired day files are already gone.
    if (name.starts_with(".audit-")) sidecars.push_back(it->path());
    auto day = DayOfName(name);
    if (!day || *day >= keep_from) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) {
      WriteLog(LOG_LEVL_INFO, "审计记录过期删除:", it->path().string());
    } else if (rm) {
      WriteLog(LOG_LEVL_ERROR, "审计记录删除失败:", it->path().string(), rm.message());
    }
  }
  // A sidecar goes with its day file; a temporary one left by a crash
  // after an hour (one being written now is younger).
  const auto stale = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const fs::path& p : sidecars) {
    const std::string name = p.filename().string();
    std::error_code e;
    bool remove = false;
    if (name.find(".idx.tmp.") != std::string::npos) {
      const auto t = fs::last_write_time(p, e);
      remove = !e && t < stale;
    } else if (auto day_file = audit_index::DayFileOfSidecar(name)) {
      // If the check itself fails, the sidecar stays.
      remove = !fs::exists(p.parent_path() / *day_file, e) && !e;
    }
    if (remove) fs::remove(p, e);
  }
  MutexLock lock(cache_mu_);
  std::erase_if(cache_, [&](const auto& entry) { return entry.first < keep_from; });
}

// Covers a day on which nobody writes after midnight; otherwise FileFor closes the old file when
// the new day's first record arrives.
void AuditLog::CloseDay() {
  MutexLock lock(mu_);
  if (file_ && day_ < DayOf(options_.clock())) {
    closed_.push_back(std::move(file_));
    file_.reset();
    day_ = -1;
  }
}

void AuditLog::PersistClosed() {
  std::vector<std::shared_ptr<File>> files;
  {
    MutexLock lock(mu_);
    // The swap gives each file to a single caller, as both the periodic task and ClosedIndex come
    // here. From then on its index is used without mu_.
    files.swap(closed_);
  }
  for (const auto& f : files) {
    // The file no longer written: its index is this task's alone.
    struct stat st {
    }, named{};
    if (::fstat(f->fd, &st) != 0 || ::stat(f->path.c_str(), &named) != 0 ||
        st.st_ino != named.st_ino || st.st_dev != named.st_dev) {
      continue;  // replaced: the sidecar is built from what is there
    }
    // The file has shrunk, so its index no longer fits; ClosedIndex builds a new one when the day
    // is asked for.
    if (static_cast<uint64_t>(st.st_size) < f->index->End()) continue;
    audit_index::IndexFile(f->fd, *f->index);
    // Read again after indexing, because the sidecar's key has to describe the file as it was
    // indexed.
    if (::fstat(f->fd, &st) != 0) continue;
    const fs::path path(f->path);
    const std::string sidecar =
        (path.parent_path() / audit_index::SidecarName(path.filename().string())).string();
    if (Error e = audit_index::WriteSidecar(sidecar, f->index->Serialize(audit_index::KeyOf(st)))) {
      WarnOnce("idx:" + sidecar, fmt::format("审计索引写入失败: {}", e.Message()));
    }
  }
}

void AuditLog::WarnOnce(const std::string& key, const std::string& text) {
  MutexLock lock(warned_mu_);
  if (warned_.insert(key).second) WriteLog(LOG_LEVL_WARNING, text);
}

// Needs mu_ held. Null tells Find to read the path by itself: the file is gone, is of another day
// than today, or was replaced.
std::shared_ptr<AuditLog::File> AuditLog::LiveFile(int64_t day, int64_t today,
                                                   const std::string& path) {
  struct stat named {};
  // Checked before FileFor, which would create the file; a query should not leave an empty one
  // behind.
  if (::stat(path.c_str(), &named) != 0) return nullptr;
  if (!file_ || day_ != day) {
    if (day != today) return nullptr;
    Error err;
    if (!FileFor(day, err)) return nullptr;
  }
  struct stat st {};
  // A file put in its place by hand is read as it is.
  if (::fstat(file_->fd, &st) != 0 || st.st_ino != named.st_ino || st.st_dev != named.st_dev) {
    return nullptr;
  }
  CatchUp(*file_);
  return file_;
}

std::shared_ptr<const audit_index::DayIndex> AuditLog::SidecarIndex(int64_t day,
                                                                    const std::string& sidecar,
                                                                    const struct stat& st) {
  const audit_index::FileKey key = audit_index::KeyOf(st);
  std::shared_ptr<const audit_index::SidecarTables> tables;
  {
    MutexLock lock(cache_mu_);
    auto it = cache_.find(day);
    // Cached tables count only while the day file's size, inode and modification time are those
    // they were loaded for.
    if (it != cache_.end() && it->second.size == key.size && it->second.ino == key.ino &&
        it->second.mtime_ns == key.mtime_ns) {
      it->second.used = ++cache_clock_;
      tables = it->second.tables;
    }
  }
  const int fd = ::open(sidecar.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (!tables) {
    tables = audit_index::LoadSidecar(fd, key);
    if (!tables) {
      ::close(fd);
      return nullptr;
    }
    MutexLock lock(cache_mu_);
    cache_[day] = Cached{key.size, key.ino, key.mtime_ns, tables, ++cache_clock_};
    if (cache_.size() > kCachedDays) {
      // Drops the entry used longest ago. The one just added has the highest clock value, so it
      // stays.
      cache_.erase(std::min_element(cache_.begin(), cache_.end(), [](const auto& x, const auto& y) {
        return x.second.used < y.second.used;
      }));
    }
  }
  // Null when the sidecar was replaced since its tables were read.
  std::shared_ptr<const audit_index::DayIndex> index = audit_index::OpenSidecar(tables, fd);
  if (!index) {
    MutexLock lock(cache_mu_);
    // Forgets the tables that no longer match, so the next call loads them from the new sidecar.
    cache_.erase(day);
  }
  return index;
}

// Tries the sidecar, then the sidecar after saving any index still in memory, and at last indexes
// the day file itself. `rebuild` goes straight to the last step, for a sidecar that proved
// unusable.
std::shared_ptr<const audit_index::DayIndex> AuditLog::ClosedIndex(int64_t day,
                                                                   const std::string& path,
                                                                   bool rebuild) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  const fs::path p(path);
  const std::string sidecar =
      (p.parent_path() / audit_index::SidecarName(p.filename().string())).string();
  if (!rebuild) {
    if (auto index = SidecarIndex(day, sidecar, st)) return index;
    // The day may have just closed, its index still in memory.
    PersistClosed();
    if (auto index = SidecarIndex(day, sidecar, st)) return index;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto built = std::make_shared<audit_index::LiveIndex>();
  const Error read = audit_index::IndexFile(fd, *built);
  struct stat after {};
  // The sidecar is saved only if the file's key is the same before and after reading; otherwise it
  // would vouch for content it was not built from.
  const bool same = ::fstat(fd, &after) == 0 && audit_index::KeyOf(after) == audit_index::KeyOf(st);
  ::close(fd);
  // A file changing while it is read is indexed again next time.
  if (!read && same) {
    if (Error e = audit_index::WriteSidecar(sidecar, built->Serialize(audit_index::KeyOf(st)))) {
      WarnOnce("idx:" + sidecar, fmt::format("审计索引写入失败: {}", e.Message()));
    }
  }
  // Returned even when it could not be saved, so a directory that can't be written slows queries
  // but doesn't stop them.
  return built;
}

int AuditLog::IndexClosedDays() {
  const int64_t today = DayOf(options_.clock());
  std::vector<std::pair<int64_t, std::string>> files;
  std::error_code ec;
  for (fs::directory_iterator it(options_.dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto day = DayOfName(it->path().filename().string());
    if (day && *day < today) files.emplace_back(*day, it->path().string());
  }
  // Newest first: those are asked for most.
  std::sort(files.begin(), files.end(), std::greater<>());
  int built = 0;
  for (const auto& [day, path] : files) {
    if (stopping_) return built;
    const fs::path p(path);
    const std::string sidecar =
        (p.parent_path() / audit_index::SidecarName(p.filename().string())).string();
    struct stat st {};
    // A day whose sidecar already loads is skipped, so a restart indexes only what is missing or
    // outdated.
    if (::stat(path.c_str(), &st) != 0 || SidecarIndex(day, sidecar, st)) continue;
    if (ClosedIndex(day, path, true)) ++built;
  }
  WriteLog(LOG_LEVL_INFO, fmt::format("审计索引就绪: {} 天, 新建 {} 个", files.size(), built));
  return built;
}

// Works in two passes: the first asks each day's index for matches and line positions, the second
// reads the text of just the lines on the page.
AuditPage AuditLog::Find(const AuditQuery& q) {
  AuditPage page;
  // The day files in the range, newest first.
  std::vector<std::pair<int64_t, std::string>> files;
  const int64_t first = DayOf(std::max<int64_t>(q.from, 0));
  const int64_t last = q.to / kDay;
  std::error_code ec;
  for (fs::directory_iterator it(options_.dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto day = DayOfName(name);
    if (day && *day >= first && *day <= last) files.emplace_back(*day, it->path().string());
  }
  std::sort(files.begin(), files.end(), std::greater<>());
  const int64_t now = options_.clock();
  const int64_t today = DayOf(now);
  const std::string today_name = AuditFileName(now);
  const int64_t limit = std::max<int64_t>(q.limit, 1);
  // Page 3 with a limit of 50 skips 100 matches. Pages and limits below 1 are taken as 1.
  const int64_t skip = (std::max<int64_t>(q.page, 1) - 1) * limit;

  // The page's lines by file, read once the days are counted.
  struct Reads {
    std::shared_ptr<File> live;  // or the path is opened
    std::string path;
    std::vector<audit_index::PageLine> lines;
  };
  std::vector<Reads> reads;
  for (const auto& [day, path] : files) {
    Reads r{nullptr, path, {}};
    uint64_t damaged = 0;
    bool done = false;
    if (day >= today) {
      // Held through the query because Append changes this index; the text is read later without
      // it, through the file kept in r.live.
      MutexLock lock(mu_);
      if ((r.live = LiveFile(day, today, path))) {
        audit_index::QueryDay(*r.live->index, q, page.count, skip, limit, page.count, r.lines);
        damaged = r.live->index->Info().damaged;
        done = true;
      }
    }
    if (!done) {
      std::shared_ptr<const audit_index::DayIndex> index;
      bool queried = false;
      if (day < today) {
        index = ClosedIndex(day, path, false);
        // A false result leads to a rebuild from the day file, and the fresh index is queried
        // further down.
        queried =
            index && audit_index::QueryDay(*index, q, page.count, skip, limit, page.count, r.lines);
        // A sidecar that cannot be read through is built anew.
        if (index && !queried) index = ClosedIndex(day, path, true);
      } else if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        // Today's put in place by hand, or a day to come: read as it is.
        auto built = std::make_shared<audit_index::LiveIndex>();
        audit_index::IndexFile(fd, *built);
        ::close(fd);
        index = std::move(built);
      }
      if (!index) continue;
      if (!queried) {
        audit_index::QueryDay(*index, q, page.count, skip, limit, page.count, r.lines);
      }
      const audit_index::Summary c = index->Info();
      // The last line of today's file may be being written.
      damaged = c.damaged + (c.cut_tail && fs::path(path).filename() != today_name ? 1 : 0);
    }
    if (damaged > 0) {
      WarnOnce(path, fmt::format("审计文件 {} 有 {} 行损坏，已跳过", path, damaged));
    }
    if (!r.lines.empty()) reads.push_back(std::move(r));
  }
  for (const Reads& r : reads) {
    const int fd = r.live ? r.live->fd : ::open(r.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (const audit_index::PageLine& l : r.lines) {
      std::string text(l.len, '\0');
      // A line that can't be read in full is left out, so a page may hold fewer lines than were
      // counted for it.
      if (::pread(fd, text.data(), l.len, static_cast<off_t>(l.offset)) ==
          static_cast<ssize_t>(l.len)) {
        page.lines.push_back(std::move(text));
      }
    }
    if (!r.live) ::close(fd);
  }
  return page;
}

}  // namespace korven
