// The HTTP path router and path cleaning.
//
// Routes are tried in registration order and the first match wins. A template
// holds variables in braces: "{name}" matches one segment, "{name:re}" matches
// the regular expression `re` (which may span slashes). Templates match the
// whole path. Immutable after construction, so requests share it freely.
#pragma once

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace korven {

using RouteVars = std::map<std::string, std::string>;

class Router {
 public:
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

  std::optional<Match> Find(const std::string& path) const;

 private:
  struct Route {
    enum Kind { kExact, kPrefix, kTemplate } kind;
    std::string text;  // the path, the prefix, or a template's literal start
    std::regex pattern;
    std::vector<std::string> names;
    int handler;
  };
  std::vector<Route> routes_;
};

// The canonical form of `path`: no doubled slashes, no "." or ".." segments,
// a leading slash, and a trailing slash kept when the path had one.
std::string CleanPath(const std::string& path);

// Percent-decodes a URL path; nullopt when an escape is malformed.
std::optional<std::string> DecodePath(const std::string& escaped);
// Percent-encodes what a path must not carry literally.
std::string EscapePath(const std::string& path);

}  // namespace korven
