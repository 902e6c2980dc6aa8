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
#include "lgCoreLogger.h"
#include "messageMgr.h"
#include "periodicTask.h"

namespace korven {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

constexpr int64_t kDay = 86400;
constexpr std::string_view kPrefix = "audit-";
constexpr std::string_view kSuffix = ".jsonl";
// The system message of failing writes: one id, so a failing disk shows one
// message, not one per call.
constexpr const char* kMessageId = "audit_write";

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
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  auto num = [&](size_t at, size_t n) -> std::optional<int> {
    int v = 0;
    auto [end, ec] = std::from_chars(date.data() + at, date.data() + at + n, v);
    if (ec != std::errc() || end != date.data() + at + n) return std::nullopt;
    return v;
  };
  auto y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (!y || !m || !d) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)},
                           day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd}.time_since_epoch().count();
}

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
    if (!j.contains(k)) j[k] = v;
  }
  for (const auto& [k, v] : r.figures) {
    if (!j.contains(k)) j[k] = v;
  }
  // Texts from outside may hold broken UTF-8; the record is still written.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool IsOk(int64_t code) { return code == 0 || code == 200; }

bool NamesAny(const nlohmann::json& rec, const std::string& id,
              const std::unordered_set<std::string>& ids) {
  auto it = rec.find("nodes");
  if (it == rec.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const nlohmann::json& n) {
    if (!n.is_string()) return false;
    const auto& text = n.get_ref<const std::string&>();
    return (!id.empty() && text == id) || ids.contains(text);
  });
}

