/*
 * Reads settings from a YAML file and from KORVEN_ environment variables into process-wide
 * settings variables. ConfigStore keeps the file's values apart from the defaults, under
 * lower-case dotted keys, and the parse functions turn their text into sizes, switches and disk
 * reserves. Init_Config and LoadInstallSettings each read main.yaml for a different set of
 * settings; in both, the environment beats the file, and a setting named in neither keeps its
 * current value. Init_Config also creates missing directories, and TightenConfigDir closes the
 * configuration directory to other users.
 */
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
#include <tuple>

#include "Util.h"
#include "lgCoreLogger.h"

namespace korven {
namespace {

// Recurses through nested maps and joins the lower-cased keys with dots, so SHARE_ROOT under Main
// is stored as "main.share_root". Lists are dropped, because only maps and scalars are handled.
void Flatten(const YAML::Node& node, const std::string& prefix,
             std::map<std::string, std::string>& out) {
  if (node.IsMap()) {
    for (const auto& kv : node) {
      std::string key = ToLower(kv.first.as<std::string>(""));
      Flatten(kv.second, prefix.empty() ? key : prefix + "." + key, out);
    }
  } else if (node.IsScalar()) {
    // Keys that differ only in case end up in one entry, and the later one in the file wins.
    out[prefix] = node.Scalar();
  }
  // A key written without a value counts as absent: its setting keeps the
  // value it has.
}

// KORVEN_<key>; unset and empty count as absent alike, since service
// managers often write the variable with nothing after "=".
std::optional<std::string> EnvSetting(const std::string& key) {
  // The key is appended as written, and variable names are case-sensitive on Linux, unlike the
  // keys of ConfigStore.
  const char* v = std::getenv(("KORVEN_" + key).c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The result points into the caller's text and must not outlive it.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Reads a whole number, then an optional unit in powers of 1024: "10 MiB" gives n = 10 and unit
// "mib", cut to "m", so 10 << 20 = 10485760. Fractions fail, since "1.5G" leaves ".5g" as the
// unit.
Result<uint64_t> ParseByteSize(std::string_view text) {
  const std::string_view t = TrimBlanks(text);
  auto invalid = [&] {
    return Error(fmt::format("\"{}\" is no size (bytes, or a number with K, M, G or T)", text));
  };
  uint64_t n = 0;
  // For an unsigned type from_chars takes no sign, so "-1" is refused here instead of wrapping
  // round to a huge size; a number beyond 64 bits sets ec.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end == t.data()) return invalid();
  std::string unit = ToLower(TrimBlanks(std::string_view(end, t.data() + t.size() - end)));
  // "KiB", "KB" and "K" all reduce to "k" and mean 1024. A lone "b" is kept for the check below,
  // while a bare "ib" has no unit left and is refused.
  if (unit.ends_with("ib")) {
    unit.resize(unit.size() - 2);
    if (unit.empty()) return invalid();
  } else if (unit.size() > 1 && unit.ends_with("b")) {
    unit.pop_back();
  }
  int shift = 0;
  if (unit == "k") {
    shift = 10;
  } else if (unit == "m") {
    shift = 20;
  } else if (unit == "g") {
    shift = 30;
  } else if (unit == "t") {
    shift = 40;
  } else if (!unit.empty() && unit != "b") {
    return invalid();
  }
  // Checked before shifting, because the shift would silently drop high bits. With T the largest
  // accepted number is 16777215, which is UINT64_MAX >> 40.
  if (shift > 0 && n > (UINT64_MAX >> shift)) return invalid();
  return n << shift;
}

// Anything unknown, empty text included, gives nullopt rather than false, so that the caller can
// keep its setting.
std::optional<bool> ParseSwitch(std::string_view text) {
  const std::string t = ToLower(TrimBlanks(text));
  if (t == "true" || t == "yes" || t == "on" || t == "1") return true;
  if (t == "false" || t == "no" || t == "off" || t == "0") return false;
  return std::nullopt;
}

// Fills the member that the text does not give with its upper end: "5%" becomes {UINT64_MAX, 0.05}
// and "2G" becomes {2147483648, 1.0}.
Result<DiskReserve> ParseDiskReserve(std::string_view text) {
  const std::string_view t = TrimBlanks(text);
  if (t.ends_with('%')) {
    const std::string_view num = TrimBlanks(t.substr(0, t.size() - 1));
    double percent = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), percent);
    // Written as !(percent >= 0) because from_chars also reads "nan" into a double, and a plain
    // percent < 0 would let that through.
    if (num.empty() || ec != std::errc() || end != num.data() + num.size() || !(percent >= 0) ||
        percent > 100) {
      return Error(fmt::format("\"{}\" is no percentage from 0% to 100%", text));
    }
    return DiskReserve{UINT64_MAX, percent / 100};
  }
  auto bytes = ParseByteSize(t);
  if (!bytes.ok()) return bytes.error();
  return DiskReserve{*bytes, 1.0};
}

// Parses into a local map and stores it only at the end, so a failed load leaves the previous file
// name and values in place. A successful one replaces the values as a whole, without merging, and
// does not touch the defaults.
Error ConfigStore::Load(const std::string& file) {
  std::map<std::string, std::string> values;
  try {
    YAML::Node root = YAML::LoadFile(file);
    Flatten(root, "", values);
  } catch (const YAML::BadFile&) {
    // The exception carries no system error, so errno supplies the reason; ENOENT stands in when
    // errno is 0, which would otherwise read as success.
    return Error(fmt::format("open {}: {}", file, strerror(errno ? errno : ENOENT)));
  } catch (const YAML::Exception& e) {
    return Error(fmt::format("While parsing config: {}", e.what()));
  }
  file_ = file;
  values_ = std::move(values);
  return Error();
}

// Defaults live in their own map, so a value from the file wins whichever of the two was set
// first.
void ConfigStore::SetDefault(const std::string& key, const std::string& value) {
  defaults_[ToLower(key)] = value;
}

bool ConfigStore::Has(const std::string& key) const {
  std::string k = ToLower(key);
  return values_.count(k) || defaults_.count(k);
}

// An absent key and an empty value both give ""; callers that must tell them apart ask Has first.
std::string ConfigStore::GetString(const std::string& key) const {
  std::string k = ToLower(key);
  if (auto it = values_.find(k); it != values_.end()) return it->second;
  if (auto it = defaults_.find(k); it != defaults_.end()) return it->second;
  return "";
}

// Gives 0 for an absent key, for text such as "12x" and for a number out of range, so a caller
// that needs to know a real 0 must look at the text itself.
int64_t ConfigStore::GetInt64(const std::string& key) const {
  std::string text = GetString(key);
  // Surrounding blanks are tolerated, anything else makes the value 0.
  auto b = text.find_first_not_of(" \t");
  auto e = text.find_last_not_of(" \t");
  if (b == std::string::npos) return 0;
  text = text.substr(b, e - b + 1);
  int64_t v = 0;
  const char* first = text.data();
  // from_chars accepts a minus but no plus, so the plus is skipped by hand.
  if (*first == '+') ++first;
  auto [p, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

// Loads into a copy, so that on failure both config and the settings variables stay as they were.
// err may be null. config must already know its file name.
bool Load_MainConfig(ConfigStore& config, Error* err) {
  ConfigStore loaded = config;
  if (Error e = loaded.Load(config.File())) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("加载配置文件失败：{} {}", config.File(), e.Message()));
    if (err) *err = e;
    return false;
  }
  config = std::move(loaded);
  // The current settings become the defaults before they are read back, so a key missing from the
  // file keeps its present value instead of turning into "" or 0.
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
  // Plain concatenation: path has to end with a slash.
  config.SetFile(path + "main.yaml");
  struct stat st;
  if (::stat(config.File().c_str(), &st) == 0) Load_MainConfig(config);
  // The environment wins over the file, as for the installation settings.
  if (auto v = EnvSetting("PROXY_HTTP_PORT")) PROXY_HTTP_PORT = *v;
  if (auto v = EnvSetting("LOGIN_EXPIRE_TIME")) {
    // A throwaway store serves as the number parser, so the variable follows the same rules as the
    // file.
    ConfigStore env;
    env.SetDefault("v", *v);
    LOGIN_EXPIRE_TIME = env.GetInt64("v");
  }
  if (auto v = EnvSetting("VESTRAL_ROOT")) VESTRAL_ROOT = *v;
  if (auto v = EnvSetting("SHARE_ROOT")) SHARE_ROOT = *v;

  // Runs after the overrides, so the directories made are the ones finally configured. The list
  // holds addresses, which lets the loop recognise CONFIG_PATH even if another setting has the
  // same text.
  for (const std::string* dir : {&CONFIG_PATH, &CACHE_PATH, &SHARE_ROOT, &VESTRAL_ROOT}) {
    if (::stat(dir->c_str(), &st) == 0 || errno != ENOENT) continue;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (!ec) {
      // The configuration holds digests, grants and host keys.
      ::chmod(dir->c_str(), dir == &CONFIG_PATH ? 0700 : 0755);
      WriteLog(LOG_LEVL_INFO, fmt::format("目录 {} 创建成功。", *dir));
    } else if (ec == std::errc::file_exists) {
      WriteLog(LOG_LEVL_INFO, fmt::format("目录 {} 已经存在。", *dir));
    } else {
      WriteLog(LOG_LEVL_INFO,
               fmt::format("创建目录 {} 时出错：mkdir {}: {}", *dir, *dir, ec.message()));
    }
  }
}

// Removes the group and other permissions below the directory, for example 0644 to 0600 and 0755
// to 0700, and returns how many entries were really changed.
int TightenConfigDir(const std::string& config_dir) {
  namespace fs = std::filesystem;
  const fs::path root = config_dir.empty() ? fs::path(".") : fs::path(config_dir);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return 0;
  int changed = 0;
  auto tighten = [&](const fs::path& path) {
    struct stat st;
    // Links are not followed: what they point to is not korven's to change.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
    if ((st.st_mode & 077) == 0) return;
    if (::chmod(path.c_str(), st.st_mode & 07700) == 0) ++changed;
  };
  tighten(root);
  // The iterator does not descend into linked directories by default, which matches the rule for
  // links above. An error ends the walk, but what was tightened before it stays so.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Only the main.yaml directly in the root keeps its mode; one in a subdirectory is tightened
    // like other files.
    if (it.depth() == 0 && it->path().filename() == "main.yaml") continue;
    tighten(it->path());
  }
  if (changed > 0) {
    WriteLog(LOG_LEVL_INFO,
             fmt::format("配置目录 {} 中 {} 个文件或目录原先其他用户也可读取，已改为仅属主可访问",
                         config_dir, changed));
  }
  return changed;
}

void LoadInstallSettings(const std::string& config_dir) {
  ConfigStore config;
  std::string file = config_dir + "main.yaml";
  struct stat st;
  // A broken file is reported once, by Init_Config, which reads it again.
  if (::stat(file.c_str(), &st) == 0) config.Load(file);
  // Looks in the environment first, then in the file under "Main."; nullopt means that neither
  // names the key and the setting stays.
  auto value = [&](const char* key) -> std::optional<std::string> {
    if (auto env = EnvSetting(key)) return env;
    std::string k = std::string("Main.") + key;
    if (config.Has(k)) return config.GetString(k);
    return std::nullopt;
  };
  if (auto v = value("INIT_ADMIN_PWD"); v && !v->empty()) INIT_ADMIN_PWD = *v;
  if (auto v = value("PWD_SALT"); v && !v->empty()) PWD_SALT = *v;
  // Unlike its neighbours this setting also accepts an empty value, which can only come from the
  // file, since an empty variable counts as absent.
  if (auto v = value("ORB_SYS_PWD")) ORB_SYS_PWD = *v;
  if (auto v = value("ORB_SDK_IMAGE"); v && !v->empty()) ORB_SDK_IMAGE.Set(*v);
  if (auto v = value("VERSION_INFO_URL"); v && !v->empty()) VERSION_INFO_URL = *v;
  // A value that does not parse keeps the setting as it is: an upload limit
  // turned off by a typing error would go unnoticed.
  auto parsed = [&](const char* key, auto parse, auto& setting) {
    auto v = value(key);
    if (!v || v->empty()) return;
    auto p = parse(*v);
    if (p.ok()) {
      setting = *p;
    } else {
      WriteLog(LOG_LEVL_ERROR,
               fmt::format("配置项 {} 无效，保持原值：{}", key, p.error().Message()));
    }
  };
  parsed("UPLOAD_MIN_FREE", ParseDiskReserve, UPLOAD_MIN_FREE);
  parsed("UPLOAD_UNAUTH_PER_ADDRESS", ParseByteSize, UPLOAD_UNAUTH_PER_ADDRESS);
  parsed("UPLOAD_UNAUTH_TOTAL", ParseByteSize, UPLOAD_UNAUTH_TOTAL);
  // A limit that is not a positive number keeps its built-in value: a cap of
  // 0 would let nobody in.
  for (auto [key, setting] :
       {std::pair{"MAX_CONNECTIONS", &MAX_CONNECTIONS}, std::pair{"MAX_STREAMS", &MAX_STREAMS},
        std::pair{"MAX_CONNECTIONS_PER_ADDRESS", &MAX_CONNECTIONS_PER_ADDRESS},
        std::pair{"WS_HANDSHAKE_TIMEOUT", &WS_HANDSHAKE_TIMEOUT},
        std::pair{"API_TOKEN_MAX_DAYS", &API_TOKEN_MAX_DAYS}}) {
    auto v = value(key);
    if (!v) continue;
    ConfigStore parse;
    parse.SetDefault("v", *v);
    // Unreadable text parses as 0, so this one test turns away "10x", "0" and "-3" alike.
    if (const int64_t n = parse.GetInt64("v"); n > 0) {
      *setting = n;
    } else {
      WriteLog(LOG_LEVL_ERROR,
               fmt::format("配置项{}的值无效，使用默认值{}: {}", key, *setting, *v));
    }
  }
  // 0 is allowed here: no liveness probes, no frames kept, audit files kept
  // for ever. A value beyond its cap is taken as the cap.
  for (auto [key, setting, cap] :
       {std::tuple{"PROBE_INTERVAL", &PROBE_INTERVAL, int64_t{86400}},
        std::tuple{"EVENT_REPLAY_FRAMES", &EVENT_REPLAY_FRAMES, int64_t{1000000}},
        std::tuple{"EVENT_REPLAY_SECONDS", &EVENT_REPLAY_SECONDS, int64_t{86400}},
        std::tuple{"AUDIT_RETENTION_DAYS", &AUDIT_RETENTION_DAYS, int64_t{36500}}}) {
    auto v = value(key);
    if (!v) continue;
    ConfigStore parse;
    parse.SetDefault("v", *v);
    const int64_t n = parse.GetInt64("v");
    // GetInt64 also returns 0 for unreadable text, so a wanted zero is recognised by the exact
    // text "0"; "00" is refused. With the cap, a PROBE_INTERVAL of 100000 becomes 86400.
    if (n > 0 || *v == "0") {
      *setting = std::min<int64_t>(n, cap);
    } else {
      WriteLog(LOG_LEVL_ERROR,
               fmt::format("配置项{}的值无效，使用默认值{}: {}", key, *setting, *v));
    }
  }
  if (auto v = value("AUDIT_ENABLED"); v && !v->empty()) {
    if (auto on = ParseSwitch(*v)) {
      AUDIT_ENABLED = *on;
    } else {
      WriteLog(LOG_LEVL_ERROR, fmt::format("配置项AUDIT_ENABLED的值无效，使用默认值{}: {}",
                                           AUDIT_ENABLED ? "true" : "false", *v));
    }
  }
}

namespace {
// A function-local static is initialised on first use, thread-safely, so the lock is ready however
// early a caller comes.
std::mutex& WetUrlMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

void SetWetUrl(std::string url) {
  std::lock_guard lock(WetUrlMutex());
  WET_URL = std::move(url);
}

// Returns a copy made under the lock; a reference could be read while SetWetUrl replaces the text.
std::string WetUrl() {
  std::lock_guard lock(WetUrlMutex());
  return WET_URL;
}

}  // namespace korven
