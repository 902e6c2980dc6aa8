// Staged image archives: reading an archive into its record, checking it
// against one, and the folder that keeps both.
#include "imageStore.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "Util.h"

namespace korven {
namespace {

// Appended to the archive's path, so a record lies beside its archive in the same folder.
constexpr const char* kRecordSuffix = ".record";
// manifest.json of one image is a few KiB; anything near this is no archive
// of ours.
constexpr int64_t kMaxManifestBytes = 4 * 1024 * 1024;
// Bounds the entry list and the set of names that a scan keeps in memory.
constexpr size_t kMaxEntries = 100000;
constexpr size_t kMaxNameBytes = 4096;
// Compared with the record's file size before the record is read into memory.
constexpr size_t kMaxRecordBytes = 64 * 1024 * 1024;
// Two seconds in nanoseconds: how long a file's times must lie back before Find remembers its
// check.
constexpr int64_t kQuietNs = int64_t{2} * 1000000000;

// A name as it may appear in an error text: bounded, control bytes escaped.
std::string Shown(std::string_view s) {
  std::string out;
  // The cut counts input bytes, and an escaped byte takes four characters ("\n" becomes \x0a), so
  // the result has at most 803. Unsigned bytes keep UTF-8 ones from comparing as negative and
  // being escaped.
  for (unsigned char c : s.substr(0, 200)) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (s.size() > 200) out += "...";
  return out;
}

// libarchive may have no text for an error, and a null pointer must not reach the formatter.
std::string Why(archive* a) {
  const char* why = archive_error_string(a);
  return why ? why : "read failed";
}

// The bytes of the archive file go through one digest on their way into
// libarchive, so the whole file is hashed in the same pass as its entries.
struct HashingReader {
  // Borrowed from the ScopedFd in ScanArchive, which closes it.
  int fd = -1;
  Sha256Stream sha;
  int64_t total = 0;
  int error = 0;
  // Handed to libarchive without a copy, so its contents must stay untouched until the next piece
  // is asked for.
  std::vector<char> buf = std::vector<char>(256 * 1024);

  // Reads the next piece; 0 at the end, -1 with `error` set on failure.
  ssize_t Next() {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      // A signal interrupted the read before it got any data; it is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        return -1;
      }
      sha.Update(buf.data(), static_cast<size_t>(n));
      total += n;
      return n;
    }
  }

  // The read callback of libarchive; `user` is the reader given to archive_read_open. Returning 0
  // means the end of the file, and -1 comes with an error text set on the archive, which Why()
  // then reports.
  static la_ssize_t Read(archive* a, void* user, const void** out) {
    auto* r = static_cast<HashingReader*>(user);
    ssize_t n = r->Next();
    if (n < 0) {
      archive_set_error(a, r->error, "read: %s", ErrnoText(r->error).c_str());
      return -1;
    }
    *out = r->buf.data();
    return n;
  }
};

// An archive as read: its entries in order, the whole file's size and
// digest, and the text of its manifest.json.
struct Scan {
  int64_t size = 0;
  std::string digest;
  std::vector<ArchiveEntryRecord> entries;
  // Filled during the scan from the entry whose normal name is manifest.json; stays empty if there
  // is none.
  std::string manifest;
};

