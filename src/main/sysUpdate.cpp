/*
 * Keeps track of the installed versions, asks a version service for newer ones, and downloads and
 * installs packages. Init_system_config reads the version files, fetches the service's JSON into a
 * cache file, publishes an immutable snapshot and starts a background run. That run, or a direct
 * call of UpdateSys, compares the snapshot's versions and goes on to UpdateProgram or
 * UpdateResources, which both end in Install. Install unpacks beside the package, moves the files
 * over the program's directory and, if a program came along, starts it and ends this process.
 * Separate locks cover refreshes, the snapshot pointer, the list of runs and each kind of update.
 */
#include "sysUpdate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Util.h"
#include "audit.h"
#include "eventMutex.h"
#include "guardedSetting.h"
#include "lgCoreLogger.h"
#include "yamlText.h"

// Handed to posix_spawnp so that the successor inherits this process's environment.
extern char** environ;

namespace korven {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The information is a few kilobytes; anything far larger is not an answer
// of the version service and is not read into memory.
constexpr int64_t kMaxInfoBytes = 16 << 20;
// The deepest field read here, data.android_img[].ttype[], sits inside five containers, so the
// limit leaves ample room.
constexpr int kMaxInfoDepth = 32;

// Strips the given characters from both ends and keeps those in between; text made only of them
// gives "".
std::string TrimBlanks(const std::string& s, const char* blanks) {
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Versions become file names in the cache directory: nothing the service
// sends may climb out of it or hide as a dot file.
bool SafeVersionName(const std::string& v) {
  // The length limit leaves room for the endings added later, such as ".res.zip.tmp". The
  // first-character test also refuses "..", and a slash fails the character test below.
  if (v.empty() || v.size() > 128 || v.front() == '.') return false;
  // isalnum is undefined for negative values, so the bytes must be taken as unsigned char.
  for (unsigned char c : v) {
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// Field readers in the manner of the service's decoder: a missing or null
// field keeps its zero value, a field of another type is an error.
class FieldReader {
 public:
  // Keeps only a reference, so the object must outlive the reader. Callers read all fields in a
  // row and check error() once at the end.
  explicit FieldReader(const json& object) : object_(object) {}
  void Text(const char* key, std::string& out) {
    const json* v = Find(key);
    if (!v) return;
    if (!v->is_string()) return Fail(key, *v, "string");
    out = v->get<std::string>();
  }
  void Int(const char* key, int64_t& out) {
    const json* v = Find(key);
    if (!v) return;
    auto n = JsonInt64(*v);
    if (!n) return Fail(key, *v, "int64");
    out = *n;
  }
  void TextList(const char* key, std::vector<std::string>& out) {
    const json* v = Find(key);
    if (!v) return;
    if (!v->is_array()) return Fail(key, *v, "[]string");
    // The list is filled aside, so a bad item leaves `out` as it was. Unlike a null field, a null
    // item in the list is an error.
    std::vector<std::string> list;
    for (const json& item : *v) {
      if (!item.is_string()) return Fail(key, item, "string");
      list.push_back(item.get<std::string>());
    }
    out = std::move(list);
  }
  const Error& error() const { return error_; }

 private:
  const json* Find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }
  void Fail(const char* key, const json& v, const char* want) {
    // Only the first failure is kept; fields read after it do not change the message.
    if (!error_) {
      error_ = Error(fmt::format("json: cannot unmarshal {} into Go struct field .{} of type {}",
                                 v.type_name(), key, want));
    }
  }
  const json& object_;
  Error error_;
};

// Decodes into a fresh value and assigns it only on success. Bad input leaves `out` alone, while
// good input replaces all of it, so a field missing from the answer does not keep its former
// value.
Error DecodeVersionInfo(const json& obj, VersionInfo& out) {
  VersionInfo v;
  FieldReader r(obj);
  r.Text("ver", v.Version);
  r.Text("url", v.DownloadURL);
  r.Int("size", v.Size);
  r.Text("hash", v.Hash);
  r.Text("resver", v.Resversion);
  r.Text("resurl", v.Resurl);
  if (r.error()) return r.error();
  out = std::move(v);
  return Error();
}

Error DecodeOrbSdk(const json& obj, OrbSDKImageVersion& out) {
  OrbSDKImageVersion v;
  FieldReader r(obj);
  r.Text("image", v.ImageUrl);
  r.Text("name", v.Name);
  r.Text("id", v.Id);
  if (r.error()) return r.error();
  out = std::move(v);
  return Error();
}

// The answer's parts that must decode for the answer to count at all.
struct InfoAnswer {
  json ver_info;  // discarded when absent
  json orb_sdk;
  // Empty optional when the field is absent or null, which is different from a list with no
  // images.
  std::optional<std::vector<AndroidImageVersion>> android_img;
};

// Splits the answer into parts. A wrong type in the image list fails the whole answer, whereas
// ver_info and orb_sdk are only copied raw here, so that a fault in one of them is found later and
// costs just that part.
Result<InfoAnswer> ParseInfoText(const std::string& text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Error("invalid character in JSON text");
  // Copying a value recurses once per level: a hostile answer must not get
  // that far.
  if (NestedDeeperThan(doc, kMaxInfoDepth)) {
    return Error(fmt::format("JSON nested deeper than {} levels", kMaxInfoDepth));
  }
  if (!doc.is_object()) {
    return Error(fmt::format("json: cannot unmarshal {} into Go value of type ApiData_Sysconfig",
                             doc.type_name()));
  }
  InfoAnswer answer;
  // The discarded state marks a part as absent. A part that is present but null is an ordinary
  // null value and is handled differently in ApplyPart.
  answer.ver_info = json(json::value_t::discarded);
  answer.orb_sdk = json(json::value_t::discarded);
  auto data = doc.find("data");
  if (data == doc.end() || data->is_null()) return answer;
  if (!data->is_object()) {
    return Error(
        fmt::format("json: cannot unmarshal {} into Go struct field .data of type "
                    "ApiData_SysConfig",
                    data->type_name()));
  }
  if (auto it = data->find("ver_info"); it != data->end()) answer.ver_info = *it;
  if (auto it = data->find("orb_sdk"); it != data->end()) answer.orb_sdk = *it;
  auto imgs = data->find("android_img");
  if (imgs == data->end() || imgs->is_null()) return answer;
  if (!imgs->is_array()) {
    return Error(fmt::format("json: cannot unmarshal {} into Go struct field .data.android_img",
                             imgs->type_name()));
  }
  std::vector<AndroidImageVersion> list;
  for (const json& item : *imgs) {
    AndroidImageVersion img;
    // A null item still yields an entry, with its fields left at their defaults, so the list keeps
    // its length.
    if (!item.is_null()) {
      if (!item.is_object()) {
        return Error(
            fmt::format("json: cannot unmarshal {} into Go struct field .data.android_img of type "
                        "AndroidImageVersion",
                        item.type_name()));
      }
      FieldReader r(item);
      r.Text("name", img.Name);
      r.Text("image", img.ImageUrl);
      r.TextList("ttype", img.Ttype);
      r.Text("os_ver", img.OsVer);
      if (r.error()) return r.error();
    }
    list.push_back(std::move(img));
  }
  answer.android_img = std::move(list);
  return answer;
}

// Decodes one raw part of the answer the way the service's two-step decoding
// does: not JSON at all is one failure, an object of the wrong shape another,
// and any other value changes nothing.
template <class T>
void ApplyPart(const json& raw, T& target, Error (*decode)(const json&, T&), const char* bad_json,
               const char* bad_type) {
  if (raw.is_discarded()) {
    // An absent part reads as no JSON text at all.
    WriteLog(LOG_LEVL_ERROR, fmt::format(fmt::runtime(bad_json), "unexpected end of JSON input"));
    return;
  }
  // A null or a plain value, such as "ver_info": null, leaves the target as it was, without a
  // message.
  if (!raw.is_object()) return;
  if (Error e = decode(raw, target)) {
    WriteLog(LOG_LEVL_ERROR, fmt::format(fmt::runtime(bad_type), e.Message()));
  }
}

// The whole of a small file; errors are logged with the operator's messages.
// O_NONBLOCK: a FIFO in the file's place must not hang the caller.
Result<std::string> ReadLimited(const std::string& path, int64_t max) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    Error e(fmt::format("open {}: {}", path, ErrnoText(errno)));
    WriteLog(LOG_LEVL_ERROR, fmt::format("打开文件[{}]时出错: {}\n", path, e.Message()));
    return e;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0 && errno == EINTR) continue;
    // Exactly `max` bytes are accepted. With a limit of 65536, a file of 65537 bytes fails on the
    // second read, when one more byte arrives.
    if (n < 0 || static_cast<int64_t>(text.size()) + n > max) {
      Error e(n < 0 ? fmt::format("read {}: {}", path, ErrnoText(errno))
                    : fmt::format("read {}: larger than {} bytes", path, max));
      WriteLog(LOG_LEVL_ERROR, fmt::format("读取文件[{}]内容时出错: {}\n", path, e.Message()));
      return e;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

// Inside single quotes the shell treats everything but the quote itself as plain text. Each quote
// closes the string, adds an escaped one and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// "sh -c <program>" with the standard streams shared; every other descriptor
// (the lock file, the listening sockets) is closed in the child, so the
// successor can take them over once this process has gone.
Error SpawnProgram(const std::string& program) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A child inherits the signal mask of the thread that spawns it. The empty mask keeps the
  // successor from starting with signals blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // Quoted because sh parses the text: a path with spaces must remain one word.
  std::string command = ShellQuote(program);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), command.data(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number and does not report it through errno. A zero only says
  // that sh was started, not that the program ran.
  if (rc != 0) return Error(fmt::format("fork/exec sh: {}", ErrnoText(rc)));
  return Error();
}

}  // namespace

// If the answer as a whole is bad, config is left untouched. Otherwise the image list is always
// replaced, even by "absent", while the SDK and version parts change only when they decode.
// Failures of those two are logged and not returned.
Error DecodeSysInfo(const std::string& text, SysConfig& config) {
  auto answer = ParseInfoText(text);
  if (!answer.ok()) return answer.error();
  config.AndroidImg = std::move(answer->android_img);
  ApplyPart(answer->orb_sdk, config.OrbSDK, DecodeOrbSdk, "解析数据出错获取SDK版本失败: {}",
            "解析数据类型出错获取SDK版本失败: {}");
  ApplyPart(answer->ver_info, config.VerInfo, DecodeVersionInfo, "解析数据出错获取版本失败: {}",
            "解析数据类型出错获取版本失败: {}");
  return Error();
}

nlohmann::ordered_json AndroidImagesJson(const SysConfig& config) {
  using ordered_json = nlohmann::ordered_json;
  // No list gives JSON null and an empty list gives [], so a reader can tell the two apart.
  if (!config.AndroidImg) return nullptr;
  ordered_json list = ordered_json::array();
  for (const auto& img : *config.AndroidImg) {
    ordered_json item = ordered_json::object();
    item["name"] = img.Name;
    item["image"] = img.ImageUrl;
    item["ttype"] = img.Ttype;
    item["os_ver"] = img.OsVer;
    list.push_back(std::move(item));
  }
  return list;
}

Result<std::string> ReadVersion(const std::string& vfile, const std::string& defval) {
  auto exists = File_Exist(vfile);
  // The default is used only when the file is known to be missing. If the check itself failed,
  // reading goes ahead and reports the real error.
  if (exists.ok() && !*exists) return defval;
  // A version is a short line; a huge file is not read whole.
  auto text = ReadLimited(vfile, 64 * 1024);
  if (!text.ok()) return text.error();
  return TrimBlanks(*text, " \t\r\n");
}

// Size and digest are taken through one descriptor, so both describe the same file even if the
// name is replaced meanwhile. The size comes first because it settles many mismatches without
// reading anything.
Error VerifyPackage(const std::string& package, int64_t size, const std::string& hash) {
  ScopedFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error(fmt::format("open {}: {}", package, ErrnoText(errno)));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return Error(fmt::format("stat {}: {}", package, ErrnoText(errno)));
  if (st.st_size != size) {
    return Error(fmt::format("更新包大小不符: {} 应为 {} 字节, 实为 {} 字节", package, size,
                             static_cast<int64_t>(st.st_size)));
  }
  Sha256Stream digest;
  if (!digest) return Error("sha256: out of memory");
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("read {}: {}", package, ErrnoText(errno)));
    }
    digest.Update(buf.data(), static_cast<size_t>(n));
  }
  const std::string actual = digest.HexDigest();
  // The announced hash may carry blanks or capitals; it is brought to the form of the computed
  // digest before the two are compared.
  if (ToLower(TrimBlanks(hash, " \t\r\n")) != actual) {
    return Error(fmt::format("更新包校验值不符: {} 应为 {}, 实为 {}", package, hash, actual));
  }
  return Error();
}

