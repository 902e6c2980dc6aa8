/*
 * Picks the content type of a served file and converts its HTTP dates. A type comes either from
 * the name's extension, which yields "" when the table lacks it, or from the first bytes, which
 * always yields some type. Dates are written in one form and read in three, in UTC both ways. The
 * functions keep no state between calls apart from the constant extension table, built on first
 * use.
 */
#include "httpProxy_static_types.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>

#include "Util.h"

namespace korven {

std::string ContentTypeByExtension(const std::string& name) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".avif", "image/avif"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".apk", "application/vnd.android.package-archive"},
  };
  // A dot before the last slash belongs to a directory: in "v1.2/README" the dot is at 2 and the
  // slash at 4, so the answer is "". For "a/b.tar.GZ" the last dot counts and ".gz" is looked up.
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  const std::string ext = ToLower(name.substr(dot));
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "" : it->second;
}

std::string SniffContentType(const std::string& head) {
  // Leading white space is skipped for the markup tests alone; the binary signatures below must
  // stand at the very first byte.
  size_t i = head.find_first_not_of("\t\n\x0c\r ");
  std::string rest = i == std::string::npos ? "" : head.substr(i);
  // The longest tag has 14 characters and needs one more after it, so 16 are enough.
  std::string upper = rest.substr(0, 16);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (const char* tag :
       {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    size_t n = strlen(tag);
    // The tag must end here: "<b>" is HTML, "<bold>" is not. The comment opener "<!--" may be
    // followed by any byte.
    if (upper.compare(0, n, tag) == 0 && upper.size() > n &&
        (upper[n] == ' ' || upper[n] == '>' || (tag[1] == '!' && tag[2] == '-'))) {
      return "text/html; charset=utf-8";
    }
  }
  if (upper.compare(0, 5, "<?XML") == 0) return "text/xml; charset=utf-8";
  auto starts = [&](std::string_view sig) { return head.compare(0, sig.size(), sig) == 0; };
  if (starts("%PDF-")) return "application/pdf";
  if (starts("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(std::string_view("PK\x03\x04", 4))) return "application/zip";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  // The explicit length matters: built from the plain literal, the view would end at the leading
  // NUL, be empty and match every file.
  if (starts(std::string_view("\0asm", 4))) return "application/wasm";
  // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text. An empty head gets
  // here too and becomes text/plain.
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string HttpDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

int64_t ParseHttpDate(const std::string& text) {
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // Cleared for each form, so fields set by a failed attempt don't leak into the next one. A
    // form counts when it uses up the whole text.
    struct tm tm {};
    const char* end = strptime(text.c_str(), format, &tm);
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return -1;
}

}  // namespace korven
