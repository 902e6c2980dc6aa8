// Start-up and shutdown of the korven server.
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Util.h"
#include "adminAuth.h"
#include "cmsServer.h"
#include "config.h"
#include "flags.h"
#include "groupCtrl.h"
#include "httpProxy.h"
#include "httpProxy_admission.h"
#include "lgCoreLogger.h"
#include "messageMgr.h"
#include "sysUpdate.h"
#include "unixMode.h"

using namespace korven;

int main(int argc, char** argv) {
  // A client that goes away mid-answer must not end the process: a write to
  // its socket through sendfile raises SIGPIPE. A handler that does nothing
  // instead of ignoring the signal, because an ignored signal stays ignored
  // in the programs the server starts, a handled one does not.
  struct sigaction pipe_action {};
  pipe_action.sa_handler = [](int) {};
  pipe_action.sa_flags = SA_RESTART;
  sigemptyset(&pipe_action.sa_mask);
  ::sigaction(SIGPIPE, &pipe_action, nullptr);
  // Every connection is a descriptor; the usual soft limit of 1024 would
  // make a small cap of the HTTP server's.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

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
  WriteLog(LOG_LEVL_INFO,
           fmt::format("启动参数:{}", LogValue(std::vector<std::string>(argv, argv + argc))));

  // The managers need the installation settings (salt, initial password,
  // device password) before they exist.
  LoadInstallSettings(CONFIG_PATH);
  // Before the stores open: files of earlier versions were readable by all.
  TightenConfigDir(CONFIG_PATH);
  if (Error e = Init_cms_obj()) {
    // An unreadable data file: starting anyway would hide or overwrite it.
    WriteLog(LOG_LEVL_ERROR, e.Message());
    ReleaseSingle();
    return 1;
  }
  Init_Config(CONFIG_PATH);
  // Before the API serves: every state-changing call is recorded.
  Init_audit();
  // Sessions unused this long end; the sweep also closes what ended sessions
  // still hold when nothing else noticed the end.
  Author()->SetExpireSeconds(LOGIN_EXPIRE_TIME);
  Author()->StartSweep(std::chrono::seconds(15));
  Init_device_obj();
  // The vendor information and the background update run. A program update
  // ends the process through the second hook, after the final saves. Its
  // failures are logged where they happen; start-up goes on without them.
  StartSysUpdate(Persistence_cms_obj, [] {
    ReleaseSingle();
    std::fflush(stdout);
    FlushLog();
    ::_exit(0);
  });

  // Both listeners admit their clients against one budget, so that neither
  // can take the descriptors the other needs.
  auto connections = std::make_shared<ConnectionBudget>(ConnectionBudget::Options{
      static_cast<size_t>(MAX_CONNECTIONS), static_cast<size_t>(MAX_STREAMS),
      static_cast<size_t>(MAX_CONNECTIONS_PER_ADDRESS)});

  // Before the console: its answers name the group-control port.
  MCtrlStart mctrl;
  mctrl.port = PROXY_WS_PORT;
  // A token in a query is never an API token; refusing one counts like a
  // wrong login.
  mctrl.serve.check_token = [](const std::string& token, const std::string& client) {
    return Author()->Check_request({token, false}, client);
  };
  mctrl.serve.budget = connections;
  mctrl.serve.audit = AuditTrail();
  mctrl.serve.handshake_timeout = std::chrono::seconds(WS_HANDSHAKE_TIMEOUT);
  // The group-control answers name the port from the setting.
  if (auto served = start_mctrl_server(std::move(mctrl)); served.ok()) {
    PROXY_WS_PORT = std::to_string(*served);
  }

  HttpProxyStart http;
  http.options.budget = connections;
  http.port = PROXY_HTTP_PORT;
  http.system_message = [](const std::string& message) {
    if (MessageManager* msgs = SystemMsg()) msgs->AddMessage("", message);
  };
  auto server = start_http_proxy_server(http, MakeRouteTable());
  if (!server.ok()) {
    // Already logged with the port; without the console there is nothing to run for.
    std::fflush(stdout);
    FlushLog();
    ::_exit(1);
  }
  SetWetUrl(fmt::format("http://{}:{}", Local_ip, (*server)->port()));
  WriteLog(
      LOG_LEVL_INFO,
      fmt::format("start_http_proxy_server 启动...管理系统访问地址:{} vestralRoot:{} shareRoot:{}/",
                  WET_URL, VESTRAL_ROOT, SHARE_ROOT));
  // Headless hosts have nothing to open a browser on.
  if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"))
    OpenBrowser(WET_URL + "/index.html");
  LivenessTask liveness;

  CatchShutdownSignals();
  WriteLog(LOG_LEVL_DEBUG, "程序正在运行...");
  WaitShutdownSignal();
  WriteLog(LOG_LEVL_DEBUG, "接收到关闭信号，准备数据持久化...");
  Persistence_cms_obj();
  WriteLog(LOG_LEVL_DEBUG, "接收到关闭信号，准备清理资源...");
  ReleaseSingle();
  std::fflush(stdout);
  FlushLog();
  // Other threads may still be serving; leave without running destructors
  // under their feet.
  ::_exit(0);
}