SysUpdater::SysUpdater(SysUpdateOptions options) : options_(std::move(options)) {
  // A first snapshot made from the defaults, so that callers of Snapshot() have one to read before
  // the first refresh.
  auto snap = std::make_shared<SysSnapshot>();
  snap->local_version = options_.default_version;
  snap->local_res_version = options_.default_res_version;
  snapshot_ = std::move(snap);
}

SysUpdater::~SysUpdater() {
  {
    MutexLock lock(runs_mu_);
    // Set under runs_mu_ before waiting, so StartRun cannot add a thread after the list has been
    // taken. Destruction then lasts until the running updates end, downloads included.
    stopping_ = true;
  }
  WaitForRuns();
}

// The lock covers only the copy of the pointer. The snapshot behind it is const, so the caller can
// read it without a lock and keeps it alive while a newer one is published.
std::shared_ptr<const SysSnapshot> SysUpdater::Snapshot() const {
  MutexLock lock(mu_);
  return snapshot_;
}

void SysUpdater::Publish(std::shared_ptr<const SysSnapshot> snapshot) {
  // The settings first: whoever sees the new snapshot also finds them new.
  if (options_.local_version) options_.local_version->Set(snapshot->local_version);
  if (options_.local_res_version) options_.local_res_version->Set(snapshot->local_res_version);
  // An answer without an image keeps the installation's own reference.
  if (options_.sdk_image && !snapshot->config.OrbSDK.ImageUrl.empty()) {
    options_.sdk_image->Set(snapshot->config.OrbSDK.ImageUrl);
  }
  MutexLock lock(mu_);
  snapshot_ = std::move(snapshot);
}

