// What the static file server is asked and what it answers, shared by its
// parts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korven {

// A directory served under a URL path.
struct StaticTree {
  std::string root;         // the directory
  std::string mount = "/";  // the URL path it is served under, ending in "/"
  // Symbolic links that resolve outside `root` are not served (a share that
  // others write into must not expose the rest of the machine through them).
  bool confine_links = false;
};

struct StaticRequest {
  std::string method;     // "GET", "HEAD", ...
  std::string url_path;   // decoded path below the mount, as the browser named it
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

// A file opened for an answer, closed with its last holder.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct StaticReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const OpenFile> file;  // the file that pieces read from
  std::vector<BodyPiece> body;
  uint64_t content_length = 0;
  bool send_body = true;  // false for HEAD
  // A directory whose listing is still to be written (CompleteListing).
  std::string listing_dir;
};

}  // namespace korven
