#include "httpProxy_static_confine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace korven::static_files {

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

}  // namespace korven::static_files
