// Registry client on libcurl and the archive writer on libarchive.
#include "dockerImage.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "curlEasy.h"
#include "lgCoreLogger.h"

namespace korven {
namespace {

// Manifests and token answers are small; a registry sending more is broken.
constexpr size_t kMaxDocumentBytes = 16 * 1024 * 1024;

// The digest probe offers this type alone, while the manifest request offers all three.
constexpr const char* kManifestV2 = "application/vnd.docker.distribution.manifest.v2+json";
constexpr const char* kManifestList = "application/vnd.docker.distribution.manifest.list.v2+json";
constexpr const char* kManifestV1 = "application/vnd.docker.distribution.manifest.v1+json";

using Easy = CurlEasy;

// Collects one small answer in memory. The flag records that the cap stopped the transfer, which
// curl itself reports only as a failed write.
struct Document {
  std::string body;
  bool too_large = false;
};

// A curl write callback: returning less than was offered makes curl abort the transfer. The flag
// is set first so the caller can name the real cause. A body of exactly the cap still passes, one
// byte more does not.
size_t AppendDocument(char* data, size_t size, size_t n, void* user) {
  auto* doc = static_cast<Document*>(user);
  if (doc->body.size() + size * n > kMaxDocumentBytes) {
    doc->too_large = true;
    return 0;
  }
  doc->body.append(data, size * n);
  return size * n;
}

// For name "a/b", kind "manifests" and ref "1.2" the path is "/v2/a/b/manifests/1.2". Nothing is
// escaped here, so callers check digests before passing them as `ref`.
std::string RegistryUrl(const ImageTag& tag, const std::string& kind, const std::string& ref) {
  return fmt::format("{}://{}/v2/{}/{}/{}", getProtocol(tag), tag.Host, tag.Name, kind, ref);
}

// Narrower than ValidDigest: blobs are hashed with SHA-256 while they stream, so a sha384 or
// sha512 digest could not be checked there.
bool IsSha256Digest(const std::string& digest) {
  return digest.starts_with("sha256:") && ValidDigest(digest);
}

// The digest of `bytes` in the algorithm `digest` names, in the same
// "algorithm:hex" form. REQUIRES: ValidDigest(digest).
std::string DigestOf(const std::string& digest, const std::string& bytes) {
  // The precondition guarantees the colon. A failed hash yields "", which cannot equal a valid
  // digest, so the caller's comparison then refuses the document.
  const std::string algorithm = digest.substr(0, digest.find(':'));
  const std::string hex = DigestHex(algorithm, bytes);
  return hex.empty() ? "" : algorithm + ":" + hex;
}

// Bounded for error texts: a registry's header may be anything.
std::string Shown(const std::string& text) {
  return text.size() > 100 ? text.substr(0, 100) + "..." : text;
}

// Gives the bare hex for archive entry names; "sha256:" is the 7 characters dropped. Any other
// text, the empty digest included, comes back unchanged.
std::string DigestHex(const Descriptor& d) {
  return d.Digest.starts_with("sha256:") ? d.Digest.substr(7) : d.Digest;
}

// The doubled braces are fmt's escape for literal ones, so the result reads like "{host a/b 1.2}".
std::string TagText(const ImageTag& tag) {
  return fmt::format("{{{} {} {}}}", tag.Host, tag.Name, tag.Version);
}

// ---- JSON decoding, lenient like the registry clients it talks to --------

Error DecodeString(const nlohmann::json& obj, const char* key, std::string* out) {
  // A missing or null field is no error and leaves `*out` as it was, so the caller's earlier value
  // stands.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return Error(fmt::format("json: field \"{}\" is not a string", key));
  *out = it->get<std::string>();
  return Error();
}

// A null descriptor leaves `*d` at its defaults. On an error the fields decoded before it stay
// set, so callers drop the whole descriptor.
Error DecodeDescriptor(const nlohmann::json& j, Descriptor* d) {
  if (j.is_null()) return Error();
  if (!j.is_object()) return Error("json: descriptor is not an object");
  if (Error e = DecodeString(j, "mediaType", &d->MediaType)) return e;
  if (Error e = DecodeString(j, "digest", &d->Digest)) return e;
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    auto size = JsonInt64(*it);
    if (!size) return Error("json: field \"size\" is not an integer");
    d->Size = *size;
  }
  return Error();
}

Result<Manifest> DecodeManifest(const std::string& body) {
  // With exceptions turned off, broken JSON comes back as a discarded value, which has to be
  // tested before any other access.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Error("invalid character in manifest: not valid JSON");
  if (!j.is_object()) return Error("json: manifest is not an object");
  Manifest m;
  // A document without "config" or "layers" still decodes, to an empty descriptor and no layers.
  // It then fails later, when the blob for the empty digest is requested.
  if (auto it = j.find("config"); it != j.end()) {
    if (Error e = DecodeDescriptor(*it, &m.Config)) return e;
  }
  if (auto it = j.find("layers"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error("json: field \"layers\" is not an array");
    // Order is kept, since the archive's layer list is built from it. A null element still adds a
    // default descriptor rather than being skipped.
    for (const auto& layer : *it) {
      Descriptor d;
      if (Error e = DecodeDescriptor(layer, &d)) return e;
      m.Layers.push_back(std::move(d));
    }
  }
  return m;
}

// ---- The archive ------------------------------------------------------------

struct ArchiveDeleter {
  // Frees only the libarchive object. The file descriptor was opened by TarWriter and is closed
  // there.
  void operator()(archive* a) const { archive_write_free(a); }
};

// Writes one archive file and owns both its descriptor and the libarchive writer. Call Open first,
// then for each entry Header followed by Data for exactly the announced size, and Close at the
// end. The success path must call Close itself, because the destructor drops its error.
class TarWriter {
 public:
  // Opens (creates or truncates) `path`.
  Error Open(const std::string& path) {
    // An existing file is emptied here, before any entry is written, so open only once there is
    // something to store.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return Error(fmt::format("open {}: {}", path, ErrnoText(errno)));
    a_.reset(archive_write_new());
    // A last-block size of 1 stops libarchive from padding the file to a full output block. The
    // ustar name field holds 100 bytes, and the longest name used, 64 hex digits plus
    // "/layer.tar", takes 74.
    if (!a_ || archive_write_set_format_ustar(a_.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_.get(), 1) != ARCHIVE_OK ||
        archive_write_open_fd(a_.get(), fd_) != ARCHIVE_OK) {
      // `a_` is null only when the writer could not be allocated. The descriptor stays open on
      // this return; Close or the destructor releases it.
      return Error(
          fmt::format("archive {}: {}", path, a_ ? archive_error_string(a_.get()) : "no memory"));
    }
    return Error();
  }
  // Writes the end-of-archive blocks and closes the file.
  Error Close() {
    // May be called again: both members are reset, so the destructor's later call does nothing.
    // The first error is the one reported, but the descriptor is closed either way.
    Error e;
    if (a_) {
      // Closing the archive flushes buffered blocks through the descriptor, so it must come before
      // ::close.
      if (archive_write_close(a_.get()) != ARCHIVE_OK) {
        const char* why = archive_error_string(a_.get());
        e = Error(fmt::format("close archive: {}", why ? why : "write failed"));
      }
      // The message belongs to the archive object, so it is copied into `e` before this line frees
      // it.
      a_.reset();
    }
    if (fd_ >= 0) {
      // Some file systems report a failed write only at close, so this result counts as an error
      // too.
      if (::close(fd_) != 0 && !e) e = Error(fmt::format("close archive: {}", ErrnoText(errno)));
      fd_ = -1;
    }
    return e;
  }
  ~TarWriter() { Close(); }

  // A tar header precedes its data, so the size must be known up front. Starting the next entry,
  // or closing, fills a short one with zeros, which is why callers check the byte count
  // themselves.
  Error Header(const std::string& name, int64_t size) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                   archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_size(entry.get(), size);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0600);
    // The fixed time, owner and mode keep the headers independent of when and by whom the image is
    // fetched.
    archive_entry_set_mtime(entry.get(), 0, 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    if (archive_write_header(a_.get(), entry.get()) != ARCHIVE_OK) {
      return Error(fmt::format("archive/tar: write header {}: {}", name, ErrorString()));
    }
    return Error();
  }
  // Bytes accepted for the current entry, which never exceed its size.
  la_ssize_t Data(const void* data, size_t n) { return archive_write_data(a_.get(), data, n); }
  // libarchive may have no message recorded, and building a std::string from null would be
  // undefined.
  std::string ErrorString() const {
    const char* why = archive_error_string(a_.get());
    return why ? why : "write failed";
  }

 private:
  int fd_ = -1;
  std::unique_ptr<archive, ArchiveDeleter> a_;
};

// ---- Registry requests ------------------------------------------------------

class Downloader {
 public:
  // Keeps a reference to `tag`, which must outlive this object: the probed digest, the token and
  // the Authed mark are stored in it and carry over from one request to the next. Call fetchHash
  // first if at all, then fetchManifest, then downloadAndAddToTar for each blob, which reuses the
  // token.
  Downloader(ImageTag& tag, const HttpLimits& limits) : tag_(tag), limits_(limits) {}

