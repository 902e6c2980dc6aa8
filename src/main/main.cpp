// Start-up and shutdown of the korven server.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmsServer.h"
#include "config.h"
#include "flags.h"
#include "httpProxy.h"
#include "lgCoreLogger.h"
#include "unixMode.h"

using namespace korven;

int main(int argc, char** argv) {
  if (RunLevel == "pub") {
    PROXY_HTTP_PORT = "80";
    KEY_LOG_MASK = 0;
    RUNTIME_LOG_LEVL = 71;
    WriteLog2File("korven.log");
  }

  auto locked = EnsureSingleInstance(std::chrono::seconds(10));
  if (!locked.ok()) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("检查单实例运行时出错: {}\n", locked.error().Message()));
    return 0;
  }
  if (!*locked) {
    WriteLog(LOG_LEVL_ERROR, "等待时间已过，仍有实例在运行，无法启动新实例。");
    return 0;
  }

  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) LogFatal("getwd failed");
  CONFIG_PATH = std::string(cwd) + "/config/";

  FlagSet flags(argv[0]);
  bool show_version = false;
  std::string host_id;
  int log_level = 0;
  int ppid = 0;
  std::string config_path;
  flags.Bool("version", &show_version, false, "显示程序编译版本号");
  flags.String("id", &host_id, HOST_ID, "程序身份id");
  flags.Int("log", &log_level, RUNTIME_LOG_LEVL, "日志级别");
  flags.Int("ppid", &ppid, PPID, "PPID");
  flags.String("config", &config_path, CONFIG_PATH, "配置文件存放路径");
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case FlagSet::Outcome::kHelp:
      fmt::print(stderr, "{}", flags.Usage());
      return 0;
    case FlagSet::Outcome::kError:
      fmt::print(stderr, "{}\n{}", flags.error(), flags.Usage());
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }
  if (show_version) {
    fmt::print("当前版本号:{} 发布日期:{} \n", MinVersion, PublishDate);
    return 0;
  }
  HOST_ID = host_id;
  RUNTIME_LOG_LEVL = log_level;
  PPID = ppid;
  CONFIG_PATH = config_path;

  if (auto ip = GetInternalIP(); ip.ok()) {
    Local_ip = *ip;
  } else {
    WriteLog(LOG_LEVL_ERROR, "获取localIP失败：", ip.error().Message());
  }

  WriteLog(LOG_LEVL_INFO, fmt::format("当前版本号:{} 发布日期:{} ", MinVersion, PublishDate));
  WriteLog(LOG_LEVL_INFO, fmt::format("main启动CPU:{} {} {} 内网IP:{} 外网IP:{}",
                                      std::thread::hardware_concurrency(), "linux",
                                      ProcessorFamily(), Local_ip, Internet_ip));
  WriteLog(LOG_LEVL_INFO, fmt::format("启动参数:{}",
                                      LogValue(std::vector<std::string>(argv, argv + argc))));

  // The managers need the installation settings (salt, initial password,
  // device password) before they exist.
  LoadInstallSettings(CONFIG_PATH);
  if (Error e = Init_cms_obj()) {
    // An unreadable data file: starting anyway would hide or overwrite it.
    WriteLog(LOG_LEVL_ERROR, e.Message());
    ReleaseSingle();
    return 1;
  }
  Init_Config(CONFIG_PATH);
  Init_device_obj();

  start_http_proxy_server(PROXY_HTTP_PORT, MakeRouteHandlers());
  LivenessTask liveness;

  CatchShutdownSignals();
  WriteLog(LOG_LEVL_DEBUG, "程序正在运行...");
  WaitShutdownSignal();
  WriteLog(LOG_LEVL_DEBUG, "接收到关闭信号，准备数据持久化...");
  Persistence_cms_obj();
  WriteLog(LOG_LEVL_DEBUG, "接收到关闭信号，准备清理资源...");
  ReleaseSingle();
  std::fflush(stdout);
  // Other threads may still be serving; leave without running destructors
  // under their feet.
  ::_exit(0);
}
