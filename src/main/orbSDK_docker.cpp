// Container and image management on cores: docker commands over SSH, and the
// staged image archives they are installed from.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "Util.h"
#include "dockerImage.h"
#include "lgCoreLogger.h"
#include "orbSDK.h"

namespace korven {
namespace {

// The device directory that receives uploaded archives.
constexpr const char* kDeviceArchiveDir = "/home/user/";

// Strips newlines at both ends only and leaves inner ones in place. An answer of two lines such as
// "a1\nb2\n" therefore becomes "a1\nb2", which ValidContainerRef then refuses.
std::string TrimNewlines(const std::string& s) {
  size_t b = s.find_first_not_of('\n');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('\n');
  // Both positions are inclusive, hence the + 1: for "\nabc\n" b is 1 and e is 3, which gives
  // three characters.
  return s.substr(b, e - b + 1);
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A container name or identifier as docker prints them.
bool ValidContainerRef(const std::string& s) {
  // The value is pasted into a shell command line. A leading letter or digit keeps docker from
  // reading it as an option, and the characters allowed after it include no space, quote or other
  // shell syntax.
  if (s.empty() || s.size() > 255 || !IsAlnum(s[0])) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// An image identifier as docker prints it, with or without "sha256:".
bool ValidImageId(const std::string& s) {
  // Drops the seven characters of "sha256:" so that the length limits apply to the digits alone:
  // 12 is docker's short form, 64 the full digest.
  std::string hex = s.starts_with("sha256:") ? s.substr(7) : s;
  if (hex.size() < 12 || hex.size() > 64) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Logs the rejection and returns the same text as the error, so callers return it directly without
// logging again.
Error BadImage(const std::string& ip, const std::string& ref) {
  std::string text = fmt::format("IP:[{}]  镜像地址错误[{}]", ip, ref);
  WriteLog(LOG_LEVL_ERROR, text);
  return Error(text);
}

Error BadContainer(const std::string& ip, const std::string& id) {
  std::string text = fmt::format("IP:[{}]  容器标识无效[{}]", ip, id);
  WriteLog(LOG_LEVL_ERROR, text);
  return Error(text);
}

}  // namespace

// Accepts host[:port]/repository[:tag], where the host is required and the tag is not.
// "reg.local:5000/a/b:1.0" splits into "reg.local", "5000", "a/b" and "1.0", while "nginx:1" fails
// for want of a slash. A digest reference fails too, because no part allows "@". Callers put
// accepted references into shell commands, so widening a character set here widens what reaches
// the shell.
bool ValidImageReference(const std::string& ref) {
  size_t slash = ref.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  std::string host = ref.substr(0, slash);
  size_t colon = host.find(':');
  // Without a port, colon is npos and substr returns the whole host. The repository below is cut
  // from its tag in the same way.
  std::string name = host.substr(0, colon);
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsAlnum(c) && c != '.' && c != '-') return false;
  }
  if (colon != std::string::npos) {
    std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  std::string rest = ref.substr(slash + 1);
  size_t tag_colon = rest.find(':');
  std::string repo = rest.substr(0, tag_colon);
  if (repo.empty()) return false;
  for (char c : repo) {
    // Upper-case letters are refused in the repository, although the host and the tag may contain
    // them.
    bool lower_or_digit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!lower_or_digit && c != '.' && c != '_' && c != '-' && c != '/') return false;
  }
  if (tag_colon != std::string::npos) {
    std::string tag = rest.substr(tag_colon + 1);
    // Any further ":" after the first one ends up inside the tag and fails the character check
    // below.
    if (tag.empty() || tag.size() > 128 || tag[0] == '.' || tag[0] == '-') return false;
    for (char c : tag) {
      if (!IsAlnum(c) && c != '_' && c != '.' && c != '-') return false;
    }
  }
  return true;
}

bool ValidIPv4(const std::string& ip) {
  int parts = 0;
  size_t i = 0;
  // The bound includes ip.size() so that a trailing dot gives one more, empty part: "1.2.3." is
  // refused there, and so is an empty string.
  while (i <= ip.size()) {
    size_t dot = ip.find('.', i);
    std::string part = ip.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    // At most three digits reach std::stoi below, so the conversion cannot throw or overflow.
    if (part.empty() || part.size() > 3) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    // "0" is a valid part but "01" is not, since some programs read a leading zero as octal.
    if (std::stoi(part) > 255 || (part.size() > 1 && part[0] == '0')) return false;
    ++parts;
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  // Short and long addresses both end here: "1.2.3" counts three parts and "1.2.3.4.5" five.
  return parts == 4;
}

// Cuts at the last underscore: "box_sdk_1.2" gives "box_sdk" and "1.2". A tag without an
// underscore serves as both name and version.
std::pair<std::string, std::string> SplitSdkTag(const std::string& tag) {
  size_t us = tag.rfind('_');
  if (us == std::string::npos) return {tag, tag};
  return {tag.substr(0, us), tag.substr(us + 1)};
}

// Wraps DownloadImg2Tar with fixed durations of 30 and 120 seconds. It is also the fallback when
// the injecting constructor gets an empty downloader.
ImageDownloader RegistryDownloader() {
  return [](const std::string& image, const std::string& out, ImageDownload* got) {
    return DownloadImg2Tar(image, out, {std::chrono::seconds(30), std::chrono::seconds(120)}, got);
  };
}

std::unique_ptr<OrbSDK> OrbSDK::Open(OrbSdkOptions options, EventMutexManager& locks) {
  // The store is built in its own statement because the next one moves from options; reading
  // options.known_hosts after that move would be too late.
  auto known_hosts = std::make_unique<KnownHostsStore>(options.known_hosts);
  return std::unique_ptr<OrbSDK>(new OrbSDK(std::move(options), std::move(known_hosts), locks));
}

// The initializers build on each other: ssh_ uses *known_hosts_, runner_ uses *ssh_, and store_
// reads options_. Members are initialized in the order the class declares them, not in the order
// of this list, so reordering the declarations can break the chain.
OrbSDK::OrbSDK(OrbSdkOptions options, std::unique_ptr<KnownHostsStore> known_hosts,
               EventMutexManager& locks)
    : options_(std::move(options)),
      known_hosts_(std::move(known_hosts)),
      ssh_(std::make_unique<SshRunner>(*known_hosts_)),
      runner_(*ssh_),
      locks_(locks),
      download_(RegistryDownloader()),
      store_(ImageStoreDir(options_.cache_root)) {}

// Commands go through the caller's runner, so neither the known-hosts store nor an SshRunner is
// set up here.
OrbSDK::OrbSDK(OrbSdkOptions options, CommandRunner& runner, EventMutexManager& locks,
               ImageDownloader download)
    : options_(std::move(options)),
      runner_(runner),
      locks_(locks),
      download_(download ? std::move(download) : RegistryDownloader()),
      store_(ImageStoreDir(options_.cache_root)) {}

OrbSDK::~OrbSDK() = default;

// Serializes work on one core. Install_image, Create_sdk_container and Check_core_env take this
// lock themselves, and std::mutex is not recursive, so code that already holds it must call
// InstallImageLocked and CreateContainerLocked instead.
std::mutex& OrbSDK::CoreLock(const std::string& ip) {
  // Image references always hold a "/" and addresses never do, so the two
  // kinds of keys cannot meet in the one registry.
  return locks_.GetEventLock("core " + ip);
}

// Logs the command, runs it, and logs a failure before handing the result back. The gap is only
// the spacing in the log line and never reaches the device.
Result<std::string> OrbSDK::RunLogged(const std::string& ip, const std::string& command,
                                      const char* gap) {
  WriteLog(LOG_LEVL_DATA, fmt::format("IP:[{}]{}执行命令:{}", ip, gap, command));
  auto out = Run(ip, command);
  if (!out.ok()) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("IP:[{}]  执行命令失败:{}", ip, out.error().Message()));
  }
  return out;
}

// Puts CMD_PRE in front of the command and hands over the password, followed by a newline, as an
// argument of its own. Callers log the command as they built it, so neither of the two appears in
// those lines.
Result<std::string> OrbSDK::Run(const std::string& ip, const std::string& command) {
  return runner_.PasswordAuth(options_.user, options_.password, Addr(ip), CMD_PRE + command,
                              options_.password + "\n");
}

// Finds the container identifier first and then asks docker for its image. There are three
// outcomes: an error when a command or a check fails, an empty optional when no container matches,
// and otherwise a filled CoreEnv.
Result<std::optional<CoreEnv>> OrbSDK::Get_container_image(const std::string& ip,
                                                           const std::string& containerName) {
  if (!ValidContainerRef(containerName)) return BadContainer(ip, containerName);
  // With -a stopped containers are listed too, which lets Check_core_env start one again. Docker's
  // name filter also matches parts of names, so "sdk" finds "sdk_old" as well.
  const std::string list = "docker ps -aqf name=" + containerName + " 2>/dev/null";
  WriteLog(LOG_LEVL_DATA, fmt::format("IP:[{}] 执行命令:{}", ip, list));
  auto out = Run(ip, list);
  if (!out.ok()) return out.error();
  CoreEnv env;
  env.ContainerId = TrimNewlines(*out);
  if (env.ContainerId.empty()) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("IP:[{}]  容器 {} 不存在", ip, containerName));
    // Absence counts as success with no value; Check_core_env takes it as the signal to install
    // and create.
    return std::optional<CoreEnv>();
  }
  WriteLog(LOG_LEVL_DEBUG, fmt::format("IP:[{}]  成功获取到容器信息 Name:{} ID:{}", ip,
                                       containerName, env.ContainerId));
  // Several matching containers print several lines; such an answer is no
  // identifier and must not reach the next command line.
  if (!ValidContainerRef(env.ContainerId)) return BadContainer(ip, env.ContainerId);
  // The braces are a docker template, so the command is joined with + rather than fmt::format,
  // which would read them as its own. The image text is returned unchecked and must be validated
  // before it goes into another command.
  auto image = Run(ip, "docker inspect -f '{{.Config.Image}}' " + env.ContainerId + " 2>/dev/null");
  if (!image.ok()) return image.error();
  env.ImageUrl = TrimNewlines(*image);
  WriteLog(LOG_LEVL_DEBUG, fmt::format("IP:[{}]  成功获取到容器及镜像信息 Name:{} ID:{} 镜像:{}",
                                       ip, containerName, env.ContainerId, env.ImageUrl));
  return std::optional<CoreEnv>(std::move(env));
}