  // The digest probe: the manifest's digest from the "Etag" header.
  Error fetchHash() {
    const std::string url = RegistryUrl(tag_, "manifests", tag_.Version);
    Easy e;
    if (!e.h) return Error("curl_easy_init failed");
    e.Configure(url, limits_);
    e.AddHeader(std::string("Accept: ") + kManifestV2);
    curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
    // Turns the request into a HEAD, so only headers arrive. The status is not consulted; a usable
    // Etag decides alone.
    curl_easy_setopt(e.h, CURLOPT_NOBODY, 1L);
    CURLcode rc = curl_easy_perform(e.h);
    if (rc != CURLE_OK) return Error(e.ErrorText(rc, "Head", url));
    auto etag = e.Header("Etag");
    if (!etag) return Error("not found head");
    // The header carries the digest in quotes, which the loops strip. A weak tag such as W/"..."
    // keeps its prefix and is rejected by ValidDigest.
    std::string value = *etag;
    while (!value.empty() && value.front() == '"') value.erase(value.begin());
    while (!value.empty() && value.back() == '"') value.pop_back();
    // The digest goes into the next URL: anything but a digest is no answer,
    // and the manifest is fetched by tag.
    if (!ValidDigest(value))
      return Error(fmt::format("invalid digest in Etag: \"{}\"", Shown(value)));
    // From here on fetchManifest asks by digest, so a tag moved in the meantime cannot change
    // which image is fetched.
    tag_.Hash = value;
    return Error();
  }

