// The device API reads against korven-devsim: a cluster board's core list on
// port 80 and a core's instance list from its SDK on port 81.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "Util.h"
#include "child_process.h"
#include "nodeTypes.h"
#include "orbSDK_api.h"
#include "test_util.h"

namespace korven {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kDevsim = KORVEN_BUILD_DIR "/tools/devsim/korven-devsim";

class DeviceApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A network of its own, so parallel runs do not meet on ports 80 and 81.
    const std::string net = "127." + std::to_string(10 + ::getpid() % 90);
    sim_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{kDevsim,
                                 "--clusters",
                                 "1",
                                 "--cores",
                                 "2",
                                 "--singles",
                                 "1",
                                 "--instances",
                                 "2",
                                 "--net",
                                 net,
                                 "--password",
                                 "pw",
                                 "--ssh-port",
                                 "22",
                                 "--board-port",
                                 "80",
                                 "--sdk-port",
                                 "81",
                                 "--sdk-image",
                                 "registry.example.com/korven/orb_sdk:orb_sdk_1.0",
                                 "--state",
                                 dir_ / "state",
                                 "--summary-file",
                                 dir_ / "summary.json"},
        dir_.path(), "devsim");
    ASSERT_TRUE(
        testing::WaitUntil([&] { return fs::exists(dir_ / "summary.json") || !sim_->running(); },
                           std::chrono::seconds(20)));
    ASSERT_TRUE(sim_->running()) << testing::ReadFile(dir_ / "devsim.err");
    ASSERT_TRUE(testing::WaitUntil([&] {
      summary_ = json::parse(testing::ReadFile(dir_ / "summary.json"), nullptr, false);
      return summary_.is_object();
    }));
  }
  void TearDown() override {
    sim_->Signal(SIGTERM);
    sim_->WaitFor(std::chrono::seconds(5));
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::ChildProcess> sim_;
  json summary_;
};

TEST_F(DeviceApiTest, ReadsCoresAndInstancesFromTheDevices) {
  const DeviceApi api([](const std::string& url) { return Rpc_request_get(url); }, "81");
  const std::string cluster = summary_["clusters"][0]["ip"];
  auto cores = api.Get_z36_sub_cores(cluster);
  ASSERT_TRUE(cores.has_value());
  ASSERT_EQ(cores->size(), 2u);
  const Z36Core& first = (*cores)[0];
  EXPECT_EQ(first.ip, summary_["clusters"][0]["cores"][0]["ip"]);
  EXPECT_FALSE(first.deviceId.empty());
  EXPECT_EQ(first.position, 1);
  EXPECT_EQ(first.Tran_state(), NS_RELAX);

  auto androids = api.Get_core_sub_android(first.ip);
  ASSERT_TRUE(androids.has_value());
  ASSERT_EQ(androids->size(), 2u);
  for (const CoreAndroid& a : *androids) {
    EXPECT_FALSE(a.id.empty());
    EXPECT_FALSE(a.name.empty());
    EXPECT_NE(a.Tran_state(), NS_NONE) << a.state;
  }

  // Nothing listens on a single board's port 80, and a board address is not
  // an SDK: no list at all.
  EXPECT_FALSE(api.Get_z36_sub_cores(summary_["singles"][0]["ip"]).has_value());
  EXPECT_FALSE(api.Get_core_sub_android(cluster).has_value());
}

}  // namespace
}  // namespace korven
