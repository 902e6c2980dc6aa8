/*
 * Feeds literal JSON answers to the record parsers and checks the decoded fields, the error texts
 * and whether a list was found, then drives DeviceApi with canned answers keyed by URL. Two levels
 * of tolerance are fixed here: a member of the wrong type falls back to its default, while an
 * answer whose list is absent or of the wrong type is an error. The getter handed to DeviceApi
 * records each URL, so the addresses asked for are checked together with the way failures surface.
 * Status mapping is tested last, on records filled in by hand without parsing.
 */
#include "orbSDK_api.h"

#include <gtest/gtest.h>

#include <map>

#include "nodeTypes.h"

namespace korven {
namespace {

TEST(DeviceApiRecordsTest, CoreListDecodesAndToleratesOddMembers) {
  // Entry 1 mixes types on purpose: the number 7 as deviceId reads as "", the text "1" as
  // powerStatus reads as 0, and 2.0 is taken as the integer 2. The bare string still yields an
  // element with defaults, so three entries in give three records out.
  auto ret = ParseApiData_Z36_Ret(R"({"code":200,"message":"ok","data":{"list":[
      {"deviceId":"d1","ip":"10.0.0.11","version":"1.2","powerStatus":1,"position":3},
      {"deviceId":7,"ip":null,"powerStatus":"1","position":2.0,"extra":[1]},
      "not a core"]}})");
  ASSERT_TRUE(ret.ok());
  EXPECT_EQ(ret->code, 200);
  ASSERT_EQ(ret->data.list.size(), 3u);
  const Z36Core& c = ret->data.list[0];
  EXPECT_EQ(c.deviceId, "d1");
  EXPECT_EQ(c.ip, "10.0.0.11");
  EXPECT_EQ(c.version, "1.2");
  EXPECT_EQ(c.position, 3);
  EXPECT_EQ(ret->data.list[1].deviceId, "");
  EXPECT_EQ(ret->data.list[1].powerStatus, 0);
  EXPECT_EQ(ret->data.list[1].position, 2);
  EXPECT_EQ(ret->data.list[2].deviceId, "");

  auto bad = ParseApiData_Z36_Ret("{not json");
  ASSERT_FALSE(bad.ok());
  // rfind with start position 0 can match only at the beginning, so a result of 0 means the
  // message starts with this prefix. The parser's own detail after it is left open.
  EXPECT_EQ(bad.error().Message().rfind("解析 JSON 数据时出错: ", 0), 0u);
}

// An answer without its list is no list at all: read as an empty one, it would
// make discovery remove every core or instance of the device.
TEST(DeviceApiRecordsTest, AnswersWithoutTheirListAreErrors) {
  // has_list says that one of the two parsers must accept the text; which one is worked out from
  // the text in the loop.
  struct Case {
    const char* text;
    bool has_list;
  } cases[] = {
      {R"({"code":500,"message":"busy"})", false},
      {R"({"code":200,"data":null})", false},
      {R"({"code":200,"data":{}})", false},
      {R"({"code":200,"data":"[]"})", false},
      {R"({"code":200,"data":{"list":null}})", false},
      {R"({"code":200,"data":{"list":{}}})", false},
      {"[1,2]", false},
      {"\"x\"", false},
      {"null", false},
      {R"({"code":200,"data":[]})", true},           // an instance list that is empty
      {R"({"code":200,"data":{"list":[]}})", true},  // a core list that is empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    // An empty array directly under data is a list for the instance parser only, and one under
    // data.list for the core parser only. A null or object list still sets core_list, but has_list
    // is false there, so both parsers must refuse it.
    const bool core_list = text.find("\"list\"") != std::string::npos;
    const bool instance_list = text.find("\"data\":[") != std::string::npos;
    auto cores = ParseApiData_Z36_Ret(text);
    auto instances = ParseApiData_Core_Ret(text);
    EXPECT_EQ(cores.ok(), c.has_list && core_list);
    EXPECT_EQ(instances.ok(), c.has_list && instance_list);
    // A default Error tests false, so a parser that succeeded adds nothing to check here.
    for (const Error& e :
         {cores.ok() ? Error() : cores.error(), instances.ok() ? Error() : instances.error()}) {
      if (e) {
        EXPECT_EQ(e.Message().rfind("解析 JSON 数据时出错: ", 0), 0u) << e.Message();
      }
    }
    if (cores.ok()) {
      EXPECT_TRUE(cores->data.list.empty());
    }
    if (instances.ok()) {
      EXPECT_TRUE(instances->data.empty());
    }
  }
  // The device's own message has to survive into the error, or the operator would see only that a
  // list was absent.
  auto busy = ParseApiData_Core_Ret(R"({"code":500,"message":"busy"})");
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.error().Message().find("busy"), std::string::npos);
}

