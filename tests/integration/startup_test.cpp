// The real korven binary: single instance, flags, directories, shutdown.
#include <gtest/gtest.h>

#include <regex>

#include "child_process.h"
#include "test_http_client.h"
#include "test_util.h"

namespace korven {
namespace {

using testing::ChildProcess;
using testing::TempDir;
using testing::WaitUntil;

using testing::Count;
using testing::Log;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { port_ = testing::UseFreeHttpPort(); }
  int port_ = 0;
};

TEST_F(StartupTest, SecondInstanceIsRefusedAndTheFirstStopsCleanly) {
  TempDir dir;
  ChildProcess first({KORVEN_BIN}, dir.path(), "first");
  ASSERT_TRUE(WaitUntil([&] { return Log(dir).find("程序正在运行...") != std::string::npos; },
                        std::chrono::seconds(20)))
      << Log(dir) << first.Stderr();
  std::string log = Log(dir);
  EXPECT_EQ(Count(log, "创建成功。"), 4u) << log;
  for (const char* d : {"config", "cache", "share", "html"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir / d)) << d;
  }
  EXPECT_NE(log.find("当前版本号:1.1.4 发布日期:2025-05-07 14:16:23 "), std::string::npos);
  EXPECT_NE(log.find("启动参数:["), std::string::npos);
  EXPECT_TRUE(std::regex_search(log, std::regex("MCTRL 监听端口:[0-9]+ ")))
      << "the group-control port";
  // Release lines carry no task id or source position.
  EXPECT_EQ(log.find("[G"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "KORVEN.lock"));
  // Probes get a line each, without a token and without a log line.
  for (auto [path, body] : {std::pair{"/healthz", "ok\n"}, {"/readyz", "ready\n"}}) {
    for (int i = 0; i < 3; ++i) {
      testing::RawResponse r = testing::RawHttpClient(port_).Request(
          testing::RawHttpClient::Get(path));
      EXPECT_EQ(r.status, 200) << path;
      EXPECT_EQ(r.body, body);
    }
  }
  EXPECT_EQ(Log(dir).find("healthz"), std::string::npos);
  EXPECT_EQ(Log(dir).find("readyz"), std::string::npos);

  auto started = std::chrono::steady_clock::now();
  ChildProcess second({KORVEN_BIN}, dir.path(), "second");
  EXPECT_EQ(second.WaitFor(std::chrono::seconds(30)), 0);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::seconds(10));
  log = Log(dir);
  EXPECT_GE(Count(log, "等待其它实例退出..."), 9u);
  EXPECT_NE(log.find("等待时间已过，仍有实例在运行，无法启动新实例。"), std::string::npos);
  // The refused start reached neither its flags nor the managers.
  EXPECT_EQ(Count(log, "程序正在运行..."), 1u);
  EXPECT_TRUE(first.running());

  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitFor(std::chrono::seconds(10)), 0);
  log = Log(dir);
  EXPECT_NE(log.find("接收到关闭信号，准备数据持久化..."), std::string::npos);
  EXPECT_NE(log.find("锁文件已成功关闭,服务关闭"), std::string::npos);
  // Errors and Info lines were echoed in colour on standard output.
  EXPECT_NE(first.Stdout().find("\x1b[32m [Info   ]"), std::string::npos);

  // A lock file left behind does not block the next start.
  ChildProcess third({KORVEN_BIN}, dir.path(), "third");
  EXPECT_TRUE(WaitUntil([&] { return Count(Log(dir), "程序正在运行...") == 2; },
                        std::chrono::seconds(20)));
  third.Signal(SIGINT);
  EXPECT_EQ(third.WaitFor(std::chrono::seconds(10)), 0);
}

TEST_F(StartupTest, CommandLine) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_regex, err_regex;
  } cases[] = {
      {{"-version"}, 0, "当前版本号:1\\.1\\.4 发布日期:2025-05-07 14:16:23 \n", ""},
      {{"--version=true"}, 0, "当前版本号:.*\n", ""},
      {{"-h"}, 0, "", "Usage of .*korven:\n[^]*-config string[^]*-version\n[^]*"},
      {{"-nosuch"}, 2, "", "flag provided but not defined: -nosuch\nUsage of [^]*"},
      {{"-log", "many"}, 2, "", "invalid value \"many\" for flag -log: parse error\n[^]*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv{KORVEN_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess p(argv, dir.path());
    EXPECT_EQ(p.WaitFor(std::chrono::seconds(20)), c.status);
    EXPECT_TRUE(std::regex_match(p.Stdout(), std::regex(c.out_regex))) << p.Stdout();
    EXPECT_TRUE(std::regex_match(p.Stderr(), std::regex(c.err_regex))) << p.Stderr();
  }
}

TEST_F(StartupTest, ConfigFlagAndLogLevel) {
  TempDir dir;
  std::filesystem::create_directories(dir / "etc");
  testing::WriteFile(dir / "etc/main.yaml", "main:\n  share_root: files/\n");
  ChildProcess p({KORVEN_BIN, "-config", dir / "etc/", "-log=1"}, dir.path());
  // With only Error lines written nothing announces the running state; the
  // directories tell that start-up went through.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_directory(dir / "html"); },
                        std::chrono::seconds(20)));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "files"));
  EXPECT_FALSE(std::filesystem::exists(dir / "share"));
  EXPECT_FALSE(std::filesystem::exists(dir / "config"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitFor(std::chrono::seconds(10)), 0);
  std::string log = Log(dir);
  EXPECT_EQ(log.find("[Info"), std::string::npos) << log;
  EXPECT_EQ(log.find("[Debug"), std::string::npos) << log;
}

}  // namespace
}  // namespace korven
