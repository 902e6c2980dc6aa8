// The image archives that provisioning installs on cores, kept where only
// korven (and the operator's korven-image tool) writes: a folder of the cache
// directory, one archive per image reference and beside each the record of
// what went into it.
//
// The share root is no place for them: any logged-in account may upload
// there, and an upload replaces a file of the same name. So an archive is
// used only while it matches its record, which names the digests the
// registry gave for the manifest, the configuration and every layer, and the
// digest of every entry and of the whole archive as staged. Anything else
// found under an archive's name (a file put there by hand without a record, a
// changed layer, a record of another reference) is refused, and the image is
// downloaded again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dockerImage.h"
#include "error.h"

namespace korven {

// The folder of staged archives below a cache directory ("cache/" gives
// "cache/images/"). REQUIRES: `cache_root` is empty or ends in "/".
std::string ImageStoreDir(const std::string& cache_root);

// Writes the archive for a reference (DownloadImg2Tar by default) and, when
// `got` is not null, what it fetched by digest.
using ImageDownloader = std::function<Error(const std::string& image, const std::string& outputTar,
                                            ImageDownload* got)>;

// One entry of an archive as recorded.
struct ArchiveEntryRecord {
  std::string name;
  bool directory = false;
  int64_t size = 0;
  std::string digest;  // "sha256:<hex>" of a file's content; empty for a directory

  bool operator==(const ArchiveEntryRecord&) const = default;
};

// What korven knows of a staged archive, kept outside the share.
struct ImageRecord {
  std::string reference;
  std::string archive;          // the archive's file name in the store
  std::string source;           // "registry" (downloaded) or "import" (staged by hand)
  std::string manifest_digest;  // the registry's manifest; empty for an import
  std::string config_digest;
  std::vector<std::string> layer_digests;
  int64_t archive_size = 0;
  std::string archive_digest;  // "sha256:<hex>" of the whole file
  std::vector<ArchiveEntryRecord> entries;

  std::string ToJson() const;
  static Result<ImageRecord> Parse(std::string_view text);
};

// Reads the archive at `path` and describes it as the archive of `reference`.
// Its manifest.json must describe exactly one image, tagged `reference`,
// whose configuration and layers are files of the archive; links and special
// files are refused. `got`, when given, is what the download fetched: the
// configuration and the layers must be exactly those blobs.
Result<ImageRecord> RecordImageArchive(const std::string& path, const std::string& reference,
                                       const std::string& source,
                                       const ImageDownload* got = nullptr);

// No error when the archive at `path` is, byte for byte, the archive that
// `record` describes for `reference`; otherwise the error says what differs.
// Streams the archive once.
Error CheckImageArchive(const std::string& path, const std::string& reference,
                        const ImageRecord& record);

// The staged archives in one folder.
//
// Thread-safe, but the caller serialises Find and Stage for one reference
// (provisioning holds the reference's event lock): a Stage replaces the
// archive and then its record, and a Find between the two refuses the pair.
class ImageStore {
 public:
  explicit ImageStore(std::string dir);

  const std::string& dir() const { return dir_; }
  std::string ArchivePath(const std::string& reference) const;
  std::string RecordPath(const std::string& reference) const;

  // The archive of `reference` when it is staged and matches its record;
  // nothing (and no error) when no archive of that name is there; an error
  // saying why when one is there but must not be used. A file checked once
  // is not read again while neither it nor its record changes.
  Result<std::optional<std::string>> Find(const std::string& reference);

  // Downloads `reference` with `download` into the folder and records it.
  // Returns the archive's path.
  Result<std::string> Stage(const std::string& reference, const ImageDownloader& download);

  // Copies the archive `source`, which the operator obtained elsewhere, into
  // the folder as the archive of `reference` and records it. Returns the
  // archive's path.
  Result<std::string> Import(const std::string& reference, const std::string& source);

 private:
  // Identifies one version of an archive file together with its record.
  struct Checked {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    std::string record_digest;
    bool operator==(const Checked&) const = default;
  };

  Error EnsureDir() const;
  // Moves the finished `part` to its name and writes its record beside it.
  Result<std::string> Place(const std::string& part, const std::string& reference,
                            const ImageRecord& record);
  static std::optional<Checked> StateOf(const std::string& path, const std::string& record_text);

  const std::string dir_;  // with the trailing "/"
  std::mutex mu_;
  std::map<std::string, Checked> checked_;  // archive path -> the version found good
};

}  // namespace korven
