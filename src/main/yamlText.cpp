/*
 * Converts between YAML text and JSON values in both directions. Reading feeds the library's
 * parser events to a builder that keeps its own stack of open containers and resolves unquoted
 * scalars to null, booleans, numbers or text. Writing walks an ordered JSON value recursively and
 * appends block YAML to one output string. The two sides share their scalar rules: the writer asks
 * the reader's resolver whether a bare text would come back as text and quotes it if not, so a
 * change to resolution also changes quoting. They share the UTF-8 check and the depth limit too,
 * and the writer tests that limit before its recursion starts.
 */
#include "yamlText.h"

#include <fmt/format.h>
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>
#include <vector>

#include "Util.h"

namespace korven {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The YAML library reads a simple (implicit) key of at most this many bytes,
// quotes included; longer keys need the explicit "? " form.
constexpr size_t kMaxSimpleKeyBytes = 1024;

// ---- Scalar resolution ------------------------------------------------------

bool IsDigits(std::string_view s, bool hex = false) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  return true;
}

// Tries the forms in a fixed order: optional sign, 0x hex, 0o octal, decimal integer, infinity,
// NaN, and last a float scanned by hand. A plain leading zero does not mean octal, so "010" is 10.
// No match returns none, and ResolvePlain then keeps the scalar as text.
std::optional<json> ResolveNumber(const std::string& s) {
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // A sign with nothing after it is text, not zero.
  if (v.empty()) return std::nullopt;
  // Picks the holder by size: int64 where the value fits, uint64 for larger positive decimals,
  // double for decimals beyond 64 bits. Hex and octal have no such fallback, so
  // "0xFFFFFFFFFFFFFFFF" yields none and stays text.
  auto signed_int = [&](std::string_view digits, int base) -> std::optional<json> {
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    // On overflow from_chars still moves past all matching digits, so this fails only for a digit
    // the base does not have, as in "0o8", which IsDigits lets through.
    if (p != digits.data() + digits.size()) return std::nullopt;
    if (ec == std::errc() && !neg && u <= static_cast<uint64_t>(INT64_MAX)) {
      return json(static_cast<int64_t>(u));
    }
    // The negative range reaches one further than the positive. For "-9223372036854775808" u is
    // 2^63, and 0 - u wraps in unsigned arithmetic to the bits of INT64_MIN, so no signed value is
    // ever negated.
    if (ec == std::errc() && neg && u <= static_cast<uint64_t>(INT64_MAX) + 1) {
      return json(static_cast<int64_t>(0 - u));
    }
    // Written from an unsigned value; reading it as a float would change it.
    if (ec == std::errc() && !neg && base == 10) return json(u);
    if (base == 10) return json(std::strtod(s.c_str(), nullptr));  // beyond 64 bits
    return std::nullopt;
  };
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X') && IsDigits(v.substr(2), true)) {
    return signed_int(v.substr(2), 16);
  }
  if (v.size() > 2 && v[0] == '0' && v[1] == 'o' && IsDigits(v.substr(2))) {
    return signed_int(v.substr(2), 8);
  }
  if (IsDigits(v)) return signed_int(v, 10);
  if (v == ".inf" || v == ".Inf" || v == ".INF") {
    return json(neg ? -HUGE_VAL : HUGE_VAL);
  }
  // Compared with the whole text rather than the sign-stripped view, so "-.nan" is not a number
  // here while "-.inf" is.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return json(std::nan(""));
  // [digits][.digits][e[sign]digits] with at least one digit before the exponent.
  size_t i = 0, mantissa_digits = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++mantissa_digits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++mantissa_digits;
  }
  // Turns away "." and ".e5", while "5." and ".5" go on.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    // An exponent mark needs digits after it: "1e" and "1e+" stay text.
    if (i == v.size()) return std::nullopt;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  }
  if (i != v.size()) return std::nullopt;
  // strtod runs only after the scan has accepted the whole text, because on its own it would also
  // take "inf", "nan", hex floats and trailing characters. An exponent out of range, as in
  // "1e999", gives infinity.
  return json(std::strtod(s.c_str(), nullptr));
}

