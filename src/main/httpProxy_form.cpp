/*
 * Turns a query and, where it applies, a URL-encoded body into one map of field names to value
 * lists, and masks secret values in a URI. Parsing and masking both cut their text with
 * ForEachPair and decode names with DecodeComponent, so they agree on where a field starts and
 * what it is called. A bad pair does not end the parsing: the rest is still added, and the error
 * slot keeps the first problem met.
 */
#include "httpProxy_form.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url/grammar/error.hpp>
#include <boost/url/pct_string_view.hpp>

#include "Util.h"

namespace korven {
namespace {

// Decodes one form-encoded component ("+" is a blank).
bool DecodeComponent(std::string_view in, std::string& out) {
  if (in.find_first_of("%+") == std::string_view::npos) {
    // Nothing to decode; the decoder would only copy it.
    out.assign(in);
    return true;
  }
  // The escapes are checked here, before decoding, so a bad one such as "%4" leaves `out`
  // untouched.
  auto pct = boost::urls::make_pct_string_view(in);
  if (!pct) return false;
  boost::urls::encoding_opts opt;
  // Without this option a plus would stay a plus; with it "a+b%21" becomes "a b!".
  opt.space_as_plus = true;
  out = pct->decode(opt);
  return true;
}

// Calls `fn` on each "&"-separated piece of `text`.
template <class Fn>
void ForEachPair(std::string_view text, Fn fn) {
  // Empty pieces are passed on too: "a=1&&b" gives "a=1", "" and "b", and an empty text gives one
  // empty piece. Callers decide what those mean.
  size_t pos = 0;
  for (;;) {
    size_t amp = text.find('&', pos);
    fn(text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos));
    if (amp == std::string_view::npos) return;
    pos = amp + 1;
  }
}

void ParseInto(std::string_view text, Form& form, Error* err) {
  ForEachPair(text, [&](std::string_view pair) {
    if (pair.empty()) return;
    if (pair.find(';') != std::string_view::npos) {
      if (err && !*err) *err = Error("invalid semicolon separator in query");
      return;
    }
    // The first equals sign splits the pair, so "a=b=c" has the value "b=c". With no sign the
    // whole pair is the name and the value stays empty, yet the field counts as present.
    size_t eq = pair.find('=');
    std::string key, value;
    bool ok = DecodeComponent(pair.substr(0, eq), key);
    if (ok && eq != std::string_view::npos) ok = DecodeComponent(pair.substr(eq + 1), value);
    if (!ok) {
      if (err && !*err) *err = Error(fmt::format("invalid URL escape in \"{}\"", pair));
      return;
    }
    form.Add(std::move(key), std::move(value));
  });
}

}  // namespace

Form Form::ParseQuery(std::string_view raw_query, Error* err) {
  Form f;
  ParseInto(raw_query, f, err);
  return f;
}

Form Form::Parse(std::string_view raw_query, std::string_view method, std::string_view content_type,
                 std::string_view body, Error* err) {
  Form f;
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    // Blanks may surround the media type, never split it.
    std::string type = ToLower(content_type.substr(0, content_type.find(';')));
    // For a type of blanks alone this erases everything, and the next line then wraps npos + 1 to
    // 0 and erases an already empty string.
    type.erase(0, type.find_first_not_of(" \t"));
    type.erase(type.find_last_not_of(" \t") + 1);
    if (type == "application/x-www-form-urlencoded") ParseInto(body, f, err);
  }
  // Query values follow the body's, so a body value is the first one.
  ParseInto(raw_query, f, err);
  return f;
}

const std::string& Form::Get(const std::string& key) const {
  // Static because a reference is returned: it must outlive the call even when the map holds
  // nothing for the key.
  static const std::string kAbsent;
  auto it = values_.find(key);
  return it == values_.end() || it->second.empty() ? kAbsent : it->second.front();
}

const std::vector<std::string>& Form::Values(const std::string& key) const {
  static const std::vector<std::string> kNone;
  auto it = values_.find(key);
  return it == values_.end() ? kNone : it->second;
}

bool IsSecretField(std::string_view key) {
  const std::string k = ToLower(key);
  for (std::string_view part : {"password", "pwd", "secret", "token"}) {
    if (k.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string RedactUri(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  bool first = true;
  ForEachPair(target.substr(q + 1), [&](std::string_view pair) {
    if (!first) out.push_back('&');
    first = false;
    size_t eq = pair.find('=');
    std::string key;
    // The name is tested in decoded form, so "pass%77ord=x" is masked as well; a name that cannot
    // be decoded is tested as it was sent. The output keeps the sent spelling either way.
    if (!DecodeComponent(pair.substr(0, eq), key)) key = std::string(pair.substr(0, eq));
    bool secret = IsSecretField(key);
    out += secret && eq != std::string_view::npos ? std::string(pair.substr(0, eq)) + "=***"
                                                  : std::string(pair);
  });
  return out;
}

}  // namespace korven
