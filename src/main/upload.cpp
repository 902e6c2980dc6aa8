#include "upload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "Util.h"
#include "accountMgr.h"
#include "adminAuth.h"
#include "audit.h"
#include "httpProxy_conn.h"
#include "httpProxy_form.h"
#include "lgCoreLogger.h"
#include "sessionToken.h"
#include "upload_limits.h"
#include "upload_multipart.h"
#include "workerPool.h"

namespace korven {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";
// Form values of an upload held in memory; file parts go to disk.
constexpr size_t kMaxFormMemory = 32 * 1024 * 1024;
// An "/api" call is a few short fields.
constexpr size_t kMaxApiBody = 1024 * 1024;

Error PathError(const char* op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// A name or path as it may appear in a message: bytes that could forge a
// log line or an answer are shown escaped.
std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string JsonString(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether a path names "." or ".." anywhere.
bool HasDotSegment(std::string_view p) {
  size_t start = 0;
  for (;;) {
    const size_t slash = p.find('/', start);
    const std::string_view seg = p.substr(start, slash - start);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// The text `root` + "/" + `rel` the listings and the copy start from. Text
// with dot segments is cleaned first: the system resolves ".." after
// following a link, so only a path without them is checked as it is used.
std::string ShareText(const std::string& root, const std::string& rel) {
  std::string text = root + "/" + rel;
  if (HasDotSegment(rel)) text = fs::path(text).lexically_normal().string();
  return text;
}

// Creates `dir` and its missing parents with `mode` (before the umask).
Error MakeDirs(const std::string& dir, mode_t mode) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty() || path == "." || path.back() == '/') continue;
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", path, errno);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return PathError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return PathError("mkdir", dir, ENOTDIR);
  return Error();
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- The spool file of an upload ---------------------------------------------

// The data of an uploaded file while the request runs: an unnamed file in a
// directory on the share's file system, so that placing it is a rename and
// a request that ends any other way leaves nothing behind, not even after a
// crash. Where unnamed files are not supported, a hidden named file stands
// in and is removed by the destructor.
class SpoolFile {
 public:
  static Result<std::unique_ptr<SpoolFile>> Create(const std::string& dir) {
    auto f = std::unique_ptr<SpoolFile>(new SpoolFile());
    f->fd_.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
    if (f->fd_.valid()) return f;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return PathError("open", dir, errno);
    }
    f->named_ = TempName(dir);
    f->fd_.reset(
        ::open(f->named_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!f->fd_.valid()) {
      const int err = errno;
      f->named_.clear();
      return PathError("open", dir, err);
    }
    return f;
  }

  ~SpoolFile() {
    if (!named_.empty()) ::unlink(named_.c_str());
  }

  Error Write(std::string_view data) { return WriteAllFd(fd_.get(), data, "upload"); }
  // Whether `n` more bytes leave the reserve free on the spool's file system.
  Error RoomFor(uint64_t n, const DiskReserve& reserve) const {
    return korven::RoomFor(fd_.get(), n, reserve);
  }

  // Gives the data the name `target`, replacing a file (or a link, never
  // what it points to) of that name.
  Error Place(const std::string& target) {
    const std::string dir = fs::path(target).parent_path().string();
    std::string temp = named_;
    if (temp.empty()) {
      temp = TempName(dir.empty() ? "." : dir);
      const std::string self = fmt::format("/proc/self/fd/{}", fd_.get());
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
          ::linkat(fd_.get(), "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) != 0) {
        if (errno != EXDEV) return PathError("open", target, errno);
        return CopyTo(target);
      }
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      const int err = errno;
      if (err == EXDEV) return CopyTo(target);
      if (temp != named_) ::unlink(temp.c_str());
      return PathError("open", target, err);
    }
    if (temp == named_) named_.clear();
    return Error();
  }

 private:
  SpoolFile() = default;

  static std::string TempName(const std::string& dir) {
    return dir + "/.upload-" + GenerateUniqueID() + ".part";
  }

  // The spool lies on another file system than the share (which did not
  // exist when the upload began): the data is copied over.
  Error CopyTo(const std::string& target) {
    const std::string temp = TempName(fs::path(target).parent_path().string());
    ScopedFd out(::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666));
    if (!out.valid()) return PathError("open", target, errno);
    Error e;
    std::vector<char> buf(256 * 1024);
    for (off_t off = 0;;) {
      const ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        e = PathError("read", "upload", errno);
        break;
      }
      if (n == 0) break;
      if ((e = WriteAllFd(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)),
                          target))) {
        break;
      }
      off += n;
    }
    if (!e) {
      if (int err = out.Close()) e = PathError("close", target, err);
    }
    if (!e && ::rename(temp.c_str(), target.c_str()) != 0) e = PathError("open", target, errno);
    if (e) ::unlink(temp.c_str());
    return e;
  }

