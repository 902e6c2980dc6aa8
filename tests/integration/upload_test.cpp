// Uploads with curl and the file API against the real korven binary: files
// land in the share root and are served, hostile names and paths stay
// inside it, nothing of an upload that ends early stays behind, and a
// 2 GiB upload leaves the server's peak memory where it was.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
    korven_->Signal(SIGTERM);
    EXPECT_EQ(korven_->WaitFor(std::chrono::seconds(10)), 0);
  }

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
  CurlResult r = Shell("(head -c " + std::to_string(size) + " /dev/zero > " + Quote(fifo) +
                       " &) ; curl -sS -F " + Quote("file=@" + fifo + ";filename=big.bin") +
                       " -F token=" + admin_ + " " + Quote(Url("/upload")));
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

}  // namespace
}  // namespace korven
