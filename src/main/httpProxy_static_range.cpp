/*
 * Turns a Range header into start and length pairs cut to the file's size, then lays them out as a
 * 206 reply. ParseRange keeps two failures apart: nullopt for a malformed header, an empty vector
 * when no range overlaps the file. AddRanges needs at least one range, and describes file bytes by
 * offset rather than reading them.
 */
#include "httpProxy_static_range.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace korven::static_files {

std::optional<std::vector<ByteRange>> ParseRange(const std::string& header, uint64_t size) {
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::vector<ByteRange> ranges;
  bool any_overlap = false;
  size_t pos = prefix.size();
  auto trim = [](std::string s) {
    auto b = s.find_first_not_of(" \t");
    auto e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  // At most 19 digits: even 9999999999999999999 fits in 64 bits, so stoull cannot throw.
  auto number = [](const std::string& s, uint64_t& out) {
    if (s.empty() || s.size() > 19) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    out = std::stoull(s);
    return true;
  };
  while (pos <= header.size()) {
    size_t comma = header.find(',', pos);
    if (comma == std::string::npos) comma = header.size();
    std::string spec = trim(header.substr(pos, comma - pos));
    pos = comma + 1;
    if (spec.empty()) continue;
    auto dash = spec.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    ByteRange r{};
    if (a.empty()) {  // suffix: the last b bytes
      uint64_t n;
      if (!number(b, n)) return std::nullopt;
      if (n == 0) continue;
      // With size 1000, "-200" gives start 800, length 200; "-5000" is cut to the whole file
      // instead of wrapping below zero.
      n = std::min(n, size);
      r = {size - n, n};
    } else {
      uint64_t start, end;
      if (!number(a, start)) return std::nullopt;
      // Past this check size is at least 1, so size - 1 below cannot wrap. With size 1000,
      // "900-1999" ends at 999 and gives start 900, length 100.
      if (start >= size) continue;  // does not overlap
      if (b.empty()) {
        end = size - 1;
      } else {
        if (!number(b, end) || end < start) return std::nullopt;
        end = std::min(end, size - 1);
      }
      r = {start, end - start + 1};
    }
    any_overlap = true;
    ranges.push_back(r);
  }
  if (!any_overlap) return std::vector<ByteRange>{};
  return ranges;
}

void AddRanges(StaticReply& r, const std::vector<ByteRange>& ranges, uint64_t size,
               const std::string& type) {
  r.status = 206;
  if (ranges.size() == 1) {
    const auto& x = ranges.front();
    // The last position is inclusive: start 900 and length 100 read "bytes 900-999/1000".
    r.headers.push_back(
        {"Content-Range", fmt::format("bytes {}-{}/{}", x.start, x.start + x.length - 1, size)});
    r.headers.push_back({"Content-Type", type});
    r.body.push_back({"", true, x.start, x.length});
    r.content_length = x.length;
    return;
  }
  std::random_device rd;
  std::string boundary;
  // Thirty random hex digits, so that the boundary is very unlikely to occur in the file's own
  // bytes.
  for (int i = 0; i < 30; ++i) boundary += fmt::format("{:x}", rd() % 16);
  r.headers.push_back({"Content-Type", "multipart/byteranges; boundary=" + boundary});
  bool first = true;
  for (const auto& x : ranges) {
    // The line break before a later boundary ends the previous part's data; the first part has
    // none to end.
    std::string head =
        fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                    first ? "" : "\r\n", boundary, x.start, x.start + x.length - 1, size, type);
    first = false;
    // Part heads count as body bytes, so each piece pushed must be added here, as the tail is
    // below.
    r.content_length += head.size() + x.length;
    r.body.push_back({head});
    r.body.push_back({"", true, x.start, x.length});
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  r.content_length += tail.size();
  r.body.push_back({tail});
}

}  // namespace korven::static_files
