// Uploads with curl and the file API against the real korven binary: files
// land in the share root and are served, hostile names and paths stay
// inside it, nothing of an upload that ends early stays behind, a 2 GiB
// upload leaves the server's peak memory where it was, and an upload with a
// refused token, a file beyond what may wait for its token, or one that
// would cross the disk's reserve leaves nothing in the share.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "Util.h"
#include "child_process.h"
#include "config.h"
#include "test_http_client.h"
#include "test_util.h"

namespace korven {
namespace {

using testing::ChildProcess;
using testing::RawHttpClient;
using testing::RawResponse;
using testing::TempDir;
using testing::WaitUntil;

struct CurlResult {
  int status = 0;
  std::string body;
};

// Runs a shell command line that ends in a curl call printing the status
// after the body.
CurlResult Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " -w '\\n%{http_code}'").c_str(), "r");
  if (!p) return {};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  CurlResult r;
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.status = std::atoi(out.c_str() + nl + 1);
  r.body = out.substr(0, nl);
  return r;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Every entry below `dir`, hidden ones included.
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(std::filesystem::relative(it->path(), dir).string());
  }
  return out;
}

int64_t StatusKb(pid_t pid, const std::string& field) {
  const std::string status = ChildProcess::Slurp("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find(field + ":");
  return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + field.size() + 1);
}

// Descriptors of `pid` that point into `dir` (an upload's unnamed file shows
// as "<dir>/#<inode> (deleted)").
int OpenFilesIn(pid_t pid, const std::string& dir) {
  int n = 0;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
    if (!lec && target.rfind(dir, 0) == 0) ++n;
  }
  return n;
}

// Bytes of the files `pid` holds open in `dir`: what its uploads spooled.
uint64_t SpoolBytes(pid_t pid, const std::string& dir) {
  uint64_t n = 0;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
    struct stat st;
    if (!lec && target.rfind(dir, 0) == 0 && ::stat(e.path().c_str(), &st) == 0) {
      n += static_cast<uint64_t>(st.st_size);
    }
  }
  return n;
}

// Pieces of a multipart body with the boundary "B", written by hand so that
// a test decides what the server has seen when.
std::string UploadHead(const std::string& target, const std::string& framing,
                       const std::string& headers = "") {
  return "POST " + target +
         " HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=B\r\n" + headers +
         framing + "\r\n";
}
std::string Length(uint64_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }
std::string ValuePart(const std::string& name, const std::string& value) {
  return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}
// Followed by the file's data, then "\r\n" and the next part or kLast.
std::string FileHead(const std::string& filename) {
  return "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\n\r\n";
}
constexpr const char* kLast = "--B--\r\n";
std::string Chunk(const std::string& data) {
  return fmt::format("{:x}\r\n", data.size()) + data + "\r\n";
}

// The answer to what `c` sent, with its body.
RawResponse Answer(RawHttpClient& c) {
  RawResponse r;
  if (!c.ReadHead(r)) return r;
  const std::string length = r.Header("content-length");
  r.body = c.ReadBytes(length.empty() ? 0 : std::stoul(length));
  return r;
}

class UploadBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::UseFreeHttpPort();
    // An administrator and an operator.
    std::string accounts = "account:\n";
    for (auto [name, type] : {std::pair{"admin", 1}, std::pair{"ops", 2}}) {
      accounts += fmt::format(
          "    - uname: {}\n      pwd: {}\n      type: {}\n      remark: \"\"\n      status: 1\n"
          "      ctime: 0\n      mtime: 0\n      ltime: 0\n      lip: \"\"\n",
          name, Md5Hex(std::string("pw-") + name + kDefaultPwdSalt), type);
    }
    testing::WriteFile(dir_ / "config/admin.yaml", accounts);
    testing::WriteFile(dir_ / "html/index.html", "console");
    testing::WriteFile(dir_ / "share/sub/b.txt", "b");
    testing::WriteFile(dir_ / "share/sub/deep/c.txt", "c");
    BeforeStart();
    if (IsSkipped()) return;
    korven_ = std::make_unique<ChildProcess>(std::vector<std::string>{KORVEN_BIN}, dir_.path());
    ASSERT_TRUE(
        WaitUntil([&] { return RawHttpClient(port_).connected(); }, std::chrono::seconds(20)))
        << Log();
    admin_ = Login("admin");
    ops_ = Login("ops");
    ASSERT_FALSE(admin_.empty());
    ASSERT_FALSE(ops_.empty());
  }
  void TearDown() override {
    if (korven_) {
      korven_->Signal(SIGTERM);
      EXPECT_EQ(korven_->WaitFor(std::chrono::seconds(10)), 0);
      korven_.reset();
    }
    AfterStop();
  }
  // Settings and file systems of a fixture, before korven starts and after
  // it ended.
  virtual void BeforeStart() {}
  virtual void AfterStop() {}

  std::string Log() const { return ChildProcess::SlurpLog(dir_ / "korven.log"); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string Login(const std::string& name) {
    const std::string form = "c=home&a=login&adminname=" + name + "&password=pw-" + name;
    RawResponse r = RawHttpClient(port_).Request(
        "POST /ajax.php HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form);
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() && j["code"] == 200 ? j["data"]["token"].get<std::string>() : "";
  }
  // curl with `args` against `path`.
  CurlResult Curl(const std::string& args, const std::string& path = "/upload") {
    return Shell("curl -sS " + args + " " + Quote(Url(path)));
  }
  RawResponse Api(const std::string& query, const std::string& extra_headers = "") {
    return RawHttpClient(port_).Request(
        RawHttpClient::Get("/api" + (query.empty() ? "" : "?" + query), extra_headers));
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> korven_;
  std::string admin_, ops_;
};

TEST_F(UploadBinaryTest, UploadsLandInTheShareRootAndAreServed) {
  testing::WriteFile(dir_ / "local.txt", "first");
  const std::string share = dir_ / "share";
  // The name's directories are dropped; the token is taken in any case.
  CurlResult r = Curl("-F " + Quote("file=@" + (dir_ / "local.txt") + ";filename=a/b.txt") +
                      " -F token=" + ToLower(admin_));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_EQ(r.body.find("{\"code\": 200, \"file\": \"b.txt\", \"url\": \"http://"), 0u) << r.body;
  const std::string url = j["url"];
  EXPECT_TRUE(url.ends_with(":" + std::to_string(port_) + "/share/b.txt")) << url;
  EXPECT_EQ(Curl("", "/share/b.txt").body, "first");

  // Again under the same name, the token in the query string (before the
  // form's, which is wrong) and in upper case: replaced.
  testing::WriteFile(dir_ / "local.txt", "second");
  r = Curl(
      "-F " + Quote("file=@" + (dir_ / "local.txt") + ";filename=b.txt") + " -F token=bad",
      "/upload?token=" + [s = admin_]() mutable {
        for (char& c : s) c = static_cast<char>(std::toupper(c));
        return s;
      }());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(testing::ReadFile(share + "/b.txt"), "second");

  // An upload onto a link replaces the link, never what it points to.
  TempDir outside;
  testing::WriteFile(outside / "victim", "safe");
  ASSERT_EQ(::symlink((outside / "victim").c_str(), (share + "/link.txt").c_str()), 0);
  r = Curl("-F " + Quote("file=@" + (dir_ / "local.txt") + ";filename=link.txt") +
           " -F token=" + admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(testing::ReadFile(outside / "victim"), "safe");
  struct stat st;
  ASSERT_EQ(::lstat((share + "/link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  EXPECT_EQ(Tree(share), (std::set<std::string>{"b.txt", "link.txt", "sub", "sub/b.txt", "sub/deep",
                                                "sub/deep/c.txt"}));
}

TEST_F(UploadBinaryTest, RefusalsAnswerAndLeaveNothingBehind) {
  testing::WriteFile(dir_ / "local.txt", "data");
  const std::string file = "-F " + Quote("file=@" + (dir_ / "local.txt"));
  const std::string token = " -F token=" + admin_;
  struct {
    const char* what;
    std::string args;
    int status;
    std::string body;  // "" when only the status is checked
  } cases[] = {
      {"GET", "", 405, "只支持 POST 请求\n"},
      {"no token", file, 401, "Token error\n"},
      {"unknown token", file + " -F token=0123", 401, "Token error\n"},
      {"no file part", "-F x=1" + token, 400, "no file part \"file\" in the form\n"},
      {"file under another name", "-F " + Quote("other=@" + (dir_ / "local.txt")) + token, 400, ""},
      {"not multipart", "--data-binary x=1 -H 'Content-Type: text/plain'", 400, ""},
      {"no closing boundary",
       "--data-binary " +
           Quote("--B\r\nContent-Disposition: form-data; name=\"file\"; "
                 "filename=\"x\"\r\n\r\ndata") +
           " -H 'Content-Type: multipart/form-data; boundary=B'",
       400, "multipart: body ends inside a part\n"},
      {"name that is no file",
       "-F " + Quote("file=@" + (dir_ / "local.txt") + ";filename=..") + token, 500, ""},
      {"name of a directory",
       "-F " + Quote("file=@" + (dir_ / "local.txt") + ";filename=sub") + token, 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CurlResult r = Curl(c.args);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // Form values beyond the memory an upload may hold, streamed from a pipe.
  CurlResult big = Shell("head -c 34000000 /dev/zero | tr '\\0' v | curl -sS -F 'x=<-'" + token +
                         " " + Quote(Url("/upload")));
  EXPECT_EQ(big.status, 400) << big.body;

  EXPECT_EQ(Tree(dir_ / "share"),
            (std::set<std::string>{"sub", "sub/b.txt", "sub/deep", "sub/deep/c.txt"}));
  EXPECT_EQ(OpenFilesIn(korven_->pid(), dir_ / "share"), 0);
  EXPECT_EQ(Log().find(admin_), std::string::npos);
}

// The client goes away in the middle of a file part, or sends a part that
// breaks the format after megabytes of data: no file, named or unnamed,
// stays behind, and the server goes on serving.
TEST_F(UploadBinaryTest, UploadsEndingEarlyLeaveNoFile) {
  const std::string head =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"gone.bin\"\r\n\r\n";
  for (bool vanish : {true, false}) {
    SCOPED_TRACE(vanish ? "client vanishes" : "broken part");
    RawHttpClient c(port_);
    c.Send("POST /upload?token=" + admin_ +
           " HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=B\r\n"
           "Content-Length: 1000000000\r\n\r\n" +
           head);
    const std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 8; ++i) c.Send(chunk);
    // The data has reached the spool before the client leaves.
    ASSERT_TRUE(WaitUntil([&] { return OpenFilesIn(korven_->pid(), dir_ / "share") == 1; }));
    if (vanish) {
      c.Abort();
    } else {
      c.Send("\r\n--B\r\nno colon here\r\n\r\n");
      RawResponse r;
      ASSERT_TRUE(c.ReadHead(r));
      EXPECT_EQ(r.status, 400);
    }
    EXPECT_TRUE(WaitUntil([&] { return OpenFilesIn(korven_->pid(), dir_ / "share") == 0; }));
    EXPECT_EQ(Tree(dir_ / "share"),
              (std::set<std::string>{"sub", "sub/b.txt", "sub/deep", "sub/deep/c.txt"}));
  }
  EXPECT_EQ(Curl("", "/share/sub/b.txt").body, "b");
}

TEST_F(UploadBinaryTest, TwoGigabytesKeepPeakMemoryFlat) {
  // A small upload first, so that the peak includes what any upload costs.
  testing::WriteFile(dir_ / "small.txt", "s");
  ASSERT_EQ(Curl("-F " + Quote("file=@" + (dir_ / "small.txt")) + " -F token=" + admin_).status,
            200);
  const int64_t before = StatusKb(korven_->pid(), "VmHWM");
  ASSERT_GT(before, 0);

  // Through a pipe that curl reads as it sends (chunked), so that the data
  // is never a file of its own.
  const uint64_t size = uint64_t{2} << 30;
  const std::string fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The token ahead of the file, as the console sends it: a file whose
  // token is still to come may only take a small budget.
  CurlResult r = Shell("(head -c " + std::to_string(size) + " /dev/zero > " + Quote(fifo) +
                       " &) ; curl -sS -F token=" + admin_ + " -F " +
                       Quote("file=@" + fifo + ";filename=big.bin") + " " + Quote(Url("/upload")));
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t after = StatusKb(korven_->pid(), "VmHWM");
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "share/big.bin").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
  ::unlink((dir_ / "share/big.bin").c_str());
  RecordProperty("vmhwm_before_kb", std::to_string(before));
  RecordProperty("vmhwm_after_kb", std::to_string(after));
  // Flat: far less than even one percent of the upload.
  EXPECT_LT(after - before, 16 * 1024) << "VmHWM " << before << " kB -> " << after << " kB";
}

TEST_F(UploadBinaryTest, FileApiListsCopiesAndStaysInside) {
  const std::string t = "token=" + admin_;
  EXPECT_EQ(Api("").status, 401);
  EXPECT_EQ(Api("act=list_dir&token=bad").status, 401);
  EXPECT_EQ(Api(t).body, "HttpServer API");
  EXPECT_EQ(Api(t + "&act=unknown").body, "HttpServer API");

  struct {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"act=list_dir", 200, R"(["share/","sub","sub/b.txt","sub/deep","sub/deep/c.txt"])"},
      {"act=LIST_DIR&path=sub", 200, R"(["/b.txt","/deep","/deep/c.txt"])"},
      {"act=list_file&path=sub", 200, R"(["b.txt"])"},
      {"act=list_file&path=sub/deep/..", 200, R"(["b.txt"])"},
      {"act=list_file&path=missing", 200, "null"},
      {"act=list_dir&path=missing", 200, "null"},
      {"act=list_dir&path=..", 502, "BadGateway"},
      {"act=list_file&path=sub/../../config", 502, "BadGateway"},
      {"act=list_dir&path=sub%00/../../..", 502, "BadGateway"},
      {"act=upload_local&path=" + (dir_ / "html/index.html") + "&id=../x", 502, "BadGateway"},
      {"act=upload_local&path=" + (dir_ / "html/index.html") + "&id=c&name=../../x", 502,
       "BadGateway"},
      {"act=upload_local&path=" + (dir_ / "html/missing") + "&id=c", 502, "BadGateway"},
      {"act=upload_local&path=" + (dir_ / "html") + "&id=c", 502, "BadGateway"},
      {"act=upload_local&path=" + (dir_ / "share/sub/b.txt") + "&id=sub", 502, "BadGateway"},
      {"act=upload_local&path=" + (dir_ / "html/index.html") + "&id=copies", 200, "SUCCESS"},
      {"act=upload_local&path=" + (dir_ / "html/index.html") + "&id=copies&name=renamed.html", 200,
       "SUCCESS"},
  };
  for (const auto& c : cases) {
    RawResponse r = Api(c.query + "&" + t);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  EXPECT_EQ(Curl("-L", "/share/copies/index.html").body, "console");
  EXPECT_EQ(Curl("", "/share/copies/renamed.html").body, "console");
  // Copying a file onto itself would have emptied it.
  EXPECT_EQ(testing::ReadFile(dir_ / "share/sub/b.txt"), "b");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));

  // Operators may list, not copy server files into the public share.
  EXPECT_EQ(Api("act=list_file&path=sub&token=" + ops_).body, R"(["b.txt"])");
  RawResponse denied =
      Api("act=upload_local&path=" + (dir_ / "html/index.html") + "&id=o&token=" + ops_);
  EXPECT_EQ(denied.status, 403);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "share/o"));

  // Tokens and cookies reach no log line; the refusals are logged.
  Api(t + "&act=list_dir",
      "Cookie: session=cookie-secret\r\nAuthorization: Bearer auth-secret\r\n");
  const std::string log = Log();
  EXPECT_EQ(log.find(admin_), std::string::npos);
  EXPECT_EQ(log.find(ops_), std::string::npos);
  EXPECT_EQ(log.find("cookie-secret"), std::string::npos);
  EXPECT_EQ(log.find("auth-secret"), std::string::npos);
  EXPECT_NE(log.find("Cookie=[]"), std::string::npos);
  EXPECT_NE(log.find("List file err:"), std::string::npos);
  EXPECT_NE(log.find("Copy file err:"), std::string::npos);
}

