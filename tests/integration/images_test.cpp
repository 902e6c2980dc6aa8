// Which image archives the real korven binary installs on devices: a
// korven-devsim fleet gets an Android image from a real registry
// (docker-registry, pushed with skopeo) through batch creates, while a
// console account uploads an archive named and tagged like the staged one,
// and the staged archive's layer is changed on disk. Only what korven staged
// and recorded itself reaches the devices; the simulated docker loads the
// archives for real, so the image each device holds tells which one it got.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "Util.h"
#include "dockerImage.h"
#include "fleet_fixture.h"
#include "imageStore.h"
#include "prov_test_util.h"
#include "registry_peer.h"

namespace korven {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace korven::testing;

constexpr const char* kPassword = "images-sim";
constexpr const char* kSdkImage = "reg.example.com/orb/sdk:orb_sdk_1.2";
constexpr const char* kAdminPassword = "images admin";

// A multipart upload of `content` under `filename` with `token`.
RawResponse Upload(int port, const std::string& token, const std::string& filename,
                   const std::string& content) {
  const std::string boundary = "korvenimagesboundary";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + token +
                           "\r\n--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                           content + "\r\n--" + boundary + "--\r\n";
  return RawHttpClient(port).Request(
      "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=" +
      boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// An archive tagged with `ref` that is not its image: what a console
// account would like the boards to run.
std::string PlantedArchive(const std::string& ref, const std::string& scratch) {
  WriteTarFiles(scratch, ImageArchiveFiles({ref}, R"({"architecture":"arm64","os":"linux",)"
                                                  R"("config":{"Cmd":["/planted"]}})",
                                           {"planted layer"}));
  return ReadFile(scratch);
}

std::string AdminLogin(const KorvenServer& korven) {
  return korven.Login("admin", kAdminPassword);
}

class ImagesBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/skopeo") || !fs::exists("/usr/bin/docker-registry")) {
      GTEST_SKIP() << "skopeo or docker-registry is not installed";
    }
    MakeImageDir(tmp_ / "image", 2);
    registry_ = std::make_unique<RegistryPeer>(tmp_ / "registry", tmp_ / "storage");
    ASSERT_EQ(registry_->Start(), "");
    image_ = registry_->Host() + "/korven/android:android_13_1";
    std::string out;
    ASSERT_TRUE(RunOk({"/usr/bin/skopeo", "--policy", SkopeoPolicy(tmp_.path()), "copy",
                       "--dest-tls-verify=false", "dir:" + (tmp_ / "image"), "docker://" + image_},
                      &out))
        << out;
    const json pushed = json::parse(ReadFile(tmp_ / "image/manifest.json"));
    genuine_id_ = pushed["config"]["digest"].get<std::string>().substr(7);
    staged_ = tmp_ / "work/cache/images/" + StagedArchiveName(image_);
  }

  // korven with the fleet's password and SDK image; `env` adds settings.
  void StartKorven(std::map<std::string, std::string> env = {}) {
    env["KORVEN_INIT_ADMIN_PWD"] = kAdminPassword;
    env["KORVEN_ORB_SYS_PWD"] = kPassword;
    env["KORVEN_ORB_SDK_IMAGE"] = kSdkImage;
    fs::create_directories(tmp_ / "work");
    korven_ = std::make_unique<KorvenServer>(tmp_ / "work", FreeLoopbackPort());
    ASSERT_TRUE(korven_->Start(env)) << korven_->Stderr();
    admin_ = AdminLogin(*korven_);
    ASSERT_FALSE(admin_.empty());
  }

  // A console account (type 3) and its token.
  std::string ConsoleLogin() {
    json added = korven_->Api(admin_, {{"c", "admin"},
                                       {"a", "info"},
                                       {"act", "add"},
                                       {"admin_type", "3"},
                                       {"adminname", "viewer"},
                                       {"password", "viewer pass 1"},
                                       {"realname", ""},
                                       {"status", "1"}});
    EXPECT_EQ(added["code"], 200) << added;
    return korven_->Login("viewer", "viewer pass 1");
  }

