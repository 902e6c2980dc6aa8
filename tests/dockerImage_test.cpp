// Image references, size texts, and the registry client against a small fake
// registry that gives the odd answers a real one rarely does.
#include "dockerImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "imageStore.h"
#include "prov_test_util.h"
#include "test_http_server.h"
#include "test_util.h"

namespace korven {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::ReadTar;
using testing::Sha256Hex;
using testing::TempDir;
using testing::TestHttpServer;
using testing::TestRequest;

// The first slash ends the host, and a colon after it starts the version: "host:5000/team/app:1.2"
// gives "host:5000", "team/app" and "1.2". With no colon the version is "latest", but a trailing
// colon leaves it empty. A text without a slash has no host and is refused. An IPv4 host is
// reached over http, the other hosts here over https.
TEST(ParseImageTagTest, Table) {
  struct Case {
    const char* ref;
    bool ok;
    const char *host, *name, *version, *scheme;
  } cases[] = {
      {"host:5000/team/app:1.2", true, "host:5000", "team/app", "1.2", "https"},
      {"10.0.0.5:5000/app", true, "10.0.0.5:5000", "app", "latest", "http"},
      {"127.0.0.1/a/b/c:orb_sdk_1.0", true, "127.0.0.1", "a/b/c", "orb_sdk_1.0", "http"},
      {"library/alpine", true, "library", "alpine", "latest", "https"},
      {"reg.example.com/app:", true, "reg.example.com", "app", "", "https"},
      // An IPv6 literal is cut at its first colon and so reached over TLS.
      {"[::1]:5000/app:1", true, "[::1]:5000", "app", "1", "https"},
      {"app:1.2", false, "", "", "", ""},
      {"", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto tag = parseImageTag(c.ref);
    // An ASSERT, because the checks below dereference the tag; going on after a mismatch would
    // read an empty optional.
    ASSERT_EQ(tag.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(tag->Host, c.host);
    EXPECT_EQ(tag->Name, c.name);
    EXPECT_EQ(tag->Version, c.version);
    // Hash and Authed do not come from the reference text, so parsing must leave them empty and
    // false.
    EXPECT_EQ(tag->Hash, "");
    EXPECT_FALSE(tag->Authed);
    EXPECT_EQ(getProtocol(*tag), c.scheme);
  }
}

// Units step by 1024, and from KB up one decimal is shown. The unit is chosen before rounding:
// 1048575 is below 1 MB, so it is divided by 1024 to 1023.999 and prints as "1024.0KB", not
// "1.0MB". A negative size is printed as a bare number without a unit.
TEST(ToStrTest, Table) {
  struct Case {
    int64_t size;
    const char* text;
  } cases[] = {
      {-5, "-5"},
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.0KB"},
      {1536, "1.5KB"},
      {1048575, "1024.0KB"},
      {1048576, "1.0MB"},
      {1073741824, "1.0GB"},
      {int64_t{1} << 50, "1.0PB"},
      {INT64_MAX, "8.0EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(toStr(c.size), c.text) << c.size;
}

// The digest comes back as bare lower-case hex, without the "sha256:" prefix that registry digests
// carry. For a missing file just the start of the message is fixed, since the rest depends on the
// path and the system.
TEST(CalculateSha256Test, DigestOrOpenError) {
  TempDir tmp;
  testing::WriteFile(tmp / "f", "abc");
  auto sum = calculateSHA256(tmp / "f");
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = calculateSHA256(tmp / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Message().starts_with("failed to open file: "))
      << missing.error().Message();
}

// A registry serving one repository "team/app" from memory.
class FakeRegistry {
 public:
  // The digest carries its "sha256:" prefix, so code that needs the bare hex for archive entry
  // names drops the first 7 characters.
  struct Blob {
    std::string digest, content;
    int64_t size;
  };

  // Built at run time because the port is known once the server runs. The numeric host matters
  // too: it makes the client choose plain http, which is what this server speaks.
  std::string Ref(const std::string& tag = "1.2") const {
    return "127.0.0.1:" + std::to_string(http.port()) + "/team/app:" + tag;
  }
  // Digest and size are taken from the real content, so a manifest built from the result is
  // truthful. Tests that want a lie serve other bytes under the same digest with ServeBlob
  // afterwards.
  Blob AddBlob(const std::string& content) {
    Blob b{"sha256:" + Sha256Hex(content), content, static_cast<int64_t>(content.size())};
    ServeBlob(b.digest, content);
    return b;
  }
  // Digest and content are separate arguments and are not compared, which lets a test answer an
  // announced digest with the wrong bytes. Registering the same digest again must replace the
  // earlier answer; the streaming tests depend on it.
  void ServeBlob(const std::string& digest, const std::string& content) {
    http.On("/v2/team/app/blobs/" + digest, [this, content](const TestRequest& r, int) {
      // Recorded before the token check, so refused requests are in the list as well and tests can
      // count retries.
      Record(r);
      if (!Authorized(r)) return Challenge();
      return TestHttpServer::Response(200, content);
    });
  }
  static nlohmann::json Desc(const Blob& b, const char* type) {
    return {{"mediaType", type}, {"size", b.size}, {"digest", b.digest}};
  }
  // Serves `manifest` by tag (and by digest when `etag`); the probe answers
  // with an Etag header only when `etag`.
  void ServeManifest(const nlohmann::json& manifest, bool etag, const std::string& tag = "1.2") {
    // Dumped once, so the digest is computed over the very bytes that are served. A second dump
    // with other formatting would hash differently.
    std::string body = manifest.dump();
    std::string digest = "sha256:" + Sha256Hex(body);
    auto handler = [this, body, digest, etag](const TestRequest& r, int) {
      Record(r);
      // The probe is answered before the token check, so it succeeds even when a token is
      // required. The first 401 a client meets here is therefore on the GET of the manifest.
      if (r.method == "HEAD") {
        return TestHttpServer::Response(200, "", etag ? "Etag: \"" + digest + "\"\r\n" : "");
      }
      if (!Authorized(r)) return Challenge();
      return TestHttpServer::Response(
          200, body, "Content-Type: application/vnd.docker.distribution.manifest.v2+json\r\n");
    };
    http.On("/v2/team/app/manifests/" + tag, handler);
    // Without an Etag the digest path stays unregistered, so a client that asked for it anyway
    // would not get the manifest.
    if (etag) http.On("/v2/team/app/manifests/" + digest, handler);
  }
  // Requires "Bearer <token>" from now on; the token service lives on the
  // same server at /token.
  void RequireToken(std::string token, std::string challenge) {
    // A non-empty token is what turns checking on; see Authorized. Call this before the download
    // starts, since the handlers read both strings without taking the lock.
    token_ = std::move(token);
    challenge_ = std::move(challenge);
    http.On("/token", [this](const TestRequest& r, int) {
      Record(r);
      // Both fields are sent with different values, so the Authorization header of the next
      // request shows that the client took "token".
      return TestHttpServer::Response(
          200, nlohmann::json{{"token", token_}, {"access_token", "unused"}}.dump());
    });
  }
  // Returns a copy made under the lock, so a test can walk the list while handlers may still be
  // adding to it.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Takes the lock through Requests(), so it must not be called with mu_ held: the mutex is not
  // recursive. Each match adds 1 because the bool converts to int.
  int Count(const std::string& prefix) {
    int n = 0;
    for (const auto& r : Requests()) n += r.starts_with(prefix);
    return n;
  }
  // Entry i belongs to request i of Requests(), as Record appends to both lists under one lock; a
  // request without the header has "" here.
  std::vector<std::string> AuthHeaders() {
    std::lock_guard lock(mu_);
    return auth_;
  }

  TestHttpServer http;

 private:
  // Adds one entry to each list per request. The 15 is the length of "Authorization: ", so
  // "Authorization: Bearer tok123" is stored as "Bearer tok123". If no line end follows the
  // header, the length becomes huge and substr stops at the end of the text.
  void Record(const TestRequest& r) {
    std::lock_guard lock(mu_);
    requests_.push_back(r.method + " " + r.target);
    auto pos = r.headers.find("Authorization: ");
    auth_.push_back(pos == std::string::npos
                        ? ""
                        : r.headers.substr(pos + 15, r.headers.find("\r\n", pos) - pos - 15));
  }
  // With no token set, every request passes. The line end is part of the search so that a longer
  // token with the same beginning does not match, and it is appended to the headers so that the
  // last one can match too.
  bool Authorized(const TestRequest& r) const {
    return token_.empty() ||
           (r.headers + "\r\n").find("Authorization: Bearer " + token_ + "\r\n") !=
               std::string::npos;
  }
  // The challenge text goes out exactly as the test gave it, which allows malformed ones.
  std::string Challenge() const {
    return TestHttpServer::Response(401, "{\"errors\":[]}",
                                    "Www-Authenticate: " + challenge_ + "\r\n");
  }

  // Guards requests_ and auth_, which the server's handlers fill while the test body reads them.
  std::mutex mu_;
  std::vector<std::string> requests_, auth_;
  std::string token_, challenge_;
};

constexpr const char* kLayerType = "application/vnd.docker.image.rootfs.diff.tar.gzip";
constexpr const char* kConfigType = "application/vnd.docker.container.image.v1+json";

// Layers keep the order they are given in, and that order decides both the archive entries and the
// "layer N" in messages. Starting from an explicit array keeps an image without layers at []
// instead of null.
nlohmann::json ImageManifest(const FakeRegistry::Blob& config,
                             const std::vector<FakeRegistry::Blob>& layers) {
  nlohmann::json m = {{"schemaVersion", 2},
                      {"mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
                      {"config", FakeRegistry::Desc(config, kConfigType)},
                      {"layers", nlohmann::json::array()}};
  for (const auto& l : layers) m["layers"].push_back(FakeRegistry::Desc(l, kLayerType));
  return m;
}

TEST(DownloadImg2TarTest, WritesTheArchiveLayoutAndLogsItsDigest) {
  TempDir tmp;
  FakeRegistry reg;
  auto config = reg.AddBlob(R"({"architecture":"arm64","os":"linux"})");
  // The three sizes each have a use: 70000 bytes is 68.36 KB and must be logged as "68.4KB", the
  // second is less than one tar block, and the empty one must still get an entry.
  std::vector<FakeRegistry::Blob> layers = {reg.AddBlob(std::string(70000, 'a')),
                                            reg.AddBlob("layer two"), reg.AddBlob("")};
  reg.ServeManifest(ImageManifest(config, layers), /*etag=*/true);
  const std::string out = tmp / "app.tar";
  testing::WriteFile(out, std::string(1 << 20, 'x'));  // a stale file is truncated

  LogCapture log;
  Error e = DownloadImg2Tar(reg.Ref(), out);
  ASSERT_FALSE(e) << e.Message();

  // The probe found the digest, so the manifest was fetched by it.
  auto reqs = reg.Requests();
  // Guards the two index accesses below.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], "HEAD /v2/team/app/manifests/1.2");
  EXPECT_TRUE(reqs[1].starts_with("GET /v2/team/app/manifests/sha256:")) << reqs[1];

  std::string err;
  auto entries = ReadTar(out, &err);
  ASSERT_EQ(err, "");
  // Skips the 7 characters of "sha256:".
  const std::string hex = config.digest.substr(7);
  std::vector<std::string> names;
  for (const auto& t : entries) names.push_back(t.name);
  std::vector<std::string> want = {hex + ".json"};
  for (const auto& l : layers) want.push_back(l.digest.substr(7) + "/layer.tar");
  want.push_back("manifest.json");
  EXPECT_EQ(names, want);
  // Owner, times and mode are fixed values, not taken from the machine. That makes two downloads
  // of one image equal byte for byte, which the next test relies on when it compares two archives.
  for (const auto& t : entries) {
    SCOPED_TRACE(t.name);
    EXPECT_TRUE(t.regular);
    EXPECT_EQ(t.mode, 0600);
    EXPECT_EQ(t.mtime, 0);
    EXPECT_EQ(t.uid, 0);
    EXPECT_EQ(t.gid, 0);
    EXPECT_EQ(t.uname, "");
    EXPECT_EQ(t.gname, "");
    EXPECT_EQ(t.size, static_cast<int64_t>(t.content.size()));
  }
  EXPECT_EQ(entries[0].content, config.content);
  // Entry 0 is the config, so layer i sits at i + 1, and manifest.json follows the three layers at
  // index 4.
  for (size_t i = 0; i < layers.size(); ++i) EXPECT_EQ(entries[i + 1].content, layers[i].content);
  EXPECT_EQ(entries[4].content, "[{\"Config\":\"" + hex + ".json\",\"RepoTags\":[\"" + reg.Ref() +
                                    "\"],\"Layers\":[\"" + want[1] + "\",\"" + want[2] + "\",\"" +
                                    want[3] + "\"]}]");
  // Only the end-of-archive blocks follow the last entry.
  const std::string bytes = ReadFile(out);
  // Tar is made of 512-byte blocks and ends with two zero blocks, hence the 1024 bytes.
  EXPECT_EQ(bytes.size() % 512, 0u);
  EXPECT_EQ(bytes.substr(bytes.size() - 1024), std::string(1024, '\0'));

  const std::string text = log.Text();
  EXPECT_NE(text.find("DownloadImage: {127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(
      text.find("Downloading conf file => [" + std::to_string(config.size) + "B] " + hex + ".json"),
      std::string::npos);
  EXPECT_NE(text.find("Downloading layer 1/3 => [68.4KB] " + want[1]), std::string::npos) << text;
  EXPECT_NE(text.find("Download successfully => image=" + reg.Ref() + ", file=" + out +
                      ", hash=" + Sha256Hex(bytes)),
            std::string::npos)
      << text;
}

// What the download reports goes into the record of the archive it wrote,
// by etag or by tag, and the store then uses that archive until it changes.
TEST(DownloadImg2TarTest, ReportsWhatItFetchedForTheRecord) {
  // The manifest digest must be reported in both rounds. By tag no Etag supplies it, so it has to
  // come from the bytes received.
  for (bool etag : {true, false}) {
    SCOPED_TRACE(etag ? "by digest" : "by tag");
    TempDir tmp;
    FakeRegistry reg;
    auto config = reg.AddBlob(R"({"architecture":"arm64","os":"linux"})");
    std::vector<FakeRegistry::Blob> layers = {reg.AddBlob(std::string(70000, 'a')),
                                              reg.AddBlob("layer two")};
    const nlohmann::json manifest = ImageManifest(config, layers);
    reg.ServeManifest(manifest, etag);
    ImageDownload got;
    ASSERT_FALSE(DownloadImg2Tar(reg.Ref(), tmp / "a.tar", {}, &got));
    EXPECT_EQ(got.manifest_digest, "sha256:" + Sha256Hex(manifest.dump()));
    EXPECT_EQ(got.config.Digest, config.digest);
    ASSERT_EQ(got.layers.size(), 2u);
    EXPECT_EQ(got.layers[1].Digest, layers[1].digest);

    ImageStore store(tmp / "cache/images/");
    // The store runs its own download through this callback, passing the place to write and the
    // report to fill. Its archive can then be compared with the one fetched directly above.
    auto staged = store.Stage(reg.Ref(), [](const std::string& image, const std::string& out,
                                            ImageDownload* report) {
      return DownloadImg2Tar(image, out, {}, report);
    });
    ASSERT_TRUE(staged.ok()) << staged.error().Message();
    auto record = ImageRecord::Parse(ReadFile(store.RecordPath(reg.Ref())));
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->manifest_digest, got.manifest_digest);
    EXPECT_EQ(record->config_digest, config.digest);
    EXPECT_EQ(record->layer_digests,
              (std::vector<std::string>{layers[0].digest, layers[1].digest}));
    EXPECT_EQ(ReadFile(*staged), ReadFile(tmp / "a.tar"));
    auto found = store.Find(reg.Ref());
    ASSERT_TRUE(found.ok()) << found.error().Message();
    // Find gives a result around an optional path, hence the two dereferences.
    EXPECT_EQ(**found, *staged);
  }
}

TEST(DownloadImg2TarTest, ProbeWithoutEtagCostsOneLogLineAndFetchesByTag) {
  TempDir tmp;
  FakeRegistry reg;
  auto config = reg.AddBlob("{}");
  reg.ServeManifest(ImageManifest(config, {}), /*etag=*/false);
  LogCapture log;
  ASSERT_FALSE(DownloadImg2Tar(reg.Ref(), tmp / "a.tar"));
  EXPECT_NE(log.Text().find("not found head\n"), std::string::npos) << log.Text();
  auto reqs = reg.Requests();
  // The probe, the manifest and the config blob. With no layers the archive holds two entries, the
  // config and manifest.json.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1], "GET /v2/team/app/manifests/1.2");
  EXPECT_EQ(ReadTar(tmp / "a.tar").size(), 2u);
}

// The client tries the manifest without a token, is refused, fetches a token and repeats the
// request. Both blobs then reuse that token without a new challenge, so there are six requests in
// all. Of the scope "pull,push" just the part before the comma is asked for.
TEST(DownloadImg2TarTest, BearerChallengeIsAnsweredOnceWithTheFirstScopeAction) {
  TempDir tmp;
  FakeRegistry reg;
  auto config = reg.AddBlob("{}");
  auto layer = reg.AddBlob("L");
  reg.ServeManifest(ImageManifest(config, {layer}), /*etag=*/false);
  const std::string realm = reg.http.Url("/token");
  reg.RequireToken("tok123",
                   "Bearer realm=\"" + realm +
                       "\",service=\"registry.test\",scope=\"repository:team/app:pull,push\"");
  Error e = DownloadImg2Tar(reg.Ref(), tmp / "a.tar");
  ASSERT_FALSE(e) << e.Message();
  auto reqs = reg.Requests();
  std::vector<std::string> want = {
      "HEAD /v2/team/app/manifests/1.2",
      "GET /v2/team/app/manifests/1.2",
      "GET /token?service=registry.test&scope=repository:team/app:pull",
      "GET /v2/team/app/manifests/1.2",
      "GET /v2/team/app/blobs/" + config.digest,
      "GET /v2/team/app/blobs/" + layer.digest,
  };
  EXPECT_EQ(reqs, want);
  auto auth = reg.AuthHeaders();
  EXPECT_EQ(auth[2], "");  // the token service is asked without credentials
  EXPECT_EQ(auth[3], "Bearer tok123");
  EXPECT_EQ(auth[5], "Bearer tok123");
}

TEST(DownloadImg2TarTest, RefusedTwiceEndsAfterOneTokenRequest) {
  TempDir tmp;
  FakeRegistry reg;
  auto config = reg.AddBlob("{}");
  reg.ServeManifest(ImageManifest(config, {}), /*etag=*/false);
  reg.RequireToken("good", "Bearer realm=\"" + reg.http.Url("/token") +
                               "\",service=\"s\",scope=\"repository:team/app:pull\"");
  // The token service hands out a token the registry does not accept.
  reg.http.On("/token", [](const TestRequest&, int) {
    return TestHttpServer::Response(200, R"({"token":"bad"})");
  });
  Error e = DownloadImg2Tar(reg.Ref(), tmp / "a.tar");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(),
            "failed to fetch manifest: failed to fetch manifest with status code: 401");
  // The first try and one retry with the refused token. The HEAD probe is not counted, as the
  // prefix starts with GET.
  EXPECT_EQ(reg.Count("GET /v2/team/app/manifests/"), 2);
  // The archive file is not created until the manifest has been fetched, so this failure leaves
  // nothing behind.
  EXPECT_FALSE(std::filesystem::exists(tmp / "a.tar"));
}

// In turn: no realm, no service, no scope, an empty realm, and a scheme other than Bearer. The
// error repeats the challenge as received, so the operator can see what the registry sent.
TEST(DownloadImg2TarTest, ChallengesMissingAParameterAreRefused) {
  const char* challenges[] = {
      "Bearer service=\"s\",scope=\"repository:team/app:pull\"",
      "Bearer realm=\"http://127.0.0.1:1/token\",scope=\"repository:team/app:pull\"",
      "Bearer realm=\"http://127.0.0.1:1/token\",service=\"s\"",
      "Bearer realm=\"\",service=\"s\",scope=\"x\"",
      "Basic realm=\"registry\"",
  };
  for (const char* challenge : challenges) {
    SCOPED_TRACE(challenge);
    TempDir tmp;
    FakeRegistry reg;
    reg.ServeManifest(ImageManifest(reg.AddBlob("{}"), {}), false);
    reg.RequireToken("t", challenge);
    LogCapture log;
    Error e = DownloadImg2Tar(reg.Ref(), tmp / "a.tar");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), std::string("failed to fetch manifest: info parse fail, ") + challenge);
    EXPECT_EQ(reg.Count("GET /token"), 0);
    EXPECT_NE(log.Text().find("DownloadImage error: failed to fetch manifest: info parse fail"),
              std::string::npos);
  }
}

TEST(DownloadImg2TarTest, ManifestFailures) {
  TempDir tmp;
  FakeRegistry reg;
  // No manifest at all: 404 without a challenge.
  Error e = DownloadImg2Tar(reg.Ref(), tmp / "a.tar");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(),
            "failed to fetch manifest: failed to fetch manifest with status code: 404");

  // Status 200 with a broken body, so the failure comes from parsing. The parser's own wording is
  // left out of the check.
  reg.http.On("/v2/team/app/manifests/bad",
              [](const TestRequest&, int) { return TestHttpServer::Response(200, "{not json"); });
  e = DownloadImg2Tar(reg.Ref("bad"), tmp / "a.tar");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().starts_with("failed to fetch manifest: ")) << e.Message();

  // Without a slash there is no host to ask, so this fails while the reference is parsed.
  e = DownloadImg2Tar("no-slash:1.2", tmp / "a.tar");
  ASSERT_TRUE(e);

  // A manifest list has no config digest: the registry answers the blob
  // request for it with its own status.
  reg.http.On("/v2/team/app/manifests/multi", [](const TestRequest&, int) {
    return TestHttpServer::Response(
        200,
        R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.list.v2+json","manifests":[{"digest":"sha256:aa","platform":{"architecture":"arm64"}}]})");
  });
  e = DownloadImg2Tar(reg.Ref("multi"), tmp / "a.tar");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(),
            "failed to download config: failed to download blob with status code: 404");
}