// A token that comes with the request's head, or in a form field ahead of
// the file, is checked before anything of the file is read: a refused one
// is answered while the body still comes, and nothing reaches the share,
// not even an unnamed file.
TEST_F(UploadBinaryTest, RefusedTokenAheadOfTheFileWritesNothing) {
  const std::string share = dir_ / "share";
  const std::set<std::string> before = Tree(share);
  const std::string data(1 << 20, 'z');
  struct {
    const char* what;
    std::string target, headers, body_start;
  } cases[] = {
      {"query", "/upload?token=0123", "", FileHead("q.bin") + data},
      {"an empty query token comes before the form's", "/upload?token=", "",
       ValuePart("token", admin_) + FileHead("e.bin") + data},
      {"bearer header", "/upload", "Authorization: Bearer 0123\r\n", FileHead("h.bin") + data},
      {"form field ahead of the file", "/upload", "",
       ValuePart("x", "1") + ValuePart("token", "0123") + FileHead("f.bin") + data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawHttpClient client(port_);
    client.Send(UploadHead(c.target, Length(1000000000), c.headers) + c.body_start);
    EXPECT_EQ(OpenFilesIn(korven_->pid(), share), 0);
    RawResponse r = Answer(client);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Token error\n");
    client.Send(data);
    EXPECT_EQ(OpenFilesIn(korven_->pid(), share), 0);
    EXPECT_EQ(Tree(share), before);
  }
  // The same ways with a good token store the file.
  testing::WriteFile(dir_ / "local.txt", "data");
  const std::string file = " -F " + Quote("file=@" + (dir_ / "local.txt"));
  EXPECT_EQ(Curl("-H " + Quote("Authorization: Bearer " + admin_) + file).status, 200);
  EXPECT_EQ(Curl("-F token=" + admin_ + file).status, 200);
  EXPECT_EQ(testing::ReadFile(share + "/local.txt"), "data");
}

// Without a valid token the answer is about the token, also when the share
// cannot take the file.
TEST_F(UploadBinaryTest, TokenIsCheckedBeforeAnUnwritableShare) {
  const std::string share = dir_ / "share";
  // Immutable: not even root may create a file in it.
  ScopedFd fd(::open(share.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no inode flags here";
  const int old_flags = flags;
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) GTEST_SKIP() << "no immutable dirs here";
  struct Restore {
    int fd, flags;
    ~Restore() { ::ioctl(fd, FS_IOC_SETFLAGS, &flags); }
  } restore{fd.get(), old_flags};

  testing::WriteFile(dir_ / "local.txt", "data");
  const std::string file = "-F " + Quote("file=@" + (dir_ / "local.txt"));
  struct {
    const char* what;
    std::string args, path;
    int status;
    std::string body;  // "" when only the status is checked
  } cases[] = {
      {"no token", file, "/upload", 401, "Token error\n"},
      {"unknown token after the file", file + " -F token=0123", "/upload", 401, "Token error\n"},
      {"unknown token in the query", file, "/upload?token=0123", 401, "Token error\n"},
      {"good token after the file", file + " -F token=" + admin_, "/upload", 500, ""},
      {"good token in the query", file, "/upload?token=" + admin_, 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CurlResult r = Curl(c.args, c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  EXPECT_EQ(Tree(share), (std::set<std::string>{"sub", "sub/b.txt", "sub/deep", "sub/deep/c.txt"}));
}

// Small budgets for uploads whose token comes after the file.
class UploadBudgetTest : public UploadBinaryTest {
 protected:
  void BeforeStart() override {
    testing::WriteFile(dir_ / "config/main.yaml",
                       "Main:\n  UPLOAD_UNAUTH_PER_ADDRESS: 1M\n  UPLOAD_UNAUTH_TOTAL: 1536K\n");
  }
};

// A file whose token has not come may take only the budget of its address
// and a share of the total; beyond it the upload is cut off at once and its
// spool goes. A token that comes in time gives the budget back.
TEST_F(UploadBudgetTest, FileAheadOfItsTokenIsCutOffAtTheBudget) {
  const std::string share = dir_ / "share";
  const std::set<std::string> before = Tree(share);
  const pid_t pid = korven_->pid();
  {
    SCOPED_TRACE("one address beyond its budget");
    RawHttpClient c(port_, "127.0.0.1", "127.0.0.2");
    c.Send(UploadHead("/upload", Length(1000000000)) + FileHead("big.bin") +
           std::string(2 << 20, 'z'));
    RawResponse r = Answer(c);
    EXPECT_EQ(r.status, 413);
    EXPECT_NE(r.body.find("over 1 MiB from one address"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("send the token before the file"), std::string::npos) << r.body;
    EXPECT_TRUE(WaitUntil([&] { return OpenFilesIn(pid, share) == 0; }));
    EXPECT_EQ(Tree(share), before);
  }
  // Two addresses within their own budgets, but together beyond the total.
  const std::string data_a(900 << 10, 'a');
  const std::string tail_a = "\r\n" + ValuePart("token", admin_) + kLast;
  RawHttpClient a(port_, "127.0.0.1", "127.0.0.3");
  a.Send(UploadHead("/upload", Length(FileHead("a.bin").size() + data_a.size() + tail_a.size())) +
         FileHead("a.bin") + data_a);
  ASSERT_TRUE(WaitUntil([&] { return SpoolBytes(pid, share) + 64 >= data_a.size(); }));
  {
    SCOPED_TRACE("beyond the total");
    RawHttpClient b(port_, "127.0.0.1", "127.0.0.4");
    b.Send(UploadHead("/upload", Length(1000000000)) + FileHead("b.bin") +
           std::string(900 << 10, 'b'));
    RawResponse r = Answer(b);
    EXPECT_EQ(r.status, 413);
    EXPECT_NE(r.body.find("hold 1.5 MiB"), std::string::npos) << r.body;
  }
  a.Send(tail_a);
  RawResponse ra = Answer(a);
  EXPECT_EQ(ra.status, 200) << ra.body;
  EXPECT_TRUE(testing::ReadFile(share + "/a.bin") == data_a);
  // Given back: the second address uploads within its budget, token last.
  testing::WriteFile(dir_ / "b.bin", std::string(900 << 10, 'b'));
  CurlResult rb = Curl("--interface 127.0.0.4 -F " + Quote("file=@" + (dir_ / "b.bin")) +
                       " -F token=" + admin_);
  EXPECT_EQ(rb.status, 200) << rb.body;
  EXPECT_EQ(OpenFilesIn(pid, share), 0);
}

// A reserve larger than any disk: every upload would cross it.
class UploadReserveTest : public UploadBinaryTest {
 protected:
  void BeforeStart() override {
    testing::WriteFile(dir_ / "config/main.yaml", "Main:\n  UPLOAD_MIN_FREE: 100%\n");
  }
};

TEST_F(UploadReserveTest, UploadThatWouldCrossTheReserveWritesNothing) {
  const std::string share = dir_ / "share";
  const std::set<std::string> before = Tree(share);
  testing::WriteFile(dir_ / "local.txt", "data");
  const std::string file = "-F " + Quote("file=@" + (dir_ / "local.txt"));
  const std::string token = "-F token=" + admin_;
  struct {
    const char* what;
    std::string args, path;
    int status;
  } cases[] = {
      {"token in the query", file, "/upload?token=" + admin_, 507},
      {"token ahead of the file", token + " " + file, "/upload", 507},
      {"token after the file", file + " " + token, "/upload", 507},
      {"length unknown", "-H 'Transfer-Encoding: chunked' " + token + " " + file, "/upload", 507},
      {"no token", file, "/upload", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CurlResult r = Curl(c.args, c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 507) {
      EXPECT_EQ(r.body.find("not enough space in the share"), 0u) << r.body;
    }
  }
  // Refused on its announced length before the body is read.
  RawHttpClient c(port_);
  c.Send(UploadHead("/upload?token=" + admin_, Length(1000000000)) + FileHead("x.bin") +
         std::string(1 << 20, 'x'));
  EXPECT_EQ(Answer(c).status, 507);
  EXPECT_EQ(OpenFilesIn(korven_->pid(), share), 0);
  EXPECT_EQ(Tree(share), before);
}

// The share on a small file system of its own, so that the reserve is met
// in the middle of an upload: 48 MiB with 16 MiB kept free.
class UploadSmallDiskTest : public UploadBinaryTest {
 protected:
  void BeforeStart() override {
    const std::string share = dir_ / "share";
    if (::mount("tmpfs", share.c_str(), "tmpfs", 0, "size=48m") != 0) {
      GTEST_SKIP() << "cannot mount a file system here: " << ErrnoText(errno);
    }
    mounted_ = true;
    testing::WriteFile(share + "/sub/b.txt", "b");
    testing::WriteFile(share + "/sub/deep/c.txt", "c");
    testing::WriteFile(dir_ / "config/main.yaml", "Main:\n  UPLOAD_MIN_FREE: 16M\n");
  }
  void AfterStop() override {
    if (mounted_) ::umount2((dir_ / "share").c_str(), MNT_DETACH);
  }
  uint64_t Used() {
    struct statvfs st;
    if (::statvfs((dir_ / "share").c_str(), &st) != 0) return UINT64_MAX;
    return (st.f_blocks - st.f_bavail) * st.f_frsize;
  }
  bool mounted_ = false;
};

TEST_F(UploadSmallDiskTest, SpoolStopsAtTheReserve) {
  const std::string share = dir_ / "share";
  const std::set<std::string> before = Tree(share);
  const uint64_t used = Used();
  const std::string mib(1 << 20, 'm');
  {
    SCOPED_TRACE("announced beyond the room");
    RawHttpClient c(port_);
    c.Send(UploadHead("/upload?token=" + admin_, Length(40 << 20)) + FileHead("x.bin") + mib);
    RawResponse r = Answer(c);
    EXPECT_EQ(r.status, 507);
    EXPECT_NE(r.body.find("16 MiB kept free"), std::string::npos) << r.body;
    EXPECT_EQ(OpenFilesIn(korven_->pid(), share), 0);
  }
  {
    SCOPED_TRACE("length unknown: stopped as the spool grows");
    RawHttpClient c(port_);
    c.Send(UploadHead("/upload?token=" + admin_, "Transfer-Encoding: chunked\r\n") +
           Chunk(FileHead("y.bin")));
    for (int i = 0; i < 40; ++i) c.Send(Chunk(mib));
    RawResponse r = Answer(c);
    EXPECT_EQ(r.status, 507);
    EXPECT_NE(r.body.find("not enough space in the share"), std::string::npos) << r.body;
    EXPECT_TRUE(WaitUntil([&] { return OpenFilesIn(korven_->pid(), share) == 0; }));
    EXPECT_EQ(Used(), used);
  }
  EXPECT_EQ(Tree(share), before);
  // Within the room: stored.
  testing::WriteFile(dir_ / "fits.bin", std::string(8 << 20, 'f'));
  CurlResult r = Curl("-F token=" + admin_ + " -F " + Quote("file=@" + (dir_ / "fits.bin")));
  EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
}  // namespace korven