// Takes no core lock itself; Check_core_env calls it with the lock held.
Error OrbSDK::Stop_container(const std::string& ip, const std::string& containerID) {
  if (!ValidContainerRef(containerID)) return BadContainer(ip, containerID);
  const std::string cmd = "docker stop " + containerID;
  auto out = RunLogged(ip, cmd, "  ");
  if (!out.ok()) return out.error();
  return Error();
}

// Docker accepts a name or an identifier here, and Check_core_env passes the configured name.
Error OrbSDK::Start_container(const std::string& ip, const std::string& containerID) {
  if (!ValidContainerRef(containerID)) return BadContainer(ip, containerID);
  const std::string cmd = "docker start " + containerID;
  auto out = RunLogged(ip, cmd);
  if (!out.ok()) return out.error();
  return Error();
}

// Without -f docker refuses to remove a running container, so Stop_container has to come first.
Error OrbSDK::Remove_container(const std::string& ip, const std::string& containerID) {
  if (!ValidContainerRef(containerID)) return BadContainer(ip, containerID);
  const std::string cmd = "docker rm " + containerID;
  auto out = RunLogged(ip, cmd);
  if (!out.ok()) return out.error();
  return Error();
}

Error OrbSDK::Create_sdk_container(const std::string& ip, const std::string& imgUrl) {
  std::lock_guard lock(CoreLock(ip));
  return CreateContainerLocked(ip, imgUrl);
}

