// Records built from the input are written by the YAML text writer and read
// back: the result must equal the record (keys folded to lower case, text
// that is not UTF-8 as U+FFFD), or the writer must have refused it. Written
// but unreadable, or read back different, aborts.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "Util.h"
#include "yamlText.h"

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Takes the fuzz input from the front. Once it runs out Byte gives 0, so a short or empty input
// still builds a value. The bytes are not copied and must outlive the object.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  // Most significant byte first. If the input ends early the low bytes are zero: a lone 0x01 gives
  // 0x0100000000000000.
  uint64_t Word() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | Byte();
    return v;
  }
  std::string Text() {
    size_t len = Byte();
    // Length bytes 250 to 255 ask for 1000 to 1055 characters: 250 gives 1000 plus 0 to 15, 255
    // gives 1040 plus 0 to 15. Smaller ones are taken modulo 24, so 30 means at most 6.
    if (len >= 250) {
      // Long texts around the simple-key limit, from a short pattern.
      len = 1000 + (len - 250) * 8 + Byte() % 16;
      std::string pattern = Text();
      // With an empty pattern, which is what exhausted input gives, the loop below would not end.
      if (pattern.empty()) pattern = "k";
      std::string out;
      while (out.size() < len) out += pattern;
      out.resize(len);
      return out;
    }
    len %= 24;
    std::string out;
    for (size_t i = 0; i < len && !empty(); ++i) out += static_cast<char>(Byte());
    return out;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

ordered_json Build(Input& in, int depth) {
  // Bounds the recursion. The chain in case 7 adds its levels in a loop, so the finished value can
  // still be deeper than 300.
  if (in.empty() || depth > 300) return nullptr;
  switch (in.Byte() % 11) {
    case 0:
      return nullptr;
    case 1:
      return (in.Byte() & 1) != 0;
    case 2:
      return static_cast<int64_t>(in.Word());
    case 3:
      return in.Word();  // unsigned, also beyond the signed range
    case 4: {
      uint64_t bits = in.Word();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 5:
    case 6:
      return in.Text();
    case 7: {
      // A chain of single-element lists and mappings, deep enough to cross
      // the nesting limit.
      int levels = in.Byte() * 2;
      ordered_json v = Build(in, depth + levels);
      // Wraps from the inside out: two levels around v give [{"k": v}].
      for (int i = 0; i < levels; ++i) {
        v = (i % 3 == 0) ? ordered_json{{"k", std::move(v)}} : ordered_json::array({std::move(v)});
      }
      return v;
    }
    case 8:
    case 9: {
      ordered_json arr = ordered_json::array();
      for (int n = in.Byte() % 5; n > 0 && !in.empty(); --n) arr.push_back(Build(in, depth + 1));
      return arr;
    }
    default: {
      ordered_json obj = ordered_json::object();
      for (int n = in.Byte() % 5; n > 0 && !in.empty(); --n) {
        // A repeated key overwrites the earlier value, while "K" and "k" stay two entries here and
        // meet only in Expected.
        std::string key = in.Text();
        obj[key] = Build(in, depth + 1);
      }
      return obj;
    }
  }
}

// What reading the written text must give.
json Expected(const ordered_json& v) {
  if (v.is_string()) return korven::AsUtf8Written(v.get<std::string>());
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(Expected(e));
    return out;
  }
  // Walks the members in the order the writer got them, so "Ab": 1 followed by "aB": 2 gives
  // {"ab": 2}.
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [k, e] : v.items())
      out[korven::ToLower(korven::AsUtf8Written(k))] = Expected(e);  // later wins
    return out;
  }
  return json(v);
}

// Equality as a trip through text should keep it: NaN equals NaN, and 5 held signed equals 5 held
// unsigned, but 1.0 read back as the integer 1 is a difference.
bool Same(const json& a, const json& b) {
  if (a.is_number_float() && b.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    return (std::isnan(x) && std::isnan(y)) || x == y;
  }
  if (a.is_number() && b.is_number() && a.is_number_float() != b.is_number_float()) return false;
  if (a.type() != b.type() && !(a.is_number() && b.is_number())) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding every key of a in b proves the key sets match, so b needs no walk
    // of its own.
    if (a.size() != b.size()) return false;
    for (const auto& [k, e] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !Same(e, *it)) return false;
    }
    return true;
  }
  return a == b;
}

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s\n--- text ---\n%s\n", what, text.substr(0, 4000).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  ordered_json doc = Build(in, 0);
  auto text = korven::EmitYamlText(doc);
  // Measured on the value itself, so that both mistakes show: refusing a value within the limit
  // and writing one beyond it.
  bool too_deep = korven::NestedDeeperThan(doc, korven::kYamlMaxDepth);
  if (!text.ok()) {
    if (!too_deep) Fail("refused a value that is not too deep", text.error().Message());
    return 0;
  }
  if (too_deep) Fail("wrote a value nested too deep", *text);
  bool refused = false;
  auto back = korven::ParseYamlText(*text, &refused);
  if (!back.ok()) Fail(("written but unreadable: " + back.error().Message()).c_str(), *text);
  if (!Same(*back, Expected(doc))) {
    Fail(("read back different: " + back->dump(-1, ' ', false, json::error_handler_t::replace))
             .c_str(),
         *text);
  }
  return 0;
}
