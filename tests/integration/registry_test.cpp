// Image download against a real registry, with skopeo as the judge of the
// archives: it must list the reference and copy every blob with its digest
// checked, as "docker load" on a device would read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "dockerImage.h"
#include "imageStore.h"
#include "prov_test_util.h"
#include "registry_peer.h"

namespace korven {
namespace {

using namespace korven::testing;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/skopeo")) GTEST_SKIP() << "skopeo is not installed";
    policy_ = SkopeoPolicy(tmp_.path());
    MakeImageDir(tmp_ / "image", 3);
    plain_ = std::make_unique<RegistryPeer>(tmp_ / "plain", tmp_ / "storage");
    ASSERT_EQ(plain_->Start(), "");
    ref_ = plain_->Host() + "/team/app:1.2";
    std::string out;
    ASSERT_TRUE(RunOk({"/usr/bin/skopeo", "--policy", policy_, "copy", "--dest-tls-verify=false",
                       "dir:" + (tmp_ / "image"), "docker://" + ref_},
                      &out))
        << out;
  }

  // Checks the archive the way the devices will read it.
  void ExpectSkopeoAccepts(const std::string& archive, const std::string& ref) {
    std::string out;
    ASSERT_TRUE(RunOk(
        {"/usr/bin/skopeo", "--policy", policy_, "list-tags", "docker-archive:" + archive}, &out))
        << out;
    auto listed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(listed.is_discarded()) << out;
    EXPECT_EQ(listed["Tags"], nlohmann::json::array({ref})) << out;
    const std::string dir = archive + ".dir";
    ASSERT_TRUE(RunOk(
        {"/usr/bin/skopeo", "--policy", policy_, "copy", "docker-archive:" + archive, "dir:" + dir},
        &out))
        << out;
    // skopeo hands the layers out uncompressed: they must be exactly the
    // layers the image's configuration names, and the configuration the same.
    auto pushed = nlohmann::json::parse(ReadFile(tmp_ / "image/manifest.json"));
    const std::string config_digest = pushed["config"]["digest"];
    auto config = nlohmann::json::parse(ReadFile(tmp_ / ("image/" + config_digest.substr(7))));
    auto copied = nlohmann::json::parse(ReadFile(dir + "/manifest.json"));
    EXPECT_EQ(copied["config"]["digest"], config_digest);
    ASSERT_EQ(copied["layers"].size(), config["rootfs"]["diff_ids"].size());
    for (size_t i = 0; i < copied["layers"].size(); ++i) {
      std::string digest = copied["layers"][i]["digest"];
      EXPECT_EQ(digest, config["rootfs"]["diff_ids"][i]);
      EXPECT_EQ("sha256:" + Sha256Hex(ReadFile(dir + "/" + digest.substr(7))), digest);
    }
  }

  TempDir tmp_;
  std::string policy_, ref_;
  std::unique_ptr<RegistryPeer> plain_;
};

TEST_F(RegistryTest, DownloadWritesAnArchiveThatSkopeoAccepts) {
  const std::string archive = tmp_ / "app.tar";
  LogCapture log;
  Error e = DownloadImg2Tar(ref_, archive);
  ASSERT_FALSE(e) << e.Message() << "\n" << plain_->Log();
  auto entries = ReadTar(archive);
  ASSERT_EQ(entries.size(), 5u);
  auto pushed = nlohmann::json::parse(ReadFile(tmp_ / "image/manifest.json"));
  EXPECT_EQ(entries[0].name, pushed["config"]["digest"].get<std::string>().substr(7) + ".json");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i + 1].name,
              pushed["layers"][i]["digest"].get<std::string>().substr(7) + "/layer.tar");
  }
  EXPECT_EQ(entries[4].name, "manifest.json");
  // The registry answered the probe, so no plain "not found head" line.
  EXPECT_EQ(log.Text().find("not found head"), std::string::npos);
  EXPECT_NE(log.Text().find("hash=" + Sha256Hex(ReadFile(archive))), std::string::npos);
  ExpectSkopeoAccepts(archive, ref_);

  // The judge is strict: one changed byte inside a layer is refused.
  std::string bytes = ReadFile(archive);
  size_t layer_data = bytes.find(entries[2].content);
  ASSERT_NE(layer_data, std::string::npos);
  bytes[layer_data + entries[2].content.size() / 2] ^= 0x55;
  WriteFile(tmp_ / "tampered.tar", bytes);
  std::string out;
  EXPECT_FALSE(
      RunOk({"/usr/bin/skopeo", "--policy", policy_, "copy",
             "docker-archive:" + (tmp_ / "tampered.tar"), "dir:" + (tmp_ / "tampered.dir")},
            &out))
      << out;
}

