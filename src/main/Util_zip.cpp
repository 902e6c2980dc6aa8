// ZIP unpacking on libarchive, confined to the destination directory.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "Util.h"

namespace korven {
namespace {

namespace fs = std::filesystem;

// True when the cleaned `path` is `root` or lies below it.
bool Inside(const fs::path& root, const fs::path& path) {
  auto rel = path.lexically_relative(root);
  if (rel.empty()) return false;
  auto first = *rel.begin();
  return first != "..";
}

Error WriteEntryData(archive* a, const std::string& target, mode_t perm) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return Error(fmt::format("open {}: {}", target, ErrnoText(errno)));
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      std::string msg = archive_error_string(a) ? archive_error_string(a) : "read error";
      ::close(fd);
      return Error(fmt::format("zip: {}", msg));
    }
    const char* p = static_cast<const char*>(buf);
    for (size_t off = 0; off < size;) {
      ssize_t w = ::pwrite(fd, p + off, size - off, static_cast<off_t>(offset + off));
      if (w < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return Error(fmt::format("write {}: {}", target, ErrnoText(err)));
      }
      off += static_cast<size_t>(w);
    }
  }
  if (::close(fd) != 0) return Error(fmt::format("close {}: {}", target, ErrnoText(errno)));
  return Error();
}

}  // namespace

Error Unzip(const std::string& src, const std::string& dest) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, src.c_str(), 64 * 1024) != ARCHIVE_OK) {
    std::string msg = archive_error_string(a) ? archive_error_string(a) : "cannot open";
    archive_read_free(a);
    return Error(fmt::format("open {}: {}", src, msg));
  }
  const fs::path root = fs::path(dest).lexically_normal();
  Error result;
  archive_entry* entry;
  for (;;) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      result = Error(fmt::format("zip: {}", archive_error_string(a) ? archive_error_string(a) : "bad header"));
      break;
    }
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    // Names are always taken relative to the destination, absolute or not.
    std::string relative = name;
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    fs::path target = (root / relative).lexically_normal();
    if (!Inside(root, target) || name.empty()) {
      result = Error(fmt::format("illegal file path: {}", name));
      break;
    }
    const std::string target_text = target.string();
    std::error_code ec;
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) {
        result = Error(fmt::format("mkdir {}: {}", target_text, ec.message()));
        break;
      }
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      result = Error(fmt::format("mkdir {}: {}", target.parent_path().string(), ec.message()));
      break;
    }
    if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      std::string link_text = link ? link : "";
      fs::path resolved = (link_text.size() && link_text[0] == '/')
                              ? fs::path(link_text).lexically_normal()
                              : (target.parent_path() / link_text).lexically_normal();
      if (link_text.empty() || !Inside(root, resolved)) {
        result = Error(fmt::format("illegal link target: {} -> {}", name, link_text));
        break;
      }
      fs::remove(target, ec);
      if (::symlink(link_text.c_str(), target_text.c_str()) != 0) {
        result = Error(fmt::format("symlink {}: {}", target_text, ErrnoText(errno)));
        break;
      }
      continue;
    }
    if (type != AE_IFREG && type != 0) {
      result = Error(fmt::format("unsupported entry type: {}", name));
      break;
    }
    mode_t perm = archive_entry_perm(entry);
    if (perm == 0) perm = 0644;
    if ((result = WriteEntryData(a, target_text, perm))) break;
  }
  archive_read_free(a);
  return result;
}

}  // namespace korven