bool Matches(const nlohmann::json& rec, const AuditQuery& q) {
  const int64_t t = rec.value("time", int64_t{0});
  if (t < q.from || t > q.to) return false;
  if (q.scoped && rec.value("uname", "") != q.scope_uname &&
      !NamesAny(rec, "", q.scope_nodes)) {
    return false;
  }
  if (!q.uname.empty() && rec.value("uname", "") != q.uname) return false;
  if (!q.node.empty() && !NamesAny(rec, q.node, q.descendants)) return false;
  if (!q.act.empty()) {
    if (q.act.find('.') != std::string::npos) {
      const std::string path =
          rec.value("c", "") + "." + rec.value("a", "") + "." + rec.value("act", "");
      if (!path.starts_with(q.act)) return false;
    } else if (rec.value("act", "") != q.act && rec.value("event", "") != q.act) {
      return false;
    }
  }
  if (!q.outcome.empty()) {
    const int64_t code = rec.value("code", int64_t{-1});
    if (q.outcome == "ok") {
      if (!IsOk(code)) return false;
    } else if (q.outcome == "fail") {
      if (IsOk(code)) return false;
    } else if (std::to_string(code) != q.outcome) {
      return false;
    }
  }
  return true;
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

constexpr std::string_view kRouteNames[kTokenRoutes] = {"/ajax.php", "/proxy", "/events",
                                                        "/upload",   "/api",   "group-control"};

std::string RouteList(unsigned routes) {
  std::string out;
  for (int i = 0; i < kTokenRoutes; ++i) {
    if (!(routes & (1u << i))) continue;
    if (!out.empty()) out += ' ';
    out += kRouteNames[i];
  }
  return out;
}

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

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

struct AuditLog::File {
  File(int f, std::string p) : fd(f), path(std::move(p)) {}
  ~File() { ::close(fd); }
  const int fd;
  const std::string path;
  // The file ends in the middle of a line (a cut write): the next record
  // starts on a line of its own. Guarded by the log's mutex.
  bool cut = false;
  bool dir_synced = false;  // guarded by the log's mutex
};

std::string AuditDirFor(const std::string& config_dir) {
  fs::path p(config_dir);
  if (!p.has_filename()) p = p.parent_path();  // "config/" names "config"
  return (p.parent_path() / "audit").string() + "/";
}

std::string AuditFileName(int64_t unix_seconds) {
  return fmt::format("{}{}{}", kPrefix, DayText(DayOf(unix_seconds)), kSuffix);
}

AuditLog::AuditLog(AuditOptions options) : options_(std::move(options)) {
  Prune();
  if (options_.sync_period.count() > 0) {
    SteadyTime& steady = options_.steady ? *options_.steady : RealSteadyTime();
    syncer_ = std::make_unique<PeriodicTask>(
        options_.sync_period,
        [this] {
          CloseRefusals(false);
          SyncNow();
          if (DayOf(options_.clock()) != pruned_day_.load()) Prune();
        },
        steady);
  }
}

AuditLog::~AuditLog() {
  syncer_.reset();
  CloseRefusals(true);
  SyncNow();
}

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
  Throttled* t = &throttled_others_;
  if (auto it = throttled_.find(host); it != throttled_.end()) {
    t = &it->second;
  } else if (throttled_.size() < kMaxRefusingHosts) {
    t = &throttled_.emplace(std::move(host), Throttled{}).first->second;
  }
  ++t->count;
  // A name is short; anything else is cut rather than kept.
  std::string name(uname.substr(0, 64));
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

void AuditLog::TakeRefusals(std::vector<AuditRecord>& closed) {
  // Busiest first: read top-down, the file shows the flood's source first.
  std::vector<std::pair<std::string, Refusals>> hosts(refused_.begin(), refused_.end());
  std::sort(hosts.begin(), hosts.end(), [](const auto& x, const auto& y) {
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
  throttled_others_ = {};
}

void AuditLog::CloseRefusals(bool all) {
  std::vector<AuditRecord> records;
  {
    MutexLock lock(refused_mu_);
    if (all || MinuteOf(options_.clock()) != refused_minute_) TakeRefusals(refused_closed_);
    records.swap(refused_closed_);
  }
  for (const AuditRecord& r : records) Append(r);
}

std::shared_ptr<AuditLog::File> AuditLog::FileFor(int64_t day, Error& err) {
  if (file_ && day_ == day) return file_;
  const std::string path = options_.dir + AuditFileName(day * kDay);
  std::error_code ec;
  fs::create_directories(options_.dir, ec);
  ::chmod(options_.dir.c_str(), 0700);  // who did what is for administrators only
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = Error(fmt::format("open {}: {}", path, ErrnoText(errno)));
    return nullptr;
  }
  auto file = std::make_shared<File>(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // Opened for appending only; a second descriptor reads the last byte.
    int rd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char last = '\n';
    if (rd >= 0) {
      (void)!::pread(rd, &last, 1, st.st_size - 1);
      ::close(rd);
    }
    file->cut = last != '\n';
  }
  file_ = file;
  day_ = day;
  return file_;
}

Error AuditLog::Append(const AuditRecord& record) {
  const int64_t now = options_.clock();
  const std::string line = Encode(record, now);
  Error err;
  bool recovered = false;
  {
    MutexLock lock(mu_);
    if (std::shared_ptr<File> f = FileFor(DayOf(now), err)) {
      const std::string out = f->cut ? "\n" + line : line;
      ssize_t n;
      do {
        n = ::write(f->fd, out.data(), out.size());
      } while (n < 0 && errno == EINTR);
      if (n == static_cast<ssize_t>(out.size())) {
        f->cut = false;
        if (std::find(unsynced_.begin(), unsynced_.end(), f) == unsynced_.end()) {
          unsynced_.push_back(f);
        }
        recovered = failing_;
        failing_ = false;
      } else {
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
  if (options_.retention_days <= 0) return;
  std::error_code ec;
  for (fs::directory_iterator it(options_.dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto day = DayOfName(name);
    if (!day || *day > today - options_.retention_days) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) {
      WriteLog(LOG_LEVL_INFO, "审计记录过期删除:", it->path().string());
    } else if (rm) {
      WriteLog(LOG_LEVL_ERROR, "审计记录删除失败:", it->path().string(), rm.message());
    }
  }
}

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
  const std::string today = AuditFileName(options_.clock());
  const int64_t limit = std::max<int64_t>(q.limit, 1);
  const int64_t skip = (std::max<int64_t>(q.page, 1) - 1) * limit;

  for (const auto& [day, path] : files) {
    std::FILE* in = std::fopen(path.c_str(), "re");
    if (!in) continue;
    // Where each matching line starts and how long it is: a day of a busy
    // fleet is read through once, only the page's lines are kept.
    std::vector<std::pair<long, size_t>> matches;
    int damaged = 0;
    char* buf = nullptr;
    size_t cap = 0;
    long offset = 0;
    for (ssize_t n; (n = ::getline(&buf, &cap, in)) > 0; offset += n) {
      std::string_view line(buf, static_cast<size_t>(n));
      if (!line.ends_with('\n')) {
        // The last line is being written, or was cut off by a crash.
        if (fs::path(path).filename() != today) ++damaged;
        continue;
      }
      line.remove_suffix(1);
      if (line.empty()) continue;
      auto rec = nlohmann::json::parse(line, nullptr, false);
      if (rec.is_discarded() || !rec.is_object()) {
        ++damaged;
        continue;
      }
      try {
        if (Matches(rec, q)) matches.emplace_back(offset, line.size());
      } catch (const nlohmann::json::exception&) {
        ++damaged;  // JSON, but members of the wrong kinds
      }
    }
    std::free(buf);
    const int64_t m = static_cast<int64_t>(matches.size());
    // Newest first: the file's last match comes first.
    for (int64_t k = 0; k < m; ++k) {
      const int64_t index = page.count + k;
      if (index < skip) continue;
      if (index >= skip + limit) break;
      const auto& [at, len] = matches[static_cast<size_t>(m - 1 - k)];
      std::string text(len, '\0');
      if (std::fseek(in, at, SEEK_SET) == 0 && std::fread(text.data(), 1, len, in) == len) {
        page.lines.push_back(std::move(text));
      }
    }
    page.count += m;
    std::fclose(in);
    if (damaged > 0) {
      MutexLock lock(warned_mu_);
      if (warned_.insert(path).second) {
        WriteLog(LOG_LEVL_WARNING, fmt::format("审计文件 {} 有 {} 行损坏，已跳过", path, damaged));
      }
    }
  }
  return page;
}

}  // namespace korven