// The caller holds the core lock. The container name must be free, because docker run fails on a
// name in use; Check_core_env therefore removes the old container before it comes here.
Error OrbSDK::CreateContainerLocked(const std::string& ip, const std::string& imgUrl) {
  // The reference is validated before it is parsed, and both failures end as an empty tag, so one
  // check covers them.
  auto tag = ValidImageReference(imgUrl) ? parseImageTag(imgUrl) : std::nullopt;
  if (!tag) return BadImage(ip, imgUrl);
  // The address becomes part of a label in the command line below, so only plain dotted IPv4 may
  // pass.
  if (!ValidIPv4(ip)) {
    std::string text = fmt::format("IP:[{}]  设备地址不是有效的IPv4地址", ip);
    WriteLog(LOG_LEVL_ERROR, text);
    return Error(text);
  }
  auto [name, version] = SplitSdkTag(tag->Version);
  if (!ValidContainerRef(options_.container_name)) return BadContainer(ip, options_.container_name);
  // Maps the configured port to 5000 in the container and mounts the backup directory from the
  // device, so its contents outlive the container. The image reference has to stay last, since
  // docker takes whatever follows it as the command to run inside.
  const std::string cmd = "docker run -d --name " + options_.container_name +
                          " --restart always --privileged --network bridge -v "
                          "/mmc/data/sdk_backup:/usr/local/orb_sdk/backup -p " +
                          options_.sdk_port + ":5000 " +
                          " -p 20000-20050:20000-20050/tcp -p 20000-20050:20000-20050/udp" +
                          " -l orb_plugin_id=1000 " + " -l orb_plugin_name=" + name +
                          " -l orb_plugin_url=http://" + ip + ":81/docs" +
                          " -l orb_plugin_ver=" + version + " " + imgUrl;
  WriteLog(LOG_LEVL_DATA, fmt::format("IP:[{}] 执行命令:{}", ip, cmd));
  auto out = Run(ip, cmd);
  if (!out.ok()) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("IP:[{}]  容器创建失败:{} ", ip, out.error().Message()));
    return out.error();
  }
  WriteLog(LOG_LEVL_DEBUG, fmt::format("IP:[{}]  容器创建成功:{} ", ip, *out));
  return Error();
}

