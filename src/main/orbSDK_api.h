// The records of the devices' own HTTP APIs: the cluster board's core list
// and the SDK's instance list and command answers, and the two list reads.
//
// Decoding is tolerant: a member that is missing or of the wrong kind keeps
// its zero value, so a device answering oddly never breaks the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace korven {

// One core as the cluster board reports it.
struct Z36Core {
  std::string deviceId;
  std::string ip;
  std::string version;
  int64_t powerStatus = 0;  // 1 on, 0 off
  int64_t position = 0;     // slot number

  // Node status for the power state: 0 -> 6, 1 -> 3, anything else -> 0.
  int8_t Tran_state() const;
};

struct ApiData_Z36Data {
  std::vector<Z36Core> list;
};

struct ApiData_Z36_Ret {
  int64_t code = 0;
  std::string message;
  ApiData_Z36Data data;
};

// One Android instance as the SDK reports it.
struct CoreAndroid {
  std::string id;  // container id
  std::string name;
  std::string ip;
  std::string state;  // "running", "exited", ...
  int64_t index = 0;
  int64_t webrtc = 0;
  int64_t webrtc2 = 0;
  int64_t api_port = 0;
  int64_t ctr_port = 0;
  int64_t adb = 0;

  // Node status for the state: "exited" -> 6, "running" -> 3, other -> 0.
  int8_t Tran_state() const;
};

struct ApiData_Core_Ret {
  int64_t code = 0;
  std::string message;
  std::vector<CoreAndroid> data;
};

struct ApiData_Common {
  int64_t code = 0;
  std::string msg;
};

// Error only when `text` is not JSON: "解析 JSON 数据时出错: %v".
Result<ApiData_Z36_Ret> ParseApiData_Z36_Ret(std::string_view text);
Result<ApiData_Core_Ret> ParseApiData_Core_Ret(std::string_view text);
Result<ApiData_Common> ParseApiData_Common(std::string_view text);

// Fetches `url` with GET: the whole body of a 200 answer, or none when the
// request failed (the getter logs why).
using HttpGetter = std::function<std::optional<std::string>(const std::string& url)>;

// The two list reads of the devices' APIs over an injected getter.
// Thread-safe: nothing changes after construction.
class DeviceApi {
 public:
  // `sdk_port` is the SDK's HTTP port on cores and single boards.
  DeviceApi(HttpGetter get, std::string sdk_port);

  // GET "http://<ip>/coreBoard/info": the board's cores, or none when the
  // request or its decoding fails (logged).
  std::optional<std::vector<Z36Core>> Get_z36_sub_cores(const std::string& ip) const;
  // GET "http://<ip>:<sdk_port>/dc_api/v1/list/<ip>": the instances, or none
  // when the request or its decoding fails (logged).
  std::optional<std::vector<CoreAndroid>> Get_core_sub_android(const std::string& ip) const;

 private:
  const HttpGetter get_;
  const std::string sdk_port_;
};

}  // namespace korven
