// Event ids and heartbeats as browsers send them ("Last-Event-ID", "since",
// "heartbeat"): parsing never crashes, an id that parses is written to a
// text that reads back as the same id, and a heartbeat is always within its
// clamp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sse_replay.h"

namespace {

void Check(bool ok, const char* what, const std::string& input) {
  if (ok) return;
  std::fprintf(stderr, "%s: [%s]\n", what, input.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto id = korven::ParseEventId(text)) {
    const std::string written = korven::FormatEventId(id->epoch, id->seq);
    auto again = korven::ParseEventId(written);
    Check(again && again->epoch == id->epoch && again->seq == id->seq,
          "written id reads back otherwise", text);
  }
  if (auto beat = korven::ParseHeartbeat(text)) {
    Check(*beat >= korven::kMinHeartbeat && *beat <= korven::kMaxHeartbeat,
          "heartbeat outside its clamp", text);
  }
  return 0;
}
