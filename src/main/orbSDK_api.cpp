/*
 * Asks devices over HTTP for the cores of a board or the Android instances of a core, and decodes
 * the JSON answers into plain structs. DeviceApi builds the URL, hands the body to the matching
 * parser and logs a parse failure. Single fields are read leniently, but a missing list fails the
 * whole answer, so callers can tell "no answer" from "nothing there".
 */
#include "orbSDK_api.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "Util.h"
#include "lgCoreLogger.h"
#include "nodeTypes.h"

namespace korven {
namespace {

using json = nlohmann::json;

// Returns a reference into obj, or to a static null when obj is no object or lacks the key.
// Lookups can thus be chained without checks, but obj must outlive the result.
const json& Member(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::string Text(const json& obj, const char* key) {
  const json& v = Member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

int64_t Int(const json& obj, const char* key) {
  // A missing or unconvertible value reads as 0, so it cannot be told from a real 0.
  return JsonInt64(Member(obj, key)).value_or(0);
}

Result<json> ParseJson(std::string_view text) {
  // Turns the library's exceptions into an Error, so a malformed body does not throw out of the
  // parsers.
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return Error(fmt::format("解析 JSON 数据时出错: {}", e.what()));
  }
}

// An answer without its list ({"code":500,"message":"busy"}) says nothing
// about what the device runs. Read as an empty list it would make the caller
// remove every node below the device, so it is an error instead.
Error NoList(const json& answer) {
  std::string message = Text(answer, "message");
  // Limits how much device-supplied text reaches the log to 200 bytes.
  if (message.size() > 200) message.resize(200);
  return Error(
      fmt::format("解析 JSON 数据时出错: the answer carries no list (code {}, message \"{}\")",
                  Int(answer, "code"), message));
}

Z36Core DecodeZ36Core(const json& j) {
  Z36Core c;
  c.deviceId = Text(j, "deviceId");
  c.ip = Text(j, "ip");
  c.version = Text(j, "version");
  c.powerStatus = Int(j, "powerStatus");
  c.position = Int(j, "position");
  return c;
}

CoreAndroid DecodeCoreAndroid(const json& j) {
  CoreAndroid a;
  a.id = Text(j, "id");
  a.name = Text(j, "name");
  a.ip = Text(j, "ip");
  a.state = Text(j, "state");
  a.index = Int(j, "index");
  a.webrtc = Int(j, "webrtc");
  a.webrtc2 = Int(j, "webrtc2");
  a.api_port = Int(j, "api_port");
  a.ctr_port = Int(j, "ctr_port");
  a.adb = Int(j, "adb");
  return a;
}

}  // namespace

int8_t Z36Core::Tran_state() const {
  // Values other than 0 and 1 map to NS_NONE instead of being guessed as on or off.
  if (powerStatus == 0) return NS_SHUTDOWN;
  if (powerStatus == 1) return NS_RELAX;
  return NS_NONE;
}

int8_t CoreAndroid::Tran_state() const {
  if (state == "exited") return NS_SHUTDOWN;
  if (state == "running") return NS_RELAX;
  return NS_NONE;
}

Result<ApiData_Z36_Ret> ParseApiData_Z36_Ret(std::string_view text) {
  auto j = ParseJson(text);
  if (!j.ok()) return j.error();
  ApiData_Z36_Ret ret;
  ret.code = Int(*j, "code");
  ret.message = Text(*j, "message");
  // The list sits one level deeper here, in data.list; for a core "data" is itself the list.
  const json& list = Member(Member(*j, "data"), "list");
  if (!list.is_array()) return NoList(*j);
  for (const json& item : list) ret.data.list.push_back(DecodeZ36Core(item));
  return ret;
}

Result<ApiData_Core_Ret> ParseApiData_Core_Ret(std::string_view text) {
  auto j = ParseJson(text);
  if (!j.ok()) return j.error();
  ApiData_Core_Ret ret;
  ret.code = Int(*j, "code");
  ret.message = Text(*j, "message");
  const json& list = Member(*j, "data");
  if (!list.is_array()) return NoList(*j);
  for (const json& item : list) ret.data.push_back(DecodeCoreAndroid(item));
  return ret;
}

// Reads "msg", not "message" as the list answers do, and requires no list: an empty object gives
// code 0 and an empty text.
Result<ApiData_Common> ParseApiData_Common(std::string_view text) {
  auto j = ParseJson(text);
  if (!j.ok()) return j.error();
  ApiData_Common ret;
  ret.code = Int(*j, "code");
  ret.msg = Text(*j, "msg");
  return ret;
}

DeviceApi::DeviceApi(HttpGetter get, std::string sdk_port)
    : get_(std::move(get)), sdk_port_(std::move(sdk_port)) {}

// Nothing means the request failed or the answer was unusable; an empty vector means the device
// reported no cores. Callers must keep the two apart.
std::optional<std::vector<Z36Core>> DeviceApi::Get_z36_sub_cores(const std::string& ip) const {
  auto body = get_("http://" + ip + "/coreBoard/info");
  if (!body) return std::nullopt;
  auto ret = ParseApiData_Z36_Ret(*body);
  if (!ret.ok()) {
    WriteLog(LOG_LEVL_ERROR, ret.error().Message());
    return std::nullopt;
  }
  return std::move(ret->data.list);
}

std::optional<std::vector<CoreAndroid>> DeviceApi::Get_core_sub_android(
    const std::string& ip) const {
  // The address appears twice, as the host and as the last path segment.
  auto body = get_("http://" + ip + ":" + sdk_port_ + "/dc_api/v1/list/" + ip);
  if (!body) return std::nullopt;
  auto ret = ParseApiData_Core_Ret(*body);
  if (!ret.ok()) {
    WriteLog(LOG_LEVL_ERROR, ret.error().Message());
    return std::nullopt;
  }
  return std::move(ret->data);
}

}  // namespace korven
