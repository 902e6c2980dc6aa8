// Helpers for the provisioning tests: log capture, digests, reading archives.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Util.h"
#include "lgCoreLogger.h"
#include "test_util.h"

namespace korven::testing {

using korven::Sha256Hex;

struct TarEntry {
  std::string name;
  int64_t size = 0;
  int mode = 0;  // permission bits
  bool regular = false;
  int64_t mtime = -1, uid = -1, gid = -1;
  std::string uname, gname;
  std::string content;
};

// Reads every entry of a tar file; `error` receives libarchive's complaint.
inline std::vector<TarEntry> ReadTar(const std::string& path, std::string* error = nullptr) {
  std::vector<TarEntry> out;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) {
    if (error) *error = archive_error_string(a);
    archive_read_free(a);
    return out;
  }
  archive_entry* e;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    TarEntry t;
    t.name = archive_entry_pathname(e);
    t.size = archive_entry_size(e);
    t.mode = archive_entry_perm(e);
    t.regular = archive_entry_filetype(e) == AE_IFREG;
    t.mtime = archive_entry_mtime(e);
    t.uid = archive_entry_uid(e);
    t.gid = archive_entry_gid(e);
    t.uname = archive_entry_uname(e) ? archive_entry_uname(e) : "";
    t.gname = archive_entry_gname(e) ? archive_entry_gname(e) : "";
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      t.content.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(t));
  }
  if (rc != ARCHIVE_EOF && error) *error = archive_error_string(a);
  archive_read_free(a);
  return out;
}

}  // namespace korven::testing