  Result<Manifest> fetchManifest() {
    const std::string ref = tag_.Hash.empty() ? tag_.Version : tag_.Hash;
    const std::string url = RegistryUrl(tag_, "manifests", ref);
    Easy e;
    if (!e.h) return Error("curl_easy_init failed");
    e.Configure(url, limits_);
    if (!tag_.AuthInfo.Token.empty()) e.AddHeader("Authorization: Bearer " + tag_.AuthInfo.Token);
    e.AddHeader(std::string("Accept: ") + kManifestV2);
    e.AddHeader(std::string("Accept: ") + kManifestList);
    e.AddHeader(std::string("Accept: ") + kManifestV1);
    // The list is handed over after the last AddHeader, because appending to an empty curl list
    // changes its head pointer.
    curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
    Document doc;
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, AppendDocument);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &doc);
    CURLcode rc = curl_easy_perform(e.h);
    long status = e.Status();
    // Once a status has arrived it takes precedence: a refusal whose body was cut short can still
    // lead to authentication. A 200 with a failed transfer is caught below.
    if (rc != CURLE_OK && status == 0) return Error(e.ErrorText(rc, "Get", url));
    if (status == 200) {
      // Tested before `rc`, since the callback's abort also sets `rc` and curl's text would hide
      // the reason.
      if (doc.too_large)
        return Error(fmt::format("manifest larger than {} bytes", kMaxDocumentBytes));
      if (rc != CURLE_OK) return Error(e.ErrorText(rc, "Get", url));
      // Asked for by digest, the manifest must be exactly those bytes;
      // otherwise the blobs it names are not the image that was probed.
      if (!tag_.Hash.empty()) {
        // The hash covers the raw body as received. Parsing and writing the JSON again could
        // change bytes and so the digest.
        const std::string got = DigestOf(tag_.Hash, doc.body);
        if (got != tag_.Hash) {
          return Error(
              fmt::format("manifest does not match its digest {} (got {})", tag_.Hash, got));
        }
      }
      auto manifest = DecodeManifest(doc.body);
      if (manifest.ok()) {
        // Without a probed digest it is computed from the same raw bytes, so the caller gets one
        // in either case.
        manifest->Digest = tag_.Hash.empty() ? "sha256:" + Sha256Hex(doc.body) : tag_.Hash;
      }
      return manifest;
    }
    auto challenge = e.Header("Www-Authenticate");
    if (challenge && !tag_.Authed) {
      // Must be set before doAuth, which calls fetchManifest again. A second refusal then ends in
      // the status error below instead of an endless recursion.
      tag_.Authed = true;
      return doAuth(*challenge);
    }
    return Error(fmt::format("failed to fetch manifest with status code: {}", status));
  }

  // The bearer-token flow for a challenge such as
  // Bearer realm="https://auth/token",service="registry",scope="repository:a/b:pull".
  Result<Manifest> doAuth(const std::string& challenge) {
    // Cuts the challenge at commas and reads each piece as key="value". From service="registry"
    // the 8 characters of the key and then the quotes are removed, leaving registry. Unknown keys
    // are ignored.
    std::string rest = challenge.starts_with("Bearer ") ? challenge.substr(7) : challenge;
    std::string realm, service, scope;
    size_t start = 0;
    for (;;) {
      size_t comma = rest.find(',', start);
      std::string piece =
          rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      auto value = [&](const std::string& key) {
        size_t b = piece.find_first_not_of(" \t\r\n");
        size_t e = piece.find_last_not_of(" \t\r\n");
        std::string trimmed = b == std::string::npos ? "" : piece.substr(b, e - b + 1);
        // The key must open the trimmed piece. One found only further in gives "", which the check
        // after the loop refuses.
        if (!trimmed.starts_with(key)) return std::string();
        std::string v = trimmed.substr(key.size());
        while (!v.empty() && v.front() == '"') v.erase(v.begin());
        while (!v.empty() && v.back() == '"') v.pop_back();
        return v;
      };
      if (piece.find("realm=") != std::string::npos) {
        realm = value("realm=");
      } else if (piece.find("service=") != std::string::npos) {
        service = value("service=");
      } else if (piece.find("scope=") != std::string::npos) {
        scope = value("scope=");
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (realm.empty() || service.empty() || scope.empty()) {
      return Error("info parse fail, " + challenge);
    }
    const std::string url = fmt::format("{}?service={}&scope={}", realm, service, scope);
    Easy e;
    if (!e.h) return Error("curl_easy_init failed");
    e.Configure(url, limits_);
    Document doc;
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, AppendDocument);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &doc);
    CURLcode rc = curl_easy_perform(e.h);
    // As with the manifest, the size flag comes before `rc`, which the abort has set as well.
    if (doc.too_large)
      return Error(fmt::format("token answer larger than {} bytes", kMaxDocumentBytes));
    if (rc != CURLE_OK) return Error(e.ErrorText(rc, "Get", url));
    // The status is not checked here. An error answer that is a JSON object without a token leaves
    // the token as it was, and the repeated manifest request shows the outcome.
    auto j = nlohmann::json::parse(doc.body, nullptr, false);
    if (j.is_discarded()) return Error("invalid character in token answer: not valid JSON");
    if (!j.is_object()) return Error("json: token answer is not an object");
    if (Error err = DecodeString(j, "access_token", &tag_.AuthInfo.AccessToken)) return err;
    if (Error err = DecodeString(j, "token", &tag_.AuthInfo.Token)) return err;
    return fetchManifest();
  }

  // Streams one blob into a new archive entry, checking its size and digest.
  Error downloadAndAddToTar(TarWriter& tar, const Descriptor& desc, const std::string& name) {
    // The digest names an archive entry and goes into a URL: only the one
    // form registries use is accepted (a manifest list has none at all,
    // which the registry itself answers).
    if (!desc.Digest.empty() && !IsSha256Digest(desc.Digest)) {
      return Error(fmt::format("unsupported blob digest \"{}\"", desc.Digest));
    }
    const std::string url = RegistryUrl(tag_, "blobs", desc.Digest);
    Easy e;
    if (!e.h) return Error("curl_easy_init failed");
    e.Configure(url, limits_);
    if (!tag_.AuthInfo.Token.empty()) {
      e.AddHeader("Authorization: Bearer " + tag_.AuthInfo.Token);
      curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
    }
    // Lives on this stack frame and only borrows the pointers, which is enough because
    // curl_easy_perform returns after the last callback.
    BlobSink sink{&e, &tar, &desc, &name, Sha256Stream(), false, 0, Error()};
    if (!sink.sha) return Error("sha256: cannot initialise");
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, WriteBlob);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(e.h);
    // Comes first: when the callback stops the transfer, curl knows only that a write failed,
    // while this error says why.
    if (sink.error) return sink.error;
    long status = e.Status();
    if (rc != CURLE_OK) return Error(e.ErrorText(rc, "Get", url));
    if (status != 200) {
      return Error(fmt::format("failed to download blob with status code: {}", status));
    }
    // curl does not call the write callback for an empty body, so an empty blob gets its header
    // here. If the manifest announced more than 0 bytes, the next check fails.
    if (!sink.header_written) {
      if (Error err = tar.Header(name, desc.Size)) return err;
    }
    // WriteBlob already stops a blob that is too long, so this catches one that is too short.
    if (sink.received != desc.Size) {
      return Error(fmt::format("blob {}: received {} bytes, the manifest announced {}", desc.Digest,
                               sink.received, desc.Size));
    }
    // By now the bytes are in the archive and cannot be taken back, so a mismatch has to fail the
    // whole image.
    std::string got = "sha256:" + sink.sha.HexDigest();
    if (got != desc.Digest) {
      return Error(
          fmt::format("blob {}: content does not match its digest (got {})", desc.Digest, got));
    }
    return Error();
  }

 private:
  // The state WriteBlob needs between calls. The initialiser in downloadAndAddToTar relies on the
  // order of these fields.
  struct BlobSink {
    Easy* easy;
    TarWriter* tar;
    const Descriptor* desc;
    const std::string* name;
    Sha256Stream sha;
    bool header_written = false;
    int64_t received = 0;
    Error error;
  };

  static size_t WriteBlob(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<BlobSink*>(user);
    const size_t total = size * n;
    if (sink->easy->Status() != 200) return total;  // error page: the status decides
    // The header waits for the first bytes of a 200 answer, so an error page never creates an
    // entry.
    if (!sink->header_written) {
      if (Error e = sink->tar->Header(*sink->name, sink->desc->Size)) {
        sink->error = e;
        return 0;
      }
      sink->header_written = true;
    }
    // Checked before writing. With 100 bytes announced and 90 received, a chunk of 20 makes 110
    // and is refused whole.
    if (sink->received + static_cast<int64_t>(total) > sink->desc->Size) {
      sink->error = Error(fmt::format("blob {}: more bytes than the {} the manifest announced",
                                      sink->desc->Digest, sink->desc->Size));
      return 0;
    }
    for (size_t off = 0; off < total;) {
      la_ssize_t w = sink->tar->Data(data + off, total - off);
      // libarchive may take only part of a chunk, hence the loop. Zero counts as failure too,
      // since retrying without progress would never end.
      if (w <= 0) {
        sink->error = Error("archive/tar: write: " + sink->tar->ErrorString());
        return 0;
      }
      off += static_cast<size_t>(w);
    }
    // Updated only after the whole chunk is stored, so hash and count describe what the entry
    // holds.
    sink->sha.Update(data, total);
    sink->received += static_cast<int64_t>(total);
    return total;
  }

  ImageTag& tag_;
  const HttpLimits limits_;
};