// The name docker's loader sees: "./a" and "a" are one file.
std::string Normal(const std::string& name) {
  // Only leading "./" and trailing slashes go: "././a/" becomes "a", while "a/./b" stays as it is.
  // A lone "/" is kept.
  std::string n = name;
  while (n.starts_with("./")) n.erase(0, 2);
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

// Refuses empty, absolute and overlong names and those with a ".." segment. Segments are compared
// whole, so "a..b" passes and "a/../b" does not.
bool Unsafe(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.size() > kMaxNameBytes) return true;
  if (name.find('\0') != std::string::npos) return true;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    // In the last segment `slash` is npos; the length is then far too large and substr cuts it to
    // the rest of the name.
    std::string_view seg = std::string_view(name).substr(start, slash - start);
    if (seg == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

Result<Scan> ScanArchive(const std::string& path) {
  // Declared before the descriptor and the archive handle, so it is destroyed after both:
  // libarchive holds pointers to it and its buffer until it is freed.
  HashingReader reader;
  // O_NOFOLLOW makes the open fail when the path itself is a symbolic link.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Error(fmt::format("open {}: {}", path, ErrnoText(errno)));
  if (!reader.sha) return Error("sha256: cannot initialise");
  reader.fd = fd.get();
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return Error("archive: no memory");
  // Plain tar alone is enabled, with no decompression filter, so a compressed archive is refused.
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &reader, nullptr, HashingReader::Read, nullptr) != ARCHIVE_OK) {
    return Error(fmt::format("{} is no tar archive: {}", path, Why(a.get())));
  }
  Scan scan;
  std::set<std::string> seen;
  std::vector<char> buf(256 * 1024);
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    // Tested before the entry is added: exactly kMaxEntries entries are still accepted, one more
    // is not.
    if (scan.entries.size() >= kMaxEntries) {
      return Error(fmt::format("{} holds more than {} entries", path, kMaxEntries));
    }
    const char* raw = archive_entry_pathname(entry);
    ArchiveEntryRecord e;
    // A missing name becomes "", which Unsafe refuses on the next line.
    e.name = raw ? raw : "";
    if (Unsafe(e.name)) return Error(fmt::format("entry \"{}\": unusable name", Shown(e.name)));
    // Compares normal names, so "./a" after "a" is a duplicate. This makes a lookup by name in
    // EntryDigest unambiguous.
    if (!seen.insert(Normal(e.name)).second) {
      return Error(fmt::format("entry \"{}\" appears twice", Shown(e.name)));
    }
    const auto type = archive_entry_filetype(entry);
    // A hard link is tested for by itself because its file type can still read as regular.
    if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR)) {
      return Error(
          fmt::format("entry \"{}\" is a link or a special file, which korven does not install",
                      Shown(e.name)));
    }
    e.directory = type == AE_IFDIR;
    const bool is_manifest = !e.directory && Normal(e.name) == "manifest.json";
    // The declared size is checked before any data is read, because this entry's text is collected
    // in memory.
    if (is_manifest && archive_entry_size(entry) > kMaxManifestBytes) {
      return Error(fmt::format("manifest.json is larger than {} bytes", kMaxManifestBytes));
    }
    Sha256Stream sha;
    if (!sha) return Error("sha256: cannot initialise");
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        return Error(fmt::format("entry \"{}\": {}", Shown(e.name), Why(a.get())));
      }
      e.size += n;
      sha.Update(buf.data(), static_cast<size_t>(n));
      if (is_manifest) scan.manifest.append(buf.data(), static_cast<size_t>(n));
    }
    // Directories keep size 0 and an empty digest, the same values Parse leaves for them, so a
    // scanned entry and a recorded one compare equal.
    if (e.directory) {
      e.size = 0;
    } else {
      e.digest = "sha256:" + sha.HexDigest();
    }
    scan.entries.push_back(std::move(e));
  }
  // The loop also ends on a warning or a damaged header; nothing but a proper end of the archive
  // is accepted.
  if (rc != ARCHIVE_EOF) {
    return Error(fmt::format("{} is no complete tar archive: {}", path, Why(a.get())));
  }
  // Whatever follows the end-of-archive blocks counts for the file's digest.
  for (;;) {
    // Reads past libarchive, straight from the file, and overwrites the shared buffer, so no entry
    // data may be asked for after this. The size and digest below are complete only once this loop
    // has reached the end.
    ssize_t n = reader.Next();
    if (n == 0) break;
    if (n < 0) return Error(fmt::format("read {}: {}", path, ErrnoText(reader.error)));
  }
  scan.size = reader.total;
  scan.digest = "sha256:" + reader.sha.HexDigest();
  return scan;
}

// What manifest.json says of its one image.
struct ManifestView {
  std::vector<std::string> tags;
  std::string config;
  std::vector<std::string> layers;
};

