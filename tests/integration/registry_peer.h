// A real registry (docker-registry) on loopback holding an image that the
// test builds itself and pushes with skopeo, and an RS256 token service for
// the registry's bearer-token mode.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Util.h"
#include "child_process.h"
#include "prov_test_util.h"
#include "sshd_peer.h"  // FreeLoopbackPort, RunOk
#include "test_http_server.h"
#include "test_util.h"

namespace korven::testing {

// A tar archive (written by libarchive) of `files`, name to content.
inline std::string MakeTar(const std::vector<std::pair<std::string, std::string>>& files,
                           const std::string& scratch) {
  // Every file in the image passes through this write sequence: header first, then exactly the
  // number of bytes the header declared, and finally the archive trailer.
  archive* a = archive_write_new();
  // Restricted pax writes plain ustar headers and adds extended ones only for entries that ustar
  // cannot express, so these short names and small sizes give a simple tar.
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, scratch.c_str());
  for (const auto& [name, content] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<int64_t>(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // A fixed time keeps the clock out of the tar, so the same input gives the same bytes and the
    // same layer digest on each run.
    archive_entry_set_mtime(e, 1700000000, 0);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the end-of-archive blocks and flushes the file; reading the scratch file back
  // before this would give a truncated tar.
  archive_write_close(a);
  archive_write_free(a);
  return ReadFile(scratch);
}

// Compresses by writing a one-entry "raw" archive through libarchive's gzip filter, so the result
// is the bare gzip stream of `data` with no archive format around it.
inline std::string Gzip(const std::string& data, const std::string& scratch) {
  archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  // A last block of one byte means no padding, so the file ends where the gzip stream ends and its
  // size and digest cover nothing else.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open_filename(a, scratch.c_str());
  archive_entry* e = archive_entry_new();
  // The raw format has no place for a name; the entry exists only to carry the data.
  archive_entry_set_pathname(e, "data");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<int64_t>(data.size()));
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return ReadFile(scratch);
}

// Lays out an image with `layer_count` gzip layers in skopeo's "dir:" format
// (docker schema 2 manifest, blobs named by digest) in `dir`.
inline void MakeImageDir(const std::string& dir, int layer_count) {
  std::filesystem::create_directories(dir);
  // An image names each layer twice: the configuration lists digests of the uncompressed tars, the
  // manifest digests of the gzip blobs. Both lists must stay in the same layer order.
  nlohmann::json diff_ids = nlohmann::json::array();
  nlohmann::json layers = nlohmann::json::array();
  for (int i = 0; i < layer_count; ++i) {
    // Content varies with i, so no two layers share a digest: layer 0 holds 20000 times 'a', layer
    // 1 40000 times 'b', layer 2 60000 times 'c'. The scratch files are overwritten on each round.
    std::string tar =
        MakeTar({{"etc/layer" + std::to_string(i), "layer " + std::to_string(i) + "\n"},
                 {"opt/data" + std::to_string(i), std::string(20000 * (i + 1), 'a' + i)}},
                dir + "/scratch.tar");
    std::string gz = Gzip(tar, dir + "/scratch.gz");
    diff_ids.push_back("sha256:" + Sha256Hex(tar));
    // Hashed after compression, because this digest names the blob as it is stored and
    // transferred. The file name is the bare hex, while the manifest adds the "sha256:" prefix.
    std::string hex = Sha256Hex(gz);
    WriteFile(dir + "/" + hex, gz);
    layers.push_back({{"mediaType", "application/vnd.docker.image.rootfs.diff.tar.gzip"},
                      {"size", gz.size()},
                      {"digest", "sha256:" + hex}});
  }
  // The scratch files are not part of the "dir:" layout and go before the image is used.
  std::filesystem::remove(dir + "/scratch.tar");
  std::filesystem::remove(dir + "/scratch.gz");
  nlohmann::json config = {{"architecture", "arm64"},
                           {"os", "linux"},
                           {"created", "2025-01-01T00:00:00Z"},
                           {"config", {{"Cmd", {"/bin/sh"}}}},
                           {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}}};
  // Serialised once: the same text is hashed, measured and written, so the digest and size in the
  // manifest match the stored bytes exactly.
  std::string config_text = config.dump();
  std::string config_hex = Sha256Hex(config_text);
  WriteFile(dir + "/" + config_hex, config_text);
  nlohmann::json manifest = {{"schemaVersion", 2},
                             {"mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
                             {"config",
                              {{"mediaType", "application/vnd.docker.container.image.v1+json"},
                               {"size", config_text.size()},
                               {"digest", "sha256:" + config_hex}}},
                             {"layers", layers}};
  WriteFile(dir + "/manifest.json", manifest.dump());
  WriteFile(dir + "/version", "Directory Transport Version: 1.1\n");
}

// Writes a signature policy that accepts any image and returns its path for skopeo's --policy
// option, so the tests do not depend on the policy installed on the host.
inline std::string SkopeoPolicy(const std::string& dir) {
  std::string path = dir + "/policy.json";
  WriteFile(path, R"({"default":[{"type":"insecureAcceptAnything"}]})");
  return path;
}

// Runs one registry process. The constructor only picks the port and writes the configuration;
// Start launches the server. Two peers given the same storage directory serve the same images,
// which lets a test push through an open registry and pull through a token-protected one.
class RegistryPeer {
 public:
  // `auth_yaml` is an optional "auth:" section.
  RegistryPeer(std::string dir, std::string storage, std::string auth_yaml = "")
      : dir_(std::move(dir)), port_(FreeLoopbackPort()) {
    std::filesystem::create_directories(dir_);
    // The optional section is appended at the top level of the YAML, so it has to start in column
    // zero, as the text from TokenService::AuthYaml does.
    WriteFile(dir_ + "/config.yml",
              "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n"
              "    rootdirectory: " +
                  storage + "\nhttp:\n  addr: 127.0.0.1:" + std::to_string(port_) + "\n" +
                  auth_yaml);
  }
  // Returns an empty string once the port accepts connections, otherwise the reason as text, so
  // that a test can compare the result with "".
  std::string Start() {
    if (!std::filesystem::exists("/usr/bin/docker-registry"))
      return "docker-registry is not installed";
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/docker-registry", "serve", dir_ + "/config.yml"}, dir_,
        "registry");
    // Polling ends on a successful connect or when the process exits, so a registry that dies on a
    // bad configuration is reported at once instead of after 15 seconds.
    bool up = WaitUntil(
        [&] {
          auto c = DialTcp("127.0.0.1", std::to_string(port_), std::chrono::milliseconds(200));
          if (c.ok()) ::close(*c);
          return c.ok() || !proc_->running();
        },
        std::chrono::seconds(15));
    // The wait also succeeds when the process has exited, so running() is asked again to tell a
    // live server from a dead one.
    if (!up || !proc_->running()) return "docker-registry did not start: " + proc_->Stderr();
    return "";
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return proc_ ? proc_->Stderr() : ""; }