// Fetches the manifest, then stores the config, the layers and a "manifest.json" naming them, the
// layout "docker load" reads. `got` may be null and is filled only on success.
Error downloadImage(const std::string& image, const std::string& outputTar,
                    const HttpLimits& limits, ImageDownload* got) {
  auto parsed = parseImageTag(image);
  if (!parsed) return Error(fmt::format("invalid image reference \"{}\": no registry host", image));
  ImageTag tag = *parsed;
  WriteLog(LOG_LEVL_INFO, fmt::format("DownloadImage: {}", TagText(tag)));
  Downloader dl(tag, limits);
  // The probe is optional. If it is skipped or fails, Hash is not set by it and the manifest is
  // fetched by tag, so a failure is only logged.
  if (tag.Host.find(kHostedRegistryDomain) == std::string::npos) {
    if (Error e = dl.fetchHash()) LogPrintln(e.Message());
  }
  auto manifest = dl.fetchManifest();
  if (!manifest.ok()) {
    return Error("failed to fetch manifest: " + manifest.error().Message(), manifest.error());
  }

  TarWriter tar;
  // Opened only after the manifest is in hand, so a failed lookup leaves an existing output file
  // untouched.
  if (Error e = tar.Open(outputTar)) return Error("failed to create tar file: " + e.Message(), e);
  // A lambda, so that each early return inside it still reaches the Close below.
  auto body = [&]() -> Error {
    const std::string config_name = DigestHex(manifest->Config) + ".json";
    WriteLog(LOG_LEVL_DEBUG, fmt::format("Downloading conf file => [{}] {}\n",
                                         toStr(manifest->Config.Size), config_name));
    if (Error e = dl.downloadAndAddToTar(tar, manifest->Config, config_name)) {
      return Error("failed to download config: " + e.Message(), e);
    }
    std::vector<std::string> layer_names;
    const size_t count = manifest->Layers.size();
    for (size_t i = 0; i < count; ++i) {
      const Descriptor& layer = manifest->Layers[i];
      std::string name = DigestHex(layer) + "/layer.tar";
      WriteLog(LOG_LEVL_DEBUG, fmt::format("Downloading layer {}/{} => [{}] {}\n", i + 1, count,
                                           toStr(layer.Size), name));
      if (Error e = dl.downloadAndAddToTar(tar, layer, name)) {
        return Error(fmt::format("failed to download layer {}: {}", i + 1, e.Message()), e);
      }
      // The names keep the manifest's order, because the loader stacks the layers in the order
      // listed.
      layer_names.push_back(std::move(name));
    }
    nlohmann::ordered_json entry;
    entry["Config"] = config_name;
    // The reference is recorded as the caller gave it, registry host included.
    entry["RepoTags"] = nlohmann::ordered_json::array({image});
    entry["Layers"] = layer_names;
    std::string json;
    try {
      // The replace handler turns invalid UTF-8 in the image name into a substitution character
      // instead of throwing.
      json = nlohmann::ordered_json::array({entry}).dump(
          -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& ex) {
      return Error(fmt::format("json: {}", ex.what()));
    }
    // Written last, when every entry it names is complete.
    if (Error e = tar.Header("manifest.json", static_cast<int64_t>(json.size()))) return e;
    if (tar.Data(json.data(), json.size()) != static_cast<la_ssize_t>(json.size())) {
      return Error("archive/tar: write: " + tar.ErrorString());
    }
    return Error();
  };
  Error e = body();
  // Runs whether or not `body` failed. The body's error is the cause and wins, but a failed close
  // alone also makes the archive unusable, as its end may not be on disk.
  Error closed = tar.Close();
  if (e) return e;
  if (closed) return closed;
  if (got) *got = ImageDownload{manifest->Digest, manifest->Config, manifest->Layers};
  return Error();
}

}  // namespace

