/*
 * Checks an image archive in two phases. The first streams the tar once and hashes each regular
 * file as it passes, keeping in a table only its size, its digest and, for small JSON files, its
 * text. The second starts at the manifest and looks up the configuration and layers it names in
 * that table, so their order in the tar does not matter. The first fault found ends the work with
 * a message worded like docker's.
 */
#include "image_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "digest.h"

namespace korven::devsim {
namespace {

// Docker unpacks into a temporary directory and reports missing files by
// their path there; the number only has to look like one.
constexpr const char* kImportDir = "/var/lib/docker/tmp/docker-import-2718281828/";
// 8 MiB. A larger .json entry is still hashed, but its text stays empty, so using it as manifest
// or configuration fails at the parse.
constexpr int64_t kMaxJsonEntry = 8 << 20;

// Docker's messages for an archive that is not a tar, one cut short, and a
// manifest of the wrong shape.
constexpr const char* kBadHeader =
    "Error processing tar file(exit status 1): archive/tar: invalid tar header";
constexpr const char* kCutShort = "Error processing tar file(exit status 1): unexpected EOF";
constexpr const char* kBadManifest =
    "json: cannot unmarshal manifest.json into Go value of type []tarexport.manifestItem";

// Digest of a layer as docker computes its diff ID: of the uncompressed
// stream, so a gzip layer is inflated on the way.
class LayerDigest {
 public:
  ~LayerDigest() {
    if (inflating_) inflateEnd(&z_);
  }
  // Chunks must come in file order, because the first one decides for the whole stream: it is
  // inflated if it starts with the gzip magic bytes 1f 8b, otherwise hashed as it is. A chunk
  // shorter than two bytes counts as plain.
  void Update(const unsigned char* data, size_t n) {
    if (first_) {
      first_ = false;
      if (n >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
        // 15 is the largest window zlib allows, and adding 32 makes it detect the header format
        // itself.
        inflating_ = inflateInit2(&z_, 15 + 32) == Z_OK;
      }
    }
    if (!inflating_) {
      plain_.Update(data, n);
      return;
    }
    z_.next_in = const_cast<unsigned char*>(data);
    z_.avail_in = static_cast<uInt>(n);
    unsigned char out[65536];
    // One chunk can inflate to far more than `out` holds, so each round hashes what was produced
    // and goes on with the remaining input. State in `z_` carries over to the next call.
    while (z_.avail_in > 0 && !broken_) {
      z_.next_out = out;
      z_.avail_out = sizeof out;
      int rc = inflate(&z_, Z_NO_FLUSH);
      plain_.Update(out, sizeof out - z_.avail_out);
      if (rc == Z_STREAM_END) {
        // If a member ends exactly with the chunk, no reset happens here. The next call gets
        // Z_STREAM_END again with its input untouched, and resets then.
        if (z_.avail_in == 0) break;
        inflateReset(&z_);  // concatenated gzip members
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        // This sticks: later calls skip the loop, and the caller has to ask broken() before it
        // trusts the digest.
        broken_ = true;
      } else if (rc == Z_BUF_ERROR && z_.avail_out != 0) {
        // With output room left, inflate can only be short of input, which the next chunk brings.
        break;
      }
    }
  }
  bool broken() const { return broken_; }
  std::string Hex() { return plain_.Hex(); }