Result<bool> OrbSDK::Get_image(const std::string& ip, const std::string& imgUrl) {
  if (!ValidImageReference(imgUrl)) return BadImage(ip, imgUrl);
  const std::string cmd = "docker image ls -aqf  \"reference=" + imgUrl + "\" 2>/dev/null";
  auto out = RunLogged(ip, cmd);
  if (!out.ok()) return out.error();
  // With -q docker prints identifiers only, so any visible character means the image is there.
  // Blank output from a successful command means it is absent.
  if (out->find_first_not_of(" \t\r\n") != std::string::npos) return true;
  WriteLog(LOG_LEVL_DEBUG, fmt::format("IP:[{}]  镜像 {} 不存在", ip, imgUrl));
  return false;
}

// Accepts a reference or an identifier. Docker refuses to remove an image that a container still
// uses, so the container has to go first.
Error OrbSDK::Remove_image(const std::string& ip, const std::string& imgageID) {
  if (!ValidImageReference(imgageID) && !ValidImageId(imgageID)) return BadImage(ip, imgageID);
  const std::string cmd = "docker image rm " + imgageID;
  auto out = RunLogged(ip, cmd);
  if (!out.ok()) return out.error();
  return Error();
}

// Returns the path of a local archive, from the store if Find offers one and otherwise through a
// new download. InstallImageLocked calls it under the lock for the image reference, so cores
// waiting for the same image do not stage it at the same time.
Result<std::string> OrbSDK::EnsureArchive(const std::string& ip, const std::string& imgUrl) {
  auto found = store_.Find(imgUrl);
  if (found.ok() && found->has_value()) {
    WriteLog(LOG_LEVL_DEBUG,
             fmt::format("IP:[{}]  镜像文件存在本地，不需要下载，直接分发安装", ip));
    return **found;
  }
  // A failed lookup is only logged; control goes on to Stage below just as for an absent archive.
  if (!found.ok()) {
    WriteLog(LOG_LEVL_WARNING,
             fmt::format("IP:[{}]  镜像文件 {} 未通过校验，不予使用，重新下载: {}", ip,
                         store_.ArchivePath(imgUrl), found.error().Message()));
  }
  // Archives used to be kept in the share root; one found there now may be
  // anybody's upload. Said once per download so the operator knows why.
  const std::string in_share = options_.share_root + StagedArchiveName(imgUrl);
  // This check only decides whether to warn. The file in the share is not used in either case.
  if (auto exists = File_Exist(in_share); exists.ok() && *exists) {
    WriteLog(LOG_LEVL_WARNING,
             fmt::format("IP:[{}]  共享目录中的 {} 不是本机暂存的镜像归档，不予使用"
                         "（离线安装请用 korven-image stage）",
                         ip, in_share));
  }
  return store_.Stage(imgUrl, download_);
}

