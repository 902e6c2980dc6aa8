#include "yamlStore.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Util.h"
#include "lgCoreLogger.h"

namespace korven {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

Error PathError(const char* op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// ---- Scalar resolution ------------------------------------------------------

bool IsDigits(std::string_view s, bool hex = false) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  return true;
}

std::optional<json> ResolveNumber(const std::string& s) {
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  auto signed_int = [&](std::string_view digits, int base) -> std::optional<json> {
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (p != digits.data() + digits.size()) return std::nullopt;
    if (ec == std::errc() && !neg && u <= static_cast<uint64_t>(INT64_MAX)) {
      return json(static_cast<int64_t>(u));
    }
    if (ec == std::errc() && neg && u <= static_cast<uint64_t>(INT64_MAX) + 1) {
      return json(static_cast<int64_t>(0 - u));
    }
    if (base == 10) return json(std::strtod(s.c_str(), nullptr));  // beyond 64 bits
    return std::nullopt;
  };
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X') && IsDigits(v.substr(2), true)) {
    return signed_int(v.substr(2), 16);
  }
  if (v.size() > 2 && v[0] == '0' && v[1] == 'o' && IsDigits(v.substr(2))) {
    return signed_int(v.substr(2), 8);
  }
  if (IsDigits(v)) return signed_int(v, 10);
  if (v == ".inf" || v == ".Inf" || v == ".INF") {
    return json(neg ? -HUGE_VAL : HUGE_VAL);
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return json(std::nan(""));
  // [digits][.digits][e[sign]digits] with at least one digit before the exponent.
  size_t i = 0, mantissa_digits = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++mantissa_digits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    if (i == v.size()) return std::nullopt;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  }
  if (i != v.size()) return std::nullopt;
  return json(std::strtod(s.c_str(), nullptr));
}

// The value a reader gives an unquoted scalar.
json ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (auto n = ResolveNumber(s)) return *n;
  return s;
}

json ToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      json obj = json::object();
      for (const auto& kv : node) {
        // Later keys win, as when two keys fold to one.
        obj[ToLower(kv.first.Scalar())] = ToJson(kv.second);
      }
      return obj;
    }
    case YAML::NodeType::Sequence: {
      json arr = json::array();
      for (const auto& item : node) arr.push_back(ToJson(item));
      return arr;
    }
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return node.Scalar();
      return ResolvePlain(node.Scalar());
    }
    default:
      return nullptr;
  }
}

// ---- Emitting ---------------------------------------------------------------

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  if (n == 3 && c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
  if (n == 3 && c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
  if (n == 4 && c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
  if (n == 4 && c == 0xF4 && b(i + 1) >= 0x90) return 0;  // > U+10FFFF
  return n;
}

// Characters that YAML readers treat as line breaks or that must not appear
// raw; a text holding one is double-quoted.
std::string_view SpecialEscape(std::string_view seq) {
  if (seq == "\xC2\x85") return "\\N";
  if (seq == "\xE2\x80\xA8") return "\\L";
  if (seq == "\xE2\x80\xA9") return "\\P";
  if (seq == "\xEF\xBB\xBF") return "\\uFEFF";
  return {};
}

bool LooksNumeric(std::string_view s) {
  // Dates, times, versions, addresses and sexagesimal forms that some readers
  // turn into other types.
  if (s.empty()) return false;
  char c0 = s[0];
  bool starts = (c0 >= '0' && c0 <= '9') || ((c0 == '+' || c0 == '-' || c0 == '.') &&
                                             s.size() > 1 && s[1] >= '0' && s[1] <= '9');
  if (!starts) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || std::strchr("_.:+- eEbBxXoOTtZz", c) != nullptr;
  });
}

bool CanBePlain(const std::string& s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (std::strchr("-?:,[]{}#&*!|>'\"%@`", s.front())) return false;
  if (s.rfind("...", 0) == 0) return false;
  static const char* const kOtherTypes[] = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                            "N",  "no",  "No",  "NO",  "on",  "On",
                                            "ON", "off", "Off", "OFF", "=",   "<<"};
  for (const char* w : kOtherTypes) {
    if (s == w) return false;
  }
  if (!ResolvePlain(s).is_string() || LooksNumeric(s)) return false;
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    size_t n = Utf8Len(s, i);
    if (n == 0 || !SpecialEscape(std::string_view(s).substr(i, n)).empty()) return false;
    i += n;
  }
  return true;
}

void AppendQuoted(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // not UTF-8: written as the replacement character
      ++i;
      continue;
    }
    std::string_view seq = std::string_view(s).substr(i, n);
    i += n;
    if (auto esc = SpecialEscape(seq); !esc.empty()) {
      out += esc;
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else {
      out += seq;
    }
  }
  out += '"';
}

void AppendString(std::string& out, const std::string& s) {
  if (CanBePlain(s)) {
    out += s;
  } else {
    AppendQuoted(out, s);
  }
}

