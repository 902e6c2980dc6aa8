// The HTTP path router and path cleaning.
//
// Routes are tried in registration order and the first match wins. A template
// holds variables in braces: "{name}" matches one non-empty segment,
// "{name:re}" matches the regular expression `re`. Templates match the whole
// path, segment by segment: an expression applies to the segment it stands
// in, except in the template's last segment, where it may take the rest of
// the path, slashes included ("{path:.*}"). Immutable after construction, so
// requests share it freely.
//
// No expression ever runs over more than kMaxRegexInput characters: the
// standard library's matcher recurses per character, so a long path would
// overflow an I/O thread's stack, and its time grows faster than the input.
// A longer segment does not match a variable with an expression (plain
// "{name}" and ".*" need no expression and have no bound).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace korven {

using RouteVars = std::map<std::string, std::string>;

class Router {
 public:
  static constexpr size_t kMaxRegexInput = 256;

  struct Match {
    int handler = -1;
    RouteVars vars;
  };

  // The path equals `path`.
  void Exact(const std::string& path, int handler);
  // The path begins with `prefix` (character-wise, not segment-wise).
  void Prefix(const std::string& prefix, int handler);
  // `tmpl` matches the whole path; `prefix` (trailing slash removed) is put in
  // front of it, as for routes of a sub-router.
  void Template(const std::string& prefix, const std::string& tmpl, int handler);

  std::optional<Match> Find(std::string_view path) const;

 private:
  // One "/"-separated piece of a template.
  struct Segment {
    enum Kind {
      kLiteral,  // `text` exactly
      kVar,      // "{name}": any non-empty segment
      kAny,      // "{name:.*}": anything but a line break, also empty
      kRegex,    // anything else: `pattern`, one group per name
    } kind;
    std::string text;
    std::vector<std::string> names;
    std::shared_ptr<const std::regex> pattern;
  };
  struct Route {
    enum Kind { kExact, kPrefix, kTemplate } kind;
    std::string text;  // the path, the prefix, or a template's literal start
    std::vector<Segment> segments;
    int handler;
  };
  static bool MatchTemplate(const Route& r, std::string_view path, RouteVars& vars);

  std::vector<Route> routes_;
};

// The canonical form of `path`: no doubled slashes, no "." or ".." segments,
// a leading slash, and a trailing slash kept when the path had one.
std::string CleanPath(std::string_view path);

// Percent-decodes a URL path; nullopt when an escape is malformed.
std::optional<std::string> DecodePath(std::string_view escaped);
// Percent-encodes what a path must not carry literally.
std::string EscapePath(std::string_view path);

}  // namespace korven
