// The SDK and control APIs as pure handlers over a small fleet.
#include "api.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

namespace korven::devsim {
namespace {

using nlohmann::json;

// Gives each test its own fleet, one single board with two instances, in a fresh state directory.
// Requests are handed straight to the handler functions, so no socket or server thread takes part.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/devsim-api-XXXXXX";
    options_.state_dir = ::mkdtemp(tmpl);
    options_.singles = 1;
    options_.instances = 2;
    options_.password = "pw";
    fleet_ = std::make_unique<Fleet>(options_);
    std::string error;
    // ASSERT_TRUE leaves SetUp on failure, before the device list is used below.
    ASSERT_TRUE(fleet_->Build(&error)) << error;
    device_ = fleet_->devices()[0].get();
    ip_ = device_->ip;
  }
  void TearDown() override { std::filesystem::remove_all(options_.state_dir); }

  // Returns the parsed body, whose "code" member is separate from the HTTP status; the latter is
  // handed out only on request. A body that is not JSON throws and so fails the test.
  json Sdk(const std::string& method, const std::string& target, int* status = nullptr) {
    HttpAnswer a = HandleSdkApi(*fleet_, *device_, {method, target, ""});
    if (status) *status = a.status;
    return json::parse(a.body);
  }
  json Control(const std::string& method, const std::string& target, const std::string& body) {
    return json::parse(HandleControlApi(*fleet_, {method, target, body}).body);
  }
  // This is an SDK request like any other: it lands in the device's log and is subject to the
  // faults that are switched on.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    json list = Sdk("GET", "/dc_api/v1/list/" + ip_);
    for (const auto& i : list["data"]) names.push_back(i["name"]);
    return names;
  }

  FleetOptions options_;
  std::unique_ptr<Fleet> fleet_;
  Device* device_ = nullptr;
  std::string ip_;
};

TEST_F(ApiTest, SdkAnswersByPath) {
  // Taken from the second entry, android_2, before any case runs, because the two remove cases
  // need its id.
  std::string id = Sdk("GET", "/dc_api/v1/list/" + ip_)["data"][1]["id"];
  struct Case {
    std::string method, target;
    int code;
    std::vector<std::string> names_after;
  };
  // The cases build on each other, and names_after is the list after each one. New names continue
  // after the two existing instances, hence t_3 and t_4. A create without an image, or with a
  // count of 0, is refused and adds nothing. The second removal of the same id finds it gone.
  const Case cases[] = {
      {"GET", "/dc_api/v1/list/10.9.9.9", 404, {"android_1", "android_2"}},
      {"POST", "/dc_api/v1/batch_create/" + ip_ + "/2/t/0", 400, {"android_1", "android_2"}},
      {"POST",
       "/dc_api/v1/batch_create/" + ip_ + "/0/t/0?image_addr=r/a:1",
       400,
       {"android_1", "android_2"}},
      {"POST",
       "/dc_api/v1/batch_create/" + ip_ + "/2/t/0?image_addr=r%2Fa%3A1",
       200,
       {"android_1", "android_2", "t_3", "t_4"}},
      {"POST",
       "/update/" + ip_ + "/t_3?image_addr=r/a:2",
       200,
       {"android_1", "android_2", "t_3", "t_4"}},
      {"POST",
       "/update/" + ip_ + "/nobody?image_addr=r/a:2",
       404,
       {"android_1", "android_2", "t_3", "t_4"}},
      {"GET", "/remove/" + ip_ + "/" + id, 200, {"android_1", "t_3", "t_4"}},
      {"GET", "/remove/" + ip_ + "/" + id, 404, {"android_1", "t_3", "t_4"}},
      {"GET", "/dc_api/v1/screenshot/" + ip_ + "/abc", 200, {"android_1", "t_3", "t_4"}},
  };
  // Each case logs two requests, its own and the list request inside Names. With nine cases, the
  // id lookup above and the unknown path below, the log must hold 2 * 9 + 2 = 20 entries.
  for (const auto& c : cases) {
    json answer = Sdk(c.method, c.target);
    EXPECT_EQ(answer["code"], c.code) << c.method << " " << c.target << ": " << answer.dump();
    EXPECT_EQ(Names(), c.names_after) << c.target;
  }
  int status = 0;
  Sdk("GET", "/elsewhere", &status);
  EXPECT_EQ(status, 404);
  // The created instances carry the image they were made from, decoded.
  json detail = fleet_->DeviceDetail(*device_);
  // After the removal the order is android_1, t_3, t_4. Index 1 is therefore t_3, which was
  // updated to r/a:2, and index 2 is t_4, which keeps the image it was created with.
  EXPECT_EQ(detail["instances"][1]["image"], "r/a:2");
  EXPECT_EQ(detail["instances"][2]["image"], "r/a:1");
  // Every request is in the device's log with the answer's status.
  EXPECT_EQ(device_->requests.size(), 2 * std::size(cases) + 2);
  // The unknown path was the last request made, so reading the device's detail has added no entry.
  EXPECT_EQ(device_->requests.back().status, 404);
}

