// The audit trail: who did what, to which device, when, from where, and
// what came of it.
//
// Records are JSON lines, append-only, one file per UTC day in the audit
// directory (the configuration directory's sibling "audit/"):
// "audit-YYYY-MM-DD.jsonl". A record is written with one write(2) on a
// descriptor opened with O_APPEND before the caller goes on (the call's
// answer leaves after it), so kill -9 of korven cannot lose an acknowledged
// record; a background task calls fdatasync at most once a second while
// anything is unsynced, so a power loss loses at most the last second.
//
// Day files older than the retention (in days, counting today; 0 keeps them
// all) are removed when the log is made and whenever the day changes.
//
// Queries go through an index (auditIndex.h): today's is kept in memory as
// records are written; each closed day's is a sidecar file beside its day
// file, written when the day closes, at start for closed days that lack one
// (in the background), or by the first query that needs it, and rebuilt
// when its day file changed.
//
// A record that cannot be written is an Error log line and a system message;
// the caller goes on as if it had been written (the trail must never take
// the management API down with it).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "auditQuery.h"
#include "clock.h"
#include "error.h"
#include "threadSafety.h"

namespace korven {

class MessageManager;
class PeriodicTask;
namespace audit_index {
class DayIndex;
class SidecarTables;
}  // namespace audit_index

// One audited event as its source hands it over.
struct AuditRecord {
  std::string uname;  // the account acting (or, for a login, the name tried)
  int utype = 0;      // its account type; 0 when there is none
  std::string addr;   // host:port of the client
  std::string c, a, act;
  // "change" (a state-changing call), "login", "logout", "password",
  // "denied" (an account refused a state-changing call), "token_refused",
  // "device" (a device-route call), "system" (what the server did on its own).
  std::string event;
  std::vector<std::string> nodes;     // node ids the call names
  std::vector<std::string> accounts;  // account names the call names
  // The call's fields that matter, secrets already replaced by "***".
  std::vector<std::pair<std::string, std::string>> args;
  int code = 0;
  std::string msg;
  // Extra facts of the event (e.g. the login throttle's decision).
  std::vector<std::pair<std::string, std::string>> notes;
  // Extra figures, written as JSON numbers (a count of refusals).
  std::vector<std::pair<std::string, int64_t>> figures;
};

// Where a refused login token was presented.
enum class TokenRoute : unsigned char {
  kApi,           // "/ajax.php", the management API
  kDevice,        // "/proxy/..." and "/sync/..."
  kEvents,        // "/events"
  kUpload,        // "/upload"
  kFiles,         // "/api", the share's file API
  kGroupControl,  // the group-control WebSocket server
};
inline constexpr int kTokenRoutes = 6;

struct AuditPage {
  int64_t count = 0;               // matching records in all
  std::vector<std::string> lines;  // the page's records as written, newest first
};

struct AuditOptions {
  std::string dir;  // the audit directory; made when missing
  int64_t retention_days = 180;
  UnixClock clock = UnixNow;
  // Where failed writes are announced; may be null.
  MessageManager* messages = nullptr;
  // How often unsynced records are synced; 0: only by SyncNow (tests).
  std::chrono::milliseconds sync_period{1000};
  SteadyTime* steady = nullptr;  // the sync task's clock; null: the real one
  // Index the closed days that lack a sidecar on a thread of their own at
  // start (with a sync task only).
  bool index_at_start = true;
};

// The audit directory for a configuration directory ("/x/config/" gives
// "/x/audit/"; a relative "config/" gives "audit/").
std::string AuditDirFor(const std::string& config_dir);

// "audit-YYYY-MM-DD.jsonl" of the UTC day of `unix_seconds`.
std::string AuditFileName(int64_t unix_seconds);

class AuditLog {
 public:
  explicit AuditLog(AuditOptions options);
  // Syncs what is unsynced.
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Writes one record stamped with the clock's time; failures are reported
  // (see above) and returned.
  Error Append(const AuditRecord& record) EXCLUDES(mu_);

  // Records matching `q`, newest first, one page of them. Goes through the
  // days in the range one at a time, by their index, and reads only the
  // page's lines; damaged lines are skipped with one Warning per file.
  AuditPage Find(const AuditQuery& q) EXCLUDES(mu_, cache_mu_);

  // Writes the sidecar of every closed day that lacks a valid one; returns
  // how many it wrote. Logs when done.
  int IndexClosedDays() EXCLUDES(mu_, cache_mu_);

  // Counts a refused login token from `addr` (host:port) at `route`. The
  // counts become one "token_refused" record per client host and minute,
  // written once the minute has closed (by the sync task, CloseRefusals or
  // the destructor), so a flood of refused requests costs one line per host
  // and minute and never a write on the caller's (I/O) thread. At most
  // kMaxRefusingHosts hosts are told apart per minute; the refusals of the
  // rest are counted together under the address "others".
  void TokenRefused(std::string_view addr, TokenRoute route) EXCLUDES(refused_mu_);
  // Counts a login the throttle refused from `addr` with the name tried,
  // as TokenRefused counts tokens: one "login" record per host and minute
  // with "throttle": "refused", the count and (some of) the names tried.
  void LoginThrottled(std::string_view addr, std::string_view uname) EXCLUDES(refused_mu_);
  static constexpr size_t kMaxNamesTried = 8;
  // Writes the counts of the minutes that have closed; with `all`, of the
  // current minute too (at shutdown).
  void CloseRefusals(bool all) EXCLUDES(refused_mu_, mu_);
  static constexpr size_t kMaxRefusingHosts = 1024;
  // A day's tables are its distinct texts and node keys (some 100 KB for a
  // busy day); the default retention fits.
  static constexpr size_t kCachedDays = 200;