// Splits at the first slash, so a port's colon stays with the host: "host:5000/a/b:1.2" gives
// "host:5000", "a/b" and "1.2". Without a slash, as in "busybox:1", there is no registry host and
// the result is empty.
std::optional<ImageTag> parseImageTag(const std::string& image) {
  auto slash = image.find('/');
  if (slash == std::string::npos) return std::nullopt;
  ImageTag tag;
  std::string host = image.substr(0, slash);
  while (!host.empty() && host.front() == '/') host.erase(host.begin());
  while (!host.empty() && host.back() == '/') host.pop_back();
  tag.Host = host;
  std::string rest = image.substr(slash + 1);
  auto colon = rest.find(':');
  if (colon != std::string::npos) {
    tag.Name = rest.substr(0, colon);
    tag.Version = rest.substr(colon + 1);
  } else {
    tag.Name = rest;
    tag.Version = "latest";
  }
  return tag;
}

// Accepts only a known algorithm followed by lower-case hex of exactly its length, two digits per
// byte: 256 bits are 32 bytes, so 64 digits. Callers put the text into URLs and entry names, so no
// other character may pass.
bool ValidDigest(const std::string& digest) {
  const size_t colon = digest.find(':');
  if (colon == std::string::npos) return false;
  const std::string algorithm = digest.substr(0, colon);
  size_t hex_length = 0;
  if (algorithm == "sha256") {
    hex_length = 64;
  } else if (algorithm == "sha384") {
    hex_length = 96;
  } else if (algorithm == "sha512") {
    hex_length = 128;
  } else {
    return false;
  }
  // For a sha256 digest of 71 characters the colon is at 6, and 71 - 6 - 1 leaves 64.
  if (digest.size() - colon - 1 != hex_length) return false;
  for (size_t i = colon + 1; i < digest.size(); ++i) {
    const char c = digest[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The hash covers the full reference, so two images with the same version get different names:
// "host/a:1.2" becomes "1.2-", 12 hex digits and ".tar".
std::string StagedArchiveName(const std::string& image) {
  auto tag = parseImageTag(image);
  const std::string digest = Sha256Hex(image);
  return (tag ? tag->Version : std::string("latest")) + "-" + digest.substr(0, 12) + ".tar";
}

// A host written as a numeric IPv4 address is reached over plain http, a host name over https. The
// port is cut off first, since inet_pton accepts no port.
std::string getProtocol(const ImageTag& tag) {
  std::string host = tag.Host.substr(0, tag.Host.find(':'));
  // Only the return value of inet_pton matters. The buffer has the size of the larger address type
  // so that both calls fit.
  unsigned char buf[sizeof(struct in6_addr)];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
      ::inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    return "http";
  }
  return "https";
}

// 1536 gives "1.5KB". For 1048576 the loop runs once, to a divisor of 1048576 and exp 1, giving
// "1.0MB". Negative sizes are printed as plain numbers.
std::string toStr(int64_t size) {
  if (size < 0) return std::to_string(size);
  if (size < 1024) return fmt::format("{}B", size);
  int64_t div = 1024;
  int exp = 0;
  // The bound keeps exp at 5 or less, the last index of "KMGTPE", and the divisor at 2^60 or less,
  // which fits int64_t.
  while (size / div >= 1024 && exp < 5) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f}{}B", static_cast<double>(size) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}


// Runs the download, logs its outcome and returns the error, if any, to the caller.
Error DownloadImg2Tar(const std::string& image, const std::string& outputTar, HttpLimits limits,
                      ImageDownload* got) {
  if (Error e = downloadImage(image, outputTar, limits, got)) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("DownloadImage error: {}", e.Message()));
    return e;
  }
  // Needs the closed file, so it runs after downloadImage. The hash is only logged, but a file
  // that cannot be read back still fails the call, with `got` already filled.
  auto hash = calculateSHA256(outputTar);
  if (!hash.ok()) {
    WriteLog(LOG_LEVL_ERROR,
             fmt::format("Error calculating SHA-256 hash:: {}", hash.error().Message()));
    return hash.error();
  }
  WriteLog(LOG_LEVL_DEBUG, fmt::format("Download successfully => image={}, file={}, hash={}\n",
                                       image, outputTar, *hash));
  return Error();
}

}  // namespace korven
