/*
 * Creates and checks the text digests under which passwords are stored. HashPassword draws a salt,
 * runs scrypt and writes cost, salt and key into one string; CheckPassword parses such a string,
 * derives the key again with the recorded cost and compares. Strings of 32 hex digits take the
 * older MD5 path instead. Both scrypt paths test the cost before computing and share one
 * process-wide semaphore that limits parallel work.
 */
#include "passwordHash.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <semaphore>
#include <thread>

#include "Util.h"

namespace korven {
namespace {

constexpr std::string_view kScryptPrefix = "$scrypt$";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

// Bounds on a stored digest's cost: far above what korven makes, low enough
// that one login cannot take more than a few seconds or 256 MiB.
constexpr int kMaxLogN = 20;
constexpr int kMaxR = 32;
constexpr int kMaxP = 16;
constexpr uint64_t kMaxMemory = uint64_t{256} << 20;
// The default cost gives 2^14 * 8 * 1 = 2^17, a thirty-second of this bound.
constexpr uint64_t kMaxWork = uint64_t{1} << 22;  // N * r * p

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64NoPad(std::string_view bytes) {
  std::string out;
  // Rounds size * 4 / 3 up: 16 bytes need 22 characters and 32 bytes need 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Older bits drop off the top of the unsigned accumulator; only its lowest `bits` bits still
    // count.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kB64[(acc >> bits) & 63]);
    }
  }
  // Pads the remaining bits with zeros on the right. For 16 bytes two bits are left after 21
  // characters, so four zeros complete the last one.
  if (bits > 0) out.push_back(kB64[(acc << (6 - bits)) & 63]);
  return out;
}

