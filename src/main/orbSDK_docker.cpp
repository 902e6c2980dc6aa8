// Container and image management on cores: docker commands over SSH, and the
// image archives that the share root keeps for them.
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "Util.h"
#include "dockerImage.h"
#include "lgCoreLogger.h"
#include "orbSDK.h"

namespace korven {
namespace {

// The device directory that receives uploaded archives.
constexpr const char* kDeviceArchiveDir = "/home/user/";

std::string TrimNewlines(const std::string& s) {
  size_t b = s.find_first_not_of('\n');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('\n');
  return s.substr(b, e - b + 1);
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A container name or identifier as docker prints them.
bool ValidContainerRef(const std::string& s) {
  if (s.empty() || s.size() > 255 || !IsAlnum(s[0])) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// An image identifier as docker prints it, with or without "sha256:".
bool ValidImageId(const std::string& s) {
  std::string hex = s.starts_with("sha256:") ? s.substr(7) : s;
  if (hex.size() < 12 || hex.size() > 64) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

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

// Whether the archive's manifest.json names `ref` among its RepoTags, so that
// loading it creates exactly that image.
bool ArchiveHoldsReference(const std::string& path, const std::string& ref) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) return false;
  archive_entry* entry;
  while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
    if (std::string(archive_entry_pathname(entry)) != "manifest.json") continue;
    if (archive_entry_size(entry) > 4 * 1024 * 1024) return false;
    std::string text;
    char buf[16384];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_array()) return false;
    for (const auto& image : j) {
      if (!image.is_object() || !image.contains("RepoTags") || !image["RepoTags"].is_array())
        continue;
      for (const auto& tag : image["RepoTags"]) {
        if (tag.is_string() && tag.get<std::string>() == ref) return true;
      }
    }
    return false;
  }
  return false;
}

}  // namespace

bool ValidImageReference(const std::string& ref) {
  size_t slash = ref.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  std::string host = ref.substr(0, slash);
  size_t colon = host.find(':');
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
    bool lower_or_digit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!lower_or_digit && c != '.' && c != '_' && c != '-' && c != '/') return false;
  }
  if (tag_colon != std::string::npos) {
    std::string tag = rest.substr(tag_colon + 1);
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
  while (i <= ip.size()) {
    size_t dot = ip.find('.', i);
    std::string part = ip.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    if (part.empty() || part.size() > 3) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    if (std::stoi(part) > 255 || (part.size() > 1 && part[0] == '0')) return false;
    ++parts;
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return parts == 4;
}

std::pair<std::string, std::string> SplitSdkTag(const std::string& tag) {
  size_t us = tag.rfind('_');
  if (us == std::string::npos) return {tag, tag};
  return {tag.substr(0, us), tag.substr(us + 1)};
}

Result<std::string> StageImageArchive(const std::string& image, const std::string& share_root,
                                      const std::string& cache_root,
                                      const ImageDownloader& download) {
  const std::string name = StagedArchiveName(image);
  // Names of their own per download: another task may be staging the same
  // name, and the share root must only ever show whole archives.
  const std::string unique = "." + GenerateUniqueID() + ".part";
  const std::string part = cache_root + name + unique;
  const std::string staged = share_root + name + unique;
  const std::string target = share_root + name;
  if (Error e = download(image, part)) {
    ::unlink(part.c_str());
    return e;
  }
  // A move across file systems copies; the copy lands beside the target and
  // is renamed over it in one step.
  if (Error e = MoveFile(part, staged)) {
    ::unlink(part.c_str());
    ::unlink(staged.c_str());
    return e;
  }
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    Error e(fmt::format("rename {} {}: {}", staged, target, ErrnoText(errno)));
    ::unlink(staged.c_str());
    return e;
  }
  return target;
}

ImageDownloader RegistryDownloader() {
  return
      [](const std::string& image, const std::string& out) { return DownloadImg2Tar(image, out); };
}

std::unique_ptr<OrbSDK> OrbSDK::Open(OrbSdkOptions options, EventMutexManager& locks) {
  auto known_hosts = std::make_unique<KnownHostsStore>(options.known_hosts);
  return std::unique_ptr<OrbSDK>(new OrbSDK(std::move(options), std::move(known_hosts), locks));
}

OrbSDK::OrbSDK(OrbSdkOptions options, std::unique_ptr<KnownHostsStore> known_hosts,
               EventMutexManager& locks)
    : options_(std::move(options)),
      known_hosts_(std::move(known_hosts)),
      ssh_(std::make_unique<SshRunner>(*known_hosts_)),
      runner_(*ssh_),
      locks_(locks),
      download_(RegistryDownloader()) {}

OrbSDK::OrbSDK(OrbSdkOptions options, CommandRunner& runner, EventMutexManager& locks,
               ImageDownloader download)
    : options_(std::move(options)),
      runner_(runner),
      locks_(locks),
      download_(download ? std::move(download) : RegistryDownloader()) {}