void AppendScalar(std::string& out, const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null:
      out += "null";
      break;
    case ordered_json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case ordered_json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case ordered_json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case ordered_json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) {
        out += ".nan";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-.inf" : ".inf";
      } else {
        std::string text = fmt::format("{}", d);  // shortest text that reads back equal
        if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
        out += text;
      }
      break;
    }
    case ordered_json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      break;
    case ordered_json::value_t::array:
      out += "[]";
      break;
    case ordered_json::value_t::object:
      out += "{}";
      break;
    default:
      out += "null";
  }
}

bool IsBlock(const ordered_json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void AppendBlock(std::string& out, const ordered_json& v, size_t indent, bool first_inline);

// After "key:" or "-": a scalar on the same line, a block on the next lines.
void AppendMapValue(std::string& out, const ordered_json& v, size_t indent) {
  if (IsBlock(v)) {
    out += '\n';
    AppendBlock(out, v, indent + 4, false);
  } else {
    out += ' ';
    AppendScalar(out, v);
    out += '\n';
  }
}

void AppendBlock(std::string& out, const ordered_json& v, size_t indent, bool first_inline) {
  bool first = true;
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      if (!(first && first_inline)) out.append(indent, ' ');
      first = false;
      AppendString(out, key);
      out += ':';
      AppendMapValue(out, value, indent);
    }
    return;
  }
  for (const auto& item : v) {
    if (!(first && first_inline)) out.append(indent, ' ');
    first = false;
    out += '-';
    if (IsBlock(item)) {
      out += ' ';
      AppendBlock(out, item, indent + 2, true);
    } else {
      out += ' ';
      AppendScalar(out, item);
      out += '\n';
    }
  }
}

// Converts free-form values with their mapping keys in sorted order (the
// order nlohmann::json keeps them in).
ordered_json Ordered(const json& v) { return ordered_json(v); }

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<nlohmann::json> ParseYamlText(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return ToJson(root);
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
}

std::string EmitYamlText(const nlohmann::ordered_json& doc) {
  std::string out;
  if (IsBlock(doc)) {
    AppendBlock(out, doc, 0, false);
  } else {
    AppendScalar(out, doc);
    out += '\n';
  }
  return out;
}

Error ReplaceFileAtomically(const std::string& path, const std::string& temp_path,
                            const std::string& backup_path, std::string_view content, mode_t mode) {
  int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", temp_path, errno);
  Error err = WriteAll(fd, content, temp_path);
  if (!err && ::fsync(fd) != 0) err = PathError("sync", temp_path, errno);
  if (::close(fd) != 0 && !err) err = PathError("close", temp_path, errno);
  if (err) return err;

  if (!backup_path.empty()) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      // The data file stays in place until the rename below replaces it.
      if (::unlink(backup_path.c_str()) != 0 && errno != ENOENT) {
        return PathError("remove", backup_path, errno);
      }
      if (::link(path.c_str(), backup_path.c_str()) != 0) {
        if (Error e = CopyFileWithMod(path, backup_path)) return e;
      }
    } else if (errno != ENOENT) {
      return PathError("stat", path, errno);
    }
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    return Error(fmt::format("rename {} {}: {}", temp_path, path, ErrnoText(errno)));
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // makes the rename durable; some file systems refuse, which is harmless
    ::close(dfd);
  }
  return Error();
}

// ---- YamlStore --------------------------------------------------------------

YamlStore::YamlStore(std::string dir, std::string name, std::string top_key, Codec* codec,
                     StoreOptions options)
    : dir_(dir.empty() ? "." : std::move(dir)),
      top_key_(ToLower(top_key)),
      file_path_(dir_ + "/" + name + ".yaml"),
      codec_(codec),
      options_(std::move(options)),
      foreign_(std::make_unique<json>(json::object())) {}

YamlStore::~YamlStore() { Stop(); }