Error OrbSDK::Install_image(const std::string& ip, const std::string& imgUrl) {
  // Two installs on one core would share the device archive path (and load
  // each other's half-uploaded file); installs on different cores go on in
  // parallel.
  std::lock_guard lock(CoreLock(ip));
  return InstallImageLocked(ip, imgUrl);
}

// The caller holds the core lock. The optional step receives the name of the phase reached, so
// that after an error the caller can tell where it stopped; a null pointer is redirected to a
// local string.
Error OrbSDK::InstallImageLocked(const std::string& ip, const std::string& imgUrl,
                                 std::string* step) {
  std::string ignored;
  if (!step) step = &ignored;
  *step = "environment";
  auto tag = ValidImageReference(imgUrl) ? parseImageTag(imgUrl) : std::nullopt;
  if (!tag) return BadImage(ip, imgUrl);
  // The store names archives per reference, so two references with one tag
  // never share a file there; on the device the tag names the file, and the
  // core lock keeps it to one install at a time.
  const std::string device = kDeviceArchiveDir + tag->Version + ".tar";

  // Only a definite yes skips the install. If the query itself fails, the work goes on as if the
  // image were absent.
  auto present = Get_image(ip, imgUrl);
  if (present.ok() && *present) {
    WriteLog(LOG_LEVL_DEBUG, fmt::format("IP:[{}]  镜像[{}]存在无需安装", ip, imgUrl));
    return Error();
  }

  // Starts as a placeholder error because the result must outlive the block that holds the image
  // lock.
  Result<std::string> fetched = Error();
  {
    // Locks are taken core first, then image; taking them the other way round elsewhere could
    // deadlock. The block ends before the upload, so cores that share an image wait for each other
    // only while the archive is fetched.
    std::lock_guard lock(locks_.GetEventLock(imgUrl));
    fetched = EnsureArchive(ip, imgUrl);
  }
  if (!fetched.ok()) {
    *step = "image download";
    WriteLog(LOG_LEVL_ERROR,
             fmt::format("IP:[{}]  下载镜像失败 :{}", ip, fetched.error().Message()));
    return Error("下载镜像失败，请检查网络！", fetched.error());
  }
  const std::string& local = *fetched;

  *step = "image install";
  WriteLog(LOG_LEVL_DEBUG, fmt::format("IP:[{}]  准备分发并安装镜像", ip));
  if (Error e = runner_.FileTransferWithPasswordAuth(options_.user, options_.password, Addr(ip),
                                                     local, device, "upload")) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("IP:[{}]  分发镜像失败:{}", ip, e.Message()));
    return Error("分发镜像失败，请将设备用户密码配置正确！", e);
  }

  WriteLog(LOG_LEVL_DEBUG, fmt::format("IP:[{}]  分发镜像成功，准备安装镜像，创建并启动容器", ip));
  const std::string load = "docker load -i " + device;
  WriteLog(LOG_LEVL_DATA, fmt::format("IP:[{}]  执行命令:{}", ip, load));
  auto loaded = Run(ip, load);
  // A failed load does not return yet, because the uploaded archive still has to be removed from
  // the device.
  if (!loaded.ok()) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("IP:[{}]  镜像安装失败:{}", ip, loaded.error().Message()));
  } else {
    WriteLog(LOG_LEVL_DEBUG, fmt::format("IP:[{}]  镜像安装成功:{}", ip, *loaded));
  }

  const std::string clean = "rm -rf " + device;
  WriteLog(LOG_LEVL_DATA, fmt::format("IP:[{}]  执行命令:{}", ip, clean));
  // A failed cleanup is logged but does not change the outcome, since the image may already be
  // loaded.
  if (auto cleaned = Run(ip, clean); !cleaned.ok()) {
    WriteLog(LOG_LEVL_ERROR,
             fmt::format("IP:[{}]  清除镜像失败:{}", ip, cleaned.error().Message()));
  }
  // Without the image the container cannot be created: the caller must stop.
  if (!loaded.ok()) return Error("镜像安装失败:" + loaded.error().Message(), loaded.error());
  return Error();
}