TEST_F(RegistryTest, BearerTokenFlowAgainstATokenAuthRegistry) {
  TokenService tokens("korven-test-issuer", "korven-test-registry");
  tokens.WriteCert(tmp_ / "token.pem");
  RegistryPeer guarded(tmp_ / "guarded", tmp_ / "storage", tokens.AuthYaml(tmp_ / "token.pem"));
  ASSERT_EQ(guarded.Start(), "");
  const std::string ref = guarded.Host() + "/team/app:1.2";
  const std::string archive = tmp_ / "guarded.tar";
  LogCapture log;
  Error e = DownloadImg2Tar(ref, archive);
  ASSERT_FALSE(e) << e.Message() << "\n" << guarded.Log();
  // The unauthenticated probe is refused without an Etag.
  EXPECT_NE(log.Text().find("not found head"), std::string::npos);
  auto requests = tokens.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "/token?service=korven-test-registry&scope=repository:team/app:pull");
  ExpectSkopeoAccepts(archive, ref);

  // A reference the registry does not hold: one token, then the refusal.
  e = DownloadImg2Tar(guarded.Host() + "/team/app:9.9", tmp_ / "missing.tar");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(),
            "failed to fetch manifest: failed to fetch manifest with status code: 404");
}

TEST_F(RegistryTest, ImageToolStagesArchives) {
  const std::string tool = std::string(KORVEN_BUILD_DIR) + "/tools/image/korven-image";
  ASSERT_TRUE(std::filesystem::exists(tool)) << "build korven-image first: " << tool;

  // To a given archive path.
  const std::string archive = tmp_ / "app.tar";
  ChildProcess pull({tool, "pull", ref_, archive}, tmp_.path(), "pull");
  ASSERT_EQ(pull.WaitFor(std::chrono::seconds(60)), 0) << pull.Stderr();
  EXPECT_NE(pull.Stderr().find("hash=" + Sha256Hex(ReadFile(archive))), std::string::npos)
      << pull.Stderr();
  ExpectSkopeoAccepts(archive, ref_);

  // Into the image store below the cache directory, under a name of the
  // reference's own (its tag and the start of its text's SHA-256), with the
  // record korven checks before it installs the archive.
  // Run in korven's working directory, the default cache directory is its.
  std::filesystem::create_directories(tmp_ / "work");
  ChildProcess stage({tool, "pull", ref_}, tmp_ / "work", "stage");
  ASSERT_EQ(stage.WaitFor(std::chrono::seconds(60)), 0) << stage.Stderr();
  const std::string name = "1.2-" + Sha256Hex(ref_).substr(0, 12) + ".tar";
  const std::string store = tmp_ / "work/cache/images/";
  const std::string staged = store + name;
  EXPECT_EQ(stage.Stdout(), "cache/images/" + name + "\n");
  EXPECT_TRUE(ReadFile(staged) == ReadFile(archive));
  EXPECT_EQ(std::filesystem::status(store).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  for (const std::string& f : {staged, staged + ".record"}) {
    EXPECT_EQ(std::filesystem::status(f).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << f;
  }
  auto record = ImageRecord::Parse(ReadFile(staged + ".record"));
  ASSERT_TRUE(record.ok()) << record.error().Message();
  auto pushed = nlohmann::json::parse(ReadFile(tmp_ / "image/manifest.json"));
  EXPECT_EQ(record->source, "registry");
  EXPECT_EQ(record->config_digest, pushed["config"]["digest"]);
  ASSERT_EQ(record->layer_digests.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(record->layer_digests[i], pushed["layers"][i]["digest"]);
  EXPECT_TRUE(ValidDigest(record->manifest_digest)) << record->manifest_digest;
  ImageStore work_store(store);
  EXPECT_TRUE(work_store.Find(ref_).ok());

  // Offline: the plain archive carried to another server and staged there.
  ChildProcess offline({tool, "stage", "-cache", tmp_ / "offline/cache", ref_, archive},
                       tmp_.path(), "offline");
  ASSERT_EQ(offline.WaitFor(std::chrono::seconds(60)), 0) << offline.Stderr();
  ImageStore offline_store(tmp_ / "offline/cache/images/");
  auto found = offline_store.Find(ref_);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(offline.Stdout(), **found + "\n");
  EXPECT_EQ(ImageRecord::Parse(ReadFile(**found + ".record"))->source, "import");

  // Failures: clear words and a non-zero status, nothing staged.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"pull", plain_->Host() + "/team/app:9.9"}, 1, "pulling"},
      {{"pull", "127.0.0.1:1/team/app:1.2"}, 1, "failed to fetch manifest"},
      {{"pull", "app:1.2"}, 2, "not an image reference"},
      {{"pull", "127.0.0.1:1/team/app:1;x"}, 2, "not an image reference"},
      {{"push", ref_}, 2, "unknown command"},
      {{}, 2, "usage: korven-image pull"},
      {{"stage", ref_}, 2, "stage needs REFERENCE and ARCHIVE"},
      {{"stage", ref_, tmp_ / "missing.tar"}, 1, "staging"},
      // An archive of the image under another reference is not staged.
      {{"stage", plain_->Host() + "/team/other:1.2", archive}, 1, "does not tag the image"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess p(argv, tmp_ / "work", "fail");
    EXPECT_EQ(p.WaitFor(std::chrono::seconds(60)), c.status) << p.Stderr();
    EXPECT_NE(p.Stderr().find(c.says), std::string::npos) << p.Stderr();
  }
  std::vector<std::string> in_store;
  for (const auto& entry : std::filesystem::directory_iterator(store)) {
    in_store.push_back(entry.path().string());
  }
  std::sort(in_store.begin(), in_store.end());
  EXPECT_EQ(in_store, (std::vector<std::string>{staged, staged + ".record"}));
}

}  // namespace
}  // namespace korven
