// The static file server for the web root and the share root, independent of
// the HTTP library: it decides status, headers and which bytes to send; the
// server streams them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korven {

struct StaticRequest {
  std::string method;     // "GET", "HEAD", ...
  std::string url_path;   // decoded path below the route, as the browser named it
  std::string raw_query;  // kept on redirects
  std::string range;      // header values, empty when absent
  std::string if_range;
  std::string if_modified_since;
};

// A piece of the answer body: literal text, or a byte range of the file.
struct BodyPiece {
  std::string text;
  bool from_file = false;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct StaticReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string file;  // the file that pieces read from
  std::vector<BodyPiece> body;
  uint64_t content_length = 0;
  bool send_body = true;  // false for HEAD
};

// Serves `req` from the directory `root`; the path can never leave it.
StaticReply ServeStatic(const std::string& root, const StaticRequest& req);

// The content type for `name`'s extension, or "" when unknown.
std::string ContentTypeByExtension(const std::string& name);
// The content type guessed from the first bytes of a file.
std::string SniffContentType(const std::string& head);
// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate(int64_t unix_seconds);
// Parses the three HTTP date forms; -1 when it is none of them.
int64_t ParseHttpDate(const std::string& text);

}  // namespace korven
