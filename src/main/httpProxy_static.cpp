#include "httpProxy_static.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "Util.h"
#include "httpProxy_router.h"

namespace korven {
namespace {

StaticReply Text(int status, const std::string& text) {
  StaticReply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body.push_back({text});
  r.content_length = text.size();
  return r;
}

// A redirect to `clean_path` below the tree's mount. Absolute, so that a
// tree mounted without a slash after its prefix ("/sharedir") still lands
// inside it.
StaticReply Redirect(const StaticTree& tree, const std::string& clean_path,
                     const std::string& query) {
  std::string location = tree.mount;
  if (!location.empty() && location.back() == '/') location.pop_back();
  location = EscapePath(location + clean_path);
  StaticReply r;
  r.status = 301;
  r.headers = {{"Location", query.empty() ? location : location + "?" + query}};
  return r;
}

StaticReply FileError(int err) {
  // A name too long for the file system, or links that loop, name nothing.
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
    return Text(404, "404 page not found\n");
  }
  if (err == EACCES || err == EPERM) return Text(403, "403 Forbidden\n");
  return Text(500, "500 Internal Server Error\n");
}

// `path` with every link resolved, or "" when it cannot be.
std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out(real);
  ::free(real);
  return out;
}

// Whether `path`, with its links resolved, lies below `real_root`.
bool ResolvesInside(const std::string& real_root, const std::string& path) {
  if (real_root.empty()) return false;
  if (real_root == "/") return true;
  const std::string real = RealPath(path);
  return real.compare(0, real_root.size(), real_root) == 0 &&
         (real.size() == real_root.size() || real[real_root.size()] == '/');
}

