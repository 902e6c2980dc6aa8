// Downloads a container image from a registry (HTTP API v2, bearer-token
// challenges) into an archive that "docker load" reads on the devices.
//
// Blobs stream from the response into the archive while their SHA-256 is
// computed; a blob whose bytes do not match its digest fails the download.
// Downloads share nothing and may run concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Util.h"
#include "error.h"

namespace korven {

// Registry hosts whose name contains this skip the digest probe: that hosted
// service does not answer it usefully, and the manifest is fetched by tag.
inline constexpr const char* kHostedRegistryDomain = "hosted-registry.example.net";

struct TokenInfo {
  std::string AccessToken;  // "access_token": read, not used
  std::string Token;        // "token": sent back as the bearer token
};

// A parsed image reference and the state of its download.
struct ImageTag {
  std::string Host;     // registry host, optionally ":port"
  std::string Name;     // repository path
  std::string Version;  // tag, "latest" when none is given
  std::string Hash;     // manifest digest from the probe, empty until found
  bool Authed = false;  // a challenge was answered (at most once)
  TokenInfo AuthInfo;
};

struct Descriptor {
  std::string MediaType;
  int64_t Size = 0;
  std::string Digest;
};

struct Manifest {
  Descriptor Config;
  std::vector<Descriptor> Layers;
  // "algorithm:hex" of the manifest's bytes as the registry sent them.
  std::string Digest;
};

// What a download fetched, by digest: kept beside a staged archive so that
// the archive can later be checked against what the registry gave.
struct ImageDownload {
  std::string manifest_digest;
  Descriptor config;
  std::vector<Descriptor> layers;
};

// Host is the text before the first "/", the repository the text up to the
// next ":", the tag what follows it. Nothing when there is no "/".
std::optional<ImageTag> parseImageTag(const std::string& image);

// "algorithm:hex" with an algorithm this client can verify (sha256, sha384,
// sha512) and exactly its number of lower-case hex digits.
bool ValidDigest(const std::string& digest);

// The file name of `image`'s archive where it is kept for provisioning: the
// tag, "-", the first 12 hex digits of the SHA-256 of the whole reference
// text, ".tar". References that share a tag never share an archive.
// REQUIRES: the tag is safe in a file name (ValidImageReference).
std::string StagedArchiveName(const std::string& image);

// "http" for a registry addressed by an IP literal, "https" otherwise.
std::string getProtocol(const ImageTag& tag);

// Human-readable byte count for the log: 1023B, 1.5KB, 1.0MB.
std::string toStr(int64_t size);


// Downloads `image` into the ustar archive `outputTar` and logs its SHA-256.
// A failed download may leave a partial archive behind; the next download to
// the same path truncates it. `limits` bound connecting and stalls, never a
// whole transfer. `got`, when given, receives the digests of what was
// fetched.
Error DownloadImg2Tar(const std::string& image, const std::string& outputTar,
                      HttpLimits limits = {std::chrono::seconds(30), std::chrono::seconds(120)},
                      ImageDownload* got = nullptr);

}  // namespace korven
