// One libcurl transfer handle with its header list and error text; shared by
// the outgoing HTTP helpers. Include only where libcurl is used.
#pragma once

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>

#include "Util.h"

namespace korven {

class CurlEasy {
 public:
  CurlEasy() : h(Init()) {}
  ~CurlEasy() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  // The setup every outgoing call shares: `url`, redirects followed over
  // HTTP(S) only (never to a file or another scheme), the error text buffer,
  // no signals (calls run on many threads), and `limits`.
  void Configure(const std::string& url, const HttpLimits& limits) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
    if (limits.stall.count() > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
    }
  }

  void AddHeader(const std::string& line) { headers = curl_slist_append(headers, line.c_str()); }
  long Status() const {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  // First value of a header of the final response, if present.
  std::optional<std::string> Header(const char* name) const {
    curl_header* hdr = nullptr;
    if (curl_easy_header(h, name, 0, CURLH_HEADER, -1, &hdr) != CURLHE_OK || !hdr) {
      return std::nullopt;
    }
    return std::string(hdr->value);
  }
  // "Get \"url\": detail", the form the operator sees in messages.
  std::string ErrorText(CURLcode code, const char* method, const std::string& url) const {
    return fmt::format("{} \"{}\": {}", method, url, errbuf[0] ? errbuf : curl_easy_strerror(code));
  }

  CURL* h;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

 private:
  static CURL* Init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return curl_easy_init();
  }
};

}  // namespace korven
