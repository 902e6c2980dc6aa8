// What a device route hands on. The input is "<query>\n<authorization>\n
// <path segments separated by line feeds>". Besides never crashing:
//  - the forwarded query holds no "token" field however it is spelt, and
//    every other pair stays as sent, in order;
//  - the device path never names the node id, and every byte of it may
//    stand in a request line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "devProxy.h"
#include "httpProxy_form.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

bool RequestLineSafe(const std::string& path) {
  for (unsigned char c : path) {
    if (c <= ' ' || c >= 0x7f || c == '?' || c == '#') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> lines =
      Lines(std::string_view(reinterpret_cast<const char*>(data), size));
  while (lines.size() < 6) lines.emplace_back();
  const std::string& query = lines[0];
  const std::string& authorization = lines[1];

  korven::DeviceRouteToken(query, authorization);
  const std::string forwarded = korven::StripTokenFromQuery(query);
  Check(!korven::Form::ParseQuery(forwarded).Has("token"));
  // The pairs kept are the query's own, in order.
  size_t at = 0;
  std::string rest = forwarded;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string pair = rest.substr(0, amp);
    size_t found = query.find(pair, at);
    Check(!pair.empty() && found != std::string::npos);
    at = found + pair.size();
    rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
  }

  korven::RouteVars vars = {
      {"*path", lines[2]}, {"ip", lines[3]}, {"name", "\n"}, {"path", lines[4]}};
  for (const char* format : {"remove", "no_name", "path_ip_name", "path_ip_name_path",
                             "dc_api_v1_path_ip_name", "dc_api_v1_path_ip_name_path"}) {
    for (bool sync : {false, true}) {
      std::string path = korven::DevicePath(korven::DeviceForm::Named(format), vars, "cid",
                                            "/proxy/" + lines[5], sync);
      Check(RequestLineSafe(path));
      // The node id ("\n", escaped "%0A") is never sent; escaped input
      // cannot spell it, since every "%" of the input becomes "%25".
      Check(path.find("%0A") == std::string::npos);
    }
  }
  return 0;
}