Result<ManifestView> ReadManifest(const Scan& scan) {
  bool found = false;
  // Looks for the entry, not for its text: an empty manifest.json is then reported as malformed
  // rather than as absent.
  for (const auto& e : scan.entries) found = found || (!e.directory && Normal(e.name) == "manifest.json");
  if (!found) return Error("the archive has no manifest.json");
  // With exceptions turned off, bad JSON gives a discarded value, which is no array and fails the
  // next test.
  auto j = nlohmann::json::parse(scan.manifest, nullptr, false);
  if (!j.is_array()) return Error("manifest.json is not a JSON array");
  if (j.size() != 1) {
    return Error(fmt::format("manifest.json describes {} images; korven installs archives of one",
                             j.size()));
  }
  const auto& image = j[0];
  if (!image.is_object() || !image.contains("Config") || !image["Config"].is_string()) {
    return Error("manifest.json names no configuration");
  }
  ManifestView view;
  view.config = image["Config"].get<std::string>();
  // A missing or null list counts as no tags. That is no error here, but ImageDigests then finds
  // no tag equal to the reference and refuses the archive.
  if (image.contains("RepoTags") && !image["RepoTags"].is_null()) {
    if (!image["RepoTags"].is_array()) return Error("manifest.json: RepoTags is not a list");
    for (const auto& t : image["RepoTags"]) {
      if (!t.is_string()) return Error("manifest.json: RepoTags holds a non-text");
      view.tags.push_back(t.get<std::string>());
    }
  }
  // Missing or null layers give an empty list, which is accepted.
  if (image.contains("Layers") && !image["Layers"].is_null()) {
    if (!image["Layers"].is_array()) return Error("manifest.json: Layers is not a list");
    for (const auto& l : image["Layers"]) {
      if (!l.is_string()) return Error("manifest.json: Layers holds a non-text");
      view.layers.push_back(l.get<std::string>());
    }
  }
  return view;
}

// The digest of the file entry `name` refers to.
Result<std::string> EntryDigest(const Scan& scan, const std::string& name) {
  // Both sides are normalised, so a manifest naming "a.json" finds an entry stored as "./a.json".
  // A directory is an error because it has no digest.
  const std::string want = Normal(name);
  for (const auto& e : scan.entries) {
    if (Normal(e.name) == want) {
      if (e.directory) return Error(fmt::format("\"{}\" is a directory", Shown(name)));
      return e.digest;
    }
  }
  return Error(fmt::format("manifest.json names \"{}\", which the archive lacks", Shown(name)));
}

// The configuration's and the layers' digests as manifest.json names them,
// after checking that it describes `reference`.
Error ImageDigests(const Scan& scan, const std::string& reference, std::string* config,
                   std::vector<std::string>* layers) {
  auto view = ReadManifest(scan);
  if (!view.ok()) return view.error();
  bool tagged = false;
  // The tag must equal the reference character by character; no default tag or registry is filled
  // in.
  for (const auto& t : view->tags) tagged = tagged || t == reference;
  if (!tagged) return Error(fmt::format("manifest.json does not tag the image {}", reference));
  auto c = EntryDigest(scan, view->config);
  if (!c.ok()) return c.error();
  *config = *c;
  // Digests follow the manifest's order, not the order in the archive, and a layer named twice
  // appears twice. On an error the outputs may be half filled, so callers must drop them.
  layers->clear();
  for (const auto& l : view->layers) {
    auto d = EntryDigest(scan, l);
    if (!d.ok()) return d.error();
    layers->push_back(*d);
  }
  return Error();
}

Error Mismatch(const char* what, const std::string& got, const std::string& recorded) {
  return Error(fmt::format("{} is {} where the record has {}", what, Shown(got), Shown(recorded)));
}

// The prefix fixes the algorithm. The digests computed here are all SHA-256, so one of another
// kind could never match; manifest_digest comes from elsewhere and is held to ValidDigest alone.
bool ValidSha256(const std::string& d) { return d.starts_with("sha256:") && ValidDigest(d); }

}  // namespace

// Plain joining: `cache_root` must end in "/", and so does the result, as ImageStore expects of
// its folder.
std::string ImageStoreDir(const std::string& cache_root) { return cache_root + "images/"; }

