// SHA-256 and lower-case hexadecimal as the simulator shows them: image and
// container identifiers, layer diff IDs and the bytes of a datagram.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace korven::devsim {

// Two lower-case hexadecimal digits per byte.
std::string HexEncode(std::string_view bytes);

// Hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// SHA-256 fed piece by piece, for streams too large to hold.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t n);
  // The digest of everything fed so far, in hexadecimal; ends the stream.
  std::string Hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace korven::devsim
