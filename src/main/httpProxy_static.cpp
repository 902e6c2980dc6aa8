#include "httpProxy_static.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "httpProxy_router.h"
#include "httpProxy_static_cache.h"
#include "httpProxy_static_confine.h"
#include "httpProxy_static_listing.h"
#include "httpProxy_static_range.h"

namespace korven {
namespace {

using namespace static_files;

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
// tree mounted without a slash after its prefix ("/filesdir") still lands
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

// Whether the answer to `req` is the whole file, the same for every client.
bool Cacheable(const StaticRequest& req) {
  return (req.method == "GET" || req.method == "HEAD") && req.range.empty();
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
      AddRanges(r, *ranges, size, type);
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
    if (const CachedFile* hit =
            ThreadFileCache().FindWatched(path, tree.root, st, ThreadWatchGeneration())) {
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

void SetStaticCacheMinAge(std::chrono::milliseconds age) { static_files::SetCacheMinAge(age); }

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

}  // namespace korven