Result<std::string> SysUpdater::ProgramPath() const {
  if (!options_.program_path.empty()) return options_.program_path;
  char buf[PATH_MAX];
  // readlink writes no terminator, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Error(fmt::format("readlink /proc/self/exe: {}", ErrnoText(errno)));
  std::string path(buf, static_cast<size_t>(n));
  // A program file replaced under the running process is still its path.
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this ending once the running file's name is gone: "/opt/app (deleted)" becomes
  // "/opt/app". Without the cut, an update would work on a path that does not exist.
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
    path.resize(path.size() - kDeleted.size());
  return path;
}

// Both kinds of failure are logged on the way, so callers can return the error without a message
// of their own.
Error SysUpdater::ReadInfo(const std::string& path, SysConfig& config) const {
  auto read = ReadLimited(path, kMaxInfoBytes);
  if (!read.ok()) return read.error();
  const std::string text = TrimBlanks(*read, " \t\r\n\v\f");
  if (Error e = DecodeSysInfo(text, config)) {
    WriteLog(LOG_LEVL_ERROR,
             fmt::format("解析 JSON 文件{} 数据 {} 时出错: {}\n", path, text, e.Message()));
    return e;
  }
  return Error();
}

Error SysUpdater::Init_system_config() {
  // Two refreshes at once would write one temporary file together.
  MutexLock refreshing(refresh_mu_);
  auto program = ProgramPath();
  if (!program.ok()) return program.error();
  // The name under which Install sets the running program aside. It cannot be deleted there, as it
  // may have to be moved back, so the next refresh clears it.
  const std::string old_program = *program + ".tmp";
  if (auto old = File_Exist(old_program); old.ok() && *old) {
    if (::unlink(old_program.c_str()) != 0) {
      WriteLog(LOG_LEVL_ERROR,
               fmt::format("清除旧程序失败{} err={}", old_program,
                           fmt::format("remove {}: {}", old_program, ErrnoText(errno))));
    }
  }

  auto previous = Snapshot();
  // Starts as a copy of the previous snapshot: parts the new answer does not bring keep their last
  // known values, and readers of the old snapshot see no change.
  auto snap = std::make_shared<SysSnapshot>(*previous);
  // An unreadable version file leaves the empty text (logged by ReadVersion).
  auto version = ReadVersion(options_.version_file, previous->local_version);
  snap->local_version = version.ok() ? *version : "";
  const std::string res_file = options_.web_root + "/ver.txt";
  auto res_version = ReadVersion(res_file, previous->local_res_version);
  snap->local_res_version = res_version.ok() ? *res_version : "";

  const std::string cache = options_.cache_path + "vestrla.json";
  // Downloaded beside the cache file and renamed over it only once it has decoded. The rename
  // swaps the whole file at once, so a reader finds either the old answer or the new one.
  const std::string fresh = cache + ".tmp";
  Error fetched = DownloadFile(options_.info_url, fresh, options_.info_timeout_seconds);
  if (!fetched) {
    // An answer that does not decode would replace the last good one, which
    // is what keeps the server working while the service is away.
    SysConfig scratch;
    if (Error e = ReadInfo(fresh, scratch)) fetched = e;
  }
  // A good check clears the message of an earlier failure.
  snap->check_error = fetched ? fetched.Message() : std::string();
  if (fetched) {
    WriteLog(LOG_LEVL_ERROR,
             fmt::format("下载片本文件时出错，尝试使用本地缓存文件: {}", fetched.Message()));
    ::unlink(fresh.c_str());
  } else if (::rename(fresh.c_str(), cache.c_str()) != 0) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("rename {} {}: {}", fresh, cache, ErrnoText(errno)));
  }
  // Only a good answer replaces the cache file, so its time is that of the
  // last successful check, also across restarts.
  if (struct stat st; ::stat(cache.c_str(), &st) == 0) {
    snap->checked_at = static_cast<int64_t>(st.st_mtime);
  } else {
    snap->checked_at = 0;
  }

  // Reads the cache file whether it was replaced just now or is left from an earlier check, so
  // both cases take one path. Without a cache file the previous information stays in the snapshot.
  if (auto exists = File_Exist(cache); exists.ok() && *exists) {
    if (Error e = ReadInfo(cache, snap->config)) {
      // The versions are read all the same, as before the information.
      snap->config = previous->config;
      Publish(std::move(snap));
      return e;
    }
  }
  WriteLog(LOG_LEVL_INFO, fmt::format("当前系统版本: {}", snap->local_version));
  WriteLog(LOG_LEVL_INFO, fmt::format("主程序版本: {}", options_.program_version));
  WriteLog(LOG_LEVL_INFO, fmt::format("资源版本: {}", snap->local_res_version));
  WriteLog(LOG_LEVL_INFO, fmt::format("最新版本: {}", snap->config.VerInfo.Version));
  Publish(std::move(snap));
  // Comes after Publish, because the run takes its versions from the published snapshot.
  StartRun();
  return Error();
}

