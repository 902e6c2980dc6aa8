/*
 * Reads one directory, sorts its entries by byte value and renders them as a page of relative
 * links. In a confined tree, a link whose target exists outside the root is dropped. Each name
 * then goes through EscapePath for the link target, and both target and visible name through
 * HtmlEscape.
 */
#include "httpProxy_static_listing.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "httpProxy_router.h"
#include "httpProxy_static_confine.h"

namespace korven::static_files {
namespace {

std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> ListingHtml(const StaticTree& tree, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  const std::string real_root = tree.confine_links ? RealPath(tree.root) : "";
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = dir + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
      if (tree.confine_links) {
        struct stat lst;
        if (::lstat(full.c_str(), &lst) != 0) continue;
        // Only links need resolving, as a plain entry lies in `dir` itself. If the root could not
        // be resolved, `real_root` is empty and ResolvesInside refuses the link.
        if (S_ISLNK(lst.st_mode) && !ResolvesInside(real_root, full)) continue;
      }
      // Added before the sort, so the slash counts in the order: "a.txt" comes before "a/".
      if (S_ISDIR(st.st_mode)) name += "/";
    }
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string html =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    // Without a slash the second find gives npos, larger than any index, so a plain file name is
    // covered too.
    std::string href = EscapePath(name);
    // A colon in the first segment would read as a scheme.
    if (href.find(':') != std::string::npos && href.find(':') < href.find('/')) href = "./" + href;
    html += fmt::format("<a href=\"{}\">{}</a>\n", HtmlEscape(href), HtmlEscape(name));
  }
  html += "</pre>\n";
  return html;
}

}  // namespace korven::static_files
