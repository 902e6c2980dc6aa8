#include "httpProxy_static_cache.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "httpProxy_static_confine.h"

namespace korven {
namespace static_files {
namespace {

constexpr uint64_t kCachedFileMax = 16 * 1024;
constexpr size_t kCacheEntries = 32;
std::atomic<int64_t> cache_min_age_ms{2000};

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameFile(const CachedFile& c, const struct stat& st) {
  return S_ISREG(st.st_mode) && c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
         SameTime(c.mtime, st.st_mtim) && SameTime(c.ctime, st.st_ctim);
}

// The directories that lead to kept files of confined trees, watched per I/O
// thread. While none of them has had an entry created, removed or moved, nor
// been moved or removed itself, a root without links still names the same
// real directory and a kept file found below it is still there: the check
// of the root and of the file's kernel name (three system calls) becomes one
// read of the watch. Any change at all there, or lost events, moves the
// generation on and the next request checks everything as before. Only file
// systems where every change goes through this kernel are trusted to report.
class TreeWatch {
 public:
  TreeWatch() = default;
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;
  ~TreeWatch() { Close(); }

  // Opens the watch if needed; false when none can be had.
  bool Ready() {
    if (fd_ >= 0) return true;
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    ++generation_;
    return true;
  }

  // The generation now, after taking in what the watch reported; 0 without
  // a watch.
  uint64_t Generation() {
    if (fd_ < 0) return 0;
    alignas(inotify_event) char events[4096];
    bool changed = false;
    for (;;) {
      const ssize_t n = ::read(fd_, events, sizeof events);
      if (n > 0) {
        changed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      Close();  // a watch that cannot be read proves nothing
      return 0;
    }
    if (changed) ++generation_;
    return generation_;
  }

  // Watches the directory `dir` (a path without links); false when it
  // cannot be watched, or the watch had to start over.
  bool Watch(const std::string& dir) {
    if (fd_ < 0) return false;
    struct statfs fs;
    if (::statfs(dir.c_str(), &fs) != 0 || !Reports(fs.f_type)) return false;
    const int wd =
        ::inotify_add_watch(fd_, dir.c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF |
                                IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return false;
    if (std::find(wds_.begin(), wds_.end(), wd) == wds_.end()) wds_.push_back(wd);
    if (wds_.size() > kMaxWatches) {
      // Files from many directories: start over rather than grow.
      Close();
      return false;
    }
    return true;
  }

 private:
  static constexpr size_t kMaxWatches = 256;

  static bool Reports(decltype(statfs::f_type) type) {
    switch (static_cast<unsigned long>(type)) {
      case 0xEF53:      // ext2, ext3, ext4
      case 0x58465342:  // xfs
      case 0x9123683E:  // btrfs
      case 0xF2F52010:  // f2fs
      case 0x01021994:  // tmpfs
      case 0x858458F6:  // ramfs
      case 0x794C7630:  // overlay
        return true;
      default:
        return false;  // network and user-space file systems change behind our back
    }
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    wds_.clear();
    ++generation_;
  }

  int fd_ = -1;
  uint64_t generation_ = 0;
  std::vector<int> wds_;
};

TreeWatch& ThreadTreeWatch() {
  thread_local TreeWatch watch;
  return watch;
}

// `root` made absolute without resolving anything, or "" if it climbs ("..").
std::string AbsoluteByName(const std::string& root) {
  std::string joined = root;
  if (root.empty() || root[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return {};
    joined = std::string(cwd) + "/" + root;
  }
  std::string out;
  size_t pos = 0;
  while (pos <= joined.size()) {
    size_t slash = joined.find('/', pos);
    if (slash == std::string::npos) slash = joined.size();
    const std::string_view part(joined.data() + pos, slash - pos);
    if (part == "..") return {};
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    pos = slash + 1;
  }
  return out.empty() ? "/" : out;
}

int64_t CoarseMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

CachedFile* FileCache::Find(const std::string& path, const std::string& real_root,
                            const struct stat& found) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    CachedFile& c = entries_[i];
    if (c.path != path || c.real_root != real_root) continue;
    if (SameFile(c, found) &&
        (real_root.empty() || (c.file && OpenFileInside(real_root, c.file->fd(), path)))) {
      c.used = ++clock_;
      return &c;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    return nullptr;
  }
  return nullptr;
}

const CachedFile* FileCache::FindWatched(const std::string& path, const std::string& root,
                                         const struct stat& found, uint64_t generation) {
  if (generation == 0) return nullptr;
  for (CachedFile& c : entries_) {
    if (c.watched != generation || c.path != path || c.root != root) continue;
    if (!SameFile(c, found)) return nullptr;
    c.used = ++clock_;
    return &c;
  }
  return nullptr;
}

CachedFile* FileCache::Add(CachedFile entry) {
  std::erase_if(entries_, [&](const CachedFile& c) {
    return c.path == entry.path && c.real_root == entry.real_root;
  });
  if (entries_.size() >= kCacheEntries) {
    entries_.erase(
        std::min_element(entries_.begin(), entries_.end(),
                         [](const CachedFile& a, const CachedFile& b) { return a.used < b.used; }));
  }
  entry.used = ++clock_;
  entries_.push_back(std::move(entry));
  return &entries_.back();
}

FileCache& ThreadFileCache() {
  thread_local FileCache cache;
  return cache;
}

uint64_t ThreadWatchGeneration() { return ThreadTreeWatch().Generation(); }

// Lets the confined entry `c` be served on the watch alone: every directory
// from "/" to its file is watched, then the root and the file are found in
// place once more. A change before the watches would show in that second
// look; one after them shows in the watch. A root reached through links is
// never marked: the directories its links pass through are not watched.
// Tried at most every 100 ms per entry, so a busy directory costs a request
// no more than the full check.
void MarkWatched(CachedFile& c) {
  if (!c.file || c.root.empty() || c.real_root.empty() || c.real_root == "/") return;
  const int64_t now = CoarseMs();
  if (now < c.next_mark_ms) return;
  c.next_mark_ms = now + 100;
  TreeWatch& watch = ThreadTreeWatch();
  if (!watch.Ready()) return;
  const uint64_t before = watch.Generation();
  if (before == 0) return;
  const std::string where = KernelName(c.file->fd());
  if (where.empty() || where == c.real_root || !Below(c.real_root, where)) return;
  if (AbsoluteByName(c.root) != c.real_root || RealRoot(c.root) != c.real_root) return;
  for (size_t slash = 0; slash != std::string::npos; slash = where.find('/', slash + 1)) {
    if (!watch.Watch(slash == 0 ? std::string("/") : where.substr(0, slash))) return;
  }
  if (KernelName(c.file->fd()) != where || RealRoot(c.root) != c.real_root) return;
  c.watched = before;
}

bool MayCache(const struct stat& st, const struct stat& found) {
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kCachedFileMax) return false;
  if (st.st_dev != found.st_dev || st.st_ino != found.st_ino) return false;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t age_ms = (static_cast<int64_t>(now.tv_sec) - st.st_ctim.tv_sec) * 1000 +
                         (now.tv_nsec - st.st_ctim.tv_nsec) / 1000000;
  return age_ms >= cache_min_age_ms.load(std::memory_order_relaxed);
}

StaticReply FromCache(const CachedFile& c) {
  StaticReply r;
  r.headers = {
      {"Accept-Ranges", "bytes"}, {"Last-Modified", c.last_modified}, {"Content-Type", c.type}};
  r.body.push_back({c.content});
  r.content_length = c.content.size();
  return r;
}

void SetCacheMinAge(std::chrono::milliseconds age) { cache_min_age_ms = age.count(); }

}  // namespace static_files
}  // namespace korven
