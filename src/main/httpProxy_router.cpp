#include "httpProxy_router.h"

#include <fmt/format.h>

namespace korven {
namespace {

std::string EscapeRegex(const std::string& text) {
  static const std::string kSpecial = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : text) {
    if (kSpecial.find(c) != std::string::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

void Router::Exact(const std::string& path, int handler) {
  routes_.push_back({Route::kExact, path, {}, {}, handler});
}

void Router::Prefix(const std::string& prefix, int handler) {
  routes_.push_back({Route::kPrefix, prefix, {}, {}, handler});
}

void Router::Template(const std::string& prefix, const std::string& tmpl, int handler) {
  std::string base = prefix;
  if (!base.empty() && base.back() == '/') base.pop_back();
  const std::string full = base + tmpl;
  std::string re;
  std::vector<std::string> names;
  size_t i = 0;
  while (i < full.size()) {
    size_t open = full.find('{', i);
    if (open == std::string::npos) {
      re += EscapeRegex(full.substr(i));
      break;
    }
    re += EscapeRegex(full.substr(i, open - i));
    // Braces may nest inside the expression ("{n:[0-9]{3}}").
    int depth = 0;
    size_t close = open;
    for (; close < full.size(); ++close) {
      if (full[close] == '{') ++depth;
      if (full[close] == '}' && --depth == 0) break;
    }
    std::string var = full.substr(open + 1, close - open - 1);
    auto colon = var.find(':');
    names.push_back(var.substr(0, colon));
    re += colon == std::string::npos ? "([^/]+)" : "(" + var.substr(colon + 1) + ")";
    i = close + 1;
  }
  // Most paths are told apart by the literal text before the first variable,
  // which spares them the expression.
  routes_.push_back({Route::kTemplate, full.substr(0, full.find('{')), std::regex(re),
                     std::move(names), handler});
}

std::optional<Router::Match> Router::Find(const std::string& path) const {
  for (const Route& r : routes_) {
    switch (r.kind) {
      case Route::kExact:
        if (path == r.text) return Match{r.handler, {}};
        break;
      case Route::kPrefix:
        if (path.compare(0, r.text.size(), r.text) == 0) return Match{r.handler, {}};
        break;
      case Route::kTemplate: {
        if (path.compare(0, r.text.size(), r.text) != 0) break;
        std::smatch m;
        if (std::regex_match(path, m, r.pattern)) {
          Match out{r.handler, {}};
          // Later groups of one name win, as nested sub-patterns are not
          // supported in templates anyway.
          for (size_t g = 0; g < r.names.size() && g + 1 < m.size(); ++g) {
            out.vars[r.names[g]] = m[g + 1].str();
          }
          return out;
        }
        break;
      }
    }
  }
  return std::nullopt;
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return "/";
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    std::string seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) out = "/";
  if (path.back() == '/' && out != "/") out += "/";
  return out;
}

std::optional<std::string> DecodePath(const std::string& escaped) {
  std::string out;
  out.reserve(escaped.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      out.push_back(escaped[i]);
      continue;
    }
    if (i + 2 >= escaped.size()) return std::nullopt;
    int h = hex(escaped[i + 1]), l = hex(escaped[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    out.push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return out;
}

std::string EscapePath(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace korven