TEST_F(ApiTest, ControlSwitchesInstancesAndFaults) {
  // Instances appear, change state and vanish as the SDK reports them.
  Control("POST", "/instances/" + ip_, R"({"add":1,"prefix":"x"})");
  EXPECT_EQ(Names(), (std::vector<std::string>{"android_1", "android_2", "x_3"}));
  std::string ip = Sdk("GET", "/dc_api/v1/list/" + ip_)["data"][0]["ip"];
  // An instance is addressed by its own address, while the plural route takes the board's.
  Control("POST", "/instance/" + ip, R"({"state":"exited"})");
  EXPECT_EQ(Sdk("GET", "/dc_api/v1/list/" + ip_)["data"][0]["state"], "exited");
  Control("POST", "/instances/" + ip_, R"({"remove":"android_2"})");
  EXPECT_EQ(Names(), (std::vector<std::string>{"android_1", "x_3"}));
  // Removing android_2 must leave the state set on android_1 untouched.
  EXPECT_EQ(fleet_->FindInstance(ip)->state, "exited");

  // A failing SDK answers every request with the chosen status.
  Control("POST", "/faults/" + ip_, R"({"sdk_status":503})");
  int status = 0;
  // Sdk still parses the body here, so the failing answer must be JSON too.
  Sdk("GET", "/dc_api/v1/list/" + ip_, &status);
  EXPECT_EQ(status, 503);
  // Cleared again because Names, used at the end, goes through the same SDK.
  Control("POST", "/faults/" + ip_, R"({"sdk_status":0})");

  // Bad switches are refused and change nothing.
  const std::pair<std::string, std::string> bad[] = {
      {"/faults/" + ip_, R"({"sdk_down":"yes"})"},
      {"/faults/" + ip_, R"({"nonsense":true})"},
      {"/faults/" + ip_, "[1]"},
      {"/faults/10.1.1.1", R"({"sdk_down":true})"},
      {"/instances/" + ip_, R"({"add":0})"},
      {"/instances/" + ip_, R"({"remove":"ghost"})"},
  };
  // The bodies cover a wrong value type, an unknown switch, a body that is no object, an unknown
  // board, a count of 0 and an unknown instance name.
  for (const auto& [target, body] : bad) {
    EXPECT_TRUE(Control("POST", target, body).contains("error")) << target << " " << body;
  }
  // Two of the refused bodies named sdk_down, one with a string and one for another address;
  // neither may reach this device.
  EXPECT_FALSE(device_->GetFaults().sdk_down);
  EXPECT_EQ(Names().size(), 2u);
}