// The reads go through the injected getter to the device's own address and
// port; an answer without a list, a failed request and bad JSON all read as
// "no list", never as an empty one.
TEST(DeviceApiTest, ReadsThroughTheGetter) {
  // nullopt stands for a request that failed. The board query carries no port, while the instance
  // queries use the port given to the constructor and repeat the core's address in the path.
  std::map<std::string, std::optional<std::string>> answers = {
      {"http://10.0.0.2/coreBoard/info",
       R"({"code":200,"data":{"list":[{"deviceId":"d","ip":"10.0.0.21","position":1}]}})"},
      {"http://10.0.0.21:8181/dc_api/v1/list/10.0.0.21",
       R"({"code":200,"data":[{"id":"c1","name":"a1","state":"running"}]})"},
      {"http://10.0.0.22:8181/dc_api/v1/list/10.0.0.22", R"({"code":500,"message":"busy"})"},
      {"http://10.0.0.23:8181/dc_api/v1/list/10.0.0.23", std::nullopt},
      {"http://10.0.0.24:8181/dc_api/v1/list/10.0.0.24", "<html>"},
      {"http://10.0.0.25:8181/dc_api/v1/list/10.0.0.25", R"({"code":200,"data":[]})"},
  };
  std::vector<std::string> asked;
  // The getter holds asked and answers by reference, so both must outlive api. An unlisted URL
  // reads as a failed request, which turns a wrongly built address into a test failure.
  DeviceApi api(
      [&](const std::string& url) -> std::optional<std::string> {
        asked.push_back(url);
        auto it = answers.find(url);
        return it == answers.end() ? std::nullopt : it->second;
      },
      "8181");
  auto cores = api.Get_z36_sub_cores("10.0.0.2");
  ASSERT_TRUE(cores.has_value());
  ASSERT_EQ(cores->size(), 1u);
  EXPECT_EQ((*cores)[0].ip, "10.0.0.21");
  auto instances = api.Get_core_sub_android("10.0.0.21");
  ASSERT_TRUE(instances.has_value());
  ASSERT_EQ(instances->size(), 1u);
  EXPECT_EQ((*instances)[0].name, "a1");
  for (const char* ip : {"10.0.0.22", "10.0.0.23", "10.0.0.24"}) {
    EXPECT_FALSE(api.Get_core_sub_android(ip).has_value()) << ip;
  }
  auto none = api.Get_core_sub_android("10.0.0.25");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // One request per call: one for the cores, one for the good core, three for the failing ones and
  // one for the empty list. A retry after a failure would raise the count.
  EXPECT_EQ(asked.size(), 6u);
}

TEST(DeviceApiRecordsTest, InstanceListAndCommonAnswer) {
  // The second entry gives an array for id, a number for state and a text for index; each falls
  // back to its default and the rest of the list is kept.
  auto ret = ParseApiData_Core_Ret(R"({"code":200,"message":"","data":[
      {"id":"c0ffee","name":"and1","ip":"172.17.0.2","state":"running","index":1,"webrtc":8000,
       "webrtc2":8001,"api_port":0,"ctr_port":0,"adb":5555},
      {"id":["x"],"state":5,"index":"1"}]})");
  ASSERT_TRUE(ret.ok());
  ASSERT_EQ(ret->data.size(), 2u);
  const CoreAndroid& a = ret->data[0];
  EXPECT_EQ(a.id, "c0ffee");
  EXPECT_EQ(a.name, "and1");
  EXPECT_EQ(a.webrtc2, 8001);
  EXPECT_EQ(a.adb, 5555);
  EXPECT_EQ(ret->data[1].id, "");
  EXPECT_EQ(ret->data[1].state, "");
  EXPECT_EQ(ret->data[1].index, 0);

  auto common = ParseApiData_Common(R"({"code":2,"msg":"done"})");
  ASSERT_TRUE(common.ok());
  EXPECT_EQ(common->code, 2);
  EXPECT_EQ(common->msg, "done");
  // 1e300 is valid JSON but fits no 64-bit integer, so code reads as 0 while the answer as a whole
  // still parses.
  EXPECT_EQ(ParseApiData_Common(R"({"code":1e300,"msg":3})")->code, 0);
  EXPECT_FALSE(ParseApiData_Common("").ok());
}

TEST(DeviceApiRecordsTest, StatesMapToNodeStatuses) {
  struct PowerCase {
    int64_t power;
    int8_t status;
  };
  // Values other than 0 and 1, negative ones included, map to NS_NONE instead of being taken as on
  // or off.
  for (const auto& c : {PowerCase{0, NS_SHUTDOWN}, PowerCase{1, NS_RELAX}, PowerCase{2, NS_NONE},
                        PowerCase{-1, NS_NONE}}) {
    Z36Core core;
    core.powerStatus = c.power;
    EXPECT_EQ(core.Tran_state(), c.status) << c.power;
  }
  struct StateCase {
    const char* state;
    int8_t status;
  };
  // The comparison is case-sensitive: "running" is NS_RELAX, but "Running" is NS_NONE, just like
  // an empty state.
  for (const auto& c : {StateCase{"exited", NS_SHUTDOWN}, StateCase{"running", NS_RELAX},
                        StateCase{"Running", NS_NONE}, StateCase{"", NS_NONE}}) {
    CoreAndroid android;
    android.state = c.state;
    EXPECT_EQ(android.Tran_state(), c.status) << c.state;
  }
}

}  // namespace
}  // namespace korven
