// Shared network, identity, HTTP client, file and text helpers.
// All functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "syncMap.h"

namespace korven {

// ---- Reachability -------------------------------------------------------

// Runs the system's ping once; true when the output shows a reply.
Result<bool> Ping(const std::string& ip);
// ICMP echo probe: up to ten requests a second apart within `overall`; true
// as soon as one reply arrives.
Result<bool> Ping2(const std::string& ip,
                   std::chrono::milliseconds overall = std::chrono::milliseconds(5000));
// TCP connection to "host:port" within `timeout`.
Result<bool> Ping3(const std::string& address, std::chrono::milliseconds timeout);
// Parses `addr` as an absolute URL and tries a TCP connection to its host.
Error Check_addr(const std::string& addr);
// The first port in [startPort, endPort] on which nothing accepts connections.
Result<int> TryListen(int startPort, int endPort);

// Opens a TCP connection to host:port within `timeout`; returns the connected
// descriptor (the caller closes it).
Result<int> DialTcp(const std::string& host, const std::string& port,
                    std::chrono::milliseconds timeout);

// One liveness probe: a TCP connection opened and closed at once.
struct TcpProbe {
  enum Outcome { kAnswered, kMissed, kUnknown };
  Outcome outcome = kUnknown;  // kUnknown: not tried (no descriptor, bad address)
  std::string reason;          // why it missed or was not tried
};
// Probes every IPv4 address in `ips` on `port`, at most `parallel`
// connections in flight at once, each given `timeout`; the results in the
// order of `ips`. Runs on the calling thread and holds no thread per probe;
// once `stop` is requested the probes not yet answered end as kUnknown.
std::vector<TcpProbe> ProbeTcpMany(const std::vector<std::string>& ips, int port,
                                   std::chrono::milliseconds timeout, int parallel,
                                   std::stop_token stop = {});

// ---- Identity -----------------------------------------------------------

std::string GetCPUID();
std::string GenerateUniqueID();

// ---- Child processes ----------------------------------------------------

struct ProgramResult {
  int exit_status = -1;  // -1 when killed by a signal
  std::string output;
};
// Runs `argv` without a shell and collects standard output (and standard
// error when `combined`). Errors only when the program cannot be started.
Result<ProgramResult> RunProgram(const std::vector<std::string>& argv, bool combined);

// ---- HTTP client --------------------------------------------------------

// Limits for outgoing HTTP calls: a connect time-out and a stall limit (the
// call fails when fewer than one byte per second moved for `stall`).
struct HttpLimits {
  std::chrono::seconds connect{10};
  std::chrono::seconds stall{120};
};

// GET; the body on status 200, nothing on any failure (logged).
std::optional<std::string> Rpc_request_get(const std::string& url, HttpLimits limits = {});
// POST of `data` as JSON (no body when null); the body on status 200.
Result<std::string> PostJSON(const std::string& url, const nlohmann::json* data,
                             HttpLimits limits = {std::chrono::seconds(10),
                                                  std::chrono::seconds(600)});
// GET into `filePath` with an overall limit of `timeOut` seconds.
Error DownloadFile(const std::string& url, const std::string& filePath, int64_t timeOut);

// ---- Files and text -----------------------------------------------------

Result<bool> File_Exist(const std::string& path);
std::string GetFileNameWithoutExt(const std::string& path);
Result<int64_t> CopyFile(const std::string& src, const std::string& dst);
Error CopyFileWithMod(const std::string& sourcePath, const std::string& destinationPath);
// A copy readable and writable by the owner only, from its first byte.
Error CopyFilePrivate(const std::string& sourcePath, const std::string& destinationPath);
Error MoveFile(const std::string& sourcePath, const std::string& destinationPath);
Error CopyDir(const std::string& src, const std::string& dst);
// The whole content of `path`.
Result<std::string> ReadWholeFile(const std::string& path);
// Writes all of `data` to `fd`, retrying short writes; errors name `path`.
Error WriteAllFd(int fd, std::string_view data, const std::string& path);
// Replaces `path` with `content` so that at every moment `path` holds either
// its old or its new content: writes and fsyncs `temp_path`, keeps the old
// file as `backup_path` unless that is empty (hard link, or a copy where
// links are refused), renames, and fsyncs the directory. The temporary file
// (even one left over) and a copied backup get `mode`.
Error ReplaceFileAtomically(const std::string& path, const std::string& temp_path,
                            const std::string& backup_path, std::string_view content,
                            unsigned mode = 0644);
Error MoveItems(const std::string& srcDir, const std::string& dstDir);
Result<std::vector<std::string>> GetDirAllEntryPaths(const std::string& dirname, bool incl);
Result<std::vector<std::string>> ListFile(const std::string& dirname);
// Unpacks the ZIP archive `src` below `dest`; nothing is written outside it.
Error Unzip(const std::string& src, const std::string& dest);
std::string MapToQueryString(const std::map<std::string, std::optional<std::string>>& data);
int CompareVersions(const std::string& version1, const std::string& version2);
std::string FormatTime(int64_t unix_seconds);
std::string TimeFormat(int64_t unix_seconds);
template <class K, class V, class H>
size_t GetSyncMapLen(const SyncMap<K, V, H>& m) {
  return m.Size();
}
Error OpenBrowser(const std::string& url);

// ASCII lower case; other bytes are kept as they are.
std::string ToLower(std::string_view s);
// ToLower(s) == lower, without building the lower-case copy.
bool EqualsIgnoringCase(std::string_view s, std::string_view lower);

// ---- Encodings and digests ----------------------------------------------

// "%XX" for every byte other than ASCII letters, digits, "-._~" and those in
// `keep`; with `space_as_plus`, a space is "+" (form-encoded queries).
std::string PercentEncode(std::string_view s, std::string_view keep = "",
                          bool space_as_plus = false);

// Two lower-case hex digits per byte.
std::string HexEncode(std::string_view bytes);
std::string HexEncode(const unsigned char* bytes, size_t n);
// Digests as lower-case hex.
std::string Md5Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);
// The digest of `data` in the algorithm OpenSSL knows by `algorithm`
// ("sha256", "sha512", ...) as lower-case hex; "" for an unknown algorithm.
std::string DigestHex(const std::string& algorithm, std::string_view data);
// The raw HMAC-SHA-256 of `data` under `key`.
std::string HmacSha256(std::string_view key, std::string_view data);

// SHA-256 of a file as 64 lower-case hex digits, streamed.
Result<std::string> calculateSHA256(const std::string& filePath);

// SHA-256 over data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  // False when the digest could not be set up (no memory).
  explicit operator bool() const { return ctx_ != nullptr; }
  void Update(const void* data, size_t n);
  // The digest of everything fed so far as lower-case hex; ends the stream.
  std::string HexDigest();

 private:
  struct Ctx;
  struct CtxFree {
    void operator()(Ctx* ctx) const;
  };
  std::unique_ptr<Ctx, CtxFree> ctx_;
};

// ---- JSON ---------------------------------------------------------------

// A JSON number as a signed 64-bit integer: integers in range, and numbers
// written with a fraction that is zero (2.0, 1e3). Anything else is no value.
std::optional<int64_t> JsonInt64(const nlohmann::json& value);

// ---- File descriptors ---------------------------------------------------

// Owns a file descriptor and closes it at the end of its scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) noexcept : fd_(fd) {}
  ~ScopedFd() { reset(); }
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1);
  // Closes now and returns 0 or the errno of close, which is where a delayed
  // write error of the file shows.
  int Close();

 private:
  int fd_;
};

// Text of errno `err` as the operator sees it in messages.
std::string ErrnoText(int err);

}  // namespace korven