// The ordered JSON type keeps the keys in the order they are set, so equal records give equal
// text. A field added here must also be read in Parse.
std::string ImageRecord::ToJson() const {
  nlohmann::ordered_json j;
  j["reference"] = reference;
  j["archive"] = archive;
  j["source"] = source;
  j["manifest_digest"] = manifest_digest;
  j["config_digest"] = config_digest;
  j["layer_digests"] = layer_digests;
  j["archive_size"] = archive_size;
  j["archive_digest"] = archive_digest;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json item;
    item["name"] = e.name;
    if (e.directory) {
      item["directory"] = true;
    } else {
      item["size"] = e.size;
      item["digest"] = e.digest;
    }
    list.push_back(std::move(item));
  }
  j["entries"] = std::move(list);
  // Bytes that are not valid UTF-8, as a name in a tar may hold, are replaced; by default dump
  // would throw on them.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Reads what ToJson writes. Missing or mistyped required fields are errors, while unknown keys are
// ignored. Syntax errors don't throw: they give a value that is no object.
Result<ImageRecord> ImageRecord::Parse(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return Error("the record is not a JSON object");
  ImageRecord r;
  auto text_field = [&](const char* key, std::string* out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) {
      return Error(fmt::format("the record has no text \"{}\"", key));
    }
    *out = it->get<std::string>();
    return Error();
  };
  const std::pair<const char*, std::string*> texts[] = {
      {"reference", &r.reference},
      {"archive", &r.archive},
      {"source", &r.source},
      {"manifest_digest", &r.manifest_digest},
      {"config_digest", &r.config_digest},
      {"archive_digest", &r.archive_digest}};
  // An Error tests true when it holds a failure, so the first bad field ends the parse.
  for (const auto& [key, out] : texts) {
    if (Error e = text_field(key, out)) return e;
  }
  auto size = j.find("archive_size");
  if (size == j.end() || !JsonInt64(*size)) return Error("the record has no archive size");
  r.archive_size = *JsonInt64(*size);
  auto layers = j.find("layer_digests");
  if (layers == j.end() || !layers->is_array()) return Error("the record has no layer digests");
  for (const auto& l : *layers) {
    if (!l.is_string() || !ValidSha256(l.get<std::string>())) {
      return Error("the record holds a malformed layer digest");
    }
    r.layer_digests.push_back(l.get<std::string>());
  }
  auto entries = j.find("entries");
  if (entries == j.end() || !entries->is_array()) return Error("the record has no entries");
  for (const auto& item : *entries) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) {
      return Error("the record holds a malformed entry");
    }
    ArchiveEntryRecord e;
    e.name = item["name"].get<std::string>();
    // An absent or non-boolean "directory" counts as false, and the entry must then have a size
    // and a digest.
    e.directory = item.contains("directory") && item["directory"].is_boolean() &&
                  item["directory"].get<bool>();
    if (!e.directory) {
      auto s = item.contains("size") ? JsonInt64(item["size"]) : std::nullopt;
      if (!s || !item.contains("digest") || !item["digest"].is_string() ||
          !ValidSha256(item["digest"].get<std::string>())) {
        return Error(fmt::format("the record's entry \"{}\" is malformed", Shown(e.name)));
      }
      e.size = *s;
      e.digest = item["digest"].get<std::string>();
    }
    r.entries.push_back(std::move(e));
  }
  // Only the manifest digest may be empty: an imported archive has none, since no registry
  // manifest was fetched for it.
  if (!ValidSha256(r.config_digest) || !ValidSha256(r.archive_digest) ||
      (!r.manifest_digest.empty() && !ValidDigest(r.manifest_digest))) {
    return Error("the record holds a malformed digest");
  }
  return r;
}