// Every control route by method and path, so that the dispatch answers each
// request where it did and refuses the rest with the same status.
TEST_F(ApiTest, ControlRoutesByMethodAndPath) {
  // Copies the fixture's options, state directory included, but builds a cluster with one core on
  // another network. Its first device is the board and its second the core, which lets the cases
  // tell routes that accept only a core from the others.
  FleetOptions o = options_;
  o.singles = 0;
  o.clusters = 1;
  o.cores = 1;
  o.instances = 1;
  o.net = "127.21";
  Fleet cluster(o);
  std::string error;
  ASSERT_TRUE(cluster.Build(&error)) << error;
  const std::string board = cluster.devices()[0]->ip, core = cluster.devices()[1]->ip;
  const std::string inst = cluster.AllInstances()[0]->ip;
  struct Case {
    std::string method, target, body;
    int status;
    std::string key;  // a member of the answer's object
  };
  // The cases share one fleet and run in order. The final checks rely on exactly one accepted add
  // and one accepted power change; the same requests sent to the board, or with a bad body or
  // method, must be refused.
  const Case cases[] = {
      {"GET", "/fleet", "", 200, "boards"},
      {"POST", "/fleet", "", 404, "error"},
      {"GET", "/fleet/x", "", 404, "error"},
      {"GET", "/devices/" + core, "", 200, "containers"},
      {"GET", "/devices/127.0.0.9", "", 404, "error"},
      {"POST", "/devices/" + core, "", 404, "error"},
      {"GET", "/requests/" + core, "", 200, "requests"},
      {"POST", "/requests/" + core, "", 200, "requests"},
      {"DELETE", "/requests/" + core, "", 200, "cleared"},
      {"GET", "/requests/127.0.0.9", "", 404, "error"},
      {"GET", "/datagrams", "", 200, "instances"},
      {"GET", "/datagrams/" + inst, "", 200, "last_hex"},
      {"GET", "/datagrams/127.0.0.9", "", 404, "error"},
      {"DELETE", "/datagrams/" + inst, "", 200, "reset"},
      {"DELETE", "/datagrams", "", 200, "reset"},
      {"GET", "/datagrams/" + inst + "/x", "", 404, "error"},
      {"POST", "/faults/all", "{}", 200, "devices"},
      {"POST", "/faults/" + board, R"({"slow_ms":"1"})", 400, "error"},
      {"GET", "/faults/" + board, "", 404, "error"},
      {"POST", "/instances/" + board, R"({"add":1})", 404, "error"},
      {"POST", "/instances/" + core, "", 400, "error"},
      {"POST", "/instances/" + core, R"({"add":1})", 200, "instances"},
      {"POST", "/instance/" + inst, R"({"state":"exited"})", 200, "state"},
      {"POST", "/instance/" + inst, R"({"state":1})", 400, "error"},
      {"POST", "/instance/" + inst, R"({"name":"renamed","id":"e1"})", 200, "name"},
      {"POST", "/instance/" + inst, R"({"name":""})", 400, "error"},
      {"POST", "/instance/" + inst, R"({"other":"x"})", 400, "error"},
      {"POST", "/instance/127.0.0.9", R"({"state":"exited"})", 404, "error"},
      {"POST", "/power/" + core, R"({"power":0})", 200, "power"},
      {"POST", "/power/" + core, R"({"power":"off"})", 400, "error"},
      {"POST", "/power/" + board, R"({"power":0})", 404, "error"},
      {"PUT", "/power/" + core, R"({"power":0})", 404, "error"},
      {"GET", "/", "", 404, "error"},
  };
  for (const auto& c : cases) {
    // Called directly and not through Control, which drops the status.
    HttpAnswer a = HandleControlApi(cluster, {c.method, c.target, c.body});
    // With exceptions off, a bad body yields a discarded value. The checks below then fail with
    // the route in their message, and the remaining cases still run.
    json body = json::parse(a.body, nullptr, false);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << ": " << a.body;
    EXPECT_TRUE(body.is_object() && body.contains(c.key))
        << c.method << " " << c.target << ": " << a.body;
  }
  std::lock_guard lock(cluster.devices()[1]->mu);
  EXPECT_EQ(cluster.devices()[1]->power, 0);
  // One instance from the build plus the one added through the core's address.
  EXPECT_EQ(cluster.devices()[1]->instances.size(), 2u);
}

}  // namespace
}  // namespace korven::devsim