OrbSDK::~OrbSDK() = default;

std::mutex& OrbSDK::CoreLock(const std::string& ip) {
  // Image references always hold a "/" and addresses never do, so the two
  // kinds of keys cannot meet in the one registry.
  return locks_.GetEventLock("core " + ip);
}

Result<std::string> OrbSDK::RunLogged(const std::string& ip, const std::string& command,
                                      const char* gap) {
  WriteLog(LOG_LEVL_DATA, fmt::format("IP:[{}]{}执行命令:{}", ip, gap, command));
  auto out = Run(ip, command);
  if (!out.ok()) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("IP:[{}]  执行命令失败:{}", ip, out.error().Message()));
  }
  return out;
}

Result<std::string> OrbSDK::Run(const std::string& ip, const std::string& command) {
  return runner_.PasswordAuth(options_.user, options_.password, Addr(ip), CMD_PRE + command,
                              options_.password + "\n");
}

Result<std::optional<CoreEnv>> OrbSDK::Get_container_image(const std::string& ip,
                                                           const std::string& containerName) {
  if (!ValidContainerRef(containerName)) return BadContainer(ip, containerName);
  const std::string list = "docker ps -aqf name=" + containerName + " 2>/dev/null";
  WriteLog(LOG_LEVL_DATA, fmt::format("IP:[{}] 执行命令:{}", ip, list));
  auto out = Run(ip, list);
  if (!out.ok()) return out.error();
  CoreEnv env;
  env.ContainerId = TrimNewlines(*out);
  if (env.ContainerId.empty()) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("IP:[{}]  容器 {} 不存在", ip, containerName));
    return std::optional<CoreEnv>();
  }
  WriteLog(LOG_LEVL_DEBUG, fmt::format("IP:[{}]  成功获取到容器信息 Name:{} ID:{}", ip,
                                       containerName, env.ContainerId));
  // Several matching containers print several lines; such an answer is no
  // identifier and must not reach the next command line.
  if (!ValidContainerRef(env.ContainerId)) return BadContainer(ip, env.ContainerId);
  auto image = Run(ip, "docker inspect -f '{{.Config.Image}}' " + env.ContainerId + " 2>/dev/null");
  if (!image.ok()) return image.error();
  env.ImageUrl = TrimNewlines(*image);
  WriteLog(LOG_LEVL_DEBUG, fmt::format("IP:[{}]  成功获取到容器及镜像信息 Name:{} ID:{} 镜像:{}",
                                       ip, containerName, env.ContainerId, env.ImageUrl));
  return std::optional<CoreEnv>(std::move(env));
}

Error OrbSDK::Stop_container(const std::string& ip, const std::string& containerID) {
  if (!ValidContainerRef(containerID)) return BadContainer(ip, containerID);
  const std::string cmd = "docker stop " + containerID;
  auto out = RunLogged(ip, cmd, "  ");
  if (!out.ok()) return out.error();
  return Error();
}

Error OrbSDK::Start_container(const std::string& ip, const std::string& containerID) {
  if (!ValidContainerRef(containerID)) return BadContainer(ip, containerID);
  const std::string cmd = "docker start " + containerID;
  auto out = RunLogged(ip, cmd);
  if (!out.ok()) return out.error();
  return Error();
}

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

Error OrbSDK::CreateContainerLocked(const std::string& ip, const std::string& imgUrl) {
  auto tag = ValidImageReference(imgUrl) ? parseImageTag(imgUrl) : std::nullopt;
  if (!tag) return BadImage(ip, imgUrl);
  if (!ValidIPv4(ip)) {
    std::string text = fmt::format("IP:[{}]  设备地址不是有效的IPv4地址", ip);
    WriteLog(LOG_LEVL_ERROR, text);
    return Error(text);
  }
  auto [name, version] = SplitSdkTag(tag->Version);
  if (!ValidContainerRef(options_.container_name)) return BadContainer(ip, options_.container_name);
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
  if (out->find_first_not_of(" \t\r\n") != std::string::npos) return true;
  WriteLog(LOG_LEVL_DEBUG, fmt::format("IP:[{}]  镜像 {} 不存在", ip, imgUrl));
  return false;
}

Error OrbSDK::Remove_image(const std::string& ip, const std::string& imgageID) {
  if (!ValidImageReference(imgageID) && !ValidImageId(imgageID)) return BadImage(ip, imgageID);
  const std::string cmd = "docker image rm " + imgageID;
  auto out = RunLogged(ip, cmd);
  if (!out.ok()) return out.error();
  return Error();
}