Error YamlStore::Load() {
  std::lock_guard flock(mFMutex);
  auto read_error = [&](const Error& reason) {
    if (options_.read_error) return options_.read_error(reason);
    return Error("加载数据出错: " + reason.Message(), reason);
  };

  struct stat st;
  if (::stat(file_path_.c_str(), &st) != 0 && errno == ENOENT) {
    *foreign_ = json::object();
    struct stat dst;
    if (::stat(dir_.c_str(), &dst) != 0 && errno == ENOENT) {
      // On a first start the stores open before the working directories are
      // made; the data file is still created at once.
      std::error_code ec;
      if (std::filesystem::create_directories(dir_, ec)) {
        ::chmod(dir_.c_str(), 0755);
        WriteLog(LOG_LEVL_INFO, fmt::format("目录 {} 创建成功。", dir_));
      }
    }
    if (Error e = WriteDocument(ordered_json::array())) {
      // Nothing is lost yet; the saves report the problem until it is fixed.
      WriteLog(LOG_LEVL_ERROR, fmt::format(fmt::runtime(options_.save_failed), file_path_),
               e.Message());
    }
    decoded_ = codec_->DecodeRecords(json::array()).ok();
    return Error();
  }

  auto text = ReadWholeFile(file_path_);
  if (!text.ok()) return read_error(text.error());
  auto root = ParseYamlText(*text);
  if (!root.ok()) return read_error(root.error());
  if (root->is_null()) *root = json::object();
  if (!root->is_object()) {
    return read_error(Error(fmt::format("{}: the document is not a mapping", file_path_)));
  }
  json list = nullptr;
  if (auto it = root->find(top_key_); it != root->end()) {
    list = std::move(*it);
    root->erase(it);
  }
  *foreign_ = std::move(*root);

  Error decode = codec_->DecodeRecords(list);
  decoded_ = decode.ok();
  if (!decoded_) {
    // Keep the operator's file before any save can replace it.
    std::string aside = fmt::format("{}.corrupt-{}.yaml", file_path_, options_.clock());
    Error copy = CopyFileWithMod(file_path_, aside);
    WriteLog(LOG_LEVL_ERROR, fmt::format("数据文件[{}]解码出错: {}", file_path_, decode.Message()),
             copy ? fmt::format("另存失败: {}", copy.Message())
                  : fmt::format("原文件已另存为 {}", aside));
  }
  return Error();
}

Error YamlStore::WriteDocument(const nlohmann::ordered_json& list) {
  // Top-level keys in sorted order, the records' key among them.
  json keys = *foreign_;
  keys[top_key_] = nullptr;
  ordered_json doc = ordered_json::object();
  for (const auto& [key, value] : keys.items()) {
    if (key == top_key_) {
      doc[key] = list;
    } else {
      doc[key] = Ordered(value);
    }
  }
  return ReplaceFileAtomically(file_path_, TempPath(), BackupPath(), EmitYamlText(doc));
}

void YamlStore::StartSaveTask() {
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token st) {
    for (;;) {
      {
        std::unique_lock lk(task_mu_);
        task_cv_.wait_for(lk, st, options_.tick, [] { return false; });
      }
      if (st.stop_requested()) return;
      RunSaveTick();
    }
  });
}

void YamlStore::Stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

void YamlStore::SetNeedSave() {
  std::lock_guard lock(mMutex);
  ++mChangeCount;
}

int YamlStore::ChangeCount() const {
  std::lock_guard lock(mMutex);
  return mChangeCount;
}

int64_t YamlStore::SaveTime() const {
  std::lock_guard lock(mMutex);
  return mSaveTime;
}

Error YamlStore::SaveToYaml() {
  {
    std::lock_guard lock(mMutex);
    mChangeCount = 0;
    mSaveTime = options_.clock();
  }
  std::lock_guard flock(mFMutex);
  Error err = WriteDocument(codec_->EncodeRecords());
  if (err) {
    WriteLog(LOG_LEVL_ERROR, fmt::format(fmt::runtime(options_.save_failed), file_path_),
             err.Message());
  } else {
    WriteLog(LOG_LEVL_INFO, fmt::format(fmt::runtime(options_.save_ok), file_path_));
  }
  return err;
}

bool YamlStore::RunSaveTick() {
  {
    std::lock_guard lock(mMutex);
    if (mChangeCount < 1 || options_.clock() - mSaveTime <= options_.min_gap_seconds) return false;
  }
  SaveToYaml();
  return true;
}

// ---- RecordReader -----------------------------------------------------------

RecordReader::RecordReader(const nlohmann::json& record) : record_(&record) {
  if (!record.is_object()) {
    error_ = Error(fmt::format("expected a mapping, got {}",
                               record.dump(-1, ' ', false, json::error_handler_t::replace)));
  }
}

const nlohmann::json* RecordReader::Find(std::string_view key) const {
  if (!record_->is_object()) return nullptr;
  if (auto it = record_->find(key); it != record_->end()) return &*it;
  std::string lower = ToLower(key);
  for (const auto& [k, v] : record_->items()) {
    if (ToLower(k) == lower) return &v;
  }
  return nullptr;
}

std::string RecordReader::String(std::string_view key) {
  const json* v = Find(key);
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "1" : "0";
  if (v->is_number_float()) return fmt::format("{}", v->get<double>());
  if (v->is_number()) return v->dump();
  if (!error_) error_ = Error(fmt::format("'{}' expected a text, got {}", key, v->type_name()));
  return "";
}

int64_t RecordReader::Int(std::string_view key) {
  const json* v = Find(key);
  if (!v || v->is_null()) return 0;
  if (auto n = JsonInt64(*v)) return *n;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (s.empty()) return 0;
    if (auto n = ResolveNumber(s); n && n->is_number_integer()) return n->get<int64_t>();
  }
  if (!error_) {
    error_ = Error(fmt::format("cannot parse '{}' as int: {}", key,
                               v->dump(-1, ' ', false, json::error_handler_t::replace)));
  }
  return 0;
}

}  // namespace korven