// The manifest announces the size and digest of the 100000 good bytes in each case, and what is
// served differs. The size check catches bodies that are too short or too long; the digest check
// is needed for wrong bytes of the right length.
TEST(DownloadImg2TarTest, BlobsAreCheckedWhileTheyStream) {
  const std::string good = std::string(100000, 'g');
  struct Case {
    const char* what;
    std::function<void(FakeRegistry&, const std::string& digest)> serve;
    const char* contains;
  } cases[] = {
      {"short body",
       [&](FakeRegistry& r, const std::string& d) { r.ServeBlob(d, good.substr(0, 5000)); },
       "received 5000 bytes, the manifest announced 100000"},
      {"corrupted body",
       [&](FakeRegistry& r, const std::string& d) {
         std::string bad = good;
         // One byte is changed and the length kept, so the size check passes and the digest alone
         // gives it away.
         bad[77777] = 'X';
         r.ServeBlob(d, bad);
       },
       "content does not match its digest"},
      {"longer body", [&](FakeRegistry& r, const std::string& d) { r.ServeBlob(d, good + "more"); },
       "more bytes than the 100000 the manifest announced"},
      {"connection cut",
       [&](FakeRegistry& r, const std::string& d) {
         // Writes to the socket itself: the header promises 100000 bytes, 3000 follow, and the
         // empty return value adds nothing more. The client sees the transfer break, so the
         // message names the URL and not a byte count.
         r.http.On("/v2/team/app/blobs/" + d, [&](const TestRequest&, int fd) {
           std::string head =
               "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + good.substr(0, 3000);
           (void)!::write(fd, head.data(), head.size());
           return std::string();
         });
       },
       "Get \"http://127.0.0.1:"},
      {"blob missing",
       [&](FakeRegistry& r, const std::string& d) {
         r.http.On("/v2/team/app/blobs/" + d, [](const TestRequest&, int) {
           return TestHttpServer::Response(404, R"({"errors":[{"code":"BLOB_UNKNOWN"}]})");
         });
       },
       "failed to download blob with status code: 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    FakeRegistry reg;
    auto config = reg.AddBlob("{}");
    auto layer = reg.AddBlob(good);
    reg.ServeManifest(ImageManifest(config, {layer}), true);
    // Must come after AddBlob, which registered the good content under the same digest; this
    // replaces it.
    c.serve(reg, layer.digest);
    Error e = DownloadImg2Tar(reg.Ref(), tmp / "a.tar");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Message().starts_with("failed to download layer 1: ")) << e.Message();
    EXPECT_NE(e.Message().find(c.contains), std::string::npos) << e.Message();
  }
}