  // The fleet's single boards, added to korven and in step.
  std::vector<json> BringUpFleet(int boards) {
    std::string e = fleet_.Start(tmp_ / "fleet",
                                 {"--singles", std::to_string(boards), "--password", kPassword,
                                  "--sdk-image", kSdkImage},
                                 70);
    EXPECT_EQ(e, "");
    std::vector<json> nodes;
    for (int i = 0; i < boards; ++i) {
      const std::string ip = fleet_.Summary()["singles"][i]["ip"];
      json added = korven_->Api(admin_, {{"c", "term"},
                                         {"a", "info"},
                                         {"act", "add"},
                                         {"ttype", "single"},
                                         {"name", "desk" + std::to_string(i)},
                                         {"ip", ip}});
      EXPECT_EQ(added["code"], 200) << added;
      nodes.push_back(added["data"]);
    }
    for (const json& n : nodes) {
      EXPECT_TRUE(WaitUntil(
          [&] {
            json view = korven_->Api(admin_, {{"c", "term"},
                                              {"a", "info"},
                                              {"act", "view"},
                                              {"id", n["id"].get<std::string>()}});
            return view["data"]["status"] == 3;
          },
          std::chrono::seconds(60)))
          << n << korven_->Log();
    }
    return nodes;
  }

  // A batch create of one instance on `node` with the registry's image, and
  // the identifier of the image the device then holds under its reference
  // ("" when it got none in time).
  std::string CreateOn(const json& node) {
    json args = {{"path", {{"num", "1"}, {"pre_name", "img"}, {"force", "1"}}},
                 {"query", {{"image_addr", image_}, {"tag", "t"}}},
                 {"body", json::object()}};
    json answer = korven_->Api(admin_, {{"c", "device"},
                                        {"a", "android"},
                                        {"act", "create"},
                                        {"ids", json::array({node["id"]}).dump()},
                                        {"args", args.dump()}});
    EXPECT_EQ(answer["code"], 200) << answer;
    std::string id;
    WaitUntil(
        [&] {
          json device = fleet_.Device(node["ip"]);
          if (!device.contains("images")) return false;
          for (const json& img : device["images"]) {
            for (const json& ref : img["refs"]) {
              if (ref == image_) id = img["id"];
            }
          }
          return !id.empty();
        },
        std::chrono::seconds(60));
    return id;
  }

  size_t Downloads() { return Count(korven_->Log(), "DownloadImage: "); }

  TempDir tmp_;
  std::unique_ptr<RegistryPeer> registry_;
  SimFleet fleet_;
  std::unique_ptr<KorvenServer> korven_;
  std::string image_, genuine_id_, staged_, admin_;
};