  ScopedFd fd_;
  std::string named_;  // the stand-in's name while it is still ours
};

// ---- The form of an upload ---------------------------------------------------

// What an upload's form needs to decide on the token and on room for the
// file while the body arrives.
struct UploadGate {
  // Looks up a token (lower case).
  std::function<Result<AdminPtr>(const std::string&)> check_token;
  // The token came with the request's head and was accepted.
  bool verified = false;
  AdminPtr admin;  // whose token was accepted
  // The room the file may take while no token has been accepted.
  UnverifiedUploads::Claim claim;
  DiskReserve min_free;
};

// Collects an upload's form as the parser hands it over: values in memory
// (within the limit and the server's shared budget), the first "file" part
// in a spool file, other files nowhere. The first "token" value is checked
// as soon as it is complete; until a token is accepted the file draws on the
// gate's claim.
class UploadForm : public MultipartSink {
 public:
  // Why the form stopped taking the file before the body ended.
  enum class Stop { kNone, kTokenRefused, kOverBudget, kNoRoom, kCreate, kWrite };

  UploadForm(std::string spool_dir, BodyBudget& budget, UploadGate gate)
      : spool_dir_(std::move(spool_dir)), budget_(budget), gate_(std::move(gate)) {}
  ~UploadForm() override { budget_.Give(reserved_); }

  // The most the rest of the body can hold; unknown without a length.
  void set_body_left(std::optional<uint64_t> n) { body_left_ = n; }

  Error PartBegin(const MultipartPart& part) override {
    target_ = Target::kNone;
    token_part_ = false;
    if (part.name.empty()) return Error();
    // A part with an empty file name is a value, as browsers send a file
    // input left empty.
    if (!part.has_filename || part.filename.empty()) {
      auto& values = values_[part.name];
      values.emplace_back();
      value_ = &values.back();
      target_ = Target::kValue;
      token_part_ = part.name == "token" && values.size() == 1;
      return Error();
    }
    if (part.name != "file" || file_seen_) return Error();
    file_seen_ = true;
    target_ = Target::kFile;
    // Refused before the spool exists when even the rest of the body (or,
    // without a length, nothing at all) would not fit above the reserve.
    if (Error e = RoomFor(spool_dir_, body_left_.value_or(0), gate_.min_free)) {
      return DiskFailed(Stop::kNoRoom, e);
    }
    auto spool = SpoolFile::Create(spool_dir_);
    if (!spool.ok()) return DiskFailed(Stop::kCreate, spool.error());
    spool_ = std::move(*spool);
    filename_ = part.filename;
    return Error();
  }

  Error PartData(std::string_view data) override {
    if (target_ == Target::kFile) {
      if (!gate_.verified) {
        if (Error e = gate_.claim.Take(data.size())) return Halt(Stop::kOverBudget, e);
      }
      if (!spool_) return Error();  // dropped after a disk failure
      if (Error e = spool_->RoomFor(data.size(), gate_.min_free)) {
        return DiskFailed(Stop::kNoRoom, e);
      }
      if (Error e = spool_->Write(data)) return DiskFailed(Stop::kWrite, e);
    } else if (target_ == Target::kValue) {
      if (data.size() > kMaxFormMemory - reserved_) {
        return Error("multipart: message too large");
      }
      if (!budget_.Take(data.size())) return Error("multipart: no room for form values");
      reserved_ += data.size();
      value_->append(data);
    }
    return Error();
  }

