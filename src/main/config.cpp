#include "config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Util.h"
#include "lgCoreLogger.h"

namespace korven {
namespace {

void Flatten(const YAML::Node& node, const std::string& prefix,
             std::map<std::string, std::string>& out) {
  if (node.IsMap()) {
    for (const auto& kv : node) {
      std::string key = ToLower(kv.first.as<std::string>(""));
      Flatten(kv.second, prefix.empty() ? key : prefix + "." + key, out);
    }
  } else if (node.IsScalar()) {
    out[prefix] = node.Scalar();
  }
  // A key written without a value counts as absent: its setting keeps the
  // value it has.
}

// KORVEN_<key>; unset and empty count as absent alike, since service
// managers often write the variable with nothing after "=".
std::optional<std::string> EnvSetting(const std::string& key) {
  const char* v = std::getenv(("KORVEN_" + key).c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

Error ConfigStore::Load(const std::string& file) {
  std::map<std::string, std::string> values;
  try {
    YAML::Node root = YAML::LoadFile(file);
    Flatten(root, "", values);
  } catch (const YAML::BadFile&) {
    return Error(fmt::format("open {}: {}", file, strerror(errno ? errno : ENOENT)));
  } catch (const YAML::Exception& e) {
    return Error(fmt::format("While parsing config: {}", e.what()));
  }
  file_ = file;
  values_ = std::move(values);
  return Error();
}

void ConfigStore::SetDefault(const std::string& key, const std::string& value) {
  defaults_[ToLower(key)] = value;
}

bool ConfigStore::Has(const std::string& key) const {
  std::string k = ToLower(key);
  return values_.count(k) || defaults_.count(k);
}

std::string ConfigStore::GetString(const std::string& key) const {
  std::string k = ToLower(key);
  if (auto it = values_.find(k); it != values_.end()) return it->second;
  if (auto it = defaults_.find(k); it != defaults_.end()) return it->second;
  return "";
}

int64_t ConfigStore::GetInt64(const std::string& key) const {
  std::string text = GetString(key);
  // Surrounding blanks are tolerated, anything else makes the value 0.
  auto b = text.find_first_not_of(" \t");
  auto e = text.find_last_not_of(" \t");
  if (b == std::string::npos) return 0;
  text = text.substr(b, e - b + 1);
  int64_t v = 0;
  const char* first = text.data();
  if (*first == '+') ++first;
  auto [p, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

bool Load_MainConfig(ConfigStore& config, Error* err) {
  ConfigStore loaded = config;
  if (Error e = loaded.Load(config.File())) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("加载配置文件失败：{} {}", config.File(), e.Message()));
    if (err) *err = e;
    return false;
  }
  config = std::move(loaded);
  config.SetDefault("Main.PROXY_HTTP_PORT", PROXY_HTTP_PORT);
  config.SetDefault("Main.LOGIN_EXPIRE_TIME", std::to_string(LOGIN_EXPIRE_TIME));
  config.SetDefault("Main.VESTRAL_ROOT", VESTRAL_ROOT);
  config.SetDefault("Main.SHARE_ROOT", SHARE_ROOT);
  PROXY_HTTP_PORT = config.GetString("Main.PROXY_HTTP_PORT");
  LOGIN_EXPIRE_TIME = config.GetInt64("Main.LOGIN_EXPIRE_TIME");
  VESTRAL_ROOT = config.GetString("Main.VESTRAL_ROOT");
  SHARE_ROOT = config.GetString("Main.SHARE_ROOT");
  return true;
}

void Init_Config(const std::string& path) {
  WriteLog(LOG_LEVL_INFO, fmt::format("初始化配置文件路径：{}", path));
  ConfigStore config;
  config.SetFile(path + "main.yaml");
  struct stat st;
  if (::stat(config.File().c_str(), &st) == 0) Load_MainConfig(config);
  // The environment wins over the file, as for the installation settings.
  if (auto v = EnvSetting("PROXY_HTTP_PORT")) PROXY_HTTP_PORT = *v;
  if (auto v = EnvSetting("LOGIN_EXPIRE_TIME")) {
    ConfigStore env;
    env.SetDefault("v", *v);
    LOGIN_EXPIRE_TIME = env.GetInt64("v");
  }
  if (auto v = EnvSetting("VESTRAL_ROOT")) VESTRAL_ROOT = *v;
  if (auto v = EnvSetting("SHARE_ROOT")) SHARE_ROOT = *v;

  for (const std::string* dir : {&CONFIG_PATH, &CACHE_PATH, &SHARE_ROOT, &VESTRAL_ROOT}) {
    if (::stat(dir->c_str(), &st) == 0 || errno != ENOENT) continue;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (!ec) {
      ::chmod(dir->c_str(), 0755);
      WriteLog(LOG_LEVL_INFO, fmt::format("目录 {} 创建成功。", *dir));
    } else if (ec == std::errc::file_exists) {
      WriteLog(LOG_LEVL_INFO, fmt::format("目录 {} 已经存在。", *dir));
    } else {
      WriteLog(LOG_LEVL_INFO,
               fmt::format("创建目录 {} 时出错：mkdir {}: {}", *dir, *dir, ec.message()));
    }
  }
}

void LoadInstallSettings(const std::string& config_dir) {
  ConfigStore config;
  std::string file = config_dir + "main.yaml";
  struct stat st;
  // A broken file is reported once, by Init_Config, which reads it again.
  if (::stat(file.c_str(), &st) == 0) config.Load(file);
  auto value = [&](const char* key) -> std::optional<std::string> {
    if (auto env = EnvSetting(key)) return env;
    std::string k = std::string("Main.") + key;
    if (config.Has(k)) return config.GetString(k);
    return std::nullopt;
  };
  if (auto v = value("INIT_ADMIN_PWD"); v && !v->empty()) INIT_ADMIN_PWD = *v;
  if (auto v = value("PWD_SALT"); v && !v->empty()) PWD_SALT = *v;
  if (auto v = value("ORB_SYS_PWD")) ORB_SYS_PWD = *v;
  if (auto v = value("ORB_SDK_IMAGE"); v && !v->empty()) ORB_SDK_IMAGE.Set(*v);
  if (auto v = value("VERSION_INFO_URL"); v && !v->empty()) VERSION_INFO_URL = *v;
  // A limit that is not a positive number keeps its built-in value: a cap of
  // 0 would let nobody in.
  for (auto [key, setting] :
       {std::pair{"MAX_CONNECTIONS", &MAX_CONNECTIONS}, std::pair{"MAX_STREAMS", &MAX_STREAMS},
        std::pair{"MAX_CONNECTIONS_PER_ADDRESS", &MAX_CONNECTIONS_PER_ADDRESS},
        std::pair{"WS_HANDSHAKE_TIMEOUT", &WS_HANDSHAKE_TIMEOUT}}) {
    auto v = value(key);
    if (!v) continue;
    ConfigStore parse;
    parse.SetDefault("v", *v);
    if (const int64_t n = parse.GetInt64("v"); n > 0) {
      *setting = n;
    } else {
      WriteLog(LOG_LEVL_ERROR,
               fmt::format("配置项{}的值无效，使用默认值{}: {}", key, *setting, *v));
    }
  }
}

namespace {
std::mutex& WetUrlMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

void SetWetUrl(std::string url) {
  std::lock_guard lock(WetUrlMutex());
  WET_URL = std::move(url);
}

std::string WetUrl() {
  std::lock_guard lock(WetUrlMutex());
  return WET_URL;
}

}  // namespace korven