std::optional<std::string> DecodeBase64NoPad(std::string_view text) {
  // A single character beyond a group of four carries six bits, too few for a byte, so no encoder
  // produces that length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const char* at = std::find(kB64, kB64 + 64, ch);
    if (at == kB64 + 64) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(at - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so that each digest has one spelling.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// At most this many digests are computed at once; the memory of each is
// 128 * r * N bytes (16 MiB at the default cost).
std::counting_semaphore<>& DigestSlots() {
  // hardware_concurrency may return 0 when the count is unknown; the floor of two keeps the
  // semaphore from starting without slots.
  static std::counting_semaphore<> slots(
      static_cast<std::ptrdiff_t>(std::max(2u, std::thread::hardware_concurrency())));
  return slots;
}

bool CostAllowed(const ScryptCost& c) {
  // These ranges come first because they keep the shift and the products below within 64 bits.
  // With log_n 20 and r 8 each value is in range, yet the memory of 128 * 8 * 2^20 bytes is 1 GiB
  // and is refused.
  if (c.log_n < 1 || c.log_n > kMaxLogN || c.r < 1 || c.r > kMaxR || c.p < 1 || c.p > kMaxP) {
    return false;
  }
  const uint64_t n = uint64_t{1} << c.log_n;
  const auto r = static_cast<uint64_t>(c.r);
  const auto p = static_cast<uint64_t>(c.p);
  return 128 * r * n <= kMaxMemory && n * r * p <= kMaxWork;
}

// The derived key of `length` bytes, or nothing when scrypt refuses.
std::optional<std::string> Scrypt(std::string_view password, std::string_view salt,
                                  const ScryptCost& c, size_t length) {
  const uint64_t n = uint64_t{1} << c.log_n;
  // OpenSSL checks the memory it would take against this bound; its default
  // (32 MiB) is too tight for some costs this file accepts.
  const uint64_t maxmem = 128 * static_cast<uint64_t>(c.r) * (n + 2 + static_cast<uint64_t>(c.p)) +
                          (uint64_t{1} << 20);
  // The buffer is allocated before a slot is taken, so a failed allocation cannot leave a slot
  // occupied.
  std::string key(length, '\0');
  DigestSlots().acquire();
  const int ok = EVP_PBE_scrypt(password.data(), password.size(),
                                reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                                n, static_cast<uint64_t>(c.r), static_cast<uint64_t>(c.p), maxmem,
                                reinterpret_cast<unsigned char*>(key.data()), key.size());
  DigestSlots().release();
  if (ok != 1) return std::nullopt;
  return key;
}

// A decimal number of at most two digits; "ln=", "r=" and "p=" values.
std::optional<int> SmallNumber(std::string_view s) {
  // Refusing a leading zero gives each number one spelling. A plain "0" passes here and is refused
  // later by CostAllowed.
  if (s.empty() || s.size() > 2 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

struct ScryptDigest {
  ScryptCost cost;
  std::string salt;
  std::string hash;
};

// Checks the form only; the caller must still pass the cost to CostAllowed before computing with
// it.
std::optional<ScryptDigest> ParseScrypt(std::string_view stored) {
  if (stored.substr(0, kScryptPrefix.size()) != kScryptPrefix) return std::nullopt;
  stored.remove_prefix(kScryptPrefix.size());
  std::string_view parts[3];
  for (int i = 0; i < 2; ++i) {
    const size_t dollar = stored.find('$');
    if (dollar == std::string_view::npos) return std::nullopt;
    parts[i] = stored.substr(0, dollar);
    stored.remove_prefix(dollar + 1);
  }
  // Everything after the second "$" is the hash, so a further "$" fails the base64 decoding.
  parts[2] = stored;
  ScryptDigest d;
  // Exactly "ln=<n>,r=<n>,p=<n>".
  std::string_view params = parts[0];
  const std::string_view names[3] = {"ln=", "r=", "p="};
  int* fields[3] = {&d.cost.log_n, &d.cost.r, &d.cost.p};
  for (int i = 0; i < 3; ++i) {
    if (params.substr(0, names[i].size()) != names[i]) return std::nullopt;
    params.remove_prefix(names[i].size());
    // The last field has no comma and takes the whole rest, so trailing text makes SmallNumber
    // fail.
    const size_t comma = i < 2 ? params.find(',') : params.size();
    if (comma == std::string_view::npos) return std::nullopt;
    auto v = SmallNumber(params.substr(0, comma));
    if (!v) return std::nullopt;
    *fields[i] = *v;
    // After the last field comma + 1 is one past the end, and remove_prefix must not exceed the
    // view.
    params.remove_prefix(std::min(params.size(), comma + 1));
  }
  auto salt = DecodeBase64NoPad(parts[1]);
  auto hash = DecodeBase64NoPad(parts[2]);
  // Sizes other than those written today are accepted, and CheckPassword marks them stale.
  if (!salt || !hash || salt->empty() || salt->size() > 64 || hash->size() < 16 ||
      hash->size() > 64) {
    return std::nullopt;
  }
  d.salt = std::move(*salt);
  d.hash = std::move(*hash);
  return d;
}

// Cannot overlap with the scrypt form, whose "$" is not a hex digit.
bool IsLegacyDigest(std::string_view stored) {
  return stored.size() == 32 && std::all_of(stored.begin(), stored.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool SameBytes(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ; only unequal lengths end the
  // comparison early.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, ScryptCost cost) {
  // The same bound applies when checking, so a digest written here is never refused later for its
  // cost.
  if (!CostAllowed(cost)) return Error("scrypt: cost out of range");
  std::string salt(kSaltBytes, '\0');
  // RAND_bytes returns 1 on success. On failure the salt would still be all zeros, so no digest is
  // made.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) !=
      1) {
    return Error("random bytes unavailable");
  }
  auto hash = Scrypt(password, salt, cost, kHashBytes);
  if (!hash) return Error("scrypt failed");
  return fmt::format("{}ln={},r={},p={}${}${}", kScryptPrefix, cost.log_n, cost.r, cost.p,
                     Base64NoPad(salt), Base64NoPad(*hash));
}

PasswordCheck CheckPassword(std::string_view password, std::string_view stored,
                            std::string_view legacy_salt, ScryptCost current) {
  PasswordCheck out;
  if (auto d = ParseScrypt(stored)) {
    if (!CostAllowed(d->cost)) return out;
    auto hash = Scrypt(password, d->salt, d->cost, d->hash.size());
    out.match = hash && SameBytes(*hash, d->hash);
    // Stale is set only on a match, because only then is the given password known to be right for
    // a new digest.
    out.stale = out.match && (d->cost != current || d->hash.size() != kHashBytes ||
                              d->salt.size() != kSaltBytes);
    return out;
  }
  if (IsLegacyDigest(stored)) {
    // IsLegacyDigest admits upper-case digits, while the computed digest is lower-case.
    out.match = SameBytes(LegacyPasswordDigest(password, legacy_salt), ToLower(stored));
    out.stale = out.match;
  }
  return out;
}

std::string LegacyPasswordDigest(std::string_view password, std::string_view salt) {
  // Password first, then salt: stored digests depend on this order.
  std::string text(password);
  text.append(salt);
  return Md5Hex(text);
}

}  // namespace korven
