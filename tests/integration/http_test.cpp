// The real korven binary over HTTP: path cleaning, cross-origin answers, the
// management API's login cycle, event streams and the static trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "child_process.h"
#include "test_http_client.h"
#include "test_util.h"

namespace korven {
namespace {

using testing::ChildProcess;
using testing::RawHttpClient;
using testing::RawResponse;
using testing::TempDir;
using testing::WaitUntil;

class HttpBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::UseFreeHttpPort();
    ::setenv("KORVEN_INIT_ADMIN_PWD", "s3cret pass", 1);
    testing::WriteFile(dir_ / "html/index.html", "<h1>console</h1>");
    testing::WriteFile(dir_ / "share/files/a.txt", "shared");
    korven_ = std::make_unique<ChildProcess>(std::vector<std::string>{KORVEN_BIN}, dir_.path());
    ::unsetenv("KORVEN_INIT_ADMIN_PWD");
    ASSERT_TRUE(
        WaitUntil([&] { return RawHttpClient(port_).connected(); }, std::chrono::seconds(20)))
        << ChildProcess::SlurpLog(dir_ / "korven.log");
  }
  void TearDown() override {
    korven_->Signal(SIGTERM);
    EXPECT_EQ(korven_->WaitFor(std::chrono::seconds(10)), 0);
  }
  RawResponse Get(const std::string& target) {
    return RawHttpClient(port_).Request(RawHttpClient::Get(target));
  }
  nlohmann::json Post(const std::string& form) {
    RawResponse r = RawHttpClient(port_).Request(
        "POST /ajax.php HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_EQ(r.status, 200);
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> korven_;
};

TEST_F(HttpBinaryTest, RoutesAndTheLoginCycle) {
  RawResponse moved = Get("/a//b?x=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("location"), "/a/b?x=1");

  RawResponse pre = RawHttpClient(port_).Request("OPTIONS /ajax.php HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.Header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");

  EXPECT_EQ(Get("/ajax.php").body, "VESTRAL API SERVER");
  EXPECT_EQ(Get("/").body, "<h1>console</h1>");
  EXPECT_EQ(Get("/share/files/a.txt").body, "shared");
  EXPECT_EQ(Get("/nothing").status, 404);

  auto login = Post("c=home&a=login&adminname=admin&password=s3cret+pass");
  ASSERT_EQ(login["code"], 200) << login;
  const std::string token = login["data"]["token"];
  auto check = Post("c=home&a=check&token=" + token);
  EXPECT_EQ(check["data"]["token"], token);

  // An event stream with the token stays open; without one it is refused.
  RawResponse refused = Get("/events?token=bad");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Token error\n");
  RawHttpClient stream(port_);
  stream.Send(RawHttpClient::Get("/events?token=" + token));
  EXPECT_FALSE(stream.Fill(std::chrono::milliseconds(300)));  // nothing before the first frame
  EXPECT_FALSE(stream.AtEnd());

  EXPECT_EQ(Post("c=home&a=login_out&token=" + token)["code"], 800000);
  EXPECT_EQ(Post("c=home&a=check&token=" + token)["code"], 401);

  // The password never reaches the log, the request URI is logged redacted.
  std::string log = ChildProcess::SlurpLog(dir_ / "korven.log");
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_NE(log.find("API Request:"), std::string::npos);
}

TEST_F(HttpBinaryTest, AbortedDownloadsLeaveTheServerRunning) {
  // Larger than the socket buffers, so the server is mid-file when the
  // client goes away.
  testing::WriteFile(dir_ / "share/big.bin", std::string(64 << 20, 'x'));
  // Whether the server is mid-write when the reset arrives is up to timing:
  // go away at different moments, many times.
  for (int i = 0; i < 60; ++i) {
    RawHttpClient c(port_);
    c.Send(RawHttpClient::Get("/share/big.bin"));
    if (i % 3 == 0) {
      c.Close();  // before the answer starts
    } else if (i % 3 == 1) {
      ASSERT_TRUE(c.Fill());
      c.Close();  // unread data makes the kernel reset the connection
    } else {
      ASSERT_TRUE(c.Fill());
      c.Abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (!korven_->running()) break;
  }
  ASSERT_TRUE(korven_->running()) << "exit status " << korven_->Wait();
  EXPECT_EQ(Get("/").status, 200);
}

TEST_F(HttpBinaryTest, LargeFormsAreServedAndOversizedOnesAnswered) {
  // Over the HTTP library's default body limit, under the API's own.
  const std::string form = "c=home&a=check&token=x&pad=" + std::string(2 << 20, 'p');
  auto answer = Post(form);
  EXPECT_EQ(answer["code"], 401) << answer;

  // Over the API's limit: answered before the body is sent.
  RawHttpClient c(port_);
  RawResponse r = c.Request(
      "POST /ajax.php HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100000000\r\n\r\nc=home");
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(c.AtEnd());
}

// What an outsider might send to the static trees: requests for FIFOs,
// links out of the share, HEAD requests for error texts, paths far longer
// than a route expression may see. A normal client is served throughout.
TEST_F(HttpBinaryTest, HostileStaticRequestsLeaveItServing) {
  ASSERT_EQ(::mkfifo((dir_ / "html/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir_ / "share/fifo").c_str(), 0644), 0);
  TempDir outside;
  testing::WriteFile(outside / "secret.txt", "secret");
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (dir_ / "share/out.txt").c_str()), 0);

  // More than the server's I/O threads, all at once.
  std::vector<std::unique_ptr<RawHttpClient>> fifo_clients;
  for (int i = 0; i < 6; ++i) {
    fifo_clients.push_back(std::make_unique<RawHttpClient>(port_));
    fifo_clients.back()->Send(RawHttpClient::Get(i % 2 ? "/fifo" : "/share/fifo"));
  }
  for (auto& c : fifo_clients) {
    RawResponse r;
    ASSERT_TRUE(c->ReadHead(r));
    EXPECT_EQ(r.status, 403);
  }

  RawHttpClient kept(port_);
  EXPECT_EQ(kept.Request("HEAD /nothing HTTP/1.1\r\nHost: t\r\n\r\n", true).status, 404);
  EXPECT_EQ(kept.Request("HEAD /share/out.txt HTTP/1.1\r\nHost: t\r\n\r\n", true).status, 404);
  EXPECT_EQ(kept.Request(RawHttpClient::Get("/")).body, "<h1>console</h1>");

  RawResponse moved = Get("/sharefiles?x=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("location"), "/share/files/?x=1");
  EXPECT_EQ(Get("/share/out.txt").status, 404);
  // A device route answers (refusing the missing token), an address too
  // long to match falls through to a 404, doubled slashes are redirected.
  const std::pair<std::string, int> long_paths[] = {
      {"/proxy/start/" + std::string(30000, '1'), 4},
      {"/proxy/" + std::string(30000, 'a') + "/10.0.0.5", 2},
      {"/sync/dc_api/v1/x/1.2.3.4/n/" + std::string(30000, '/'), 3}};
  for (const auto& [path, status] : long_paths) EXPECT_EQ(Get(path).status / 100, status);
  EXPECT_EQ(Get("/share/files/a.txt").body, "shared");
}

TEST_F(HttpBinaryTest, TakenPortMovesToTheNextAndSaysSo) {
  // A second server in another directory finds this one's port taken.
  TempDir other;
  ::setenv("KORVEN_PROXY_HTTP_PORT", std::to_string(port_).c_str(), 1);
  ChildProcess second({KORVEN_BIN}, other.path(), "second");
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ChildProcess::SlurpLog(other / "korven.log").find("程序正在运行...") !=
               std::string::npos;
      },
      std::chrono::seconds(20)));
  std::string log = ChildProcess::SlurpLog(other / "korven.log");
  EXPECT_NE(log.find("端口[" + std::to_string(port_) + "]被占用，尝试使用新端口["),
            std::string::npos)
      << log;
  second.Signal(SIGTERM);
  EXPECT_EQ(second.WaitFor(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace korven
