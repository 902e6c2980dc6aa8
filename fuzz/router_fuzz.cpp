// Router matching and path cleaning over the registered route table, device
// routes included. Besides never crashing:
//  - a cleaned path is canonical and cleaning it again changes nothing;
//  - escaping then decoding gives the path back;
//  - a template route's variables put back into its template give the path;
//  - on paths that no expression bound cuts short, the router agrees with a
//    matcher that runs one expression over the whole path (what templates
//    mean).
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "appRoutes.h"
#include "httpProxy.h"
#include "httpProxy_router.h"

namespace {

using korven::Router;
using korven::RouteVars;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The registered routes, in order, as (kind, text) for the model below; the
// order mirrors AppRouteTable with every handler present.
struct ModelRoute {
  enum Kind { kExact, kPrefix, kTemplate } kind;
  std::string text;  // path, prefix, or full template
};

std::vector<ModelRoute> ModelRoutes() {
  std::vector<ModelRoute> out = {{ModelRoute::kExact, "/ajax.php"},
                                 {ModelRoute::kPrefix, "/share"},
                                 {ModelRoute::kExact, "/api"},
                                 {ModelRoute::kExact, "/upload"},
                                 {ModelRoute::kExact, "/events"}};
  for (bool sync : {false, true}) {
    for (const korven::DeviceRoute& r : korven::DeviceRoutes()) {
      if (sync && r.background_only) continue;
      out.push_back({ModelRoute::kTemplate, std::string(sync ? "/sync" : "/proxy") + r.tmpl});
    }
  }
  return out;
}

// A template as one expression over the whole path, and its variable names.
struct WholePattern {
  std::regex re;
  std::vector<std::string> names;
};

WholePattern Compile(const std::string& full) {
  static const std::string kSpecial = R"(\^$.|?*+()[]{})";
  std::string re;
  WholePattern out;
  for (size_t i = 0; i < full.size();) {
    if (full[i] != '{') {
      if (kSpecial.find(full[i]) != std::string::npos) re.push_back('\\');
      re.push_back(full[i++]);
      continue;
    }
    int depth = 0;
    size_t close = i;
    for (; close < full.size(); ++close) {
      if (full[close] == '{') ++depth;
      if (full[close] == '}' && --depth == 0) break;
    }
    std::string var = full.substr(i + 1, close - i - 1);
    auto colon = var.find(':');
    out.names.push_back(var.substr(0, colon));
    re += colon == std::string::npos ? "([^/]+)" : "(" + var.substr(colon + 1) + ")";
    i = close + 1;
  }
  out.re = std::regex(re);
  return out;
}

struct Model {
  std::vector<ModelRoute> routes = ModelRoutes();
  std::vector<WholePattern> patterns;
  Model() {
    for (const auto& r : routes)
      patterns.push_back(Compile(r.kind == ModelRoute::kTemplate ? r.text : ""));
  }
  // The index of the first matching route and its variables, or -1.
  int Find(const std::string& path, RouteVars& vars) const {
    for (size_t i = 0; i < routes.size(); ++i) {
      const auto& r = routes[i];
      if (r.kind == ModelRoute::kExact && path == r.text) return static_cast<int>(i);
      if (r.kind == ModelRoute::kPrefix && path.compare(0, r.text.size(), r.text) == 0) {
        return static_cast<int>(i);
      }
      std::smatch m;
      if (r.kind == ModelRoute::kTemplate && std::regex_match(path, m, patterns[i].re)) {
        for (size_t g = 0; g < patterns[i].names.size(); ++g) vars[patterns[i].names[g]] = m[g + 1];
        return static_cast<int>(i);
      }
    }
    return -1;
  }
};

// The template with each variable replaced by its value.
std::string Fill(const std::string& full, const RouteVars& vars) {
  std::string out;
  for (size_t i = 0; i < full.size();) {
    if (full[i] != '{') {
      out.push_back(full[i++]);
      continue;
    }
    size_t close = full.find('}', i);
    // The device templates' expressions hold no braces.
    std::string var = full.substr(i + 1, close - i - 1);
    auto it = vars.find(var.substr(0, var.find(':')));
    Check(it != vars.end());
    out += it->second;
    i = close + 1;
  }
  return out;
}

bool Canonical(const std::string& p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.find("//") != std::string::npos) return false;
  size_t start = 1;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    std::string_view seg(p.data() + start, slash - start);
    if (seg == "." || seg == "..") return false;
    start = slash + 1;
  }
  return true;
}

const korven::RouteTable& Table() {
  static const korven::RouteTable* table = [] {
    korven::AppHandlers h;
    auto nop = [](korven::HttpExchange&) -> boost::asio::awaitable<void> { co_return; };
    h.ajax = h.api = h.upload = h.events = nop;
    h.device = [](korven::HttpExchange&, korven::DeviceForm,
                  bool) -> boost::asio::awaitable<void> { co_return; };
    return new korven::RouteTable(
        korven::AppRouteTable(h, "/nonexistent/web/", "/nonexistent/share/"));
  }();
  return *table;
}

void CheckMatch(const Model& model, const std::string& path) {
  auto match = Table().router.Find(path);
  const int index = match ? match->handler : -1;
  Check(index < static_cast<int>(model.routes.size()));
  if (match && model.routes[static_cast<size_t>(index)].kind == ModelRoute::kTemplate) {
    Check(Fill(model.routes[static_cast<size_t>(index)].text, match->vars) == path);
  }
  if (path.size() <= Router::kMaxRegexInput) {
    RouteVars vars;
    Check(model.Find(path, vars) == index);
    Check(!match || vars == match->vars);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Model model;
  const std::string path(reinterpret_cast<const char*>(data), size);

  const std::string clean = korven::CleanPath(path);
  Check(Canonical(clean));
  Check(korven::CleanPath(clean) == clean);
  Check(clean == "/" || path.empty() || (path.back() == '/') == (clean.back() == '/'));

  auto decoded = korven::DecodePath(korven::EscapePath(path));
  Check(decoded && *decoded == path);

  CheckMatch(model, path);
  if (clean != path) CheckMatch(model, clean);
  return 0;
}