 private:
  std::string dir_;
  int port_;
  // Null until Start gets as far as launching the server; Log() returns an empty string until
  // then.
  std::unique_ptr<ChildProcess> proc_;
};

// Encodes with the URL-safe alphabet and without padding, the form that the three parts of a JWT
// require.
inline std::string Base64Url(const std::string& data) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8, and dropping
  // "==" leaves 6.
  std::string b64(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  b64.resize(static_cast<size_t>(n));
  for (auto& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// Issues RS256 tokens with an "x5c" header for the registry's token mode.
class TokenService {
 public:
  // Creates a fresh RSA key and a self-signed certificate for it. The certificate goes both into
  // the registry's root bundle and into the header of each token, which is how the registry comes
  // to accept the signature.
  TokenService(std::string issuer, std::string service)
      : issuer_(std::move(issuer)), service_(std::move(service)) {
    key_ = EVP_RSA_gen(2048);
    cert_ = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Valid from an hour ago until a day ahead, so small clock differences do not matter.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 24 * 3600);
    X509_set_pubkey(cert_, key_);
    // This pointer refers to the name inside the certificate, so adding an entry changes the
    // certificate itself. The same name is then set as issuer, which makes it self-signed.
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("token-signer"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    // Signing comes last because the signature covers all the fields set above.
    X509_sign(cert_, key_, EVP_sha256());
    http_.On("/token", [this](const TestRequest& r, int) {
      {
        // The lock covers only the recording of the request; parsing and signing run outside it.
        std::lock_guard lock(mu_);
        requests_.push_back(r.target);
      }
      // The scope asked for, "repository:<name>:<actions>".
      std::string scope;
      // For "/token?service=s&scope=repository:team/app:pull" the scope becomes
      // "repository:team/app:pull", then "team/app:pull", and finally the repository "team/app".
      if (auto p = r.target.find("scope="); p != std::string::npos) scope = r.target.substr(p + 6);
      scope = scope.substr(0, scope.find('&'));
      // Without a scope, find returns npos and npos + 1 wraps to 0, so the repository is simply
      // empty.
      std::string repo = scope.substr(scope.find(':') + 1);
      // Cutting at the last colon removes the actions and keeps any colon inside the name.
      repo = repo.substr(0, repo.rfind(':'));
      std::string token = Issue(repo, {"pull", "push"});
      return TestHttpServer::Response(200, nlohmann::json{{"token", token}}.dump(),
                                      "Content-Type: application/json\r\n");
    });
  }
  ~TokenService() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  void WriteCert(const std::string& path) const {
    FILE* f = fopen(path.c_str(), "w");
    PEM_write_X509(f, cert_);
    fclose(f);
  }
  // The realm sends clients to this service's /token. Service and issuer are the same strings that
  // Issue puts into "aud" and "iss"; the registry compares them, so they must not drift apart.
  std::string AuthYaml(const std::string& cert_path) const {
    return "auth:\n  token:\n    realm: " + http_.Url("/token") + "\n    service: " + service_ +
           "\n    issuer: " + issuer_ + "\n    rootcertbundle: " + cert_path + "\n";
  }
  // Returns a copy made under the lock, since the HTTP handler may append while a test reads.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  std::string Issue(const std::string& repo, const std::vector<std::string>& actions) const {
    // With a null pointer i2d_X509 allocates the buffer itself, and the caller must release it
    // with OPENSSL_free.
    unsigned char* der = nullptr;
    int der_len = i2d_X509(cert_, &der);
    std::string der_text(reinterpret_cast<char*>(der), static_cast<size_t>(der_len));
    OPENSSL_free(der);
    // "x5c" takes standard padded base64 of the DER certificate, not the URL-safe form, so
    // Base64Url is not used here.
    std::string x5c(4 * ((der_text.size() + 2) / 3) + 1, '\0');
    x5c.resize(static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(x5c.data()),
                        reinterpret_cast<const unsigned char*>(der_text.data()), der_len)));
    nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"x5c", {x5c}}};
    // The token starts a minute in the past to tolerate clock skew and expires after ten minutes.
    int64_t now = std::time(nullptr);
    unsigned char rnd[8];
    RAND_bytes(rnd, sizeof rnd);
    nlohmann::json claims = {
        {"iss", issuer_},
        {"sub", "tester"},
        {"aud", service_},
        {"exp", now + 600},
        {"nbf", now - 60},
        {"iat", now - 60},
        {"jti", Sha256Hex(std::string(reinterpret_cast<char*>(rnd), sizeof rnd))},
        {"access", {{{"type", "repository"}, {"name", repo}, {"actions", actions}}}}};
    // The signature covers this exact text, so it is built once and reused unchanged in the
    // result.
    std::string signing_input = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t sig_len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    // The first call has no output buffer and only reports the maximum signature length, 256 bytes
    // for a 2048-bit key; the second call signs.
    EVP_DigestSign(ctx, nullptr, &sig_len,
                   reinterpret_cast<const unsigned char*>(signing_input.data()),
                   signing_input.size());
    std::string sig(sig_len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                   reinterpret_cast<const unsigned char*>(signing_input.data()),
                   signing_input.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(sig_len);
    return signing_input + "." + Base64Url(sig);
  }

 private:
  std::string issuer_, service_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  // Guards requests_, which the HTTP handler fills and Requests() reads.
  std::mutex mu_;
  std::vector<std::string> requests_;
  TestHttpServer http_;  // last: its thread stops before the rest goes
};

}  // namespace korven::testing