  Error PartEnd() override {
    const bool token_part = token_part_;
    target_ = Target::kNone;
    token_part_ = false;
    if (!token_part || gate_.verified) return Error();
    if (Error e = Verify(Value("token"))) return e;
    // A disk failure met while the token was unknown is the answer now.
    return stop_ == Stop::kNone ? Error() : stop_error_;
  }

  // Checks `token` unless one was accepted already; a refused token ends
  // the upload and is the error.
  Error Verify(const std::string& token) {
    if (gate_.verified) return Error();
    Result<AdminPtr> admin =
        gate_.check_token ? gate_.check_token(NormalizeToken(token)) : Error("Token error");
    if (!admin.ok()) return Halt(Stop::kTokenRefused, admin.error());
    gate_.verified = true;
    gate_.admin = *admin;
    gate_.claim.Release();
    return Error();
  }

  // The first value of `key`, or "".
  std::string Value(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
  }
  SpoolFile* spool() const { return spool_.get(); }
  // Gives the file its name and lets go of it before the answer, so that a
  // client that has its answer finds nothing of the upload held open.
  Error PlaceFile(const std::string& target) {
    Error e = spool_->Place(target);
    spool_.reset();
    return e;
  }
  const std::string& filename() const { return filename_; }
  const AdminPtr& admin() const { return gate_.admin; }
  bool verified() const { return gate_.verified; }
  Stop stop() const { return stop_; }
  const Error& stop_error() const { return stop_error_; }

 private:
  enum class Target { kNone, kValue, kFile };

  // Ends the upload: its file goes at once.
  Error Halt(Stop why, Error e) {
    stop_ = why;
    stop_error_ = e;
    spool_.reset();
    target_ = Target::kNone;
    return e;
  }

  // The file cannot be stored. With an accepted token that ends the upload;
  // without one the token decides the answer, so the body is read on (the
  // file dropped, still counted against the claim) until it comes.
  Error DiskFailed(Stop why, Error e) {
    if (stop_ == Stop::kNone) {
      stop_ = why;
      stop_error_ = e;
    }
    spool_.reset();
    return gate_.verified ? e : Error();
  }

  const std::string spool_dir_;
  BodyBudget& budget_;
  UploadGate gate_;
  uint64_t reserved_ = 0;
  std::optional<uint64_t> body_left_;
  std::map<std::string, std::vector<std::string>> values_;
  Target target_ = Target::kNone;
  std::string* value_ = nullptr;
  bool token_part_ = false;  // the part being read is the first "token"
  bool file_seen_ = false;
  std::unique_ptr<SpoolFile> spool_;
  std::string filename_;
  Stop stop_ = Stop::kNone;
  Error stop_error_;
};

// One upload while its body arrives. Shared with the worker that parses
// each piece, so a request that ends in the middle leaves the worker
// nothing dangling.
struct UploadState {
  UploadState(std::string spool_dir, BodyBudget& budget, std::string boundary, UploadGate gate,
              std::optional<uint64_t> length)
      : form(std::move(spool_dir), budget, std::move(gate)),
        parser(std::move(boundary), form),
        length(length) {}
  UploadForm form;
  MultipartParser parser;
  Error failed;                          // the parser's first error
  const std::optional<uint64_t> length;  // of the body, when announced
  uint64_t fed = 0;                      // body bytes handed to the parser
};

// Where an upload waits for its token check: the share root, or while it
// does not exist yet, the nearest directory above it (most likely on the
// same file system).
std::string SpoolDir(const std::string& share_root) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(share_root), ec).lexically_normal();
  if (ec) return share_root;
  for (;;) {
    std::string s = p.string();
    if (IsDir(s)) return s;
    if (!p.has_relative_path()) return s;
    p = p.parent_path();
  }
}

awaitable<Error> SendText(HttpExchange& ex, int status, std::string text) {
  return ex.Send(status, std::move(text), kPlainText);
}

