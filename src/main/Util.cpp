// File and text helpers.
#include "Util.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <thread>

#include "lgCoreLogger.h"

// The environment passed on to the programs that OpenBrowser and RunProgram start.
extern char** environ;

namespace korven {
namespace {

Error PathError(const char* op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// Copies all of `in` into `out`; returns bytes copied or an error naming the
// failing side.
Result<int64_t> CopyFd(int in, int out, const std::string& src, const std::string& dst) {
  std::vector<char> buf(256 * 1024);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      // A signal arrived before any data did; the read is repeated, as nothing was lost.
      if (errno == EINTR) continue;
      return PathError("read", src, errno);
    }
    if (n == 0) return total;
    if (Error e = WriteAllFd(out, std::string_view(buf.data(), static_cast<size_t>(n)), dst)) {
      return e;
    }
    total += n;
  }
}

// `mode`: the permissions `dst` gets before anything is written to it (an
// existing file included); none: a new file's default.
Result<int64_t> CopyContents(const std::string& src, const std::string& dst,
                             std::optional<mode_t> mode = std::nullopt) {
  ScopedFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return PathError("open", src, errno);
  ScopedFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode.value_or(0666)));
  if (!out.valid()) return PathError("open", dst, errno);
  // The mode given to open counts only for a new file and is cut by the umask. Setting it here,
  // before the first byte is written, also covers a file that already existed with, say, 0644 when
  // 0600 is wanted.
  if (mode && ::fchmod(out.get(), *mode) != 0) return PathError("chmod", dst, errno);
  auto copied = CopyFd(in.get(), out.get(), src, dst);
  if (!copied.ok()) return copied;
  // Closed by hand because some write errors surface only at close, and a destructor could not
  // return them.
  if (int err = out.Close()) return PathError("close", dst, err);
  return copied;
}

// Directory entries in name order, without "." and "..".
Result<std::vector<std::pair<std::string, bool>>> ReadDirSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return PathError("open", dir, errno);
  std::vector<std::pair<std::string, bool>> entries;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // A symbolic link counts as a non-directory even when it points to one; lstat keeps that rule
    // where the file system gives no type. The recursive walks below therefore do not descend
    // through links and cannot be led round in a circle by one.
    bool is_dir;
    if (e->d_type == DT_DIR) {
      is_dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    } else {
      is_dir = false;
    }
    entries.emplace_back(std::move(name), is_dir);
  }
  ::closedir(d);
  // Pairs compare by name first, byte by byte, so "B" comes before "a". Names are unique within a
  // directory, so the flag does not affect the order.
  std::sort(entries.begin(), entries.end());
  return entries;
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(fmt::format("mkdir {}: {}", dir, ec.message()));
  (void)mode;
  return Error();
}

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error(fmt::format("remove {}: {}", path, ec.message()));
  return Error();
}

}  // namespace

// One write may take only part of the data: if 4 of 10 bytes go out, the next round sends the
// other 6. `path` serves only the error text, and empty data succeeds without a call.
Error WriteAllFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Reads until read returns 0 instead of asking for the size first, so a file that grows or reports
// no size is still read to its end.
Result<std::string> ReadWholeFile(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

// Writes the new content to `temp_path`, keeps the old file as the backup if one is wanted, then
// renames over `path`, so a reader finds either the old content or all of the new. Both paths must
// lie on one file system, as rename cannot cross. An error before the rename leaves `path` as it
// was and may leave the temporary file behind.
Error ReplaceFileAtomically(const std::string& path, const std::string& temp_path,
                            const std::string& backup_path, std::string_view content,
                            unsigned mode) {
  {
    ScopedFd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid()) return PathError("open", temp_path, errno);
    // A temporary file left by an earlier run keeps its mode through O_CREAT.
    if (::fchmod(fd.get(), mode) != 0) return PathError("chmod", temp_path, errno);
    if (Error e = WriteAllFd(fd.get(), content, temp_path)) return e;
    // The content must reach the disk before the rename does; otherwise a crash could leave `path`
    // naming an empty or partial file.
    if (::fsync(fd.get()) != 0) return PathError("sync", temp_path, errno);
    if (int err = fd.Close()) return PathError("close", temp_path, err);
  }
  // An empty `backup_path` means no backup. If `path` does not exist yet there is nothing to keep,
  // and an older backup stays untouched.
  if (!backup_path.empty()) {
    struct stat st;
    // The old backup goes first because link fails on a name that exists. After the link both
    // names share one inode, and the rename gives only `path` a new one, so the backup keeps the
    // old content.
    if (::stat(path.c_str(), &st) == 0) {
      // The data file stays in place until the rename below replaces it.
      if (::unlink(backup_path.c_str()) != 0 && errno != ENOENT) {
        return PathError("remove", backup_path, errno);
      }
      // A link shares the data file's inode, whose mode an earlier version
      // may have made wider (the data file itself is replaced just below);
      // a copy is given `mode` from the start.
      if (::link(path.c_str(), backup_path.c_str()) == 0) {
        if (::chmod(backup_path.c_str(), mode) != 0) return PathError("chmod", backup_path, errno);
      } else if (auto copied = CopyContents(path, backup_path, mode); !copied.ok()) {
        return copied.error();
      }
    } else if (errno != ENOENT) {
      return PathError("stat", path, errno);
    }
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    return Error(fmt::format("rename {} {}: {}", temp_path, path, ErrnoText(errno)));
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare name such as "a.yaml" has an empty parent path, which open would reject.
  if (dir.empty()) dir = ".";
  ScopedFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename durable; some file systems refuse, which is harmless.
  if (dfd.valid()) ::fsync(dfd.get());
  return Error();
}

// Only ASCII letters change. The length stays the same, and UTF-8 sequences pass through
// untouched, since their bytes are all above 127.
std::string ToLower(std::string_view s) {
  std::string out(s);
  // Not std::tolower: its answer for bytes above 127 depends on the locale.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Folds only `s`, so `lower` must already be in lower case: "ABC" matches "abc", but "abc" does
// not match "ABC".
bool EqualsIgnoringCase(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != lower[i]) return false;
  }
  return true;
}

