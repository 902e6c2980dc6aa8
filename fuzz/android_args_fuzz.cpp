// The batch request's fields ("ids", "args") and the device URLs built from
// them. Besides never crashing:
//  - accepted creation arguments that name an image always give a URL, with
//    exactly the three path values as segments after the core's address and
//    nothing in the path that could start a query or a fragment;
//  - any text taken as an instance name stays one segment of an update URL.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "androidBatch.h"
#include "lgCoreLogger.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The path of `url` below `prefix`: its segments must be `count` and clean.
void CheckPath(const std::string& url, const std::string& prefix, size_t count) {
  Check(url.starts_with(prefix));
  const size_t q = url.find('?', prefix.size());
  Check(q != std::string::npos);
  const std::string path = url.substr(prefix.size(), q - prefix.size());
  Check(path.find_first_of("#?") == std::string::npos);
  Check(static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1 == count);
  Check(url.find('#') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korven::RUNTIME_LOG_LEVL = 0;
  if (size == 0) return 0;
  const bool create = data[0] & 1;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  (void)korven::DecodeBatchIds(text);
  auto args = korven::DecodeAndroidArgs(text, create);
  if (args.ok() && create && args->image_addr) {
    auto url = korven::BatchCreateUrl("10.0.0.7", "81", *args);
    Check(url.ok());
    CheckPath(*url, "http://10.0.0.7:81/dc_api/v1/batch_create/10.0.0.7/", 3);
  }
  korven::ArgsData_Android_Create plain;
  auto update = korven::BatchUpdateUrl("10.0.0.8", "81", text, plain);
  Check(update.ok() == (!text.empty() && text != "." && text != ".."));
  if (update.ok()) CheckPath(*update, "http://10.0.0.8:81/update/10.0.0.8/", 1);
  return 0;
}
