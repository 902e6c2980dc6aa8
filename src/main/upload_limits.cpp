/*
 * Counts the bytes held by uploads, per address and in total, and separately tests a file system's
 * free space against a reserve. UnverifiedUploads and the claims it opens share one Pool through a
 * shared_ptr, so a claim can still return its bytes after the budget object is gone. Take adds to
 * the address entry, the total and the claim under the pool's mutex, and Release subtracts the
 * same amount. Both RoomFor overloads decide in RoomIn, which books nothing.
 */
#include "upload_limits.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cmath>
#include <unordered_map>

#include "threadSafety.h"

namespace korven {

namespace {

constexpr const char* kSendTokenFirst =
    "send the token before the file (query \"token\", header \"Authorization: Bearer\", or a "
    "form field ahead of the file part)";

struct Space {
  uint64_t free;  // what an unprivileged writer may still use
  uint64_t size;
};

Error RoomIn(const struct statvfs& st, uint64_t n, const DiskReserve& reserve) {
  // Widening before the multiplication keeps the product in 64 bits even where the statvfs fields
  // are narrower.
  const Space space{static_cast<uint64_t>(st.f_bavail) * st.f_frsize,
                    static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
  const uint64_t keep = ReservedBytes(reserve, space.size);
  // The first test keeps the unsigned subtraction from wrapping when less than the reserve is
  // free.
  if (space.free >= keep && space.free - keep >= n) return Error();
  return Error(fmt::format(
      "not enough space in the share: {} more would leave less than the {} kept free ({} free)",
      SizeText(n), SizeText(keep), SizeText(space.free)));
}

}  // namespace

struct UnverifiedUploads::Claim::Pool {
  Pool(uint64_t per_address, uint64_t total) : per_address(per_address), total(total) {}
  const uint64_t per_address;
  const uint64_t total;
  Mutex mu;
  uint64_t used GUARDED_BY(mu) = 0;
  std::unordered_map<std::string, uint64_t> by_address GUARDED_BY(mu);
};

UnverifiedUploads::UnverifiedUploads(uint64_t per_address, uint64_t total)
    : pool_(std::make_shared<Claim::Pool>(per_address, total)) {}

UnverifiedUploads::Claim UnverifiedUploads::Open(std::string address) {
  return Claim(pool_, std::move(address));
}

uint64_t UnverifiedUploads::used() const {
  MutexLock lock(pool_->mu);
  return pool_->used;
}

uint64_t UnverifiedUploads::used_by(const std::string& address) const {
  MutexLock lock(pool_->mu);
  // Uses find because operator[] would add an entry for each address asked about.
  auto it = pool_->by_address.find(address);
  return it == pool_->by_address.end() ? 0 : it->second;
}

UnverifiedUploads::Claim::Claim(Claim&& other) noexcept
    : pool_(std::move(other.pool_)), address_(std::move(other.address_)), held_(other.held_) {
  // The source's destructor must not return bytes that now belong to this claim.
  other.held_ = 0;
}

UnverifiedUploads::Claim& UnverifiedUploads::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // Must come before pool_ and address_ are replaced, or the bytes held so far would stay
    // counted forever.
    Release();
    pool_ = std::move(other.pool_);
    address_ = std::move(other.address_);
    held_ = other.held_;
    other.held_ = 0;
  }
  return *this;
}

Error UnverifiedUploads::Claim::Take(uint64_t n) {
  if (!pool_) return Error(fmt::format("upload without a token: {}", kSendTokenFirst));
  Pool& p = *pool_;
  MutexLock lock(p.mu);
  uint64_t& mine = p.by_address[address_];
  // Subtracting from the limit avoids a wrapping mine + n. With a limit of 100 and 70 held, 30
  // passes and 31 is refused.
  if (n > p.per_address || mine > p.per_address - n) {
    if (mine == 0) p.by_address.erase(address_);
    return Error(fmt::format("upload without a token over {} from one address: {}",
                             SizeText(p.per_address), kSendTokenFirst));
  }
  if (n > p.total || p.used > p.total - n) {
    // Drops the entry operator[] just created, so refused addresses don't pile up; `mine` dangles
    // afterwards.
    if (mine == 0) p.by_address.erase(address_);
    return Error(fmt::format("uploads without a token hold {} of the share already: {}",
                             SizeText(p.total), kSendTokenFirst));
  }
  mine += n;
  p.used += n;
  held_ += n;
  return Error();
}

void UnverifiedUploads::Claim::Release() {
  // Makes a repeated call harmless, such as the destructor's after an explicit release.
  if (!pool_ || held_ == 0) return;
  Pool& p = *pool_;
  MutexLock lock(p.mu);
  auto it = p.by_address.find(address_);
  if (it != p.by_address.end()) {
    it->second -= std::min(it->second, held_);
    if (it->second == 0) p.by_address.erase(it);
  }
  p.used -= std::min(p.used, held_);
  held_ = 0;
}

uint64_t ReservedBytes(const DiskReserve& reserve, uint64_t size) {
  const double share = std::floor(reserve.fraction * static_cast<double>(size));
  const uint64_t by_share =
      share >= static_cast<double>(size) ? size : static_cast<uint64_t>(std::max(share, 0.0));
  // The smaller value wins: 1 GiB with a fraction of 0.1 keeps 0.5 GiB on a 5 GiB disk.
  return std::min(reserve.bytes, by_share);
}

Error RoomFor(int fd, uint64_t n, const DiskReserve& reserve) {
  struct statvfs st;
  if (::fstatvfs(fd, &st) != 0) return Error();
  return RoomIn(st, n, reserve);
}

Error RoomFor(const std::string& path, uint64_t n, const DiskReserve& reserve) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return Error();
  return RoomIn(st, n, reserve);
}

std::string SizeText(uint64_t n) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (n < 1024) return fmt::format("{} bytes", n);
  int unit = 0;
  uint64_t scale = 1024;
  // Stopping at 5 keeps kUnits in range and scale from overflowing. For 1536 the scale stays 1024,
  // giving "1.5 KiB".
  while (unit < 5 && n / scale >= 1024) {
    scale *= 1024;
    ++unit;
  }
  if (n % scale == 0) return fmt::format("{} {}", n / scale, kUnits[unit]);
  return fmt::format("{:.1f} {}", static_cast<double>(n) / static_cast<double>(scale),
                     kUnits[unit]);
}

}  // namespace korven