// The value a reader gives an unquoted scalar.
json ResolvePlain(const std::string& s) {
  // Only these spellings count; another mix of case, such as "nULL", falls through to the end and
  // stays text.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (auto n = ResolveNumber(s)) return *n;
  return s;
}

// ---- Emitting ---------------------------------------------------------------

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  // The lead byte fixes the length and the following bytes must be continuation bytes: E4 B8 AD
  // gives 3. Bytes 80 to C1 give 0, being either stray continuation bytes or leads that could only
  // start an overlong form. Precondition: i is below s.size().
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  // The length test has to come before the loop, which would otherwise read past the end of a
  // sequence cut short.
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  if (n == 3 && c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
  if (n == 3 && c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
  if (n == 4 && c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
  if (n == 4 && c == 0xF4 && b(i + 1) >= 0x90) return 0;  // > U+10FFFF
  return n;
}

// Characters that YAML readers treat as line breaks or that must not appear
// raw; a text holding one is double-quoted.
std::string_view SpecialEscape(std::string_view seq) {
  if (seq == "\xC2\x85") return "\\u0085";  // "\\N" reads back as a lone byte
  if (seq == "\xE2\x80\xA8") return "\\L";
  if (seq == "\xE2\x80\xA9") return "\\P";
  if (seq == "\xEF\xBB\xBF") return "\\uFEFF";
  return {};
}

// Coarser than ResolveNumber on purpose of quoting: a digit at the start, after at most one sign
// or dot, and nothing outside the listed characters is enough. "2024-01-02", "1.2.3" and "12:30"
// all match. A false match costs only a pair of quotes.
bool LooksNumeric(std::string_view s) {
  // Dates, times, versions, addresses and sexagesimal forms that some readers
  // turn into other types.
  if (s.empty()) return false;
  char c0 = s[0];
  bool starts = (c0 >= '0' && c0 <= '9') || ((c0 == '+' || c0 == '-' || c0 == '.') &&
                                             s.size() > 1 && s[1] >= '0' && s[1] <= '9');
  if (!starts) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || std::strchr("_.:+- eEbBxXoOTtZz", c) != nullptr;
  });
}

// Decides whether the bare text comes back as the same string. Answering false is the harmless
// direction, since AppendQuoted can carry the text either way; a wrong true would change the value
// on reading.
bool CanBePlain(const std::string& s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  // These characters start other YAML constructs. The test is stricter than the syntax needs, so
  // "-x" is quoted as well, and the leading dash also covers the "---" document marker.
  if (std::strchr("-?:,[]{}#&*!|>'\"%@`", s.front())) return false;
  if (s.rfind("...", 0) == 0) return false;
  // ResolvePlain reads these as text, but YAML 1.1 readers take them for booleans, the merge key
  // or the default-value key.
  static const char* const kOtherTypes[] = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                            "N",  "no",  "No",  "NO",  "on",  "On",
                                            "ON", "off", "Off", "OFF", "=",   "<<"};
  for (const char* w : kOtherTypes) {
    if (s == w) return false;
  }
  if (!ResolvePlain(s).is_string() || LooksNumeric(s)) return false;
  // Inside a bare text ": " would end a mapping key and " #" would start a comment. A colon at the
  // very end is tested at the top.
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    size_t n = Utf8Len(s, i);
    // Broken UTF-8 is sent to the quoted form too, because that is where bad bytes are replaced.
    if (n == 0 || !SpecialEscape(std::string_view(s).substr(i, n)).empty()) return false;
    i += n;
  }
  return true;
}

void AppendQuoted(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = Utf8Len(s, i);
    // Advances one byte only, so the scan picks up again at the next valid sequence; two bad bytes
    // in a row give two replacement characters.
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // not UTF-8: written as the replacement character
      ++i;
      continue;
    }
    std::string_view seq = std::string_view(s).substr(i, n);
    i += n;
    if (auto esc = SpecialEscape(seq); !esc.empty()) {
      out += esc;
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else {
      out += seq;
    }
  }
  out += '"';
}