// The real path of the tree's root, kept while the root still names the same
// directory: resolving it anew costs a system call per path component on
// every request.
std::string RealRoot(const std::string& root) {
  struct Cached {
    std::string root, real;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  thread_local std::vector<Cached> cache;
  struct stat now, then;
  if (::stat(root.c_str(), &now) != 0) return {};
  for (const Cached& c : cache) {
    // The remembered path must still lead to the root itself: a directory
    // moved in between leaves another one (or nothing) at the old path.
    if (c.root == root && c.dev == now.st_dev && c.ino == now.st_ino &&
        ::stat(c.real.c_str(), &then) == 0 && then.st_dev == now.st_dev &&
        then.st_ino == now.st_ino) {
      return c.real;
    }
  }
  std::string real = RealPath(root);
  if (real.empty()) return real;
  std::erase_if(cache, [&](const Cached& c) { return c.root == root; });
  if (cache.size() >= 8) cache.erase(cache.begin());
  cache.push_back({root, real, now.st_dev, now.st_ino});
  return real;
}

// The kernel's name of the open file `fd`, or "" without /proc.
std::string KernelName(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(link, buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

bool Below(std::string_view real_root, std::string_view real) {
  return real.compare(0, real_root.size(), real_root) == 0 &&
         (real.size() == real_root.size() || real[real_root.size()] == '/');
}

// Whether the open file `fd`, which was reached through `path`, lies below
// `real_root`. The kernel's name of the open file is the path with every link
// resolved, and it is the very file that will be sent: nothing can be swapped
// in between the check and the answer.
bool OpenFileInside(const std::string& real_root, int fd, const std::string& path) {
  if (real_root.empty()) return false;
  if (real_root == "/") return true;
  const std::string real = KernelName(fd);
  // Without /proc the path is resolved the slow way.
  if (real.empty()) return ResolvesInside(real_root, path);
  return Below(real_root, real);
}

// Small files recently served, kept per I/O thread. Opening, checking and
// reading a file costs several system calls; a cached one costs none beyond
// the stat every request makes anyway (and, in a confined tree, the check of
// where the still-open file now lies). An entry is used only while the stat
// of its path shows the very same file unchanged: same device and inode,
// size, modification and change times. Content is kept only once the file
// has not changed for a while, as a write in the same clock tick as the read
// would leave both times as they were.
constexpr uint64_t kCachedFileMax = 16 * 1024;
constexpr size_t kCacheEntries = 32;
std::atomic<int64_t> cache_min_age_ms{2000};

struct CachedFile {
  std::string path, real_root;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  std::string content, type, last_modified;
  // Held in confined trees: the kernel's name of it tells where it lies now.
  std::shared_ptr<const OpenFile> file;
  uint64_t used = 0;
  // Confined entries: the tree's root as configured, and the watch
  // generation at which the root and the file were last found in place
  // (0: not watched).
  std::string root;
  uint64_t watched = 0;
  int64_t next_mark_ms = 0;
};

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameFile(const CachedFile& c, const struct stat& st) {
  return S_ISREG(st.st_mode) && c.dev == st.st_dev && c.ino == st.st_ino &&
         c.size == st.st_size && SameTime(c.mtime, st.st_mtim) && SameTime(c.ctime, st.st_ctim);
}

class FileCache {
 public:
  // The entry for `path` while it still describes `found` (and, confined,
  // still lies below `real_root`); a stale entry is dropped.
  CachedFile* Find(const std::string& path, const std::string& real_root,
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
  // The confined entry for `path` below `root` whose surroundings have not
  // changed since it was found in place (`generation` is the watch's now).
  const CachedFile* FindWatched(const std::string& path, const std::string& root,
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
  CachedFile* Add(CachedFile entry) {
    std::erase_if(entries_, [&](const CachedFile& c) {
      return c.path == entry.path && c.real_root == entry.real_root;
    });
    if (entries_.size() >= kCacheEntries) {
      entries_.erase(std::min_element(
          entries_.begin(), entries_.end(),
          [](const CachedFile& a, const CachedFile& b) { return a.used < b.used; }));
    }
    entry.used = ++clock_;
    entries_.push_back(std::move(entry));
    return &entries_.back();
  }

 private:
  std::vector<CachedFile> entries_;
  uint64_t clock_ = 0;
};

FileCache& ThreadFileCache() {
  thread_local FileCache cache;
  return cache;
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
    const int wd = ::inotify_add_watch(
        fd_, dir.c_str(),
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF |
            IN_ONLYDIR | IN_DONT_FOLLOW);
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

// Whether the answer to `req` is the whole file, the same for every client.
bool Cacheable(const StaticRequest& req) {
  return (req.method == "GET" || req.method == "HEAD") && req.range.empty();
}

// Whether `st`, the open file's own stat, may go into the cache.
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
  r.headers = {{"Accept-Ranges", "bytes"},
               {"Last-Modified", c.last_modified},
               {"Content-Type", c.type}};
  r.body.push_back({c.content});
  r.content_length = c.content.size();
  return r;
}

std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool NotModified(const StaticRequest& req, int64_t mtime) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  if (req.if_modified_since.empty() || mtime <= 0) return false;
  int64_t since = ParseHttpDate(req.if_modified_since);
  return since >= 0 && mtime <= since;
}

StaticReply NotModifiedReply(int64_t mtime) {
  StaticReply r;
  r.status = 304;
  r.headers = {{"Last-Modified", HttpDate(mtime)}};
  return r;
}

// The listing of `dir` as HTML; entries that would not be served are left
// out.
std::optional<std::string> ListingHtml(const StaticTree& tree, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  const std::string real_root = tree.confine_links ? RealPath(tree.root) : "";
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = dir + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
      if (tree.confine_links) {
        struct stat lst;
        if (::lstat(full.c_str(), &lst) != 0) continue;
        if (S_ISLNK(lst.st_mode) && !ResolvesInside(real_root, full)) continue;
      }
      if (S_ISDIR(st.st_mode)) name += "/";
    }
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string html =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    std::string href = EscapePath(name);
    // A colon in the first segment would read as a scheme.
    if (href.find(':') != std::string::npos && href.find(':') < href.find('/')) href = "./" + href;
    html += fmt::format("<a href=\"{}\">{}</a>\n", HtmlEscape(href), HtmlEscape(name));
  }
  html += "</pre>\n";
  return html;
}

struct ByteRange {
  uint64_t start, length;
};

// Parses a "bytes=" header against `size`; nullopt for a malformed header,
// an empty list when nothing overlaps the file.
std::optional<std::vector<ByteRange>> ParseRange(const std::string& header, uint64_t size) {
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::vector<ByteRange> ranges;
  bool any_overlap = false;
  size_t pos = prefix.size();
  auto trim = [](std::string s) {
    auto b = s.find_first_not_of(" \t");
    auto e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  auto number = [](const std::string& s, uint64_t& out) {
    if (s.empty() || s.size() > 19) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    out = std::stoull(s);
    return true;
  };
  while (pos <= header.size()) {
    size_t comma = header.find(',', pos);
    if (comma == std::string::npos) comma = header.size();
    std::string spec = trim(header.substr(pos, comma - pos));
    pos = comma + 1;
    if (spec.empty()) continue;
    auto dash = spec.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    ByteRange r{};
    if (a.empty()) {  // suffix: the last b bytes
      uint64_t n;
      if (!number(b, n)) return std::nullopt;
      if (n == 0) continue;
      n = std::min(n, size);
      r = {size - n, n};
    } else {
      uint64_t start, end;
      if (!number(a, start)) return std::nullopt;
      if (start >= size) continue;  // does not overlap
      if (b.empty()) {
        end = size - 1;
      } else {
        if (!number(b, end) || end < start) return std::nullopt;
        end = std::min(end, size - 1);
      }
      r = {start, end - start + 1};
    }
    any_overlap = true;
    ranges.push_back(r);
  }
  if (!any_overlap) return std::vector<ByteRange>{};
  return ranges;
}

// Serves the regular file at `path`, which stat found as `found`. The file
// is opened without blocking and checked again once open, as it may have
// been replaced by something else in between.
// `real_root`, when not empty, confines the file: one that resolves outside it
// names nothing.
StaticReply ServeFile(const std::string& path, const struct stat& found, const StaticRequest& req,
                      const std::string& name, const std::string& real_root = "",
                      const std::string& root = "") {
  if (NotModified(req, found.st_mtime)) {
    if (!real_root.empty() && !ResolvesInside(real_root, path)) return FileError(ENOENT);
    return NotModifiedReply(found.st_mtime);
  }
  const bool cacheable = Cacheable(req);
  if (cacheable) {
    if (CachedFile* hit = ThreadFileCache().Find(path, real_root, found)) {
      // Found the slow way: its surroundings changed since it was marked,
      // or were never watched.
      if (!real_root.empty()) MarkWatched(*hit);
      return FromCache(*hit);
    }
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // An unreadable file outside the tree is as absent as any other there.
    if (!real_root.empty() && !ResolvesInside(real_root, path)) return FileError(ENOENT);
    return FileError(err);
  }
  auto file = std::make_shared<const OpenFile>(fd);
  if (!real_root.empty() && !OpenFileInside(real_root, fd, path)) return FileError(ENOENT);
  struct stat st;
  if (::fstat(fd, &st) != 0) return FileError(errno);
  if (!S_ISREG(st.st_mode)) return Text(403, "403 Forbidden\n");
  const int64_t mtime = st.st_mtime;
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  std::string type = ContentTypeByExtension(name);
  if (cacheable && MayCache(st, found)) {
    CachedFile c;
    c.content.resize(static_cast<size_t>(size));
    const ssize_t n = ::pread(fd, c.content.data(), c.content.size(), 0);
    if (n == static_cast<ssize_t>(size)) {
      c.path = path;
      c.real_root = real_root;
      c.dev = st.st_dev;
      c.ino = st.st_ino;
      c.size = st.st_size;
      c.mtime = st.st_mtim;
      c.ctime = st.st_ctim;
      c.type = type.empty() ? SniffContentType(c.content.substr(0, 512)) : type;
      c.last_modified = HttpDate(mtime);
      if (!real_root.empty()) {
        c.file = std::move(file);
        c.root = root;
      }
      CachedFile* added = ThreadFileCache().Add(std::move(c));
      if (!real_root.empty()) MarkWatched(*added);
      return FromCache(*added);
    }
  }
  if (type.empty()) {
    std::string head(512, '\0');
    ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    type = SniffContentType(head);
  }

  StaticReply r;
  r.file = std::move(file);
  r.headers = {{"Accept-Ranges", "bytes"}, {"Last-Modified", HttpDate(mtime)}};

  bool use_ranges = !req.range.empty();
  if (use_ranges && !req.if_range.empty()) {
    // A range applies only to the version the browser already has.
    int64_t when = ParseHttpDate(req.if_range);
    use_ranges = when >= 0 && when == mtime;
  }
  if (use_ranges && (req.method == "GET" || req.method == "HEAD")) {
    auto ranges = ParseRange(req.range, size);
    if (!ranges || ranges->empty()) {
      StaticReply bad =
          Text(416, ranges ? "invalid range: failed to overlap\n" : "invalid range\n");
      bad.headers.push_back({"Content-Range", fmt::format("bytes */{}", size)});
      return bad;
    }
    uint64_t total = 0;
    for (const auto& x : *ranges) total += x.length;
    if (total <= size) {  // asking for more than the file is served whole
      r.status = 206;
      if (ranges->size() == 1) {
        const auto& x = ranges->front();
        r.headers.push_back({"Content-Range",
                             fmt::format("bytes {}-{}/{}", x.start, x.start + x.length - 1, size)});
        r.headers.push_back({"Content-Type", type});
        r.body.push_back({"", true, x.start, x.length});
        r.content_length = x.length;
        return r;
      }
      std::random_device rd;
      std::string boundary;
      for (int i = 0; i < 30; ++i) boundary += fmt::format("{:x}", rd() % 16);
      r.headers.push_back({"Content-Type", "multipart/byteranges; boundary=" + boundary});
      bool first = true;
      for (const auto& x : *ranges) {
        std::string head =
            fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                        first ? "" : "\r\n", boundary, x.start, x.start + x.length - 1, size, type);
        first = false;
        r.content_length += head.size() + x.length;
        r.body.push_back({head});
        r.body.push_back({"", true, x.start, x.length});
      }
      std::string tail = "\r\n--" + boundary + "--\r\n";
      r.content_length += tail.size();
      r.body.push_back({tail});
      return r;
    }
  }
  r.headers.push_back({"Content-Type", type});
  r.body.push_back({"", true, 0, size});
  r.content_length = size;
  return r;
}

StaticReply Decide(const StaticTree& tree, const StaticRequest& req) {
  std::string upath = req.url_path;
  if (upath.empty() || upath[0] != '/') upath = "/" + upath;
  if (upath.find('\0') != std::string::npos) return Text(400, "invalid URL path\n");

  const std::string kIndex = "/index.html";
  if (upath.size() >= kIndex.size() &&
      upath.compare(upath.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    return Redirect(tree, CleanPath(upath.substr(0, upath.size() - kIndex.size() + 1)),
                    req.raw_query);
  }
  const std::string name = CleanPath(upath);  // never climbs above "/"
  std::string base = tree.root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.empty()) base = ".";
  std::string path = base + name;
  // The trailing slash is the browser's; the file system is asked without it.
  if (path.size() > 1 && path.back() == '/') path.pop_back();

  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileError(errno);
  if (tree.confine_links && S_ISREG(st.st_mode) && upath.back() != '/' && Cacheable(req) &&
      !NotModified(req, st.st_mtime)) {
    // A kept file whose surroundings have not changed since it was last
    // found inside the tree.
    if (const CachedFile* hit = ThreadFileCache().FindWatched(path, tree.root, st,
                                                              ThreadTreeWatch().Generation())) {
      return FromCache(*hit);
    }
  }
  const std::string real_root = tree.confine_links ? RealRoot(tree.root) : "";
  // A link that leaves the tree names nothing in it. A plain file is checked
  // once open (ServeFile), which is cheaper and checks the file it sends.
  const bool plain_file = S_ISREG(st.st_mode) && upath.back() != '/';
  if (tree.confine_links && !plain_file && !ResolvesInside(real_root, path)) {
    return FileError(ENOENT);
  }

  if (S_ISDIR(st.st_mode)) {
    if (::access(path.c_str(), R_OK) != 0) return FileError(errno);
    if (upath.back() != '/') return Redirect(tree, name + "/", req.raw_query);
    std::string index = path;
    if (index.back() != '/') index += "/";
    index += "index.html";
    struct stat ist;
    if (::stat(index.c_str(), &ist) == 0 && S_ISREG(ist.st_mode) &&
        (!tree.confine_links || ResolvesInside(real_root, index))) {
      return ServeFile(index, ist, req, "index.html");
    }
    if (NotModified(req, st.st_mtime)) return NotModifiedReply(st.st_mtime);
    StaticReply listing;
    listing.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    if (st.st_mtime > 0) listing.headers.push_back({"Last-Modified", HttpDate(st.st_mtime)});
    listing.listing_dir = path;
    return listing;
  }
  // FIFOs, sockets and devices are not content; opening one could block.
  if (!S_ISREG(st.st_mode)) return Text(403, "403 Forbidden\n");
  if (upath.back() == '/') {
    return Redirect(tree, name.substr(0, name.size() - 1), req.raw_query);
  }
  if (tree.confine_links && real_root.empty()) return FileError(ENOENT);
  return ServeFile(path, st, req, name, real_root, tree.root);
}

}  // namespace

void SetStaticCacheMinAge(std::chrono::milliseconds age) { cache_min_age_ms = age.count(); }

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

StaticReply ServeStatic(const StaticTree& tree, const StaticRequest& req) {
  StaticReply r = Decide(tree, req);
  // Every answer to HEAD goes without its body, error texts included: bytes
  // after the head would be read as the next answer on the connection.
  r.send_body = req.method != "HEAD";
  return r;
}

void CompleteListing(const StaticTree& tree, StaticReply& reply) {
  if (reply.listing_dir.empty()) return;
  std::optional<std::string> html = ListingHtml(tree, reply.listing_dir);
  const bool send_body = reply.send_body;
  if (!html) {
    reply = Text(500, "Error reading directory\n");
  } else {
    reply.body.push_back({std::move(*html)});
    reply.content_length = reply.body.back().text.size();
    reply.listing_dir.clear();
  }
  reply.send_body = send_body;
}

std::string ContentTypeByExtension(const std::string& name) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".avif", "image/avif"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".apk", "application/vnd.android.package-archive"},
  };
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  const std::string ext = ToLower(name.substr(dot));
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "" : it->second;
}

std::string SniffContentType(const std::string& head) {
  size_t i = head.find_first_not_of("\t\n\x0c\r ");
  std::string rest = i == std::string::npos ? "" : head.substr(i);
  std::string upper = rest.substr(0, 16);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (const char* tag :
       {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    size_t n = strlen(tag);
    if (upper.compare(0, n, tag) == 0 && upper.size() > n &&
        (upper[n] == ' ' || upper[n] == '>' || (tag[1] == '!' && tag[2] == '-'))) {
      return "text/html; charset=utf-8";
    }
  }
  if (upper.compare(0, 5, "<?XML") == 0) return "text/xml; charset=utf-8";
  auto starts = [&](std::string_view sig) { return head.compare(0, sig.size(), sig) == 0; };
  if (starts("%PDF-")) return "application/pdf";
  if (starts("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(std::string_view("PK\x03\x04", 4))) return "application/zip";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  if (starts(std::string_view("\0asm", 4))) return "application/wasm";
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string HttpDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

int64_t ParseHttpDate(const std::string& text) {
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = strptime(text.c_str(), format, &tm);
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return -1;
}

}  // namespace korven
