// Byte ranges of a served file: the "Range" header and the partial answer
// it asks for, one range or several as multipart/byteranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "httpProxy_static_reply.h"

namespace korven::static_files {

struct ByteRange {
  uint64_t start, length;
};

// Parses a "bytes=" header against `size`; nullopt for a malformed header,
// an empty list when nothing overlaps the file.
std::optional<std::vector<ByteRange>> ParseRange(const std::string& header, uint64_t size);

// Makes `r` the 206 answer of `ranges` (not empty) of a file of `size` bytes
// and content type `type`: headers and body pieces.
void AddRanges(StaticReply& r, const std::vector<ByteRange>& ranges, uint64_t size,
               const std::string& type);

}  // namespace korven::static_files