void AppendString(std::string& out, const std::string& s) {
  if (CanBePlain(s)) {
    out += s;
  } else {
    AppendQuoted(out, s);
  }
}

// The array and object cases are reached only for empty containers, since the callers send the
// others to AppendBlock after asking IsBlock.
void AppendScalar(std::string& out, const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null:
      out += "null";
      break;
    case ordered_json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case ordered_json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case ordered_json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case ordered_json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) {
        out += ".nan";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-.inf" : ".inf";
      } else {
        std::string text = fmt::format("{}", d);  // shortest text that reads back equal
        // Bare digits such as "2" would be read back as an integer; the suffix makes it "2.0" and
        // keeps the value a float.
        if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
        out += text;
      }
      break;
    }
    case ordered_json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      break;
    case ordered_json::value_t::array:
      out += "[]";
      break;
    case ordered_json::value_t::object:
      out += "{}";
      break;
    default:
      out += "null";
  }
}

// Chooses the layout for the whole writer. Empty containers have no block form, so they count as
// scalars and go on the same line.
bool IsBlock(const ordered_json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void AppendBlock(std::string& out, const ordered_json& v, size_t indent, bool first_inline);

// After "key:" or "-": a scalar on the same line, a block on the next lines.
void AppendMapValue(std::string& out, const ordered_json& v, size_t indent) {
  if (IsBlock(v)) {
    out += '\n';
    AppendBlock(out, v, indent + 4, false);
  } else {
    out += ' ';
    AppendScalar(out, v);
    out += '\n';
  }
}

// With `first_inline` the caller has already written "- ", so the first entry continues that line
// and only later ones are indented. A list item {"id": "a", "n": 1} at indent 4 becomes "    - id:
// a" followed by "      n: 1".
void AppendBlock(std::string& out, const ordered_json& v, size_t indent, bool first_inline) {
  bool first = true;
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      if (!(first && first_inline)) out.append(indent, ' ');
      first = false;
      std::string text;
      AppendString(text, key);
      // Measured after quoting, because escapes and quotes count toward the reader's limit. In the
      // long form the colon stands on a line of its own at the same indentation as the "?".
      if (text.size() > kMaxSimpleKeyBytes) {
        out += "? ";
        out += text;
        out += '\n';
        out.append(indent, ' ');
      } else {
        out += text;
      }
      out += ':';
      AppendMapValue(out, value, indent);
    }
    return;
  }
  for (const auto& item : v) {
    if (!(first && first_inline)) out.append(indent, ' ');
    first = false;
    out += '-';
    if (IsBlock(item)) {
      out += ' ';
      // Two more columns is the width of "- ", which lines later members up with the first.
      AppendBlock(out, item, indent + 2, true);
    } else {
      out += ' ';
      AppendScalar(out, item);
      out += '\n';
    }
  }
}

// Content that a data file may not hold; reported as a refusal, not as
// malformed text.
struct Refusal {
  // Returned to the caller unchanged as the error text.
  std::string message;
};

