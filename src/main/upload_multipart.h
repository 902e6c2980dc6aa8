// A push parser for multipart/form-data bodies that never holds more than a
// few hundred bytes of a part's data: data is handed on as it arrives, so a
// part of any size passes through in constant memory, whatever way the body
// is cut into reads.
//
// Not thread-safe; one parser per body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"

namespace korven {

// What a part's headers say about it.
struct MultipartPart {
  std::string name;      // the form field, "" when the part names none
  std::string filename;  // as sent, directories and all
  bool has_filename = false;
  std::string content_type;
};

// Receives the parts in order. An error from any call stops the parser and
// is what Feed returns.
class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  virtual Error PartBegin(const MultipartPart& part) = 0;
  // Any number of calls per part, with pieces of any size (also empty).
  virtual Error PartData(std::string_view data) = 0;
  virtual Error PartEnd() = 0;
};

// The boundary of a "multipart/form-data" (or "multipart/mixed") content
// type, or why there is none.
Result<std::string> MultipartBoundary(std::string_view content_type);

class MultipartParser {
 public:
  // Limits against hostile bodies; part data itself is unlimited.
  static constexpr size_t kMaxHeaderBytes = 16 * 1024;  // one part's header block
  static constexpr size_t kMaxParts = 1000;
  // Blanks allowed between a boundary and its line end.
  static constexpr size_t kMaxPadding = 256;

  MultipartParser(std::string boundary, MultipartSink& sink);

  // Parses the next piece of the body. After an error every later call
  // returns the same error.
  Error Feed(std::string_view data);
  // The body has ended: an error unless the closing boundary was seen.
  Error Finish();
  // Whether the closing boundary has been seen (what follows is ignored).
  bool done() const { return state_ == State::kEpilogue; }
  // Bytes kept between calls: at most an unfinished header block, or in a
  // part's data a delimiter line's worth.
  size_t buffered() const { return buf_.size(); }

 private:
  enum class State { kPreamble, kHeaders, kBody, kEpilogue, kFailed };
  enum class Delimiter { kNeedMore, kNo, kNext, kLast };

  Error Run();
  // Looks at the bytes after a delimiter found at `at`; on kNext and kLast
  // `after` is where the next section starts.
  Delimiter Classify(size_t at, size_t delimiter_size, bool first, size_t& after);
  Error ParseHeaderLine(std::string_view line);
  Error Fail(Error e);

  const std::string boundary_;
  MultipartSink& sink_;
  State state_ = State::kPreamble;
  Error error_;
  // Unparsed input; only a possible delimiter's worth stays between calls.
  std::string buf_;
  // The line end chosen by the first boundary line: "\r\n" or "\n".
  std::string newline_ = "\r\n";
  std::string delimiter_;  // newline_ + "--" + boundary_
  size_t parts_ = 0;
  size_t header_bytes_ = 0;
  std::string last_header_;  // for folded lines
  std::string disposition_;
  MultipartPart part_;
};

}  // namespace korven
