// Hex, digests, the JSON integer rule and the scoped descriptor.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "Util.h"

namespace korven {
namespace {

// Turns bytes into hex, percent-encoded text and OpenSSL digests, reads JSON numbers as integers
// and manages the closing of descriptors. The one-shot digests share a helper that hashes into a
// stack buffer and hex-encodes the result, while Sha256Stream keeps an OpenSSL context between
// calls so that a file can be hashed block by block. A stream is built, fed with Update and ended
// by HexDigest, which frees the context; from then on it tests false and further updates do
// nothing. The one-shot digests and the HMAC report failure as an empty string, whereas the file
// hash returns an Error.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), sum, &len, md, nullptr) != 1) return "";
  return HexEncode(sum, len);
}

}  // namespace

std::string HexEncode(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, so the byte 0x4f becomes "4f".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

std::string PercentEncode(std::string_view s, std::string_view keep, bool space_as_plus) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Plain char may be signed; without the cast a byte such as 0xE4 would be negative and index
    // outside the digit table.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    // Tested before the space rule, so a space listed in `keep` stays a space. "a/b c" with keep
    // "/" and plus enabled gives "a/b+c"; with neither it gives "a%2Fb%20c".
    if (unreserved || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Md5Hex(std::string_view data) { return Digest(EVP_md5(), data); }
std::string Sha256Hex(std::string_view data) { return Digest(EVP_sha256(), data); }

std::string DigestHex(const std::string& algorithm, std::string_view data) {
  const EVP_MD* md = EVP_get_digestbyname(algorithm.c_str());
  return md ? Digest(md, data) : "";
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len)) {
    return "";
  }
  // The length is passed because a raw MAC may contain zero bytes, which would cut a C string
  // short.
  return std::string(reinterpret_cast<const char*>(mac), len);
}

struct Sha256Stream::Ctx {
  EVP_MD_CTX* md;
};

// unique_ptr calls this for a non-null Ctx only. The OpenSSL context goes first, since the wrapper
// holds the sole pointer to it.
void Sha256Stream::CtxFree::operator()(Ctx* ctx) const {
  EVP_MD_CTX_free(ctx->md);
  delete ctx;
}

Sha256Stream::Sha256Stream() {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1) {
    ctx_.reset(new Ctx{md});
  } else {
    // Reached after a failed allocation or a failed init; freeing null is allowed, so one call
    // covers both, and ctx_ stays null.
    EVP_MD_CTX_free(md);
  }
}
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::Update(const void* data, size_t n) {
  if (ctx_) EVP_DigestUpdate(ctx_->md, data, n);
}

std::string Sha256Stream::HexDigest() {
  if (!ctx_) return "";
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, sum, &len);
  // A finalised context takes no more data. Dropping it makes a second HexDigest return an empty
  // string.
  ctx_.reset();
  return HexEncode(sum, len);
}

std::optional<int64_t> JsonInt64(const nlohmann::json& value) {
  // Must come before the integer test, which is also true for unsigned values: 9223372036854775808
  // would pass there and turn negative.
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    // 2.5 fails the trunc comparison, NaN is unequal to itself, and infinity fails the magnitude
    // limit, so none of them reaches the cast.
    double d = value.get<double>();
    // 9.2e18 keeps the conversion clear of the edge of the range.
    if (std::trunc(d) == d && std::abs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

void ScopedFd::reset(int fd) {
  // Passing the descriptor already held keeps it open instead of storing a closed number.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int ScopedFd::Close() {
  // Ownership is given up before closing, so the destructor cannot close the same number again,
  // even when close reports an error.
  int fd = release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

Result<std::string> calculateSHA256(const std::string& filePath) {
  int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error cause(fmt::format("open {}: {}", filePath, ErrnoText(errno)));
    return Error("failed to open file: " + cause.Message(), cause);
  }
  Sha256Stream sha;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // A stream that could not be set up ends here as an error; otherwise the caller would get an
    // empty string as the file's hash.
    if (n < 0 || !sha) {
      Error cause(fmt::format("read {}: {}", filePath, n < 0 ? ErrnoText(errno) : "no digest"));
      ::close(fd);
      return Error("failed to copy file content to hash: " + cause.Message(), cause);
    }
    if (n == 0) break;
    sha.Update(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return sha.HexDigest();
}

}  // namespace korven