// Builds the JSON value from the parser's events without ever expanding an
// alias (they are refused) and without recursion.
class JsonBuilder final : public YAML::EventHandler {
 public:
  // Moves the result out, so it is to be called once, after parsing. If no value was delivered,
  // the result is null.
  json Take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    CheckAnchor(mark, anchor);
    Deliver(nullptr, "");
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    throw Refusal{fmt::format("line {}: aliases are not accepted in data files", mark.line + 1)};
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    CheckAnchor(mark, anchor);
    // Bad bytes are replaced before resolving, so the value and the key text are made from the
    // same cleaned string.
    std::string text = AsUtf8Written(value);
    // The parser marks quoted scalars with the tag "!", which keeps "123" in quotes as text.
    // Scalars with other tags are resolved as if they were plain.
    json v = (tag == "!" || tag == "tag:yaml.org,2002:str") ? json(text) : ResolvePlain(text);
    Deliver(std::move(v), text);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, anchor, json::array());
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, anchor, json::object());
  }
  void OnMapEnd() override { Close(); }

 private:
  // One container still being filled. Mapping events alternate between key and value, and
  // `have_key` says which of the two comes next; lists leave both key fields unused.
  struct Frame {
    json value;
    bool have_key = false;
    std::string key;
  };

  static void CheckAnchor(const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) {
      throw Refusal{fmt::format("line {}: anchors are not accepted in data files", mark.line + 1)};
    }
  }

  void Open(const YAML::Mark& mark, YAML::anchor_t anchor, json empty) {
    CheckAnchor(mark, anchor);
    // Tested before the push, so 256 open containers are allowed and the next one is refused.
    if (stack_.size() >= static_cast<size_t>(kYamlMaxDepth)) {
      throw Refusal{
          fmt::format("line {}: nested deeper than {} levels", mark.line + 1, kYamlMaxDepth)};
    }
    stack_.push_back(Frame{std::move(empty)});
  }

  void Close() {
    // The value must be moved out before the pop destroys its frame; it is then delivered to the
    // parent, or becomes the root.
    json done = std::move(stack_.back().value);
    stack_.pop_back();
    Deliver(std::move(done), "");  // a mapping or list used as a key reads as ""
  }

  // `key_text` is what the value stands for when it is a mapping key.
  void Deliver(json v, const std::string& key_text) {
    // No open container means that this value is the document itself.
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(v));
    } else if (!top.have_key) {
      top.key = ToLower(key_text);
      top.have_key = true;
    } else {
      top.value[top.key] = std::move(v);  // later keys win, as when two fold to one
      top.have_key = false;
    }
  }

  std::vector<Frame> stack_;
  json root_;
};

template <class J>
bool DeeperThan(const J& v, int levels) {
  // The budget falls by one per container and the walk stops at the first branch that exceeds it.
  // For [[1]] with one level, the inner list arrives with a budget of 0 and gives true.
  if (!v.is_structured()) return false;
  if (levels <= 0) return true;
  for (const auto& child : v) {
    if (DeeperThan(child, levels - 1)) return true;
  }
  return false;
}

}  // namespace

std::optional<nlohmann::json> ParseYamlNumber(const std::string& s) { return ResolveNumber(s); }

// Text that is already valid is returned after one scan. Otherwise the valid prefix is copied and
// the rest rebuilt with the same replacement rule as AppendQuoted.
std::string AsUtf8Written(std::string s) {
  size_t i = 0;
  while (i < s.size() && Utf8Len(s, i) != 0) i += Utf8Len(s, i);
  if (i == s.size()) return s;
  std::string out = s.substr(0, i);
  while (i < s.size()) {
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

bool NestedDeeperThan(const nlohmann::json& v, int levels) { return DeeperThan(v, levels); }
bool NestedDeeperThan(const nlohmann::ordered_json& v, int levels) { return DeeperThan(v, levels); }

Result<nlohmann::json> ParseYamlText(std::string_view text, bool* refused) {
  if (refused) *refused = false;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    JsonBuilder builder;
    // Reads the first document only; text without a document leaves the builder untouched and
    // gives null.
    parser.HandleNextDocument(builder);
    return builder.Take();
  } catch (const Refusal& r) {
    if (refused) *refused = true;
    return Error(r.message);
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
}

Result<std::string> EmitYamlText(const nlohmann::ordered_json& doc) {
  // Must come before AppendBlock, which recurses once per level and has no limit of its own.
  if (DeeperThan(doc, kYamlMaxDepth)) {
    return Error(fmt::format("nested deeper than {} levels", kYamlMaxDepth));
  }
  std::string out;
  if (IsBlock(doc)) {
    AppendBlock(out, doc, 0, false);
  } else {
    AppendScalar(out, doc);
    out += '\n';
  }
  return out;
}

}  // namespace korven