  // fdatasync of everything written so far.
  void SyncNow() EXCLUDES(mu_);
  // Removes day files beyond the retention (by the clock's day), and the
  // sidecars of day files that are gone.
  void Prune() EXCLUDES(mu_, cache_mu_);

  const std::string& Dir() const { return options_.dir; }

  struct File;

 private:
  // The open file of `day`, opened when the day changed; null and `err`
  // set when it cannot be opened.
  std::shared_ptr<File> FileFor(int64_t day, Error& err) REQUIRES(mu_);
  // Brings the index of `f` up to its file's end (lines written by others,
  // a file cut short under us).
  void CatchUp(File& f) REQUIRES(mu_);
  // The file of `day` being written, with its index caught up, when `path`
  // still names it; opens today's when it exists. Null otherwise.
  std::shared_ptr<File> LiveFile(int64_t day, int64_t today, const std::string& path) REQUIRES(mu_);
  // The index of closed day `day` (file `path`) for one query: over its
  // sidecar, or, when it has none that is valid (or with `rebuild`), built
  // from the file and written as its sidecar. Null when the file is gone.
  std::shared_ptr<const audit_index::DayIndex> ClosedIndex(int64_t day, const std::string& path,
                                                           bool rebuild) EXCLUDES(mu_, cache_mu_);
  // The index over the sidecar of `day`, when it is valid for `key`.
  std::shared_ptr<const audit_index::DayIndex> SidecarIndex(int64_t day, const std::string& sidecar,
                                                            const struct stat& key)
      EXCLUDES(cache_mu_);
  // Writes the sidecars of the files whose day closed from their indexes.
  void PersistClosed() EXCLUDES(mu_);
  // The day changed: the file of the day before is closed.
  void CloseDay() EXCLUDES(mu_);
  void WarnOnce(const std::string& key, const std::string& text) EXCLUDES(warned_mu_);

  const AuditOptions options_;
  Mutex mu_;
  int64_t day_ GUARDED_BY(mu_) = -1;
  std::shared_ptr<File> file_ GUARDED_BY(mu_);
  // Files written since their last sync.
  std::vector<std::shared_ptr<File>> unsynced_ GUARDED_BY(mu_);
  bool failing_ GUARDED_BY(mu_) = false;
  // Files whose day closed, their sidecars not written yet.
  std::vector<std::shared_ptr<File>> closed_ GUARDED_BY(mu_);
  // The sidecars' tables by day, the least recently used dropped beyond
  // kCachedDays.
  struct Cached {
    uint64_t size = 0, ino = 0;
    int64_t mtime_ns = 0;
    std::shared_ptr<const audit_index::SidecarTables> tables;
    uint64_t used = 0;
  };
  Mutex cache_mu_;
  std::map<int64_t, Cached> cache_ GUARDED_BY(cache_mu_);
  uint64_t cache_clock_ GUARDED_BY(cache_mu_) = 0;
  std::atomic<bool> stopping_{false};
  std::thread indexer_;
  std::atomic<int64_t> pruned_day_{INT64_MIN};  // the day of the last Prune
  Mutex warned_mu_;
  // Damaged files (and sidecars that could not be written) already logged.
  std::set<std::string> warned_ GUARDED_BY(warned_mu_);

  struct Refusals {
    int64_t count = 0;
    unsigned routes = 0;  // bits of TokenRoute
  };
  struct Throttled {
    int64_t count = 0;
    std::vector<std::string> names;  // the first kMaxNamesTried names tried
  };
  // Starts a new minute when the clock has left the counted one.
  void RollMinute() REQUIRES(refused_mu_);
  // The current minute's refusals by host into `closed`, emptied.
  void TakeRefusals(std::vector<AuditRecord>& closed) REQUIRES(refused_mu_);
  Mutex refused_mu_;
  int64_t refused_minute_ GUARDED_BY(refused_mu_) = INT64_MIN;
  std::unordered_map<std::string, Refusals> refused_ GUARDED_BY(refused_mu_);
  Refusals refused_others_ GUARDED_BY(refused_mu_);
  std::unordered_map<std::string, Throttled> throttled_ GUARDED_BY(refused_mu_);
  Throttled throttled_others_ GUARDED_BY(refused_mu_);
  // Records of closed minutes not written yet.
  std::vector<AuditRecord> refused_closed_ GUARDED_BY(refused_mu_);
  // Last: stops before the members it uses go.
  std::unique_ptr<PeriodicTask> syncer_;
};

}  // namespace korven