// Brings one core to the wanted SDK image. Without a container it installs the image and creates
// one; with the same version it probes the service and starts the container if the probe fails;
// with another version it replaces both container and image. The step names the current phase for
// the caller's error report.
Error OrbSDK::Check_core_env(const std::string& ip, std::string* step) {
  std::string ignored;
  if (!step) step = &ignored;
  // One decision run per core at a time: a second run waits and then finds
  // the container the first one made.
  std::lock_guard lock(CoreLock(ip));
  *step = "environment";
  auto env = Get_container_image(ip, options_.container_name);
  if (!env.ok()) {
    // No session at all (connection, host key, login), or a command that
    // failed on the device.
    const std::string& text = env.error().Message();
    // This relies on the wording of the runner's messages. If those prefixes change, connection
    // failures are reported as "environment" instead of "SSH".
    if (text.starts_with("failed to dial") || text.starts_with("failed to create session")) {
      *step = "SSH";
    }
    return env.error();
  }
  // With no sdk_image function set the reference is empty, which the validation on either path
  // below refuses.
  const std::string wanted = options_.sdk_image ? options_.sdk_image() : std::string();
  if (!env->has_value()) {
    if (Error e = InstallImageLocked(ip, wanted, step)) return e;
    *step = "container";
    return CreateContainerLocked(ip, wanted);
  }
  const CoreEnv& core = **env;
  // A container whose image is not a full reference, for example a bare identifier, ends in an
  // error here and is left untouched.
  auto running = ValidImageReference(core.ImageUrl) ? parseImageTag(core.ImageUrl) : std::nullopt;
  if (!running) return BadImage(ip, core.ImageUrl);
  auto target = ValidImageReference(wanted) ? parseImageTag(wanted) : std::nullopt;
  if (!target) return BadImage(ip, wanted);

  // Only the versions are compared, so the same tag under another host or repository counts as up
  // to date.
  if (running->Version == target->Version) {
    if (!Check_addr("http://" + ip + ":" + options_.sdk_port + "/get/" + ip)) {
      WriteLog(LOG_LEVL_DEBUG, fmt::format("IP:[{}]  环境测试通过", ip));
      return Error();
    }
    WriteLog(LOG_LEVL_DEBUG, fmt::format("IP:[{}]  环境测试失败,准备启动", ip));
    *step = "container";
    return Start_container(ip, options_.container_name);
  }
  WriteLog(LOG_LEVL_DEBUG, fmt::format("IP:[{}]  SDK当前安装版本{} 最新版本{} 准备更新", ip,
                                       running->Version, target->Version));
  *step = "container";
  // The order follows docker's rules: a container must stop before it is removed, and be gone
  // before its image can be. If a later step fails, the next run finds no container and takes the
  // install path above.
  if (Error e = Stop_container(ip, core.ContainerId)) return e;
  if (Error e = Remove_container(ip, core.ContainerId)) return e;
  *step = "image install";
  if (Error e = Remove_image(ip, core.ImageUrl)) return e;
  if (Error e = InstallImageLocked(ip, wanted, step)) return e;
  *step = "container";
  return CreateContainerLocked(ip, wanted);
}

}  // namespace korven
