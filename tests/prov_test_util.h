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

// One entry to write into a test archive.
struct TarFile {
  TarFile(std::string n, std::string c, char t = 'f', std::string l = "")
      : name(std::move(n)), content(std::move(c)), type(t), link(std::move(l)) {}
  std::string name;
  std::string content;
  char type;         // 'f' file, 'd' directory, 's' symbolic link, 'h' hard link
  std::string link;  // the target of a link
  int64_t mtime = 0;
};

// Writes `files` as a ustar archive, the format korven's download writes.
inline void WriteTarFiles(const std::string& path, const std::vector<TarFile>& files) {
  archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open_filename(a, path.c_str());
  for (const auto& f : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, f.name.c_str());
    archive_entry_set_mtime(e, f.mtime, 0);
    if (f.type == 'd') {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else if (f.type == 's') {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, f.link.c_str());
      archive_entry_set_perm(e, 0777);
    } else if (f.type == 'h') {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_hardlink(e, f.link.c_str());
      archive_entry_set_perm(e, 0600);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_size(e, static_cast<int64_t>(f.content.size()));
      archive_entry_set_perm(e, 0600);
    }
    archive_write_header(a, e);
    if (f.type == 'f') archive_write_data(a, f.content.data(), f.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// The entries of an image archive as korven's download lays it out: the
// configuration as "<hex>.json", each layer as "<hex>/layer.tar", then
// manifest.json naming them and tagging the image with `tags`.
inline std::vector<TarFile> ImageArchiveFiles(const std::vector<std::string>& tags,
                                              const std::string& config,
                                              const std::vector<std::string>& layers) {
  std::vector<TarFile> files;
  const std::string config_name = Sha256Hex(config) + ".json";
  files.push_back({config_name, config});
  std::vector<std::string> layer_names;
  for (const auto& l : layers) {
    layer_names.push_back(Sha256Hex(l) + "/layer.tar");
    files.push_back({layer_names.back(), l});
  }
  std::string manifest = "[{\"Config\":\"" + config_name + "\",\"RepoTags\":[";
  for (size_t i = 0; i < tags.size(); ++i) manifest += (i ? ",\"" : "\"") + tags[i] + "\"";
  manifest += "],\"Layers\":[";
  for (size_t i = 0; i < layer_names.size(); ++i) {
    manifest += (i ? ",\"" : "\"") + layer_names[i] + "\"";
  }
  manifest += "]}]";
  files.push_back({"manifest.json", manifest});
  return files;
}

}  // namespace korven::testing
