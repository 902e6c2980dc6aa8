// The device API reads against korven-devsim: a cluster board's core list on
// port 80 and a core's instance list from its SDK on port 81.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Util.h"
#include "fleet_fixture.h"
#include "nodeTypes.h"
#include "orbSDK_api.h"
#include "test_util.h"

namespace korven {
namespace {

using json = nlohmann::json;

class DeviceApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(
        fleet_.Start(dir_.path(),
                     {"--clusters", "1", "--cores", "2", "--singles", "1", "--instances", "2",
                      "--password", "pw", "--ssh-port", "22", "--board-port", "80", "--sdk-port",
                      "81", "--sdk-image", "registry.example.com/korven/orb_sdk:orb_sdk_1.0"},
                     10),
        "");
    summary_ = fleet_.Summary();
  }

  testing::TempDir dir_;
  testing::SimFleet fleet_;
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
