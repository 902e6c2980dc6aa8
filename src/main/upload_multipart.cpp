/*
 * Splits a multipart body that arrives in pieces into its parts and passes them to a sink. Each
 * Feed appends to one buffer, and Run moves a state machine over it: preamble, then headers and
 * body for each part, then epilogue. Classify decides whether boundary text found there really
 * ends a section, and undecided bytes wait in the buffer for the next Feed. MultipartBoundary is
 * needed first, to get the boundary the parser is built with; Finish comes last and tells a closed
 * body from one cut short.
 */
#include "upload_multipart.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "Util.h"

namespace korven {
namespace {

constexpr size_t kMaxBoundary = 200;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  // Through unsigned char, bytes from 0x80 up fall above the limit below whether or not plain char
  // is signed.
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// A header value of the form `type; key=value; key="quoted value"`: the
// type in lower case and the parameters by lower-case key. False when the
// value is malformed or names a parameter twice, which would leave it open
// which one counts.
bool ParseParams(std::string_view value, std::string& type,
                 std::map<std::string, std::string>& params) {
  const size_t semi = value.find(';');
  // Set before anything can fail, so MultipartBoundary can judge the type even when the parameters
  // are malformed. Without a semicolon semi is npos and the whole value is the type.
  type = ToLower(Trim(value.substr(0, semi)));
  if (type.empty()) return false;
  std::string_view rest = semi == std::string_view::npos ? "" : value.substr(semi + 1);
  for (;;) {
    rest = Trim(rest);
    if (rest.empty()) return true;
    if (rest.front() == ';') {  // an empty parameter
      rest.remove_prefix(1);
      continue;
    }
    size_t k = 0;
    while (k < rest.size() && IsTokenChar(rest[k])) ++k;
    if (k == 0) return false;
    std::string key = ToLower(rest.substr(0, k));
    rest = Trim(rest.substr(k));
    if (rest.empty() || rest.front() != '=') return false;
    rest = Trim(rest.substr(1));
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash quotes only what needs quoting: file names from some
        // clients carry Windows paths with bare backslashes.
        if (c == '\\' && i + 1 < rest.size() && (rest[i + 1] == '"' || rest[i + 1] == '\\')) {
          // Steps over the backslash so that the push below takes the character it quotes; in
          // C:\tmp the backslash precedes a t and is kept.
          ++i;
        }
        val.push_back(rest[i]);
      }
      if (!closed) return false;
      rest.remove_prefix(i + 1);
    } else {
      size_t v = 0;
      while (v < rest.size() && IsTokenChar(rest[v])) ++v;
      // An unquoted value may not be empty but a quoted one may, hence the separate test for an
      // empty boundary in MultipartBoundary.
      if (v == 0) return false;
      val = std::string(rest.substr(0, v));
      rest.remove_prefix(v);
    }
    if (!params.emplace(std::move(key), std::move(val)).second) return false;
    rest = Trim(rest);
    // Also catches an unquoted value cut short by a non-token character: boundary=a/b reads a,
    // stops at the slash and fails.
    if (!rest.empty() && rest.front() != ';') return false;
  }
}

}  // namespace

Result<std::string> MultipartBoundary(std::string_view content_type) {
  std::string type;
  std::map<std::string, std::string> params;
  const bool ok = ParseParams(content_type, type, params);
  // Tested before ok, so a request of another type is reported as that even if its parameters are
  // malformed too.
  if (type != "multipart/form-data" && type != "multipart/mixed") {
    return Error("request Content-Type is not multipart/form-data");
  }
  if (!ok) return Error("multipart: malformed Content-Type parameters");
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty()) {
    return Error("multipart: no boundary in Content-Type");
  }
  if (it->second.size() > kMaxBoundary) return Error("multipart: boundary too long");
  return it->second;
}

MultipartParser::MultipartParser(std::string boundary, MultipartSink& sink)
    : boundary_(std::move(boundary)), sink_(sink), buf_("\n") {
  // The body's first line counts as one that follows a line break, so one
  // search finds the opening boundary at the very start or after any line
  // of a preamble.
  delimiter_ = newline_ + "--" + boundary_;
}