// Also tidies up: threads that have finished are joined and removed, so the list does not grow
// with each refresh. `done` is the last thing a run sets, so these joins hardly wait.
void SysUpdater::StartRun() {
  MutexLock lock(runs_mu_);
  if (stopping_) return;
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (*it->done) {
      it->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
  // Shared between the list entry and the thread, so the thread needs no reference to its own
  // entry in runs_.
  auto done = std::make_shared<std::atomic<bool>>(false);
  runs_.push_back(Run{std::thread([this, done] {
                        UpdateSys(false);
                        done->store(true);
                      }),
                      done});
}

void SysUpdater::WaitForRuns() {
  std::list<Run> runs;
  {
    // The list is taken out under the lock and joined without it; otherwise other users of
    // runs_mu_ would be held up until the longest run ends.
    MutexLock lock(runs_mu_);
    runs.swap(runs_);
  }
  for (Run& run : runs) run.thread.join();
}

Error SysUpdater::UpdateSys(bool install) {
  // Holding the snapshot keeps `v` valid through a long download, even if a refresh publishes a
  // new one meanwhile.
  auto snap = Snapshot();
  const VersionInfo& v = snap->config.VerInfo;
  // The program goes first: while a newer one is announced, resources are not looked at in this
  // call. `install` concerns only the program; a newer resource package is installed by background
  // runs too.
  if (!v.Version.empty() && CompareVersions(v.Version, snap->local_version) > 0) {
    return UpdateProgram(*snap, install);
  }
  if (!v.Resversion.empty() && CompareVersions(v.Resversion, snap->local_res_version) > 0) {
    return UpdateResources(*snap);
  }
  WriteLog(LOG_LEVL_INFO, "当前已是最新版本。");
  return Error();
}

// Leaves the download at path + ".tmp" and nothing at `path`; the caller moves it there when
// satisfied. fail_format must take the URL, the temporary path and the error text, in that order.
Error SysUpdater::FetchPackage(const std::string& url, const std::string& path,
                               const char* fail_format) {
  const std::string tmp = path + ".tmp";
  if (Error e = DownloadFile(url, tmp, 0)) {
    WriteLog(LOG_LEVL_ERROR, fmt::format(fmt::runtime(fail_format), url, tmp, e.Message()));
    ::unlink(tmp.c_str());
    return e;
  }
  return Error();
}

Error SysUpdater::UpdateProgram(const SysSnapshot& snap, bool install) {
  const VersionInfo& v = snap.config.VerInfo;
  // Checked before the version becomes part of a path.
  if (!SafeVersionName(v.Version)) {
    Error e(fmt::format("版本号不合法: {}", v.Version));
    WriteLog(LOG_LEVL_ERROR, e.Message());
    return e;
  }
  // Lets one program update run at a time. A call that had to wait then usually finds the package
  // already in the cache. options_.locks must be set, as it is used without a test.
  std::lock_guard lock(options_.locks->GetEventLock("update_sys"));
  WriteLog(LOG_LEVL_INFO, fmt::format("发现新版本: {}，开始下载更新包", v.Version));
  const std::string package = options_.cache_path + v.Version + ".zip";
  // Only a run that may install is an update of the installation; a
  // background download changes nothing yet.
  auto record = [&](const Error& e) {
    if (install) RecordInstall("program", snap.local_version, v.Version, package, e);
  };
  // A file under the final name counts as downloaded, because a package gets that name only after
  // its size and hash have matched.
  if (auto cached = File_Exist(package); cached.ok() && *cached) {
    WriteLog(LOG_LEVL_INFO, "更新包存在已准备就绪...");
  } else {
    const char* kFailed = "下载新版本失败: URL:{} cache:{} err:{}";
    if (Error e = FetchPackage(v.DownloadURL, package, kFailed)) {
      record(e);
      return e;
    }
    const std::string tmp = package + ".tmp";
    // A package that is not the announced one never counts as ready.
    if (Error e = VerifyPackage(tmp, v.Size, v.Hash)) {
      WriteLog(LOG_LEVL_ERROR, fmt::format(fmt::runtime(kFailed), v.DownloadURL, tmp, e.Message()));
      // Not what was announced: worth a record whether or not it was to
      // be installed.
      RecordInstall("program", snap.local_version, v.Version, tmp, e);
      ::unlink(tmp.c_str());
      return e;
    }
    if (MoveFile(tmp, package)) return Error();
  }
  if (!install) return Error();
  // Verified again right before installing, since the file may have lain in the cache for long. A
  // bad one is removed, so that the next run downloads it afresh.
  if (Error e = VerifyPackage(package, v.Size, v.Hash)) {
    WriteLog(LOG_LEVL_ERROR, e.Message());
    record(e);
    ::unlink(package.c_str());
    return e;
  }
  WriteLog(LOG_LEVL_INFO, "准备更新");
  bool restarted = false;
  // The success record is passed in as a callback because Install may end the process before it
  // returns; a record written after the call could be lost.
  if (Error e = Install(package, false, &restarted, nullptr, [&] { record(Error()); })) {
    record(e);
    WriteLog(LOG_LEVL_ERROR,
             fmt::format(
                 "替换并重启程序失败: {},请关闭服务程序手动解压文件：{} 并执行更新,然后启动服务\n",
                 e.Message(), package));
    return e;
  }
  // With a successor started, Install has already written the record and saved the stores. The
  // lines below serve a package that brought no program file, for which Install did neither.
  if (restarted) return Error();
  record(Error());
  WriteLog(LOG_LEVL_INFO, "更新成功，程序已重启。");
  if (options_.save_stores) options_.save_stores();
  if (options_.end_process) options_.end_process();
  return Error();
}

Error SysUpdater::UpdateResources(const SysSnapshot& snap) {
  const VersionInfo& v = snap.config.VerInfo;
  if (!SafeVersionName(v.Resversion)) {
    Error e(fmt::format("版本号不合法: {}", v.Resversion));
    WriteLog(LOG_LEVL_ERROR, e.Message());
    return e;
  }
  std::lock_guard lock(options_.locks->GetEventLock("update_sys_res"));
  WriteLog(LOG_LEVL_INFO, fmt::format("发现新资源版本: {}，开始下载资源包", v.Resversion));
  const std::string package = options_.cache_path + v.Resversion + ".res.zip";
  if (auto cached = File_Exist(package); cached.ok() && *cached) {
    WriteLog(LOG_LEVL_INFO, "新资源包存在已准备就绪,准备更新...");
  } else {
    if (Error e = FetchPackage(v.Resurl, package, "下载资源包失败: URL:{} cache:{} err:{}")) {
      return e;
    }
    if (Error e = MoveFile(package + ".tmp", package)) {
      WriteLog(LOG_LEVL_INFO, fmt::format("新资源包下载次败 err:{}", e.Message()));
      return Error();
    }
  }
  WriteLog(LOG_LEVL_INFO, "开始更新资源包");
  bool refused = false;
  Error installed = Install(package, true, nullptr, &refused);
  // Both outcomes are recorded, and before a refused package is deleted, since the record takes
  // its digest from the file.
  RecordInstall("resources", snap.local_res_version, v.Resversion, package, installed);
  if (Error e = installed) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("替换新资源包失败: {},请手动解压文件：{} 并执行更新\n",
                                         e.Message(), package));
    // Installing it again would only be refused again.
    if (refused) ::unlink(package.c_str());
    return e;
  }
  WriteLog(LOG_LEVL_INFO, "资源包更新成功");
  return Error();
}