TEST(DownloadImg2TarTest, MalformedDigestsNeverReachAUrlOrAnEntryName) {
  TempDir tmp;
  FakeRegistry reg;
  auto config = reg.AddBlob("{}");
  nlohmann::json m = ImageManifest(config, {});
  // Written by hand because AddBlob can produce just well-formed digests.
  m["layers"].push_back({{"mediaType", kLayerType}, {"size", 1}, {"digest", "sha256:../../etc/x"}});
  reg.ServeManifest(m, true);
  Error e = DownloadImg2Tar(reg.Ref(), tmp / "a.tar");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(),
            "failed to download layer 1: unsupported blob digest \"sha256:../../etc/x\"");
  // The one blob request is for the config; the layer is refused before a request is made.
  EXPECT_EQ(reg.Count("GET /v2/team/app/blobs/"), 1);
}

// What the probe names goes into the next URL only when it is a digest, and a
// manifest fetched by digest must hash to that digest.
TEST(DownloadImg2TarTest, ManifestDigestsAreCheckedBeforeUseAndAfterFetch) {
  // One answer of the probe and what must follow. A probe text that is no valid digest is not an
  // error: the client logs it and fetches by tag, so those rows succeed with fetched_by_digest
  // false.
  struct Case {
    const char* what;
    std::string etag;        // the probe's answer; empty: the manifest's digest
    bool tampered;           // the manifest served by digest is not those bytes
    const char* error;       // empty: the download succeeds
    bool fetched_by_digest;  // whether a manifest request used the probe's text
  };
  std::vector<Case> cases = {
      {"digest of the manifest", "", false, "", true},
      {"manifest by digest is other bytes", "", true,
       "failed to fetch manifest: manifest does not match its digest sha256:", true},
      {"path in the digest", "sha256:../../../v2/other/manifests/x", false, "", false},
      {"upper-case hex", "", false, "", false},
      {"short hex", "sha256:0123abcd", false, "", false},
      {"unknown algorithm", "md5:d41d8cd98f00b204e9800998ecf8427e", false, "", false},
      {"weak entity tag", "W/\"abc\"", false, "", false},
      {"query in the digest", "sha256:" + std::string(64, 'a') + "?x=1", false, "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    FakeRegistry reg;
    auto config = reg.AddBlob("{}");
    const std::string body = ImageManifest(config, {}).dump();
    const std::string digest = "sha256:" + Sha256Hex(body);
    std::string etag = c.etag;
    // The real digest is known here and not in the table, so an empty etag stands for it. The
    // upper-case row starts from it too and changes just the hex after "sha256:", which shows that
    // the right digest in the wrong case is still refused.
    if (etag.empty()) {
      etag = digest;
      if (std::string(c.what) == "upper-case hex") {
        std::transform(etag.begin() + 7, etag.end(), etag.begin() + 7, ::toupper);
      }
    }
    // A complete manifest whose config blob is also served, so nothing but the digest comparison
    // can reject it.
    const std::string other = ImageManifest(reg.AddBlob("{\"os\":\"other\"}"), {}).dump();
    reg.http.On("/v2/team/app/manifests/1.2", [&](const TestRequest& r, int) {
      return r.method == "HEAD" ? TestHttpServer::Response(200, "", "Etag: \"" + etag + "\"\r\n")
                                : TestHttpServer::Response(200, body);
    });
    // Counted in the server's handler and read by the test, hence atomic.
    std::atomic<int> by_digest{0};
    // Registered under the raw probe text, valid or not, so a client that put a bad one into its
    // URL would be counted.
    reg.http.On("/v2/team/app/manifests/" + etag, [&](const TestRequest&, int) {
      ++by_digest;
      return TestHttpServer::Response(200, c.tampered ? other : body);
    });
    LogCapture log;
    Error e = DownloadImg2Tar(reg.Ref(), tmp / "a.tar");
    if (std::string(c.error).empty()) {
      EXPECT_FALSE(e) << e.Message();
    } else {
      EXPECT_TRUE(e.Message().starts_with(c.error)) << (e ? e.Message() : "no error");
    }
    EXPECT_EQ(by_digest > 0, c.fetched_by_digest);
    if (!c.fetched_by_digest) {
      EXPECT_NE(log.Text().find("invalid digest in Etag"), std::string::npos) << log.Text();
    }
  }
  // The hex length must fit the algorithm: 64 digits for sha256 and 128 for sha512.
  for (const char* ok : {"sha256:0000000000000000000000000000000000000000000000000000000000000000",
                         "sha512:00000000000000000000000000000000000000000000000000000000000000000"
                         "000000000000000000000000000000000000000000000000000000000000000"}) {
    EXPECT_TRUE(ValidDigest(ok)) << ok;
  }
  // Covers a missing algorithm, missing hex, an algorithm that is not accepted despite a
  // well-formed value, and 64 characters of which the last, "g", is not hex.
  for (const char* bad :
       {"", "sha256:", "sha256", ":00", "sha1:da39a3ee5e6b4b0d3255bfef95601890afd80709",
        "sha256:000000000000000000000000000000000000000000000000000000000000000g"}) {
    EXPECT_FALSE(ValidDigest(bad)) << bad;
  }
}

// The registry's answers are all good, so the missing directory is the one cause of failure, and
// the message must name the path that could not be opened.
TEST(DownloadImg2TarTest, UncreatableArchiveFails) {
  FakeRegistry reg;
  reg.ServeManifest(ImageManifest(reg.AddBlob("{}"), {}), true);
  Error e = DownloadImg2Tar(reg.Ref(), "/nonexistent-dir/a.tar");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().starts_with("failed to create tar file: open /nonexistent-dir/a.tar"))
      << e.Message();
}

}  // namespace
}  // namespace korven
