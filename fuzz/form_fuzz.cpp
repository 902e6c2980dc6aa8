// Form parsing and the redaction of logged request URIs. The input is
// "<method byte><query>\n<content type>\n<body>". Besides never crashing:
//  - a form body's values come before the query's, field by field;
//  - once redacted, every secret field (a name holding password, pwd, secret
//    or token, in any case) holds nothing but the mask, and every other field
//    is intact.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "httpProxy_form.h"

namespace {

using korven::Form;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Secret(std::string_view key) {
  const std::string k = Lower(key);
  return k.find("password") != std::string::npos || k.find("pwd") != std::string::npos ||
         k.find("secret") != std::string::npos || k.find("token") != std::string::npos;
}

void CheckOrder(const Form& form, const Form& body, const Form& query) {
  for (const auto& [key, values] : form.all()) {
    std::vector<std::string> expected = body.Values(key);
    const auto& q = query.Values(key);
    expected.insert(expected.end(), q.begin(), q.end());
    Check(values == expected);
  }
  for (const auto& [key, values] : body.all()) Check(form.Has(key));
  for (const auto& [key, values] : query.all()) Check(form.Has(key));
}

void CheckRedaction(std::string_view query) {
  const std::string path = "/ajax.php?";
  const std::string redacted = korven::RedactUri(path + std::string(query));
  Check(redacted.compare(0, path.size(), path) == 0);
  const Form before = Form::ParseQuery(query);
  const Form after = Form::ParseQuery(std::string_view(redacted).substr(path.size()));
  for (const auto& [key, values] : after.all()) {
    if (Secret(key)) {
      for (const auto& v : values) Check(v.empty() || v == "***");
    } else {
      Check(values == before.Values(key));
    }
  }
  for (const auto& [key, values] : before.all()) Check(after.Has(key));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* kMethods[] = {"GET", "POST", "PUT", "PATCH", "HEAD", "DELETE"};
  const std::string method = kMethods[data[0] % 6];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nl1 = rest.find('\n');
  const std::string_view query = rest.substr(0, nl1);
  std::string_view type, body;
  if (nl1 != std::string_view::npos) {
    std::string_view after = rest.substr(nl1 + 1);
    const size_t nl2 = after.find('\n');
    type = after.substr(0, nl2);
    if (nl2 != std::string_view::npos) body = after.substr(nl2 + 1);
  }

  korven::Error err;
  const Form form = Form::Parse(query, method, type, body, &err);
  const bool body_method = method == "POST" || method == "PUT" || method == "PATCH";
  if (type == "application/x-www-form-urlencoded") {
    CheckOrder(form, body_method ? Form::ParseQuery(body) : Form(), Form::ParseQuery(query));
  } else if (Lower(type).find("urlencoded") == std::string::npos) {  // media types ignore case
    CheckOrder(form, Form(), Form::ParseQuery(query));
  }
  for (const auto& [key, values] : form.all()) Check(form.Get(key) == values.front());

  CheckRedaction(query);
  return 0;
}