// Scans the archive once and builds its record from that. `got` is what a registry download
// reported, or null when there is nothing to compare with; manifest_digest then stays empty.
Result<ImageRecord> RecordImageArchive(const std::string& path, const std::string& reference,
                                       const std::string& source, const ImageDownload* got) {
  auto scan = ScanArchive(path);
  if (!scan.ok()) return scan.error();
  ImageRecord r;
  if (Error e = ImageDigests(*scan, reference, &r.config_digest, &r.layer_digests)) return e;
  if (got) {
    // The archive must hold what the registry gave: the blobs named by the
    // manifest that was fetched, in its order.
    if (got->config.Digest != r.config_digest) {
      return Error(fmt::format("the archive's configuration is {}, the registry's {}",
                               r.config_digest, Shown(got->config.Digest)));
    }
    // With the counts equal, the loop below can index both lists with one `i`.
    if (got->layers.size() != r.layer_digests.size()) {
      return Error(fmt::format("the archive has {} layers, the registry's manifest {}",
                               r.layer_digests.size(), got->layers.size()));
    }
    for (size_t i = 0; i < got->layers.size(); ++i) {
      if (got->layers[i].Digest != r.layer_digests[i]) {
        return Error(fmt::format("layer {} of the archive is {}, the registry's {}", i + 1,
                                 r.layer_digests[i], Shown(got->layers[i].Digest)));
      }
    }
    r.manifest_digest = got->manifest_digest;
  }
  r.reference = reference;
  r.archive = StagedArchiveName(reference);
  r.source = source;
  r.archive_size = scan->size;
  r.archive_digest = scan->digest;
  // Moved out last: ImageDigests above still needed the entries to find the digests.
  r.entries = std::move(scan->entries);
  return r;
}

// Reads the whole archive again and compares it with the record, from the most telling difference
// to the least: entries, then the image's digests, then the file as a whole. An empty Error means
// that everything matched.
Error CheckImageArchive(const std::string& path, const std::string& reference,
                        const ImageRecord& record) {
  if (record.reference != reference) {
    return Error(fmt::format("its record is for the image {}", Shown(record.reference)));
  }
  auto scan = ScanArchive(path);
  if (!scan.ok()) return scan.error();
  // Entry by entry first: the reason names the part that differs.
  const auto& have = scan->entries;
  const auto& want = record.entries;
  // Runs to the longer list, so a surplus on either side is named: with 3 entries present and 2
  // recorded, i = 2 reports the third as not in the record.
  for (size_t i = 0; i < std::max(have.size(), want.size()); ++i) {
    if (i >= want.size()) {
      return Error(fmt::format("entry \"{}\" is not in the record", Shown(have[i].name)));
    }
    if (i >= have.size()) {
      return Error(fmt::format("entry \"{}\" of the record is missing", Shown(want[i].name)));
    }
    const auto& h = have[i];
    const auto& w = want[i];
    // Names are compared as stored, not normalised, and by position: the same entries in another
    // order are a mismatch.
    if (h.name != w.name) {
      return Error(fmt::format("entry {} is \"{}\" where the record has \"{}\"", i + 1,
                               Shown(h.name), Shown(w.name)));
    }
    if (h.directory != w.directory) {
      return Error(fmt::format("entry \"{}\" changed its type", Shown(h.name)));
    }
    if (h.size != w.size) {
      return Error(fmt::format("entry \"{}\" has {} bytes where the record has {}", Shown(h.name),
                               h.size, w.size));
    }
    if (h.digest != w.digest) {
      return Error(fmt::format("entry \"{}\" holds {} where the record has {}", Shown(h.name),
                               h.digest, w.digest));
    }
  }
  std::string config;
  std::vector<std::string> layers;
  // Equal entries don't settle this: the record's configuration and layer digests are fields of
  // their own, and the manifest must also tag this reference.
  if (Error e = ImageDigests(*scan, reference, &config, &layers)) return e;
  if (config != record.config_digest) {
    return Mismatch("the configuration", config, record.config_digest);
  }
  if (layers != record.layer_digests) {
    return Error(fmt::format("the layers are not the {} recorded ones", record.layer_digests.size()));
  }
  // Size and digest of the file also cover what the entry list leaves out, such as modes and times
  // in the tar headers, padding and trailing bytes.
  if (scan->size != record.archive_size) {
    return Error(fmt::format("the archive has {} bytes where the record has {}", scan->size,
                             record.archive_size));
  }
  if (scan->digest != record.archive_digest) {
    return Mismatch("the archive's digest", scan->digest, record.archive_digest);
  }
  return Error();
}

ImageStore::ImageStore(std::string dir) : dir_(std::move(dir)) {}

// Joined without a separator, so `dir_` must end in "/".
std::string ImageStore::ArchivePath(const std::string& reference) const {
  return dir_ + StagedArchiveName(reference);
}

std::string ImageStore::RecordPath(const std::string& reference) const {
  return ArchivePath(reference) + kRecordSuffix;
}