Error OrbSDK::EnsureArchive(const std::string& ip, const std::string& imgUrl,
                            const std::string& local) {
  auto exists = File_Exist(local);
  if (exists.ok() && *exists) {
    // Archive names differ per reference; a file under the name that is not
    // this reference's archive (left by an older naming, or broken) would
    // load the wrong image or none, so it is replaced.
    if (ArchiveHoldsReference(local, imgUrl)) {
      WriteLog(LOG_LEVL_DEBUG,
               fmt::format("IP:[{}]  镜像文件存在本地，不需要下载，直接分发安装", ip));
      return Error();
    }
    WriteLog(LOG_LEVL_WARNING,
             fmt::format("IP:[{}]  镜像文件 {} 不是镜像 {} 的归档，重新下载", ip, local, imgUrl));
  }
  auto staged = StageImageArchive(imgUrl, options_.share_root, options_.cache_root, download_);
  if (!staged.ok()) return staged.error();
  return Error();
}

Error OrbSDK::Install_image(const std::string& ip, const std::string& imgUrl) {
  // Two installs on one core would share the device archive path (and load
  // each other's half-uploaded file); installs on different cores go on in
  // parallel.
  std::lock_guard lock(CoreLock(ip));
  return InstallImageLocked(ip, imgUrl);
}

Error OrbSDK::InstallImageLocked(const std::string& ip, const std::string& imgUrl) {
  auto tag = ValidImageReference(imgUrl) ? parseImageTag(imgUrl) : std::nullopt;
  if (!tag) return BadImage(ip, imgUrl);
  // The share root names archives per reference, so two references with one
  // tag never share a file there; on the device the tag names the file, and
  // the core lock keeps it to one install at a time.
  const std::string local = options_.share_root + StagedArchiveName(imgUrl);
  const std::string device = kDeviceArchiveDir + tag->Version + ".tar";

  auto present = Get_image(ip, imgUrl);
  if (present.ok() && *present) {
    WriteLog(LOG_LEVL_DEBUG, fmt::format("IP:[{}]  镜像[{}]存在无需安装", ip, imgUrl));
    return Error();
  }

  Error fetched;
  {
    std::lock_guard lock(locks_.GetEventLock(imgUrl));
    fetched = EnsureArchive(ip, imgUrl, local);
  }
  if (fetched) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("IP:[{}]  下载镜像失败 :{}", ip, fetched.Message()));
    return Error("下载镜像失败，请检查网络！", fetched);
  }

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
  if (!loaded.ok()) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("IP:[{}]  镜像安装失败:{}", ip, loaded.error().Message()));
  } else {
    WriteLog(LOG_LEVL_DEBUG, fmt::format("IP:[{}]  镜像安装成功:{}", ip, *loaded));
  }

  const std::string clean = "rm -rf " + device;
  WriteLog(LOG_LEVL_DATA, fmt::format("IP:[{}]  执行命令:{}", ip, clean));
  if (auto cleaned = Run(ip, clean); !cleaned.ok()) {
    WriteLog(LOG_LEVL_ERROR,
             fmt::format("IP:[{}]  清除镜像失败:{}", ip, cleaned.error().Message()));
  }
  // Without the image the container cannot be created: the caller must stop.
  if (!loaded.ok()) return Error("镜像安装失败:" + loaded.error().Message(), loaded.error());
  return Error();
}

Error OrbSDK::Check_core_env(const std::string& ip) {
  // One decision run per core at a time: a second run waits and then finds
  // the container the first one made.
  std::lock_guard lock(CoreLock(ip));
  auto env = Get_container_image(ip, options_.container_name);
  if (!env.ok()) return env.error();
  const std::string wanted = options_.sdk_image ? options_.sdk_image() : std::string();
  if (!env->has_value()) {
    if (Error e = InstallImageLocked(ip, wanted)) return e;
    return CreateContainerLocked(ip, wanted);
  }
  const CoreEnv& core = **env;
  auto running = ValidImageReference(core.ImageUrl) ? parseImageTag(core.ImageUrl) : std::nullopt;
  if (!running) return BadImage(ip, core.ImageUrl);
  auto target = ValidImageReference(wanted) ? parseImageTag(wanted) : std::nullopt;
  if (!target) return BadImage(ip, wanted);

  if (running->Version == target->Version) {
    if (!Check_addr("http://" + ip + ":" + options_.sdk_port + "/get/" + ip)) {
      WriteLog(LOG_LEVL_DEBUG, fmt::format("IP:[{}]  环境测试通过", ip));
      return Error();
    }
    WriteLog(LOG_LEVL_DEBUG, fmt::format("IP:[{}]  环境测试失败,准备启动", ip));
    return Start_container(ip, options_.container_name);
  }
  WriteLog(LOG_LEVL_DEBUG, fmt::format("IP:[{}]  SDK当前安装版本{} 最新版本{} 准备更新", ip,
                                       running->Version, target->Version));
  if (Error e = Stop_container(ip, core.ContainerId)) return e;
  if (Error e = Remove_container(ip, core.ContainerId)) return e;
  if (Error e = Remove_image(ip, core.ImageUrl)) return e;
  if (Error e = InstallImageLocked(ip, wanted)) return e;
  return CreateContainerLocked(ip, wanted);
}

}  // namespace korven
