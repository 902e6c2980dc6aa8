/*
 * Matches request paths to handler numbers and converts paths between their escaped, decoded and
 * canonical forms. Registration does the costly work: a template is split at its slashes and each
 * piece becomes a literal, a plain variable, a catch-all or a compiled expression. Find then walks
 * the routes in order and, for a template whose literal start fits, lets MatchTemplate compare
 * piece by piece and collect the variables. The path functions at the end keep no state and do not
 * depend on the router.
 */
#include "httpProxy_router.h"

#include <fmt/format.h>

#include <stdexcept>

#include "Util.h"

namespace korven {
namespace {

// Keeps literal template text literal inside an expression: the dot in "{name}.json" becomes "\."
// and so cannot match some other character.
std::string EscapeRegex(std::string_view text) {
  static constexpr std::string_view kSpecial = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The index of the brace that closes the one at `open`; braces may nest
// inside an expression ("{n:[0-9]{3}}").
size_t ClosingBrace(std::string_view text, size_t open) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    // Depth returns to zero at the partner of the first brace: in "{n:[0-9]{3}}" it goes 1, 2, 1,
    // 0, so the inner pair is passed over.
    if (text[i] == '}' && --depth == 0) return i;
  }
  throw std::invalid_argument(fmt::format("unclosed brace in route template \"{}\"", text));
}

// The template split at the slashes that stand outside braces.
std::vector<std::string_view> SplitTemplate(std::string_view full) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i < full.size(); ++i) {
    if (full[i] == '{') {
      // Jumps to the closing brace, so a slash inside an expression does not split the template.
      // An unclosed brace throws from here, before any route is stored.
      i = ClosingBrace(full, i);
    } else if (full[i] == '/') {
      parts.push_back(full.substr(start, i - start));
      start = i + 1;
    }
  }
  // The text after the last slash is a part even when empty. "/x/{id}" gives "", "x" and "{id}";
  // the empty first part later matches the nothing before a path's leading slash.
  parts.push_back(full.substr(start));
  return parts;
}

}  // namespace

void Router::Exact(const std::string& path, int handler) {
  routes_.push_back({Route::kExact, path, {}, handler});
}

void Router::Prefix(const std::string& prefix, int handler) {
  routes_.push_back({Route::kPrefix, prefix, {}, handler});
}

void Router::Template(const std::string& prefix, const std::string& tmpl, int handler) {
  std::string base = prefix;
  if (!base.empty() && base.back() == '/') base.pop_back();
  const std::string full = base + tmpl;
  // With prefix "/api/" and template "/x/{id}" the full text is "/api/x/{id}" and the literal
  // start is "/api/x/". Without a brace the literal start is the whole template.
  Route route{Route::kTemplate, full.substr(0, full.find('{')), {}, handler};
  for (std::string_view part : SplitTemplate(full)) {
    Segment seg{Segment::kLiteral, std::string(part), {}, nullptr};
    if (part.find('{') == std::string_view::npos) {
      route.segments.push_back(std::move(seg));
      continue;
    }
    // A segment that is one variable needs no expression unless it has one.
    if (part.front() == '{' && ClosingBrace(part, 0) == part.size() - 1) {
      std::string_view var = part.substr(1, part.size() - 2);
      auto colon = var.find(':');
      if (colon == std::string_view::npos || var.substr(colon + 1) == ".*") {
        seg.kind = colon == std::string_view::npos ? Segment::kVar : Segment::kAny;
        seg.names.emplace_back(var.substr(0, colon));
        route.segments.push_back(std::move(seg));
        continue;
      }
    }
    std::string re;
    size_t i = 0;
    while (i < part.size()) {
      size_t open = part.find('{', i);
      if (open == std::string_view::npos) {
        re += EscapeRegex(part.substr(i));
        break;
      }
      re += EscapeRegex(part.substr(i, open - i));
      size_t close = ClosingBrace(part, open);
      std::string_view var = part.substr(open + 1, close - open - 1);
      auto colon = var.find(':');
      seg.names.emplace_back(var.substr(0, colon));
      // Each variable adds one group, in the order of `names`, which is how MatchTemplate pairs
      // them up again. "{name}.json" becomes "([^/]+)\.json".
      re += colon == std::string_view::npos ? "([^/]+)"
                                            : "(" + std::string(var.substr(colon + 1)) + ")";
      i = close + 1;
    }
    seg.kind = Segment::kRegex;
    // Compiled once here and shared by copies of the route. A malformed expression throws
    // std::regex_error, and since the route is appended last, the table is then unchanged.
    seg.pattern = std::make_shared<const std::regex>(re);
    route.segments.push_back(std::move(seg));
  }
  routes_.push_back(std::move(route));
}