// The refusals of an upload: a Debug line with the cause, the error's
// message as the answer.
awaitable<Error> RefuseUpload(HttpExchange& ex, int status, const std::string& log_line,
                              const Error& e) {
  WriteLog(LOG_LEVL_DEBUG, log_line);
  return SendText(ex, status, e.Message() + "\n");
}

// ---- "/api" ----------------------------------------------------------------

const char* const kSecretHeaders[] = {"Authorization", "Cookie", "Proxy-Authorization"};
const char* const kSecretFields[] = {"password", "oldpwd", "newpwd", "token"};

// "content-type" -> "Content-Type".
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void LogRequest(const HttpExchange& ex, const Form& form) {
  WriteLog(LOG_LEVL_DEBUG, "API Request:", ex.remote_address(), RedactUri(ex.Target()));
  WriteLog(LOG_LEVL_INFO, "打印Header参数列表：");
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& field : ex.header()) {
    const auto raw = field.name_string();
    const std::string name = CanonicalHeader(std::string_view(raw.data(), raw.size()));
    auto& values = headers[name];
    bool secret = false;
    for (const char* s : kSecretHeaders) secret = secret || name == s;
    if (!secret) values.emplace_back(field.value().data(), field.value().size());
  }
  for (const auto& [name, values] : headers) {
    WriteLog(LOG_LEVL_INFO, fmt::format("{}={}", name, LogValue(values)));
  }
  if (form.empty()) return;
  WriteLog(LOG_LEVL_INFO, "打印Form参数列表：");
  for (const auto& [key, values] : form.all()) {
    bool secret = false;
    for (const char* s : kSecretFields) secret = secret || ToLower(key) == s;
    const std::vector<std::string> shown =
        secret ? std::vector<std::string>(values.size(), "***") : values;
    WriteLog(LOG_LEVL_INFO, fmt::format("{}={}", key, LogValue(shown)));
  }
}

// The JSON array of the texts in `paths` with the first `dir` removed,
// empty results dropped; null when none is left.
std::string ListingJson(const std::vector<std::string>& paths, const std::string& dir) {
  nlohmann::json out = nullptr;
  for (std::string p : paths) {
    if (size_t at = p.find(dir); at != std::string::npos) p.erase(at, dir.size());
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error NoNul(const std::string& s) {
  if (s.find('\0') != std::string::npos) {
    return Error(fmt::format("{} holds a NUL byte", Printable(s)));
  }
  return Error();
}

// What "list_dir" and "list_file" answer, or the error that refuses them.
Result<std::string> ListShare(const std::string& root, const std::string& rel, bool files_only) {
  if (Error e = NoNul(rel)) return e;
  const std::string dir = ShareText(root, rel);
  if (auto inside = WithinRoot(root, dir); !inside.ok()) return inside.error();
  if (files_only) {
    auto names = ListFile(dir);
    return ListingJson(names.ok() ? *names : std::vector<std::string>(), dir);
  }
  auto paths = GetDirAllEntryPaths(dir, true);
  return ListingJson(paths.ok() ? *paths : std::vector<std::string>(), dir);
}

// "upload_local": copies `path` into the share root as id/name; the copy's
// path.
Result<std::string> CopyIntoShare(const std::string& root, const std::string& path,
                                  const std::string& id, const std::string& name,
                                  const std::vector<std::string>& no_write_dirs) {
  for (const std::string* s : {&path, &id, &name}) {
    if (Error e = NoNul(*s)) return e;
  }
  const std::string dir = ShareText(root, id);
  if (auto inside = WithinRoot(root, dir); !inside.ok()) return inside.error();
  if (Error e = OutsideDirs(no_write_dirs, dir)) return e;
  std::string file_name = name;
  if (file_name.empty()) file_name = path.substr(path.rfind('/') + 1);
  const std::string target = ShareText(dir, file_name);
  if (auto inside = WithinRoot(root, target); !inside.ok()) return inside.error();
  if (Error e = OutsideDirs(no_write_dirs, target)) return e;
  (void)MakeDirs(dir, 0777);
  // Made now, the directory may be a link someone placed meanwhile.
  if (auto inside = WithinRoot(root, target); !inside.ok()) return inside.error();
  if (Error e = OutsideDirs(no_write_dirs, target)) return e;
  // Copying a file onto itself would empty it first.
  struct stat src, dst;
  if (::stat(path.c_str(), &src) == 0 && ::stat(target.c_str(), &dst) == 0 &&
      src.st_dev == dst.st_dev && src.st_ino == dst.st_ino) {
    return Error(fmt::format("{} and {} are the same file", Printable(path), Printable(target)));
  }
  auto copied = CopyFile(path, target);
  if (!copied.ok()) return copied.error();
  return target;
}

// The record of a file that came into the share (or failed to): who, from
// where, and what landed: its size and SHA-256, read back from the file.
AuditRecord UploadRecord(const AdminPtr& admin, const std::string& remote, const char* act,
                         const std::string& path,
                         std::vector<std::pair<std::string, std::string>> args, int code,
                         std::string msg) {
  AuditRecord rec;
  if (admin) {
    rec.uname = admin->Uname;
    rec.utype = admin->Acc ? admin->Acc->Type() : 0;
  }
  rec.addr = remote;
  rec.event = "upload";
  rec.c = "files";
  rec.act = act;
  rec.args = std::move(args);
  rec.code = code;
  rec.msg = std::move(msg);
  if (!path.empty()) {
    if (auto digest = calculateSHA256(path); digest.ok()) rec.notes.emplace_back("sha256", *digest);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) rec.figures.emplace_back("size", st.st_size);
  }
  return rec;
}

}  // namespace

