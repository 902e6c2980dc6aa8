// What uploads may take of the share's disk: a budget for the file data of
// uploads whose login token has not been seen yet, and a reserve of free
// space that no upload uses up. An upload that could hold the disk without a
// valid token would let anybody make every other upload fail.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "config.h"
#include "error.h"
#include "threadSafety.h"

namespace korven {

// The bytes that uploads without a verified token hold, per client address
// and in total. Thread-safe; claims may outlive it.
class UnverifiedUploads {
 public:
  UnverifiedUploads(uint64_t per_address, uint64_t total);

  // One upload's share of the budget. Gives back what it holds when
  // released or destroyed. Not thread-safe itself (one upload, one user).
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    ~Claim() { Release(); }

    // Takes `n` more bytes, or nothing when that would pass the address's
    // or the total limit; the error says which, as an answer to the client.
    Error Take(uint64_t n);
    // The upload's token was accepted (or it ended): what it held is free.
    void Release();
    uint64_t held() const { return held_; }

   private:
    friend class UnverifiedUploads;
    struct Pool;
    Claim(std::shared_ptr<Pool> pool, std::string address)
        : pool_(std::move(pool)), address_(std::move(address)) {}
    std::shared_ptr<Pool> pool_;
    std::string address_;
    uint64_t held_ = 0;
  };

  Claim Open(std::string address);
  // Bytes held in total and by `address`.
  uint64_t used() const;
  uint64_t used_by(const std::string& address) const;

 private:
  std::shared_ptr<Claim::Pool> pool_;
};

// The bytes a file system of `size` bytes keeps free under `reserve`.
uint64_t ReservedBytes(const DiskReserve& reserve, uint64_t size);

// Whether `n` more bytes fit on the file system that holds `fd` (or
// `path`) and still leave `reserve` free; the error says why not and is
// meant as the answer to the client. A file system whose space cannot be
// read counts as having room: the write itself will tell.
Error RoomFor(int fd, uint64_t n, const DiskReserve& reserve);
Error RoomFor(const std::string& path, uint64_t n, const DiskReserve& reserve);

// `n` bytes as a person reads them: "512 bytes", "64 MiB", "1.5 GiB".
std::string SizeText(uint64_t n);

}  // namespace korven