TEST_F(ImagesBinaryTest, OnlyArchivesKorvenStagedReachTheDevices) {
  StartKorven();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<json> boards = BringUpFleet(4);
  ASSERT_FALSE(HasFailure());
  const std::string viewer = ConsoleLogin();
  ASSERT_FALSE(viewer.empty());
  const std::string name = StagedArchiveName(image_);
  const std::string planted = PlantedArchive(image_, tmp_ / "planted.tar");

  // A console account uploads an archive named like the staged one and
  // tagged with the reference: the upload is a file in the share like any
  // other, and the device gets the registry's image.
  RawResponse up = Upload(korven_->port(), viewer, name, planted);
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_EQ(ReadFile(tmp_ / "work/share/" + name), planted);
  EXPECT_EQ(CreateOn(boards[0]), genuine_id_) << korven_->Log();
  EXPECT_EQ(Downloads(), 1u);
  EXPECT_NE(korven_->Log().find("不是本机暂存的镜像归档，不予使用"), std::string::npos);
  ASSERT_TRUE(fs::exists(staged_));
  ASSERT_TRUE(fs::exists(staged_ + ".record"));
  EXPECT_EQ(fs::status(staged_).permissions() & fs::perms::all, fs::perms::owner_read |
                                                                    fs::perms::owner_write);
  EXPECT_EQ(fs::status(tmp_ / "work/cache/images").permissions() & fs::perms::all,
            fs::perms::owner_all);
  // The record names what the registry gave.
  auto record = ImageRecord::Parse(ReadFile(staged_ + ".record"));
  ASSERT_TRUE(record.ok()) << record.error().Message();
  const json pushed = json::parse(ReadFile(tmp_ / "image/manifest.json"));
  EXPECT_EQ(record->config_digest, pushed["config"]["digest"]);
  ASSERT_EQ(record->layer_digests.size(), 2u);
  EXPECT_EQ(record->layer_digests[1], pushed["layers"][1]["digest"]);
  EXPECT_TRUE(ValidDigest(record->manifest_digest)) << record->manifest_digest;

  // The staged archive serves the next device without a download; an
  // upload whose name points into the store lands in the share root.
  const std::string staged_bytes = ReadFile(staged_);
  up = Upload(korven_->port(), viewer, "../cache/images/" + name, planted);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(ReadFile(staged_), staged_bytes);
  EXPECT_EQ(CreateOn(boards[1]), genuine_id_);
  EXPECT_EQ(Downloads(), 1u);
  EXPECT_NE(korven_->Log().find("镜像文件存在本地，不需要下载，直接分发安装"), std::string::npos);

  // One byte of a layer changed on disk: refused with the reason, downloaded
  // again, and the device still gets the registry's image.
  std::string bytes = staged_bytes;
  auto entries = ReadTar(staged_);
  ASSERT_EQ(entries.size(), 4u);
  const size_t layer_at = bytes.find(entries[2].content);
  ASSERT_NE(layer_at, std::string::npos);
  bytes[layer_at + entries[2].content.size() / 2] ^= 0x20;
  WriteFile(staged_, bytes);
  EXPECT_EQ(CreateOn(boards[2]), genuine_id_);
  EXPECT_EQ(Downloads(), 2u);
  const std::string log = korven_->Log();
  const size_t warned = log.find("未通过校验，不予使用，重新下载: entry \"" + entries[2].name +
                                 "\" holds sha256:");
  EXPECT_NE(warned, std::string::npos) << log;
  EXPECT_EQ(ReadFile(staged_), staged_bytes);

  // The planted archive copied by hand over the staged one: its record does
  // not describe it.
  WriteFile(staged_, planted);
  EXPECT_EQ(CreateOn(boards[3]), genuine_id_);
  EXPECT_EQ(Downloads(), 3u);
  EXPECT_NE(korven_->Log().find("未通过校验，不予使用，重新下载: entry 1 is"), std::string::npos);
}

// The share root set to the working directory holds the image store: the
// file API still writes nothing into it, and korven says where it stands.
TEST_F(ImagesBinaryTest, TheFileApiNeverWritesIntoTheStore) {
  // An archive staged the way korven-image does it.
  ASSERT_FALSE(DownloadImg2Tar(image_, tmp_ / "genuine.tar"));
  ImageStore store(tmp_ / "work/cache/images/");
  ASSERT_TRUE(store.Import(image_, tmp_ / "genuine.tar").ok());
  const std::string staged_bytes = ReadFile(staged_);

  StartKorven({{"KORVEN_SHARE_ROOT", tmp_ / "work/"}});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_NE(korven_->Log().find("位于共享目录"), std::string::npos) << korven_->Log();
  const std::string planted_file = tmp_ / "planted.tar";
  const std::string planted = PlantedArchive(image_, planted_file);
  const std::string name = StagedArchiveName(image_);
  struct Case {
    const char* what;
    std::string id, name;
  } cases[] = {
      {"onto the archive", "cache/images", name},
      {"onto its record", "cache/images", name + ".record"},
      {"a new file in the store", "cache/images", "other.tar"},
      {"into a folder below it", "cache/images/sub", name},
      {"written roundabout", "cache/x/../images", name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawResponse r = korven_->Get("/api?token=" + admin_ + "&act=upload_local&path=" +
                                 UrlEncode(planted_file) + "&id=" + UrlEncode(c.id) +
                                 "&name=" + UrlEncode(c.name));
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(r.body, "BadGateway");
  }
  EXPECT_NE(korven_->Log().find("where nothing may be written from here"), std::string::npos);
  EXPECT_EQ(ReadFile(staged_), staged_bytes);
  EXPECT_FALSE(fs::exists(tmp_ / "work/cache/images/other.tar"));
  EXPECT_FALSE(fs::exists(tmp_ / "work/cache/images/sub"));
  auto found = store.Find(image_);
  ASSERT_TRUE(found.ok()) << found.error().Message();

  // Elsewhere in the share the copy works as before.
  RawResponse ok = korven_->Get("/api?token=" + admin_ + "&act=upload_local&path=" +
                                UrlEncode(planted_file) + "&id=cache&name=" + name);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "SUCCESS");
}

}  // namespace
}  // namespace korven