Result<std::string> WithinRoot(const std::string& root, const std::string& path) {
  auto outside = [&] {
    return Error(fmt::format("{} is outside the share root", Printable(path)));
  };
  // Without a trailing separator, which would count as an element.
  auto norm = [](fs::path x) {
    x = x.lexically_normal();
    if (!x.has_filename() && x.has_relative_path()) x = x.parent_path();
    return x;
  };
  // Lexically first: a path that climbs out never reaches the file system.
  std::error_code ec;
  const fs::path r = norm(fs::absolute(fs::path(root), ec));
  if (ec) return Error(fmt::format("{}: {}", Printable(root), ec.message()));
  const fs::path p = norm(fs::absolute(fs::path(path), ec));
  if (ec) return Error(fmt::format("{}: {}", Printable(path), ec.message()));
  auto inside = [](const fs::path& base, const fs::path& x) {
    const fs::path rel = x.lexically_relative(base);
    return !rel.empty() && *rel.begin() != "..";
  };
  if (!inside(r, p)) return outside();
  const fs::path real_root = norm(fs::weakly_canonical(r, ec));
  if (ec) return Error(fmt::format("{}: {}", Printable(root), ec.message()));
  const fs::path real = norm(fs::weakly_canonical(p, ec));
  // What cannot be resolved cannot be opened either: no way out through it.
  if (!ec && !inside(real_root, real)) return outside();
  return path;
}

Error OutsideDirs(const std::vector<std::string>& dirs, const std::string& path) {
  // Inside either as written or with the links followed: a link in the
  // share must lead nowhere into such a folder either.
  auto resolve = [](const std::string& p, bool follow) {
    std::error_code ec;
    fs::path x = fs::absolute(fs::path(p), ec);
    if (ec) return fs::path();
    x = follow ? fs::weakly_canonical(x, ec) : x.lexically_normal();
    if (ec) return fs::path();
    if (!x.has_filename() && x.has_relative_path()) x = x.parent_path();
    return x;
  };
  auto inside = [](const fs::path& base, const fs::path& x) {
    if (base.empty() || x.empty()) return false;
    const fs::path rel = x.lexically_relative(base);
    return !rel.empty() && *rel.begin() != "..";
  };
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    for (bool follow : {false, true}) {
      if (inside(resolve(dir, follow), resolve(path, follow))) {
        return Error(fmt::format("{} lies in {}, where nothing may be written from here",
                                 Printable(path), Printable(dir)));
      }
    }
  }
  return Error();
}