// Passes neither flag nor callback: a refused package shows only as an error, and no audit record
// is written. If the package brings a program, success ends the process through
// options_.end_process.
Error SysUpdater::ReplaceAndRestart(const std::string& newFilePath, bool resource) {
  return Install(newFilePath, resource, nullptr);
}

void SysUpdater::RecordInstall(const char* kind, const std::string& from, const std::string& to,
                              const std::string& package, const Error& outcome) const {
  if (!options_.audit) return;
  AuditRecord rec;
  rec.event = "update";
  rec.c = "system";
  rec.a = "version";
  rec.act = kind;
  rec.notes.emplace_back("from", from);
  rec.notes.emplace_back("to", to);
  // Only the file name goes into the record, not the directory.
  rec.notes.emplace_back("package", fs::path(package).filename().string());
  // The digest of what was installed, whatever the service announced.
  if (auto digest = calculateSHA256(package); digest.ok()) {
    rec.notes.emplace_back("sha256", *digest);
  }
  rec.code = outcome ? 500 : 200;
  rec.msg = outcome ? outcome.Message() : "OK";
  options_.audit->Append(rec);
}

Error SysUpdater::Install(const std::string& package, bool resource, bool* restarted,
                          bool* refused, const std::function<void()>& before_end) {
  // Unpacked next to the package, in a directory named after it.
  const std::string unpack =
      (fs::path(package).parent_path() / GetFileNameWithoutExt(package)).string();
  // Whatever an earlier attempt left there must not be installed with it.
  std::error_code ec;
  fs::remove_all(unpack, ec);
  if (Error e = Unzip(package, unpack)) {
    WriteLog(LOG_LEVL_ERROR,
             fmt::format("解压安装包[{}]失败，请手动处理,err={}", package, e.Message()));
    return e;
  }
  auto program = ProgramPath();
  if (!program.ok()) return program.error();
  const fs::path program_dir = fs::path(*program).parent_path();
  // A package carries a program when a file with the running program's name lies at its top level;
  // that decides whether a restart follows.
  const std::string carried = unpack + "/" + fs::path(*program).filename().string();
  struct stat st;
  // lstat looks at the entry itself. A symbolic link therefore shows as a link and is turned down
  // below as not being a regular file.
  const bool carries = ::lstat(carried.c_str(), &st) == 0;
  if (carries && resource) {
    if (refused) *refused = true;
    fs::remove_all(unpack, ec);
    Error e(fmt::format("资源包[{}]含有程序文件{}，拒绝安装", package,
                        fs::path(*program).filename().string()));
    WriteLog(LOG_LEVL_ERROR, e.Message());
    return e;
  }
  if (carries && !S_ISREG(st.st_mode)) {
    return Error(fmt::format("安装包[{}]中的程序{}不是普通文件", package, carried));
  }
  const std::string aside = *program + ".tmp";
  // A running program can be renamed on Linux while its process goes on with the same file. This
  // frees the name for the new program and keeps the old one at hand for the way back.
  if (carries && ::rename(program->c_str(), aside.c_str()) != 0) {
    Error e(fmt::format("rename {} {}: {}", *program, aside, ErrnoText(errno)));
    WriteLog(LOG_LEVL_ERROR,
             fmt::format("移动程序失败{} to {} err={}", *program, aside, e.Message()));
    return e;
  }
  // The old program is moved back only if no file stands under its name. If the new one had
  // already arrived before a later item failed, it stays.
  if (Error e = MoveItems(unpack, program_dir.string())) {
    // Never leave the installation without a program to start.
    if (carries && ::access(program->c_str(), F_OK) != 0) ::rename(aside.c_str(), program->c_str());
    return e;
  }
  // Without a program the new files are simply in place, and this process goes on running.
  if (!carries) return Error();
  ::chmod(program->c_str(), 0755);
  // The successor reads the stores as soon as it has the lock.
  if (options_.save_stores) options_.save_stores();
  auto start = options_.start_program ? options_.start_program : SpawnProgram;
  // If the start fails, the new program stays on disk and this process keeps running, so the
  // service is not interrupted.
  if (Error e = start(*program)) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("启动程序失败{} err={}", *program, e.Message()));
    return e;
  }
  WriteLog(LOG_LEVL_ERROR, fmt::format("启动程序成功{} ", *program));
  // The flag and the callback come before end_process, because that call may not return. If it
  // does return, or is not set, the caller learns from the flag that a successor is running.
  if (restarted) *restarted = true;
  if (before_end) before_end();
  if (options_.end_process) options_.end_process();
  return Error();
}

}  // namespace korven
