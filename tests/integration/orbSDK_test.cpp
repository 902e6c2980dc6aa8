// Provisioning end to end: a simulated core (korven-devsim: SSH, SFTP and a
// simulated docker that really reads the uploaded archive), a real registry
// holding the SDK image, and the SSH client of this server in between.
#include "orbSDK.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "Util.h"
#include "fleet_fixture.h"
#include "prov_test_util.h"
#include "registry_peer.h"

namespace korven {
namespace {

using namespace korven::testing;

constexpr const char* kPassword = "dev pass'word;1";

// Passes calls on to the real runner and keeps their texts.
class RecordingRunner : public CommandRunner {
 public:
  explicit RecordingRunner(CommandRunner& inner) : inner_(inner) {}
  Result<std::string> PasswordAuth(const std::string& u, const std::string& p,
                                   const std::string& addr, const std::string& command,
                                   const std::string& input) override {
    Record(command);
    return inner_.PasswordAuth(u, p, addr, command, input);
  }
  Error FileTransferWithPasswordAuth(const std::string& u, const std::string& p,
                                     const std::string& addr, const std::string& local,
                                     const std::string& remote, const std::string& type) override {
    Record(type + " " + remote);
    return inner_.FileTransferWithPasswordAuth(u, p, addr, local, remote, type);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(texts_, {});
  }

 private:
  void Record(const std::string& text) {
    std::lock_guard lock(mu_);
    texts_.push_back(text.starts_with(CMD_PRE) ? text.substr(CMD_PRE.size()) : text);
  }
  CommandRunner& inner_;
  std::mutex mu_;
  std::vector<std::string> texts_;
};

class ProvisioningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/skopeo")) GTEST_SKIP() << "skopeo is not installed";

    // The SDK image in a real registry.
    MakeImageDir(tmp_ / "image", 2);
    registry_ = std::make_unique<RegistryPeer>(tmp_ / "registry", tmp_ / "storage");
    ASSERT_EQ(registry_->Start(), "");
    sdk_image_ = registry_->Host() + "/korven/orb_sdk:orb_sdk_1.0.0";
    std::string out;
    ASSERT_TRUE(
        RunOk({"/usr/bin/skopeo", "--policy", SkopeoPolicy(tmp_.path()), "copy",
               "--dest-tls-verify=false", "dir:" + (tmp_ / "image"), "docker://" + sdk_image_},
              &out))
        << out;

    // One simulated single board on a loopback network of its own.
    ssh_port_ = std::to_string(FreeLoopbackPort());
    ASSERT_EQ(
        fleet_.Start(tmp_ / "devsim",
                     {"--singles", "1", "--password", kPassword, "--ssh-port", ssh_port_}, 100),
        "");
    ip_ = fleet_.Summary()["singles"][0]["ip"];

    std::filesystem::create_directories(tmp_ / "share");
    std::filesystem::create_directories(tmp_ / "cache");
    options_.user = "user";
    options_.password = kPassword;
    options_.ssh_port = ssh_port_;
    options_.share_root = tmp_ / "share/";
    options_.cache_root = tmp_ / "cache/";
    options_.sdk_port = std::to_string(FreeLoopbackPort());
    options_.sdk_image = [image = sdk_image_] { return image; };
    options_.known_hosts = tmp_ / "known_hosts";
  }

  TempDir tmp_;
  OrbSdkOptions options_;
  std::unique_ptr<RegistryPeer> registry_;
  SimFleet fleet_;
  std::string sdk_image_, ssh_port_, ip_;
};

