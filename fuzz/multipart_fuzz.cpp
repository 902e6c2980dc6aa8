// The multipart parser. The input is "<cut seed byte><boundary>\n<body>".
// Besides never crashing:
//  - the parts and the outcome do not depend on how the body is cut into
//    pieces (whole, at seeded positions, byte by byte for short inputs);
//  - between pieces, no more than a header block or a delimiter line is
//    kept, whatever the data;
//  - parts begin, take data and end in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "upload_multipart.h"

namespace {

using korven::Error;
using korven::MultipartParser;
using korven::MultipartPart;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Part {
  std::string name, filename, type, data;
  bool has_filename = false, ended = false;
  bool operator==(const Part&) const = default;
};

class Recorder : public korven::MultipartSink {
 public:
  Error PartBegin(const MultipartPart& p) override {
    Check(parts.empty() || parts.back().ended);
    parts.push_back({p.name, p.filename, p.content_type, "", p.has_filename, false});
    return Error();
  }
  Error PartData(std::string_view d) override {
    Check(!parts.empty() && !parts.back().ended);
    parts.back().data.append(d);
    return Error();
  }
  Error PartEnd() override {
    Check(!parts.empty() && !parts.back().ended);
    parts.back().ended = true;
    return Error();
  }
  std::vector<Part> parts;
};

struct Outcome {
  std::vector<Part> parts;
  std::string error;
};

Outcome Run(const std::string& boundary, std::string_view body, const std::vector<size_t>& cuts) {
  Recorder r;
  MultipartParser p(boundary, r);
  size_t from = 0;
  Error e;
  const size_t bound =
      MultipartParser::kMaxHeaderBytes + 4 + boundary.size() + MultipartParser::kMaxPadding + 2;
  for (size_t i = 0; i <= cuts.size() && !e; ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : body.size();
    e = p.Feed(body.substr(from, to - from));
    Check(p.buffered() <= bound);
    from = to;
  }
  if (!e) e = p.Finish();
  return {e.ok() ? r.parts : std::vector<Part>(), e.Message()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t seed = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nl = rest.find('\n');
  if (nl == std::string_view::npos || nl == 0 || nl > 70) return 0;
  const std::string boundary(rest.substr(0, nl));
  const std::string_view body = rest.substr(nl + 1);

  const Outcome whole = Run(boundary, body, {});
  std::vector<size_t> cuts;
  for (size_t at = 1 + seed % 7; at < body.size(); at += 1 + (seed + at) % 29) cuts.push_back(at);
  const Outcome cut = Run(boundary, body, cuts);
  Check(cut.error == whole.error);
  Check(cut.parts == whole.parts);
  if (body.size() <= 512) {
    cuts.clear();
    for (size_t at = 1; at < body.size(); ++at) cuts.push_back(at);
    const Outcome bytes = Run(boundary, body, cuts);
    Check(bytes.error == whole.error);
    Check(bytes.parts == whole.parts);
  }
  return 0;
}