 private:
  Sha256 plain_;
  z_stream z_{};
  bool first_ = true;
  bool inflating_ = false;
  bool broken_ = false;
};

// One regular file of the archive. `size` counts the bytes as stored, so for a gzip layer it is
// the compressed size, while `diff_hex` covers the inflated content.
struct Entry {
  int64_t size = 0;
  std::string json;      // content of small .json entries
  std::string diff_hex;  // digest of the uncompressed content
  bool broken = false;   // compressed content that does not inflate
};

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

}  // namespace

// `images` is cleared only once the manifest has proved to be a non-empty array, and a later fault
// can leave the images before it in place. Use the result only when true is returned.
bool ReadImageArchive(const std::string& path, std::vector<LoadedImage>* images,
                      std::string* error) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    // The caller checked that the file exists: what fails here is its format.
    *error = kBadHeader;
    return false;
  }
  std::map<std::string, Entry> entries;
  // Tells a file that was no tar from the start from one that fails after at least one readable
  // header; the two get different messages.
  bool any = false;
  for (;;) {
    struct archive_entry* ae = nullptr;
    int rc = archive_read_next_header(a.get(), &ae);
    if (rc == ARCHIVE_EOF) break;
    // Entries that libarchive only warns about are still used; ARCHIVE_FAILED and ARCHIVE_FATAL
    // lie below ARCHIVE_WARN and end the read.
    if (rc < ARCHIVE_WARN) {
      *error = any ? kCutShort : kBadHeader;
      return false;
    }
    any = true;
    if ((archive_format(a.get()) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_TAR) {
      *error = kBadHeader;
      return false;
    }
    // The manifest is looked up without a leading "./", so "./manifest.json" is stored as
    // "manifest.json".
    std::string name = archive_entry_pathname(ae) ? archive_entry_pathname(ae) : "";
    while (name.starts_with("./")) name.erase(0, 2);
    bool regular = archive_entry_filetype(ae) == AE_IFREG;
    Entry entry;
    entry.size = archive_entry_size(ae);
    bool keep_text = regular && name.ends_with(".json") && entry.size <= kMaxJsonEntry;
    LayerDigest digest;
    int64_t got = 0;
    unsigned char buf[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        *error = kCutShort;
        return false;
      }
      got += n;
      if (!regular) continue;
      if (keep_text) entry.json.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      digest.Update(buf, static_cast<size_t>(n));
    }
    if (regular && got != entry.size) {
      *error = kCutShort;
      return false;
    }
    if (!regular) continue;
    entry.diff_hex = digest.Hex();
    entry.broken = digest.broken();
    // When a name occurs twice the later entry wins, as it would when unpacking over the first.
    entries[name] = std::move(entry);
  }

  auto missing = [&](const std::string& name) {
    *error = std::string("open ") + kImportDir + name + ": no such file or directory";
    return false;
  };
  auto manifest_it = entries.find("manifest.json");
  // Without a manifest, docker falls back to the older layout and fails on its "repositories"
  // file, hence that name in the message.
  if (manifest_it == entries.end()) return missing("repositories");
  // With exceptions off, bad JSON gives a discarded value, which is no array and so ends as
  // kBadManifest.
  nlohmann::json manifest =
      nlohmann::json::parse(manifest_it->second.json, nullptr, /*allow_exceptions=*/false);
  if (!manifest.is_array() || manifest.empty()) {
    *error = kBadManifest;
    return false;
  }
  images->clear();
  for (const auto& item : manifest) {
    // "Config" is required. "Layers" may be absent, and "RepoTags" may be absent or null, as for
    // an untagged image.
    if (!item.is_object() || !item.contains("Config") || !item["Config"].is_string() ||
        (item.contains("Layers") && !item["Layers"].is_array()) ||
        (item.contains("RepoTags") && !item["RepoTags"].is_null() &&
         !item["RepoTags"].is_array())) {
      *error = kBadManifest;
      return false;
    }
    std::string config_name = item["Config"].get<std::string>();
    auto config_it = entries.find(config_name);
    if (config_it == entries.end()) return missing(config_name);
    nlohmann::json config =
        nlohmann::json::parse(config_it->second.json, nullptr, /*allow_exceptions=*/false);
    if (!config.is_object()) {
      *error = "invalid image config " + config_name + ": not a JSON object";
      return false;
    }
    LoadedImage image;
    // The ID hashes the configuration's exact bytes; dumping the parsed JSON again could change
    // them and so the ID.
    image.id = Sha256Hex(config_it->second.json);
    std::vector<std::string> layers;
    if (item.contains("Layers")) {
      for (const auto& l : item["Layers"]) {
        if (!l.is_string()) {
          *error = kBadManifest;
          return false;
        }
        layers.push_back(l.get<std::string>());
      }
    }
    // Stays null when the configuration lists no diff IDs; the layers are then checked only for
    // being present and not broken. With a list the counts must agree: three IDs and two layers
    // give "expected 3, got 2".
    const nlohmann::json* diff_ids = nullptr;
    if (config.contains("rootfs") && config["rootfs"].is_object() &&
        config["rootfs"].contains("diff_ids") && config["rootfs"]["diff_ids"].is_array()) {
      diff_ids = &config["rootfs"]["diff_ids"];
      if (diff_ids->size() != layers.size()) {
        *error = "invalid manifest, layers length mismatch: expected " +
                 std::to_string(diff_ids->size()) + ", got " + std::to_string(layers.size());
        return false;
      }
    }
    for (size_t i = 0; i < layers.size(); ++i) {
      auto layer_it = entries.find(layers[i]);
      if (layer_it == entries.end()) return missing(layers[i]);
      if (layer_it->second.broken) {
        *error = kCutShort;
        return false;
      }
      image.size += layer_it->second.size;
      if (diff_ids) {
        // A diff ID that is not a string becomes empty, which can never equal a value starting
        // with "sha256:", so it fails as a mismatch.
        std::string want = (*diff_ids)[i].is_string() ? (*diff_ids)[i].get<std::string>() : "";
        std::string got = "sha256:" + layer_it->second.diff_hex;
        if (want != got) {
          *error = "invalid diffID for layer " + std::to_string(i) + ": expected \"" + want +
                   "\", got \"" + got + "\"";
          return false;
        }
      }
    }
    if (item.contains("RepoTags") && item["RepoTags"].is_array()) {
      for (const auto& t : item["RepoTags"]) {
        if (t.is_string()) image.repo_tags.push_back(t.get<std::string>());
      }
    }
    images->push_back(std::move(image));
  }
  return true;
}

}  // namespace korven::devsim