TEST_F(ProvisioningTest, CheckCoreEnvBringsUpTheSdkThenOnlyLooks) {
  KnownHostsStore known(options_.known_hosts);
  SshRunner ssh(known, std::chrono::seconds(10));
  RecordingRunner runner(ssh);
  EventMutexManager locks;
  OrbSDK sdk(options_, runner, locks);

  LogCapture log;
  Error e = sdk.Check_core_env(ip_);
  ASSERT_FALSE(e) << e.Message() << "\n" << log.Text();
  const std::string archive = "/home/user/orb_sdk_1.0.0.tar";
  auto first = runner.Take();
  ASSERT_EQ(first.size(), 6u) << ::testing::PrintToString(first);
  EXPECT_EQ(first[0], "docker ps -aqf name=orb_sdk 2>/dev/null");
  EXPECT_EQ(first[1], "docker image ls -aqf  \"reference=" + sdk_image_ + "\" 2>/dev/null");
  EXPECT_EQ(first[2], "upload " + archive);
  EXPECT_EQ(first[3], "docker load -i " + archive);
  EXPECT_EQ(first[4], "rm -rf " + archive);
  EXPECT_TRUE(first[5].starts_with("docker run -d --name orb_sdk ")) << first[5];
  EXPECT_NE(log.Text().find("镜像安装成功:Loaded image: " + sdk_image_), std::string::npos)
      << log.Text();
  EXPECT_EQ(log.Text().find(kPassword), std::string::npos);
  // The archive stays in the image store for the next core, under a name of
  // the reference's own, with its record beside it.
  const std::string staged =
      options_.cache_root + "images/orb_sdk_1.0.0-" + Sha256Hex(sdk_image_).substr(0, 12) + ".tar";
  EXPECT_EQ(ReadTar(staged).back().name, "manifest.json");
  EXPECT_TRUE(std::filesystem::exists(staged + ".record"));
  EXPECT_TRUE(std::filesystem::is_empty(options_.share_root));

  // The simulated SDK now answers on its port; a second check only looks.
  ASSERT_TRUE(
      WaitUntil([&] { return !Check_addr("http://" + ip_ + ":" + options_.sdk_port + "/"); },
                std::chrono::seconds(10)));
  LogCapture second_log;
  ASSERT_FALSE(sdk.Check_core_env(ip_));
  auto second = runner.Take();
  ASSERT_EQ(second.size(), 2u) << ::testing::PrintToString(second);
  EXPECT_EQ(second[0], "docker ps -aqf name=orb_sdk 2>/dev/null");
  EXPECT_TRUE(second[1].starts_with("docker inspect -f '{{.Config.Image}}' ")) << second[1];
  EXPECT_NE(second_log.Text().find("环境测试通过"), std::string::npos);

  // The wrong password is a dial failure and nothing runs.
  OrbSdkOptions wrong = options_;
  wrong.password = "wrong";
  auto refusing = OrbSDK::Open(wrong, locks);
  Error refused = refusing->Check_core_env(ip_);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.Message().starts_with("failed to dial: ")) << refused.Message();
}

// Concurrent installs on one core, of two references that share a tag: each
// must load its own image, and none may trip over another's device archive.
TEST_F(ProvisioningTest, ConcurrentInstallsOnOneCoreAllSucceed) {
  const std::string other = registry_->Host() + "/other/orb_sdk:orb_sdk_1.0.0";
  std::string out;
  ASSERT_TRUE(RunOk({"/usr/bin/skopeo", "--policy", SkopeoPolicy(tmp_.path()), "copy",
                     "--dest-tls-verify=false", "dir:" + (tmp_ / "image"), "docker://" + other},
                    &out))
      << out;
  EventMutexManager locks;
  auto sdk = OrbSDK::Open(options_, locks);
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> failures;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Error e = sdk->Install_image(ip_, i % 2 ? sdk_image_ : other);
      if (e) {
        std::lock_guard lock(mu);
        failures.push_back(e.Message());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  for (const std::string& ref : {sdk_image_, other}) {
    auto present = sdk->Get_image(ip_, ref);
    ASSERT_TRUE(present.ok()) << present.error().Message();
    EXPECT_TRUE(*present) << ref;
  }
}

}  // namespace
}  // namespace korven
