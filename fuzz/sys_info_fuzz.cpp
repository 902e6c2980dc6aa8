// Any bytes as the version service's answer: decoding never crashes, leaves
// the information untouched when it refuses the answer, and what it accepted
// can always be written into an answer for the console.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "lgCoreLogger.h"
#include "sysUpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korven::RUNTIME_LOG_LEVL = 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  korven::SysConfig config;
  config.VerInfo.Version = "before";
  if (korven::Error e = korven::DecodeSysInfo(text, config)) {
    if (config.VerInfo.Version != "before" || config.AndroidImg) std::abort();
    return 0;
  }
  // Texts from the service may be broken UTF-8; the answer must still be made.
  korven::AndroidImagesJson(config).dump(-1, ' ', false,
                                         nlohmann::ordered_json::error_handler_t::replace);
  return 0;
}
