// ZIP unpacking on libarchive, confined to the destination directory.
//
// Confinement is physical, not only lexical: every entry is reached from a
// descriptor of the destination one path component at a time, and no
// component may be a symbolic link. A cleaned name can still leave the
// destination through a link (one written by an earlier entry, or one that
// was there before), so names alone prove nothing. Link entries themselves
// are skipped with a warning: the packages unpacked here are web resources,
// which need none, and skipping keeps a package that happens to carry one
// usable.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "Util.h"
#include "lgCoreLogger.h"

namespace korven {
namespace {

namespace fs = std::filesystem;

using Fd = ScopedFd;

// True when the cleaned `path` is `root` or lies below it.
bool Inside(const fs::path& root, const fs::path& path) {
  auto rel = path.lexically_relative(root);
  if (rel.empty()) return false;
  auto first = *rel.begin();
  return first != "..";
}

// Opens (creating when missing) the directory `name` below `parent`, refusing
// a symbolic link in its place.
Result<Fd> OpenSubdir(int parent, const std::string& name, const std::string& shown) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    if (errno != ENOENT || attempt > 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return Error(
            fmt::format("mkdir {}: not a directory (a link or a file is in the way)", shown));
      }
      return Error(fmt::format("mkdir {}: {}", shown, ErrnoText(errno)));
    }
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return Error(fmt::format("mkdir {}: {}", shown, ErrnoText(errno)));
    }
  }
  return Error(fmt::format("mkdir {}: cannot open", shown));
}

// Walks `components` from `root`, creating directories, and returns the last
// one's descriptor. `root` itself stays open.
Result<Fd> OpenDirs(int root, const std::vector<std::string>& components, size_t count,
                    fs::path shown) {
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return Error(fmt::format("dup: {}", ErrnoText(errno)));
  for (size_t i = 0; i < count; ++i) {
    shown /= components[i];
    auto next = OpenSubdir(current.get(), components[i], shown.string());
    if (!next.ok()) return next.error();
    current = std::move(*next);
  }
  return current;
}

Error WriteEntryData(archive* a, int dir, const std::string& name, const std::string& shown,
                     mode_t perm) {
  // O_NONBLOCK: a FIFO in the way must fail the open, not hang it.
  Fd fd(::openat(dir, name.c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, perm));
  if (fd.get() < 0) return Error(fmt::format("open {}: {}", shown, ErrnoText(errno)));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error(fmt::format("open {}: not a regular file", shown));
  }
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      return Error(
          fmt::format("zip: {}", archive_error_string(a) ? archive_error_string(a) : "read error"));
    }
    const char* p = static_cast<const char*>(buf);
    for (size_t off = 0; off < size;) {
      ssize_t w = ::pwrite(fd.get(), p + off, size - off, static_cast<off_t>(offset + off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error(fmt::format("write {}: {}", shown, ErrnoText(errno)));
      }
      off += static_cast<size_t>(w);
    }
  }
  if (::close(fd.release()) != 0)
    return Error(fmt::format("close {}: {}", shown, ErrnoText(errno)));
  return Error();
}

}  // namespace

Error Unzip(const std::string& src, const std::string& dest) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), src.c_str(), 64 * 1024) != ARCHIVE_OK) {
    std::string msg = archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open";
    return Error(fmt::format("open {}: {}", src, msg));
  }
  const fs::path root = fs::path(dest).lexically_normal();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return Error(fmt::format("mkdir {}: {}", root.string(), ec.message()));
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return Error(fmt::format("open {}: {}", root.string(), ErrnoText(errno)));

  archive_entry* entry;
  for (;;) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      return Error(fmt::format(
          "zip: {}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "bad header"));
    }
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    // Names are always taken relative to the destination, absolute or not.
    std::string relative = name;
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    fs::path target = (root / relative).lexically_normal();
    if (name.empty() || !Inside(root, target)) {
      return Error(fmt::format("illegal file path: {}", name));
    }
    std::vector<std::string> components;
    for (const auto& part : target.lexically_relative(root)) {
      if (!part.empty() && part != ".") components.push_back(part.string());
    }

    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFLNK || archive_entry_hardlink(entry) != nullptr) {
      WriteLog(LOG_LEVL_WARNING, fmt::format("解压跳过链接: {}", name));
      continue;
    }
    if (type == AE_IFDIR) {
      auto dir = OpenDirs(root_fd.get(), components, components.size(), root);
      if (!dir.ok()) return dir.error();
      continue;
    }
    if (type != AE_IFREG && type != 0) {
      return Error(fmt::format("unsupported entry type: {}", name));
    }
    if (components.empty()) return Error(fmt::format("illegal file path: {}", name));
    auto dir = OpenDirs(root_fd.get(), components, components.size() - 1, root);
    if (!dir.ok()) return dir.error();
    mode_t perm = archive_entry_perm(entry) & 0777;
    if (perm == 0) perm = 0644;
    if (Error e = WriteEntryData(a.get(), dir->get(), components.back(), target.string(), perm)) {
      return e;
    }
  }
  return Error();
}

}  // namespace korven