Error ImageStore::EnsureDir() const {
  std::error_code ec;
  // An existing folder is no error here, and its mode is left alone; the chmod below sets it in
  // both cases.
  std::filesystem::create_directories(dir_, ec);
  if (ec) return Error(fmt::format("mkdir {}: {}", dir_, ec.message()));
  // Private to korven's user, like its configuration.
  if (::chmod(dir_.c_str(), 0700) != 0) {
    return Error(fmt::format("chmod {}: {}", dir_, ErrnoText(errno)));
  }
  return Error();
}

// Takes a fingerprint of the archive file and its record, by which Find can tell that neither
// changed since a check. It is nullopt when the path can't be examined or is no regular file.
std::optional<ImageStore::Checked> ImageStore::StateOf(const std::string& path,
                                                       const std::string& record_text) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Checked c;
  c.dev = st.st_dev;
  c.ino = st.st_ino;
  c.size = st.st_size;
  // Seconds and nanoseconds become one number: 5 s and 7 ns give 5000000007.
  c.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  c.ctime_ns = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  // Ties the fingerprint to the record's text, so an edited record forces a new check even if the
  // archive is untouched.
  c.record_digest = Sha256Hex(record_text);
  return c;
}

// Has three outcomes: the path of a staged archive that matches its record, an empty optional when
// there is no archive, and an Error when one is there but can't be accepted. An archive whose
// record is missing is the last case, not the second.
Result<std::optional<std::string>> ImageStore::Find(const std::string& reference) {
  const std::string path = ArchivePath(reference);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error(fmt::format("stat {}: {}", path, ErrnoText(errno)));
  }
  if (!S_ISREG(st.st_mode)) return Error("it is not a regular file");
  const std::string record_path = RecordPath(reference);
  struct stat rst;
  if (::lstat(record_path.c_str(), &rst) != 0) {
    if (errno == ENOENT) return Error("there is no record of it, korven did not stage it");
    return Error(fmt::format("stat {}: {}", record_path, ErrnoText(errno)));
  }
  if (!S_ISREG(rst.st_mode) || rst.st_size > static_cast<off_t>(kMaxRecordBytes)) {
    return Error("its record is not a record file");
  }
  auto text = ReadWholeFile(record_path);
  if (!text.ok()) return Error("its record cannot be read: " + text.error().Message());
  // Taken before the scan and compared with a second one after it, to notice a change made in
  // between.
  auto before = StateOf(path, *text);
  if (!before) return Error("it is not a regular file");
  {
    // The lock covers the map alone. The check reads the whole archive and runs without it, so two
    // threads may check the same file at once; both then store their own result.
    std::lock_guard lock(mu_);
    auto it = checked_.find(path);
    if (it != checked_.end() && it->second == *before) return std::optional<std::string>(path);
  }
  auto record = ImageRecord::Parse(*text);
  if (!record.ok()) return Error("its record is unusable: " + record.error().Message());
  // Taken before the scan: the quiet time must have passed before reading began, however long the
  // reading takes.
  timespec start{};
  ::clock_gettime(CLOCK_REALTIME, &start);
  if (Error e = CheckImageArchive(path, reference, *record)) return e;
  // A file changed while it was read may be anything now.
  auto after = StateOf(path, *text);
  if (!after || *after != *before) return Error("it changed while it was checked");
  // File times advance in coarse steps: a file changed just before the
  // check could change again without its times moving, so only a file that
  // had been quiet for a while is trusted by its times later.
  const int64_t start_ns = int64_t{start.tv_sec} * 1000000000 + start.tv_nsec;
  // With a start at 10 s, a file last changed at 7 s is remembered (9 < 10), one changed at 9 s is
  // not (11). Both times must be old, as mtime can be set at will. A file not remembered is still
  // returned and gets a full check next time.
  if (after->ctime_ns + kQuietNs < start_ns && after->mtime_ns + kQuietNs < start_ns) {
    std::lock_guard lock(mu_);
    checked_[path] = *after;
  }
  return std::optional<std::string>(path);
}