// Makes the error permanent: Feed and Finish return the stored copy from now on. Views into the
// buffer, such as a header line, are invalid afterwards.
Error MultipartParser::Fail(Error e) {
  state_ = State::kFailed;
  error_ = e;
  buf_.clear();
  buf_.shrink_to_fit();
  return e;
}

Error MultipartParser::Feed(std::string_view data) {
  if (state_ == State::kFailed) return error_;
  if (state_ == State::kEpilogue) return Error();
  buf_.append(data);
  return Run();
}

// Ending before the closing boundary is a failure, also for an empty body. Data bytes still held
// back as a possible delimiter are then dropped, not sent to the sink.
Error MultipartParser::Finish() {
  switch (state_) {
    case State::kFailed:
      return error_;
    case State::kEpilogue:
      return Error();
    case State::kPreamble:
      return Fail(Error("multipart: no boundary in the body"));
    default:
      return Fail(Error("multipart: body ends inside a part"));
  }
}

MultipartParser::Delimiter MultipartParser::Classify(size_t at, size_t delimiter_size, bool first,
                                                     size_t& after) {
  const size_t i = at + delimiter_size;
  // Two bytes are needed to tell the closing "--" from a line end.
  if (buf_.size() < i + 2) return Delimiter::kNeedMore;
  if (buf_[i] == '-' && buf_[i + 1] == '-') {
    after = i + 2;
    return Delimiter::kLast;
  }
  size_t j = i;
  while (j < buf_.size() && IsBlank(buf_[j])) {
    // The limit also bounds the buffer: 256 blanks pass, and the 257th makes the line ordinary
    // text instead of waiting for more.
    if (++j - i > kMaxPadding) return Delimiter::kNo;
  }
  if (j == buf_.size()) return Delimiter::kNeedMore;
  if (first && buf_[j] == '\n') {
    // A body written with bare line feeds keeps to them throughout.
    newline_ = "\n";
    delimiter_ = newline_ + "--" + boundary_;
  }
  // Compares only as much of the line end as has arrived: a lone "\r" matches the start of "\r\n"
  // and waits, while "\rX" is refused.
  const std::string_view rest = std::string_view(buf_).substr(j, newline_.size());
  if (rest != std::string_view(newline_).substr(0, rest.size())) return Delimiter::kNo;
  if (rest.size() < newline_.size()) return Delimiter::kNeedMore;
  after = j + newline_.size();
  return Delimiter::kNext;
}

// REQUIRES: `line` is not empty and has no line end; Run handles the blank line itself.
Error MultipartParser::ParseHeaderLine(std::string_view line) {
  if (IsBlank(line.front())) {
    // A folded line continues the header before it.
    if (last_header_.empty()) return Error("multipart: malformed part header");
    if (last_header_ == "content-disposition") {
      disposition_ += " ";
      disposition_ += Trim(line);
    } else if (last_header_ == "content-type") {
      part_.content_type += " ";
      part_.content_type += Trim(line);
    }
    return Error();
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Error("multipart: malformed part header");
  }
  const std::string name = ToLower(line.substr(0, colon));
  for (char c : name) {
    if (!IsTokenChar(c)) return Error("multipart: malformed part header");
  }
  const std::string_view value = Trim(line.substr(colon + 1));
  // The first of a repeated header counts.
  if (name == "content-disposition" && disposition_.empty()) {
    disposition_ = std::string(value);
    last_header_ = name;
  } else if (name == "content-type" && part_.content_type.empty()) {
    part_.content_type = std::string(value);
    last_header_ = name;
  } else {
    // A repeated header lands here too, so its folded lines are not added to the first one's
    // value.
    last_header_ = "-";  // folded lines of other headers are dropped
  }
  return Error();
}

