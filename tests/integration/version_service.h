// A stand-in for the vendor's version service: answers the information
// request with a JSON text set by the test and serves package files, counting
// how often each was fetched. Also builds packages (ZIP archives).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Util.h"
#include "test_http_server.h"
#include "test_util.h"

namespace korven::testing {

class VersionService {
 public:
  VersionService() {
    server_.On("/api/api.php", [this](const TestRequest&, int) {
      std::lock_guard lock(mu_);
      ++info_requests_;
      return TestHttpServer::Response(200, info_, "Content-Type: application/json\r\n");
    });
  }

  std::string InfoUrl() const { return server_.Url("/api/api.php?type=vestral_info"); }
  std::string Url(const std::string& path) const { return server_.Url(path); }

  // The whole answer text.
  void SetInfoText(std::string text) {
    std::lock_guard lock(mu_);
    info_ = std::move(text);
  }
  // The answer {"code":"200","msg":"ok","data":data}.
  void SetInfo(const nlohmann::ordered_json& data) {
    SetInfoText(nlohmann::ordered_json{{"code", "200"}, {"msg", "ok"}, {"data", data}}.dump());
  }

  // Serves the file `file` at `path` (read when fetched).
  void AddPackage(const std::string& path, const std::string& file) {
    server_.On(path, [this, path, file](const TestRequest&, int fd) {
      {
        std::lock_guard lock(mu_);
        ++downloads_[path];
      }
      int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (in < 0 || ::fstat(in, &st) != 0) return TestHttpServer::Response(404, "no package");
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) +
                         "\r\nConnection: close\r\n\r\n";
      (void)!::write(fd, head.data(), head.size());
      off_t offset = 0;
      while (offset < st.st_size) {
        if (::sendfile(fd, in, &offset, static_cast<size_t>(st.st_size - offset)) <= 0) break;
      }
      ::close(in);
      return std::string();
    });
  }
  int Downloads(const std::string& path) {
    std::lock_guard lock(mu_);
    return downloads_[path];
  }
  int InfoRequests() {
    std::lock_guard lock(mu_);
    return info_requests_;
  }

 private:
  TestHttpServer server_;
  std::mutex mu_;
  std::string info_ = "{}";
  int info_requests_ = 0;
  std::map<std::string, int> downloads_;
};

// One entry of a package: its content given inline or as a file to copy.
struct PackageEntry {
  PackageEntry(std::string n, std::string c, std::string from = "", mode_t p = 0644)
      : name(std::move(n)), content(std::move(c)), from_file(std::move(from)), perm(p) {}
  std::string name;
  std::string content;
  std::string from_file;  // when set, the content is this file's
  mode_t perm;
};

// Writes the ZIP archive `path` (entries stored, not compressed, so that a
// package holding the program builds quickly).
inline void MakePackage(const std::string& path, const std::vector<PackageEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=store");
  archive_write_open_filename(a, path.c_str());
  for (const auto& e : entries) {
    std::string data = e.from_file.empty() ? e.content : ReadFile(e.from_file);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    bool dir = !e.name.empty() && e.name.back() == '/';
    archive_entry_set_filetype(entry, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, dir ? 0755 : e.perm);
    archive_entry_set_size(entry, static_cast<la_int64_t>(dir ? 0 : data.size()));
    archive_write_header(a, entry);
    if (!dir) archive_write_data(a, data.data(), data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Length and SHA-256 (hex) of a file, as the service announces a package.
inline std::pair<int64_t, std::string> SizeAndHash(const std::string& path) {
  std::string data = ReadFile(path);
  return {static_cast<int64_t>(data.size()), Sha256Hex(data)};
}

}  // namespace korven::testing