Result<std::string> UploadFileName(std::string_view sent) {
  // The last element, as the client's directories mean nothing here.
  std::string_view name = sent;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos && name.size() > 1) {
    name.remove_prefix(slash + 1);
  }
  bool odd = name.empty() || name == "." || name == ".." || name == "/";
  for (unsigned char c : name) odd = odd || c < 0x20 || c == 0x7f;
  if (odd) return Error(fmt::format("invalid file name \"{}\"", Printable(sent)));
  return std::string(name);
}

awaitable<void> api_decoder(HttpExchange& ex, const FileApiOptions& options) {
  const std::string method = ex.Method();
  const std::string content_type = ex.Header("Content-Type");
  std::string body;
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    // Only a form body holds fields; any other body is dropped by the
    // server after the answer.
    std::string type = ToLower(content_type.substr(0, content_type.find(';')));
    if (type.find("application/x-www-form-urlencoded") != std::string::npos) {
      auto read = co_await ex.ReadBody(kMaxApiBody);
      if (!read.ok()) co_return;  // answered already, or the client left
      body = std::move(*read);
    }
  }
  const Form form = Form::Parse(ex.raw_query(), method, content_type, body);
  LogRequest(ex, form);

  Result<AdminPtr> admin = Error("Token error");
  PresentedToken token{FormToken(form), false};
  if (token.text.empty()) {
    if (auto bearer = BearerToken(ex.Header("Authorization"))) token = {std::move(*bearer), true};
  }
  if (options.auth) admin = options.auth->Check_request(token, ex.remote_address());
  // The file API changes the share: "operate" and up.
  if (admin.ok() && !ScopeReaches((*admin)->Scope, TokenScope::kOperate)) {
    co_await SendText(ex, 403, "Access denied\n");
    co_return;
  }
  if (!admin.ok()) {
    WriteLog(LOG_LEVL_DEBUG, "API Request refused:", admin.error());
    if (options.audit) options.audit->TokenRefused(ex.remote_address(), TokenRoute::kFiles);
    co_await SendText(ex, 401, admin.error().Message() + "\n");
    co_return;
  }
  const std::string act = ToLower(form.Get("act"));
  const std::string root = options.share_root;
  std::string answer = "HttpServer API";
  bool failed = false;
  if (act == "list_dir" || act == "list_file") {
    auto list = [root, rel = form.Get("path"), files_only = act == "list_file"] {
      auto listed = ListShare(root, rel, files_only);
      return listed.ok() ? std::pair(Error(), std::move(*listed))
                         : std::pair(listed.error(), std::string());
    };
    std::pair<Error, std::string> listed = co_await OnWorker(std::move(list));
    if (listed.first) {
      WriteLog(LOG_LEVL_ERROR, "List file err:", listed.first);
      failed = true;
    } else {
      answer = std::move(listed.second);
    }
  } else if (act == "upload_local") {
    const AccountPtr acc = (*admin)->Acc;
    if (!acc || acc->Type() != ACC_TYPE_ADMIN) {
      WriteLog(LOG_LEVL_DEBUG, "API Request refused:", "Access denied");
      co_await SendText(ex, 403, "Access denied\n");
      co_return;
    }
    auto copy = [root, path = form.Get("path"), id = form.Get("id"), name = form.Get("name"),
                 dirs = options.no_write_dirs] {
      auto copied = CopyIntoShare(root, path, id, name, dirs);
      return copied.ok() ? std::pair(Error(), std::move(*copied))
                         : std::pair(copied.error(), std::string());
    };
    std::pair<Error, std::string> done = co_await OnWorker(std::move(copy));
    const Error e = done.first;
    if (options.audit) {
      auto record = [admin = *admin, remote = ex.remote_address(), form, e, target = done.second] {
        return UploadRecord(
            admin, remote, "upload_local", target,
            {{"path", form.Get("path")}, {"id", form.Get("id")}, {"name", form.Get("name")}},
            e ? 502 : 200, e ? e.Message() : "SUCCESS");
      };
      AuditRecord rec = co_await OnWorker(std::move(record));
      options.audit->Append(rec);
    }
    if (e) {
      WriteLog(LOG_LEVL_ERROR, "Copy file err:", e);
      failed = true;
    } else {
      answer = "SUCCESS";
    }
  }
  if (failed) {
    co_await SendText(ex, 502, "BadGateway");
  } else {
    co_await SendText(ex, 200, std::move(answer));
  }
}

