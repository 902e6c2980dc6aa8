// Outgoing HTTP on libcurl. Calls never wait forever: a connect time-out and
// a stall limit bound every call; DownloadFile also has its overall limit.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Util.h"
#include "curlEasy.h"
#include "lgCoreLogger.h"

namespace korven {
namespace {

using Easy = CurlEasy;

// Answers may come compressed; libcurl unpacks them.
void Configure(Easy& e, const std::string& url, const HttpLimits& limits) {
  e.Configure(url, limits);
  // Decoding happens before libcurl calls the write callback, so AppendBody and WriteDownload
  // receive unpacked content.
  curl_easy_setopt(e.h, CURLOPT_ACCEPT_ENCODING, "");
}

// libcurl takes a return value other than the number of bytes offered as a failure and aborts the
// transfer. The data has no terminating zero, hence the explicit length.
size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

std::optional<std::string> Rpc_request_get(const std::string& url, HttpLimits limits) {
  Easy e;
  std::string body;
  Configure(e, url, limits);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(e.h);
  long status = e.Status();
  if (rc != CURLE_OK && status == 0) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("发起请求时出错: {}\n", e.ErrorText(rc, "Get", url)));
    return std::nullopt;
  }
  // The status is judged before the transfer result, so a 404 whose body breaks off is logged as a
  // 404. PostJSON checks in the opposite order and reports the same case as a read error.
  if (status != 200) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("请求失败，状态码: {}\n", status));
    return std::nullopt;
  }
  if (rc != CURLE_OK) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("读取响应体时出错: {}\n", e.ErrorText(rc, "Get", url)));
    return std::nullopt;
  }
  return body;
}

Result<std::string> PostJSON(const std::string& url, const nlohmann::json* data, HttpLimits limits) {
  std::string payload;
  if (data) {
    try {
      // Invalid UTF-8 in a string is replaced by U+FFFD instead of making dump throw.
      payload = data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& ex) {
      return Error(fmt::format("JSON 编码出错: {}", ex.what()));
    }
    // A JSON null is sent like a null pointer, with an empty body. The JSON string "null" is not
    // affected, since its dump includes the quotes.
    if (payload == "null") payload.clear();
  }
  Easy e;
  if (!e.h) return Error("创建请求出错: curl_easy_init failed");
  std::string body;
  Configure(e, url, limits);
  // libcurl does not copy the header list, so it has to stay alive until the transfer is over; `e`
  // holds it.
  e.headers = curl_slist_append(e.headers, "Content-Type: application/json");
  e.headers = curl_slist_append(e.headers, "Accept: application/json");
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  curl_easy_setopt(e.h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the text, so `payload` must outlive the perform
  // call and stay unchanged. The size set next makes an empty payload a POST of zero bytes.
  curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(e.h);
  long status = e.Status();
  if (rc != CURLE_OK && status == 0) {
    std::string cause = e.ErrorText(rc, "Post", url);
    return Error(fmt::format("发送请求出错: {}", cause), Error(cause));
  }
  if (rc != CURLE_OK) {
    std::string cause = e.ErrorText(rc, "Post", url);
    WriteLog(LOG_LEVL_ERROR, fmt::format("读取响应体时出错: {}\n", cause));
    return Error(fmt::format("读取响应体时出错: {}", cause), Error(cause));
  }
  // Status and response body go to the log; the returned Error carries a fixed text without them.
  if (status != 200) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("请求失败，状态码: {}，响应内容: {}\n", status, body));
    return Error("请求失败: ");
  }
  return body;
}

namespace {
// State shared by DownloadFile and its write callback. `fd` stays -1 until content of a 200 answer
// arrives, so a refused request neither creates nor truncates the target file. DownloadFile closes
// it.
struct DownloadSink {
  Easy* easy;
  std::string path;
  int fd = -1;
  Error error;  // set when the file could not be created or written
};

// Runs once per received block. Returning 0 for a non-empty block makes libcurl abort, and the
// reason is left in `error` for DownloadFile.
size_t WriteDownload(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  if (sink->easy->Status() != 200) return size * n;  // discarded; status decides
  if (sink->fd < 0) {
    sink->fd = ::open(sink->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (sink->fd < 0) {
      sink->error = Error(fmt::format("创建本地文件时出错: open {}: {}", sink->path, ErrnoText(errno)));
      return 0;
    }
  }
  size_t total = size * n;
  // write may take less than it was given: if 10000 of 16384 bytes go out, the next turn writes
  // the remaining 6384.
  for (size_t off = 0; off < total;) {
    ssize_t w = ::write(sink->fd, data + off, total - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink->error = Error(fmt::format("写入文件时出错: write {}: {}", sink->path, ErrnoText(errno)));
      return 0;
    }
    off += static_cast<size_t>(w);
  }
  return total;
}
}  // namespace

Error DownloadFile(const std::string& url, const std::string& filePath, int64_t timeOut) {
  Easy e;
  DownloadSink sink{&e, filePath, -1, Error()};
  // Without an overall limit a stalled transfer still ends, by the stall limit.
  Configure(e, url, HttpLimits{std::chrono::seconds(timeOut > 0 ? std::min<int64_t>(timeOut, 30) : 30),
                               timeOut > 0 ? std::chrono::seconds(0) : HttpLimits{}.stall});
  // With timeOut 10, connecting and the whole transfer each get 10 seconds. With 300, connecting
  // is capped at 30 and the transfer at 300. With 0 or less, connecting gets 30 and the default
  // stall limit of 120 bounds the rest.
  if (timeOut > 0) curl_easy_setopt(e.h, CURLOPT_TIMEOUT, static_cast<long>(timeOut));
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, WriteDownload);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(e.h);
  long status = e.Status();
  // Checked first because a callback that gave up also makes libcurl fail, and its general write
  // error would hide the real cause.
  if (sink.error) {
    if (sink.fd >= 0) ::close(sink.fd);
    return sink.error;
  }
  // An answer of 200 gives a file even when its body is empty or breaks off.
  if (status == 200 && sink.fd < 0) {
    sink.fd = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (sink.fd < 0) {
      return Error(fmt::format("创建本地文件时出错: open {}: {}", filePath, ErrnoText(errno)));
    }
  }
  // An open descriptor here means that a 200 answer had begun. The partial file stays on disk, so
  // callers must judge by the returned Error and not by the file's presence.
  if (rc != CURLE_OK) {
    std::string cause = e.ErrorText(rc, "Get", url);
    if (sink.fd >= 0) {
      ::close(sink.fd);
      return Error(fmt::format("写入文件时出错: {}", cause), Error(cause));
    }
    return Error(fmt::format("发起 HTTP 请求时出错: {}", cause), Error(cause));
  }
  if (status != 200) return Error(fmt::format("请求失败，状态码: {}", status));
  // Only a complete 200 answer gets here, so the descriptor is open. close can still report a
  // write error that was delayed until now.
  if (::close(sink.fd) != 0) {
    return Error(fmt::format("写入文件时出错: close {}: {}", filePath, ErrnoText(errno)));
  }
  return Error();
}

}  // namespace korven