bool Router::MatchTemplate(const Route& r, std::string_view path, RouteVars& vars) {
  size_t pos = 0;
  for (size_t i = 0; i < r.segments.size(); ++i) {
    const Segment& seg = r.segments[i];
    const bool last = i + 1 == r.segments.size();
    // The last segment takes the rest of the path; only an expression or
    // ".*" can accept a slash there.
    size_t end = last ? path.size() : path.find('/', pos);
    // The path has run out of slashes while the template still expects more segments, as with "/a"
    // against "/a/b".
    if (end == std::string_view::npos) return false;
    std::string_view piece = path.substr(pos, end - pos);
    switch (seg.kind) {
      case Segment::kLiteral:
        if (piece != seg.text) return false;
        break;
      case Segment::kVar:
        if (piece.empty() || piece.find('/') != std::string_view::npos) return false;
        vars[seg.names[0]] = std::string(piece);
        break;
      case Segment::kAny:
        // As the expression's dot: anything but a line break.
        if (piece.find_first_of("\r\n") != std::string_view::npos) return false;
        vars[seg.names[0]] = std::string(piece);
        break;
      case Segment::kRegex: {
        // Must come before regex_match, whose recursion grows with the input.
        if (piece.size() > kMaxRegexInput) return false;
        std::match_results<std::string_view::const_iterator> m;
        if (!std::regex_match(piece.begin(), piece.end(), m, *seg.pattern)) return false;
        // Groups inside a variable's own expression would shift the later
        // variables; templates do not nest groups.
        for (size_t g = 0; g < seg.names.size() && g + 1 < m.size(); ++g) {
          vars[seg.names[g]] = m[g + 1].str();
        }
        break;
      }
    }
    pos = end + 1;
  }
  return true;
}

std::optional<Router::Match> Router::Find(std::string_view path) const {
  for (const Route& r : routes_) {
    switch (r.kind) {
      case Route::kExact:
        if (path == r.text) return Match{r.handler, {}};
        break;
      case Route::kPrefix:
        // substr stops at the end of a short path, so a path shorter than the prefix compares
        // unequal instead of throwing.
        if (path.substr(0, r.text.size()) == r.text) return Match{r.handler, {}};
        break;
      case Route::kTemplate: {
        // Most paths are told apart by the literal text before the first
        // variable.
        if (path.substr(0, r.text.size()) != r.text) break;
        // A fresh result for each template: MatchTemplate may have stored some variables before it
        // fails, and those must not leak into a later match.
        Match out{r.handler, {}};
        if (MatchTemplate(r, path, out.vars)) return out;
        break;
      }
    }
  }
  return std::nullopt;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes path.size(), where substr still yields an empty piece, so a path ending in
  // a slash needs no special case in the loop.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      // At the root there is nothing to drop, so "/../a" becomes "/a" and the result never climbs
      // above the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view p : parts) {
    out.push_back('/');
    out.append(p);
  }
  if (out.empty()) out = "/";
  // The pieces lost the trailing slash, so it is put back from the input: "/a//b/../" becomes
  // "/a/". The root already ends in one.
  if (path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::optional<std::string> DecodePath(std::string_view escaped) {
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
    // Both digits must exist before they are read; "%4" at the end is malformed.
    if (i + 2 >= escaped.size()) return std::nullopt;
    int h = hex(escaped[i + 1]), l = hex(escaped[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash that later code cannot tell from one sent literally. A
    // plus is left as it is, unlike in form fields.
    out.push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  return PercentEncode(path, "/!$&'()*+,;=:@");
}

}  // namespace korven