// ---- "/upload" -------------------------------------------------------------

awaitable<void> uploadHandler(HttpExchange& ex, const FileApiOptions& options) {
  const std::string method = ex.Method();
  if (method != "POST") {
    co_await RefuseUpload(ex, 405, fmt::format("文件上传失败，请求方法[{}]不支持", method),
                          Error("只支持 POST 请求"));
    co_return;
  }
  auto boundary = MultipartBoundary(ex.Header("Content-Type"));
  if (!boundary.ok()) {
    co_await RefuseUpload(ex, 400,
                          fmt::format("文件上传失败，解析失败:{}", boundary.error().Message()),
                          boundary.error());
    co_return;
  }
  // A token in the form is never an API token (those come in the header).
  auto check_token = [auth = options.auth,
                      client = ex.remote_address()](const std::string& token) -> Result<AdminPtr> {
    if (!auth) return Error("Token error");
    return auth->Check_request({token, false}, client);
  };
  const std::string spool_dir = SpoolDir(options.share_root);
  std::optional<uint64_t> length;
  if (auto announced = ex.parser().content_length()) length = *announced;

  // A token known before the body is checked before the body: a refused
  // upload writes nothing and is not read.
  bool verified = false;
  AdminPtr verified_admin;
  if (auto token =
          HeadTokenFrom(ex.raw_query(), ex.Header("Authorization"), BlankQueryToken::kIsToken)) {
    Result<AdminPtr> admin = options.auth ? options.auth->Check_request(*token, ex.remote_address())
                                          : Result<AdminPtr>(Error("Token error"));
    if (!admin.ok()) {
      ex.CloseAfter();
      if (options.audit) options.audit->TokenRefused(ex.remote_address(), TokenRoute::kUpload);
      co_await RefuseUpload(
          ex, 401, fmt::format("文件上传失败,鉴权失败:{}", admin.error().Message()), admin.error());
      co_return;
    }
    // An upload writes to the share: "operate" and up.
    if (!ScopeReaches((*admin)->Scope, TokenScope::kOperate)) {
      ex.CloseAfter();
      const Error denied("Access denied");
      co_await RefuseUpload(ex, 403, "文件上传失败,鉴权失败:Access denied", denied);
      co_return;
    }
    verified = true;
    verified_admin = *admin;
    if (length) {
      if (Error e = RoomFor(spool_dir, *length, options.min_free)) {
        ex.CloseAfter();
        co_await RefuseUpload(ex, 507, fmt::format("文件上传失败，存储空间不足:{}", e.Message()),
                              e);
        co_return;
      }
    }
  }

  // Without a budget nothing is spooled before the token.
  UploadGate gate{check_token, verified, verified_admin,
                  options.unverified ? options.unverified->Open(ex.remote_address())
                                     : UnverifiedUploads::Claim(),
                  options.min_free};
  auto state = std::make_shared<UploadState>(spool_dir, ex.body_budget(), *boundary,
                                             std::move(gate), length);
  HttpExchange::BodySink sink = [state](std::string_view piece) {
    // Parsing and writing happen off the I/O thread, one piece at a time.
    return OnWorker([state, piece] {
      if (state->length) {
        state->form.set_body_left(*state->length - std::min(state->fed, *state->length));
      }
      state->fed += piece.size();
      Error e = state->parser.Feed(piece);
      if (e && !state->failed) state->failed = e;
      return e;
    });
  };
  Error read = co_await ex.StreamBody(sink);
  if (ex.answered()) co_return;           // broken framing, answered already
  if (read && !state->failed) co_return;  // the client left or stalled
  if (!state->failed) {
    if (Error e = state->parser.Finish()) state->failed = e;
  }
  UploadForm& form = state->form;
  using Stop = UploadForm::Stop;
  const Stop stop = form.stop();
  if (stop == Stop::kOverBudget) {
    co_await RefuseUpload(
        ex, 413,
        fmt::format("文件上传失败，未验证令牌的上传超出限额:{}", form.stop_error().Message()),
        form.stop_error());
    co_return;
  }
  if (stop == Stop::kTokenRefused) {
    if (options.audit) options.audit->TokenRefused(ex.remote_address(), TokenRoute::kUpload);
    co_await RefuseUpload(ex, 401,
                          fmt::format("文件上传失败,鉴权失败:{}", form.stop_error().Message()),
                          form.stop_error());
    co_return;
  }
  // After a disk failure without a token the rest of the body was only
  // read for the token: whatever broke in it, the token decides.
  if (const Error& e = state->failed; e && stop == Stop::kNone) {
    co_await RefuseUpload(ex, 400, fmt::format("文件上传失败，解析失败:{}", e.Message()), e);
    co_return;
  }
  // No token in the form (or none complete): the answer is the refusal of
  // what there is.
  if (Error e = form.Verify(form.Value("token"))) {
    if (options.audit) options.audit->TokenRefused(ex.remote_address(), TokenRoute::kUpload);
    co_await RefuseUpload(ex, 401, fmt::format("文件上传失败,鉴权失败:{}", e.Message()), e);
    co_return;
  }
  if (stop == Stop::kNoRoom) {
    co_await RefuseUpload(ex, 507,
                          fmt::format("文件上传失败，存储空间不足:{}", form.stop_error().Message()),
                          form.stop_error());
    co_return;
  }
  if (stop == Stop::kCreate) {
    const Error& e = form.stop_error();
    co_await RefuseUpload(
        ex, 500, fmt::format("文件上传失败，创建文件失败:{} 请检查权限以及存储空间", e.Message()),
        e);
    co_return;
  }
  if (stop == Stop::kWrite) {
    const Error& e = form.stop_error();
    co_await RefuseUpload(
        ex, 500, fmt::format("文件上传失败，写入文件失败:{} 请检查权限以及存储空间", e.Message()),
        e);
    co_return;
  }
  if (!form.spool()) {
    Error e("no file part \"file\" in the form");
    co_await RefuseUpload(ex, 400, fmt::format("文件上传失败，获取文件失败:{}", e.Message()), e);
    co_return;
  }
  const std::string root = options.share_root;
  if (!IsDir(root)) {
    if (Error e = MakeDirs(root, 0755)) {
      co_await RefuseUpload(
          ex, 500, fmt::format("文件上传失败，创建文件夹失败:{} 请检查权限", e.Message()), e);
      co_return;
    }
  }
  auto name = UploadFileName(form.filename());
  Error placed = name.ok() ? OutsideDirs(options.no_write_dirs, root + "/" + *name) : name.error();
  if (!placed) {
    auto place = [state, target = root + "/" + *name] { return state->form.PlaceFile(target); };
    placed = co_await OnWorker(std::move(place));
  }
  if (placed) {
    co_await RefuseUpload(
        ex, 500,
        fmt::format("文件上传失败，创建文件失败:{} 请检查权限以及存储空间", placed.Message()),
        placed);
    co_return;
  }
  WriteLog(LOG_LEVL_INFO, fmt::format("文件 {} 上传成功！", Printable(*name)));
  if (options.audit) {
    // Recorded with what landed, before the answer leaves.
    auto record = [admin = form.admin(), remote = ex.remote_address(), name = *name,
                   target = root + "/" + *name] {
      return UploadRecord(admin, remote, "upload", target, {{"name", name}}, 200, "OK");
    };
    AuditRecord rec = co_await OnWorker(std::move(record));
    options.audit->Append(rec);
  }
  const std::string url =
      (options.public_url ? options.public_url() : std::string()) + "/share/" + *name;
  co_await SendText(ex, 200,
                    fmt::format("{{\"code\": 200, \"file\": {}, \"url\": {}}}", JsonString(*name),
                                JsonString(url)));
}

}  // namespace korven