std::string ErrnoText(int err) {
  std::string text = strerror(err);
  // Lowers the first letter so the text reads on after a colon: "No such file or directory"
  // becomes "no such file or directory". A second capital marks an abbreviation, as in "RPC struct
  // is bad", which is left alone.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Follows links, so a link whose target is gone counts as absent.
Result<bool> File_Exist(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  // Some other failure: the file may well be there.
  return Error(fmt::format("stat {}: {}", path, ErrnoText(errno)));
}

// Drops the directory and only the last extension: "/a/b.tar.gz/" loses its slash, becomes
// "b.tar.gz" and then "b.tar". A name whose only dot is its first character, such as ".conf",
// gives an empty result.
std::string GetFileNameWithoutExt(const std::string& path) {
  std::string base = path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (auto slash = base.rfind('/'); slash != std::string::npos && base != "/") {
    base = base.substr(slash + 1);
  }
  if (base.empty()) base = ".";
  auto dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

Result<int64_t> CopyFile(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return PathError("stat", src, errno);
  // Checked before opening, since opening a named pipe for reading could block until a writer
  // appears.
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file", src));
  return CopyContents(src, dst);
}

Error CopyFilePrivate(const std::string& sourcePath, const std::string& destinationPath) {
  auto copied = CopyContents(sourcePath, destinationPath, 0600);
  return copied.ok() ? Error() : copied.error();
}

// The permissions are set by chmod after the copy because the umask does not trim them there. The
// mask 07777 keeps the set-id and sticky bits and drops the file type.
Error CopyFileWithMod(const std::string& sourcePath, const std::string& destinationPath) {
  struct stat st;
  if (::stat(sourcePath.c_str(), &st) != 0) return PathError("stat", sourcePath, errno);
  auto copied = CopyContents(sourcePath, destinationPath);
  if (!copied.ok()) return copied.error();
  if (::chmod(destinationPath.c_str(), st.st_mode & 07777) != 0) {
    return PathError("chmod", destinationPath, errno);
  }
  return Error();
}

Error MoveFile(const std::string& sourcePath, const std::string& destinationPath) {
  // Rename cannot cross file systems. After any failure the file is copied instead, and the source
  // is removed only once the copy is complete, so a failed copy does not lose it.
  if (::rename(sourcePath.c_str(), destinationPath.c_str()) == 0) return Error();
  if (Error e = CopyFileWithMod(sourcePath, destinationPath)) return e;
  if (::unlink(sourcePath.c_str()) != 0) return PathError("remove", sourcePath, errno);
  return Error();
}

// `dst` must already exist, as only the directories below it are made here. Files of the same name
// are overwritten, and the first error ends the copy with the earlier entries left in place.
Error CopyDir(const std::string& src, const std::string& dst) {
  auto entries = ReadDirSorted(src);
  if (!entries.ok()) return entries.error();
  for (const auto& [name, is_dir] : *entries) {
    std::string from = src + "/" + name;
    std::string to = dst + "/" + name;
    if (is_dir) {
      if (Error e = MkdirAll(to, 0755)) return e;
      if (Error e = CopyDir(from, to)) return e;
    } else if (Error e = CopyFileWithMod(from, to)) {
      return e;
    }
  }
  return Error();
}

// Moves the contents, not `srcDir` itself, into an existing `dstDir`. A directory cannot be
// renamed onto one that holds files, so in that case the copy below merges the two and the source
// is removed afterwards.
Error MoveItems(const std::string& srcDir, const std::string& dstDir) {
  auto entries = ReadDirSorted(srcDir);
  if (!entries.ok()) return entries.error();
  for (const auto& [name, is_dir] : *entries) {
    std::string from = srcDir + "/" + name;
    std::string to = dstDir + "/" + name;
    if (::rename(from.c_str(), to.c_str()) == 0) continue;
    if (is_dir) {
      // The copy needs its target directory, which a failed rename never made.
      if (Error e = MkdirAll(to, 0755)) return e;
      if (Error e = CopyDir(from, to)) return e;
      if (Error e = RemoveAll(from)) return e;
    } else {
      if (Error e = CopyFileWithMod(from, to)) return e;
      if (::unlink(from.c_str()) != 0) return PathError("remove", from, errno);
    }
  }
  return Error();
}

// With `incl`, each directory comes before its contents, starting with `dirname` itself. For "d/"
// holding file a and directory s with file x, the result is d, d/a, d/s, d/s/x; without `incl` it
// is d/a, d/s/x.
Result<std::vector<std::string>> GetDirAllEntryPaths(const std::string& dirname, bool incl) {
  std::string dir = dirname;
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  auto entries = ReadDirSorted(dir);
  if (!entries.ok()) return entries.error();
  std::vector<std::string> out;
  if (incl) out.push_back(dir);
  for (const auto& [name, is_dir] : *entries) {
    std::string path = dir + "/" + name;
    if (is_dir) {
      // The nested call adds the subdirectory's own path when `incl` is set, so adding it here too
      // would list it twice.
      auto sub = GetDirAllEntryPaths(path, incl);
      if (!sub.ok()) return sub.error();
      out.insert(out.end(), sub->begin(), sub->end());
    } else {
      out.push_back(path);
    }
  }
  return out;
}

// Gives bare names, not paths, and does not descend. Links and special files are listed too,
// because only directories are left out.
Result<std::vector<std::string>> ListFile(const std::string& dirname) {
  auto entries = ReadDirSorted(dirname);
  if (!entries.ok()) return entries.error();
  std::vector<std::string> out;
  for (const auto& [name, is_dir] : *entries) {
    if (!is_dir) out.push_back(name);
  }
  return out;
}

std::string MapToQueryString(const std::map<std::string, std::optional<std::string>>& data) {
  auto escape = [](const std::string& s) { return PercentEncode(s, "", true); };
  std::string out;
  for (const auto& [key, value] : data) {  // std::map iterates in key order
    // An absent value drops the key, while an empty one keeps it: a = "1", b absent and c = ""
    // give "a=1&c=".
    if (!value) continue;
    if (!out.empty()) out.push_back('&');
    out += escape(key) + "=" + escape(*value);
  }
  return out;
}

// Compares part by part as numbers, so "1.10" is above "1.9". Returns 1, -1 or 0 as `version1` is
// higher, lower or equal.
int CompareVersions(const std::string& version1, const std::string& version2) {
  auto split = [](const std::string& v) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t dot = v.find('.', start);
      // For the last part `dot` is npos, and the huge count that results is cut by substr to the
      // end of the text: "1.20" gives "1" and "20".
      parts.push_back(v.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return parts;
  };
  auto number = [](const std::string& s) -> int64_t {
    const char* b = s.data();
    const char* e = b + s.size();
    // from_chars does not accept a leading plus sign, so it is skipped here.
    if (b != e && *b == '+') ++b;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    // The whole part must be a number that fits. "12b", an empty part and an overflowing one all
    // count as 0, so "1.2b" equals "1.0".
    return (ec == std::errc() && p == e && b != e) ? v : 0;
  };
  auto a = split(version1);
  auto b = split(version2);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // A missing part counts as 0, which makes "1.2" equal to "1.2.0".
    int64_t x = i < a.size() ? number(a[i]) : 0;
    int64_t y = i < b.size() ? number(b[i]) : 0;
    if (x > y) return 1;
    if (x < y) return -1;
  }
  return 0;
}

std::string FormatTime(int64_t unix_seconds) { return LocalTimeText(unix_seconds); }
std::string TimeFormat(int64_t unix_seconds) { return LocalTimeText(unix_seconds); }

// Starts the opener and returns at once, so success says nothing about whether a page appeared.
// The address is passed as one argument without a shell, so characters such as & need no quoting.
Error OpenBrowser(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and need not set errno.
  if (rc != 0) return Error(fmt::format("exec: \"xdg-open\": {}", ErrnoText(rc)));
  // Reap it whenever it ends; nobody waits for the opener.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return Error();
}

// Blocks until the program closes its output and ends. `argv` must hold at least the program name,
// which is looked up in PATH. Error output joins the result when `combined` is set and is
// discarded otherwise.
Result<ProgramResult> RunProgram(const std::vector<std::string>& argv, bool combined) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the program; the copies that dup2 makes as its
  // standard streams do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(fmt::format("pipe: {}", ErrnoText(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (combined) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which outlive the call. The cast only satisfies
  // the C signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  // The parent's write end is closed before reading. While it stayed open, read would not report
  // the end of the output and the loop below would hang.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Error(fmt::format("exec: \"{}\": {}", argv[0], ErrnoText(rc)));
  }
  ProgramResult result;
  char buf[4096];
  // The output is drained before waitpid. In the opposite order a program that fills the pipe
  // would block on writing while this side waited for it to end.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program that exits with 3 gives 3; one ended by a signal has no exit code and gives -1.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace korven