// Gives a finished part file its final name and then writes its record. It takes over `part`:
// after a failed rename the file is removed, so callers need no cleanup of their own.
Result<std::string> ImageStore::Place(const std::string& part, const std::string& reference,
                                      const ImageRecord& record) {
  const std::string target = ArchivePath(reference);
  const std::string record_path = RecordPath(reference);
  if (::chmod(part.c_str(), 0600) != 0 || ::rename(part.c_str(), target.c_str()) != 0) {
    // The message is built before unlink, which could overwrite errno.
    Error e(fmt::format("rename {} {}: {}", part, target, ErrnoText(errno)));
    ::unlink(part.c_str());
    return e;
  }
  {
    std::lock_guard lock(mu_);
    // The file under this name was just replaced, so the remembered check of the old one is
    // dropped.
    checked_.erase(target);
  }
  const std::string temp = record_path + "." + GenerateUniqueID() + ".part";
  // The record comes after the archive. Should this fail, the new archive stays beside an old
  // record or none, and Find reports an error unless that record happens to match it.
  if (Error e = ReplaceFileAtomically(record_path, temp, "", record.ToJson(), 0600)) {
    ::unlink(temp.c_str());
    return e;
  }
  return target;
}

// Downloads into a part file, records it and moves it into place. The final name is not touched
// until the archive has been read through and its digests agree with what the downloader reported.
Result<std::string> ImageStore::Stage(const std::string& reference,
                                      const ImageDownloader& download) {
  if (Error e = EnsureDir()) return e;
  // A name of its own per download: another process (korven-image) may be
  // staging the same image, and only whole archives get the final name.
  const std::string part =
      dir_ + StagedArchiveName(reference) + "." + GenerateUniqueID() + ".part";
  ImageDownload got;
  // A failed download may have left a partial file, which is removed here.
  if (Error e = download(reference, part, &got)) {
    ::unlink(part.c_str());
    return e;
  }
  // A downloader that reports nothing (a test's) leaves the digests to the
  // archive alone; the registry's reports them always.
  const bool reported = !got.config.Digest.empty();
  auto record = RecordImageArchive(part, reference, "registry", reported ? &got : nullptr);
  if (!record.ok()) {
    ::unlink(part.c_str());
    return Error("the downloaded archive is unusable: " + record.error().Message(),
                 record.error());
  }
  return Place(part, reference, *record);
}

// Copies a local archive into the folder and stages the copy; the source is only read. There is no
// registry answer to compare with, so the digests come from the archive alone.
Result<std::string> ImageStore::Import(const std::string& reference, const std::string& source) {
  if (Error e = EnsureDir()) return e;
  const std::string part =
      dir_ + StagedArchiveName(reference) + "." + GenerateUniqueID() + ".part";
  {
    // Unlike the scan, this follows a symbolic link. The type is then checked on the open
    // descriptor, so it is the type of the very file that gets read.
    ScopedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return Error(fmt::format("open {}: {}", source, ErrnoText(errno)));
    struct stat st;
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Error(fmt::format("{} is not a regular file", source));
    }
    // O_EXCL makes the open fail if the name already exists, instead of writing into another's
    // file.
    ScopedFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.valid()) return Error(fmt::format("open {}: {}", part, ErrnoText(errno)));
    std::vector<char> buf(256 * 1024);
    Error e;
    for (;;) {
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        e = Error(fmt::format("read {}: {}", source, ErrnoText(errno)));
        break;
      }
      if (n == 0) break;
      // The assignment is intended: `e` keeps the write error for the cleanup after the loop.
      if ((e = WriteAllFd(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), part)))
        break;
    }
    // The data is forced to disk before Place can give it the final name.
    if (!e && ::fsync(out.get()) != 0) e = Error(fmt::format("sync {}: {}", part, ErrnoText(errno)));
    // Closing may be the first to report a failed write, so its result counts, but it doesn't
    // replace an earlier error.
    if (int err = out.Close(); !e && err) e = Error(fmt::format("close {}: {}", part, ErrnoText(err)));
    if (e) {
      ::unlink(part.c_str());
      return e;
    }
  }
  // The copy is what gets checked and recorded: the source may change after.
  auto record = RecordImageArchive(part, reference, "import");
  if (!record.ok()) {
    ::unlink(part.c_str());
    return record.error();
  }
  // From here on Place owns the part file and removes it if the rename fails.
  return Place(part, reference, *record);
}

}  // namespace korven