Error MultipartParser::Run() {
  // Starts at 0 because each return that waits for more input erases what was consumed.
  size_t pos = 0;
  auto keep_from = [&](size_t p) {
    buf_.erase(0, p);
    return Error();
  };
  for (;;) {
    switch (state_) {
      case State::kPreamble: {
        // Starts with the bare line feed, so it matches after either kind of line end, before
        // newline_ is settled.
        const std::string opening = "\n--" + boundary_;
        const size_t at = buf_.find(opening, pos);
        if (at == std::string::npos) {
          const size_t keep = opening.size() - 1;
          return keep_from(buf_.size() > keep ? std::max(pos, buf_.size() - keep) : pos);
        }
        size_t after = 0;
        switch (Classify(at, opening.size(), true, after)) {
          case Delimiter::kNeedMore:
            return keep_from(at);
          case Delimiter::kNo:
            pos = at + 1;
            break;
          case Delimiter::kLast:
            // A closing boundary with no part before it is accepted as a body without parts.
            state_ = State::kEpilogue;
            break;
          case Delimiter::kNext:
            state_ = State::kHeaders;
            pos = after;
            break;
        }
        break;
      }
      case State::kHeaders: {
        const size_t nl = buf_.find('\n', pos);
        const size_t line_end = nl == std::string::npos ? buf_.size() : nl + 1;
        // Checked before waiting for more, so a line that never ends cannot grow the buffer: 16000
        // bytes counted plus 400 unfinished exceed 16384. Only complete lines are added to
        // header_bytes_, as an unfinished one is measured again next time.
        if (header_bytes_ + (line_end - pos) > kMaxHeaderBytes) {
          return Fail(Error("multipart: part header too large"));
        }
        if (nl == std::string::npos) return keep_from(pos);
        header_bytes_ += line_end - pos;
        std::string_view line(buf_.data() + pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) {
          if (Error e = ParseHeaderLine(line)) return Fail(e);
          break;
        }
        if (++parts_ > kMaxParts) return Fail(Error("multipart: too many parts"));
        std::string type;
        std::map<std::string, std::string> params;
        // A missing or malformed disposition is no error: the part is still announced, without
        // name or filename.
        if (ParseParams(disposition_, type, params)) {
          if (type == "form-data") {
            if (auto it = params.find("name"); it != params.end()) part_.name = it->second;
          }
          if (auto it = params.find("filename"); it != params.end()) {
            part_.filename = it->second;
            part_.has_filename = true;
          }
        }
        if (Error e = sink_.PartBegin(part_)) return Fail(e);
        state_ = State::kBody;
        break;
      }
      case State::kBody: {
        const size_t at = buf_.find(delimiter_, pos);
        if (at == std::string::npos) {
          // The tail may be the start of a delimiter cut by the read.
          const size_t keep = delimiter_.size() - 1;
          // With boundary "ab" the delimiter has 6 bytes, so of 100 unsent bytes 95 go out and 5
          // stay.
          const size_t end = buf_.size() > keep ? std::max(pos, buf_.size() - keep) : pos;
          if (end > pos) {
            if (Error e = sink_.PartData(std::string_view(buf_).substr(pos, end - pos))) {
              return Fail(e);
            }
          }
          return keep_from(end);
        }
        if (at > pos) {
          if (Error e = sink_.PartData(std::string_view(buf_).substr(pos, at - pos))) {
            return Fail(e);
          }
        }
        pos = at;
        size_t after = 0;
        const Delimiter d = Classify(at, delimiter_.size(), false, after);
        // The data before `at` has been sent, so keeping from `at` avoids sending it twice.
        if (d == Delimiter::kNeedMore) return keep_from(at);
        if (d == Delimiter::kNo) {
          // Looked like a boundary, but the line goes on: data.
          if (Error e = sink_.PartData(std::string_view(buf_).substr(at, 1))) return Fail(e);
          pos = at + 1;
          break;
        }
        if (Error e = sink_.PartEnd()) return Fail(e);
        // Headers must start afresh for each part; a leftover disposition_ would make the next
        // part's own count as a repeat. parts_ runs on across the body.
        part_ = MultipartPart();
        disposition_.clear();
        last_header_.clear();
        header_bytes_ = 0;
        pos = after;
        state_ = d == Delimiter::kLast ? State::kEpilogue : State::kHeaders;
        break;
      }
      case State::kEpilogue:
        buf_.clear();
        return Error();
      case State::kFailed:
        return error_;
    }
  }
}

}  // namespace korven
