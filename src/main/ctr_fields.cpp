/*
 * Turns form text into integers, string lists and grant records without signalling failure to the
 * caller: bad input becomes 0 or is left out. Both list readers hand DecodeList a lambda that
 * stores what it can in their own vector and reports whether the element was fully read. The
 * integer readers log nothing.
 */
#include "ctr_fields.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "Util.h"
#include "lgCoreLogger.h"

namespace korven {

int64_t FormInt64(const Form& form, const std::string& key) {
  std::string text = form.Get(key);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const bool plus = first != last && *first == '+';
  // from_chars takes a minus but no plus, so the plus is skipped here; the next check stops "+-5"
  // from reading as -5.
  if (plus) ++first;
  if (first == last || (plus && *first == '-')) return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && end == last ? value : 0;
}

int FormInt(const Form& form, const std::string& key) {
  int64_t v = FormInt64(form, key);
  // Out of range gives 0, not the nearest limit: "3000000000" reads as 0.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(v);
}

namespace {

// The JSON array in `text`, each element handed to `take`, which returns
// whether it could read the element. Anything unread is logged once.
template <class Take>
void DecodeList(const std::string& text, Take&& take) {
  if (text.empty()) return;
  nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  // "null" is an empty list; text that is no JSON at all parses as discarded.
  bool complete = list.is_array() || list.is_null();
  if (list.is_array()) {
    // take runs before the && so that elements after a bad one are still read.
    for (const auto& item : list) complete = take(item) && complete;
  }
  if (!complete) WriteLog(LOG_LEVL_ERROR, "参数解码错误 " + text);
}

}  // namespace

std::vector<std::string> DecodeTextList(const std::string& text) {
  std::vector<std::string> out;
  DecodeList(text, [&](const nlohmann::json& item) {
    if (!item.is_string()) return false;
    if (!item.get_ref<const std::string&>().empty()) out.push_back(item.get<std::string>());
    return true;
  });
  return out;
}

std::vector<PermTimes> DecodePermTimes(const std::string& text) {
  std::vector<PermTimes> out;
  DecodeList(text, [&](const nlohmann::json& item) {
    if (!item.is_object()) return false;
    bool complete = true;
    PermTimes p;
    auto id = item.find("id");
    if (id != item.end() && id->is_string()) {
      p.id = id->get<std::string>();
    } else if (id != item.end()) {
      complete = false;
    }
    for (auto [key, target] : {std::pair{"expireat", &p.expireat}, std::pair{"ttime", &p.ttime}}) {
      auto v = item.find(key);
      // An absent or null time keeps 0 and counts as read, so it is not logged.
      if (v == item.end() || v->is_null()) continue;
      if (auto n = JsonInt64(*v)) {
        *target = *n;
      } else {
        complete = false;
      }
    }
    // A missing or empty id drops the grant without marking it unread.
    if (!p.id.empty()) out.push_back(std::move(p));
    return complete;
  });
  return out;
}

}  // namespace korven
