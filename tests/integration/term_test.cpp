// The terminal manager in the real binary against a simulated fleet
// (korven-devsim): boards added through the terminal API, cores discovered
// over the board API, SDKs checked over SSH, instances read from the SDK API,
// and a restart that re-checks everything.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "Util.h"
#include "fleet_fixture.h"
#include "test_http_client.h"
#include "test_util.h"

namespace korven {
namespace {

using nlohmann::json;
using testing::KorvenServer;
using testing::RawHttpClient;
using testing::RawResponse;
using testing::SimFleet;
using testing::TempDir;
using testing::WaitUntil;

constexpr const char* kPassword = "term dev pw";
constexpr const char* kSdkImage = "registry.example.com/korven/orb_sdk:orb_sdk_2.0.0";

std::string UrlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

class TermBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fleet_.Start(dir_ / "sim",
                           {"--clusters", "1", "--cores", "2", "--singles", "1", "--instances", "3",
                            "--password", kPassword, "--sdk-image", kSdkImage},
                           40),
              "");
    summary_ = fleet_.Summary();
  }

  void StartKorven() {
    ASSERT_TRUE(korven_.Start({{"KORVEN_INIT_ADMIN_PWD", "term pass"},
                               {"KORVEN_ORB_SYS_PWD", kPassword},
                               {"KORVEN_ORB_SDK_IMAGE", kSdkImage}}))
        << testing::Log(dir_);
    auto login = Post("c=home&a=login&adminname=admin&password=term+pass");
    ASSERT_EQ(login["code"], 200) << login;
    token_ = login["data"]["token"];
  }
  void StopKorven() { ASSERT_EQ(korven_.Stop(), 0); }
  json Post(const std::string& form) {
    RawResponse r = RawHttpClient(port_).Request(
        "POST /ajax.php HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_EQ(r.status, 200) << form;
    return json::parse(r.body, nullptr, false);
  }
  json Term(const std::string& rest) { return Post("c=term&token=" + token_ + "&" + rest); }
  json Children(const std::string& id) {
    return Term("a=lst&ids=" + UrlEncode(json::array({id}).dump()))["data"];
  }
  json Control(const std::string& method, const std::string& path, const std::string& body) {
    return fleet_.Control(method, path, body);
  }
  // Every core of the board and the single board at status 3 with
  // `instances` instances each, all at status 3.
  bool FleetInStep(const std::string& board_id, const std::string& single_id, size_t instances) {
    json cores = Children(board_id);
    if (!cores.is_array() || cores.size() != 2) return false;
    std::vector<json> devices(cores.begin(), cores.end());
    devices.push_back(Term("a=info&act=view&id=" + single_id)["data"]);
    for (const json& d : devices) {
      if (d["status"] != 3) return false;
      json list = Children(d["id"]);
      if (instances == 0) {
        if (!list.is_null()) return false;
        continue;
      }
      if (!list.is_array() || list.size() != instances) return false;
      for (const json& a : list) {
        if (a["status"] != 3) return false;
      }
    }
    return true;
  }

  TempDir dir_;
  SimFleet fleet_;
  // Stopped before the fleet goes.
  KorvenServer korven_{dir_.path(), testing::FreeLoopbackPort()};
  const int port_ = korven_.port();
  std::string token_;
  json summary_;
};

TEST_F(TermBinaryTest, BoardsAddedThroughTheApiBringEveryCoreAndInstanceAndARestartRechecks) {
  StartKorven();
  // A browser's event stream (its head comes with the first frame).
  RawHttpClient stream(port_);
  stream.Send(RawHttpClient::Get("/events?token=" + token_));
  std::mutex events_mu;
  std::string events;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      std::string got = stream.ReadBytes(1 << 16, std::chrono::milliseconds(200));
      std::lock_guard lock(events_mu);
      events += got;
    }
  });

  const std::string board_ip = summary_["clusters"][0]["ip"];
  const std::string single_ip = summary_["singles"][0]["ip"];
  json board = Term("a=info&act=add&ttype=z36&name=rack&ip=" + board_ip);
  ASSERT_EQ(board["code"], 200) << board;
  EXPECT_EQ(board["data"]["type"], 0x2102);
  json single = Term("a=INFO&act=Add&ttype=single&name=desk&ip=" + single_ip);
  ASSERT_EQ(single["code"], 200) << single;
  const std::string board_id = board["data"]["id"], single_id = single["data"]["id"];
  ASSERT_TRUE(
      WaitUntil([&] { return FleetInStep(board_id, single_id, 3); }, std::chrono::seconds(60)))
      << Children(board_id) << testing::Log(dir_);

  json cores = Children(board_id);
  for (const json& core : cores) {
    const json& want = summary_["clusters"][0]["cores"][core["index"].get<int>() - 1];
    EXPECT_EQ(core["id"], want["deviceId"]);
    EXPECT_EQ(core["ip"], want["ip"]);
    EXPECT_EQ(core["name"], fmt::format("Core_{}", want["position"].get<int>()));
    EXPECT_EQ(core["type"], 4613);
    EXPECT_EQ(core["hip"], board_ip);
  }
  const std::string core_id = cores[0]["id"], core_ip = cores[0]["ip"];
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(events_mu);
        return events.find("event: create") != std::string::npos &&
               events.find("\"id\":\"" + core_id + "\"") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << events;
  stop = true;
  reader.join();

  // Address conflicts: the board again, and a core's address by hand.
  for (const std::string& ip : {board_ip, core_ip}) {
    json again = Term("a=info&act=add&ttype=single&name=dup&ip=" + ip);
    EXPECT_EQ(again["code"], 300);
    EXPECT_NE(again["msg"].get<std::string>().find("已被设备Name:"), std::string::npos) << again;
  }

  // Changes on the devices while the server is down: on the core, one
  // instance renamed, one recreated in its slot, one gone; on the single
  // board the SDK answers every list request with an error page.
  json before = Children(core_id);
  std::map<int, json> by_index;
  for (const json& a : before) by_index[a["index"]] = a;
  json gid_answer = Term("a=tag&act=add&gname=watch");
  const std::string gid = gid_answer["data"]["id"];
  ASSERT_EQ(Term("a=tag&act=addto&gid=" + gid +
                 "&ids=" + UrlEncode(json::array({by_index[3]["id"]}).dump()))["code"],
            200);
  json single_before = Children(single_id);
  StopKorven();
  ASSERT_TRUE(
      Control("POST", "/instance/" + by_index[1]["ip"].get<std::string>(), R"({"name":"renamed"})")
          .contains("name"));
  ASSERT_TRUE(Control("POST", "/instance/" + by_index[2]["ip"].get<std::string>(),
                      R"({"name":"recreated","id":")" + std::string(64, 'e') + "\"}")
                  .contains("name"));
  ASSERT_TRUE(Control("POST", "/instances/" + core_ip, json{{"remove", by_index[3]["name"]}}.dump())
                  .contains("instances"));
  ASSERT_TRUE(Control("DELETE", "/requests/" + single_ip, "").contains("cleared"));
  ASSERT_TRUE(Control("POST", "/faults/" + single_ip, R"({"sdk_status":500})").contains("devices"));

  StartKorven();
  ASSERT_TRUE(WaitUntil(
      [&] {
        json now = Children(core_id);
        return now.is_array() && now.size() == 2;
      },
      std::chrono::seconds(60)))
      << Children(core_id);
  std::map<std::string, json> after;
  for (const json& a : Children(core_id)) after[a["name"]] = a;
  EXPECT_EQ(after["renamed"]["id"], by_index[1]["id"]) << "matched by container id";
  EXPECT_EQ(after["recreated"]["id"], by_index[2]["id"]) << "matched by index";
  EXPECT_EQ(after["recreated"]["cid"], std::string(64, 'e'));
  EXPECT_EQ(Term("a=info&act=view&id=" + by_index[3]["id"].get<std::string>()).dump(),
            R"({"code":200,"msg":""})");
  json group = Term("a=search&ttype=android&tag=" + gid);
  EXPECT_EQ(group["count"], 0) << "the removed instance left its group";
  // The single board's list, read again after the restart, failed: its
  // instances stay as they were and the board is back at 3.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const json log = Control("GET", "/requests/" + single_ip, "");
        for (const json& r : log["requests"]) {
          if (r["status"] == 500 && r["target"] == "/dc_api/v1/list/" + single_ip) return true;
        }
        return false;
      },
      std::chrono::seconds(30)))
      << Control("GET", "/requests/" + single_ip, "");
  ASSERT_TRUE(
      WaitUntil([&] { return Term("a=info&act=view&id=" + single_id)["data"]["status"] == 3; },
                std::chrono::seconds(30)));
  auto by_id = [](json list) {
    std::map<std::string, json> out;
    for (json& a : list) out[a["id"]] = a;
    return out;
  };
  EXPECT_EQ(by_id(Children(single_id)), by_id(single_before));
}

TEST_F(TermBinaryTest, TheTerminalApiAnswersWithItsCodes) {
  StartKorven();
  const std::string single_ip = summary_["singles"][0]["ip"];
  json added = Term("a=info&act=add&ttype=single&name=desk&ip=" + single_ip);
  ASSERT_EQ(added["code"], 200);
  const std::string id = added["data"]["id"];
  json unreachable = Term("a=info&act=add&ttype=single&name=far&ip=255.255.255.255");
  ASSERT_EQ(unreachable["code"], 200);
  const std::string gid = Term("a=tag&act=add&gname=g1")["data"]["id"];

  struct Case {
    std::string form;
    int code;
    std::string msg;
  };
  const Case cases[] = {
      {"a=lst", 200, ""},
      {"a=LST&ttype=single", 200, ""},
      {"a=nothing", 800000, "Unknow error"},
      {"a=info&act=nothing", 800000, "Unknow error"},
      {"a=tag&act=nothing", 800000, "Unknow error"},
      {"a=info&act=add&ttype=board&ip=10.0.0.1", 300, "ttype 无效"},
      {"a=info&act=add&ttype=single&ip=10.0.0.1%3Breboot", 300,
       "IP:10.0.0.1;reboot 不是有效的IPv4地址"},
      {"a=info&act=view&id=missing", 200, ""},
      {"a=info&act=edit&id=missing&name=x", 404, "设备不存在"},
      {"a=info&act=del&id=missing", 404, "设备不存在"},
      {"a=info&act=edit&id=" + id + "&desc=left", 200, ""},
      {"a=tag&act=edit&gid=missing&gname=x", 800000, "Unknow error"},
      {"a=tag&act=edit&gid=" + gid + "&gname=g2", 200, ""},
      {"a=tag&act=del&gid=missing", 200, ""},
      {"a=tag&act=addto&gid=" + gid + "&ids=bad", 501, "无效ids"},
      {"a=tag&act=addto&gid=missing&ids=%5B%22x%22%5D", 501, "分组不存在"},
      {"a=tag&act=addto&gid=" + gid + "&ids=%5B%22" + id + "%22%5D", 200, ""},
      {"a=tag&act=delfrom&gid=" + gid + "&ids=", 502, "无效ids"},
      {"a=search&ttype=single", 200, ""},
      {"a=search&ttype=single&page=-3&limit=-7", 200, ""},
      {"a=search&ttype=single&page=99999999999999999999&limit=x", 200, ""},
  };
  for (const Case& c : cases) {
    json r = Term(c.form);
    EXPECT_EQ(r["code"], c.code) << c.form << " " << r;
    EXPECT_EQ(r["msg"], c.msg) << c.form << " " << r;
  }
  json edited = Term("a=info&act=view&id=" + id)["data"];
  EXPECT_EQ(edited["name"], "desk") << "only desc was sent";
  EXPECT_EQ(edited["desc"], "left");
  json search = Term("a=search&ttype=single&stype=name&val=DESK&rand=r1");
  EXPECT_EQ(search["count"], 1);
  ASSERT_EQ(search["data"].size(), 1u);
  EXPECT_EQ(search["data"][0]["id"], id);
  json tree = Term("a=tag&act=view")["data"];
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0]["name"], "g2");
  // Refused without touching the device list: an operator's bad address.
  EXPECT_EQ(Term("a=lst&ttype=single")["data"].size(), 2u);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Term("a=info&act=view&id=" +
                    unreachable["data"]["id"].get<std::string>())["data"]["status"] == 7;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(Term("a=info&act=del&id=" + id)["code"], 200);
  EXPECT_EQ(Term("a=lst&ttype=single")["data"].size(), 1u);
}

// A board whose device stops answering shows "unreachable" within seconds
// (the liveness probe, here every 3 s instead of 15), says why through the
// diagnosis, and is checked again as soon as it answers.
TEST_F(TermBinaryTest, AStoppedBoardIsUnreachableWithinThirtySecondsAndCheckedWhenBack) {
  ::setenv("KORVEN_PROBE_INTERVAL", "3", 1);
  StartKorven();
  ::unsetenv("KORVEN_PROBE_INTERVAL");
  const std::string single_ip = summary_["singles"][0]["ip"];
  const std::string board_ip = summary_["clusters"][0]["ip"];
  json single = Term("a=info&act=add&ttype=single&name=desk&ip=" + single_ip);
  json board = Term("a=info&act=add&ttype=z36&name=rack&ip=" + board_ip);
  ASSERT_EQ(single["code"], 200);
  const std::string id = single["data"]["id"], board_id = board["data"]["id"];
  auto status = [&](const std::string& node) {
    return Term("a=info&act=view&id=" + node)["data"]["status"].get<int>();
  };
  ASSERT_TRUE(WaitUntil([&] { return FleetInStep(board_id, id, 3); }, std::chrono::seconds(60)))
      << testing::Log(dir_);
  json diag = Term("a=info&act=diag&id=" + id);
  ASSERT_EQ(diag["code"], 200) << diag;
  EXPECT_EQ(diag["msg"], "OK");
  EXPECT_EQ(diag["data"]["step"], "");
  EXPECT_EQ(diag["data"]["reason"], "");
  EXPECT_GT(diag["data"]["last_check"].get<int64_t>(), 0);
  EXPECT_GT(diag["data"]["last_seen"].get<int64_t>(), 0);

  // Stopped for good: every port of the device closed.
  ASSERT_TRUE(Control("POST", "/faults/" + single_ip, R"({"down":true})").contains("devices"));
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return status(id) == 7; }, std::chrono::seconds(30)))
      << Term("a=info&act=diag&id=" + id) << testing::Log(dir_);
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_LT(took, std::chrono::seconds(30));
  diag = Term("a=info&act=diag&id=" + id)["data"];
  EXPECT_EQ(diag["step"], "probe") << diag;
  EXPECT_NE(diag["reason"].get<std::string>().find(single_ip + ":22"), std::string::npos) << diag;
  EXPECT_LT(diag["last_seen"].get<int64_t>(), diag["last_probe"].get<int64_t>()) << diag;
  // The healthy ones stay healthy.
  for (const json& core : Children(board_id)) EXPECT_EQ(core["status"], 3) << core;
  EXPECT_EQ(status(board_id), 3);

  // A check asked for now of a device that is gone: SSH says so.
  json check = Term("a=info&act=check&id=" + id);
  EXPECT_EQ(check["code"], 200) << check;
  EXPECT_EQ(check["msg"], "OK");
  ASSERT_TRUE(WaitUntil([&] { return Term("a=info&act=diag&id=" + id)["data"]["step"] == "SSH"; },
                        std::chrono::seconds(30)))
      << Term("a=info&act=diag&id=" + id);
  // Back: checked at once, normal again without waiting for the periodic check.
  ASSERT_TRUE(Control("POST", "/faults/" + single_ip, R"({"down":false})").contains("devices"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        json d = Term("a=info&act=diag&id=" + id)["data"];
        return status(id) == 3 && d["step"] == "";
      },
      std::chrono::seconds(30)))
      << Term("a=info&act=diag&id=" + id) << testing::Log(dir_);

  EXPECT_EQ(Term("a=info&act=diag&id=missing").dump(), R"({"code":404,"msg":"设备不存在"})");
  EXPECT_EQ(Term("a=info&act=check&id=missing").dump(), R"({"code":404,"msg":"设备不存在"})");
}

// A core whose SDK image cannot be downloaded says so: the step and what the
// registry connection said, through the terminal API.
TEST_F(TermBinaryTest, ACoreWhoseImageDownloadFailsSaysWhyInItsDiagnosis) {
  // A newer SDK than the device runs, from a registry nobody answers on.
  ASSERT_TRUE(
      korven_.Start({{"KORVEN_INIT_ADMIN_PWD", "term pass"},
                     {"KORVEN_ORB_SYS_PWD", kPassword},
                     {"KORVEN_ORB_SDK_IMAGE", "127.0.0.1:9/korven/orb_sdk:orb_sdk_3.0.0"}}));
  auto login = Post("c=home&a=login&adminname=admin&password=term+pass");
  ASSERT_EQ(login["code"], 200) << login;
  token_ = login["data"]["token"];
  const std::string single_ip = summary_["singles"][0]["ip"];
  json single = Term("a=info&act=add&ttype=single&name=desk&ip=" + single_ip);
  ASSERT_EQ(single["code"], 200);
  const std::string id = single["data"]["id"];
  json diag;
  ASSERT_TRUE(WaitUntil(
      [&] {
        diag = Term("a=info&act=diag&id=" + id);
        return diag["data"]["step"] == "image download";
      },
      std::chrono::seconds(60)))
      << diag << testing::Log(dir_);
  EXPECT_EQ(Term("a=info&act=view&id=" + id)["data"]["status"], 0);
  const std::string reason = diag["data"]["reason"];
  EXPECT_NE(reason.find("下载镜像失败"), std::string::npos) << reason;
  EXPECT_GT(reason.size(), std::string("下载镜像失败，请检查网络！").size())
      << "what the registry connection said: " << reason;
  EXPECT_GT(diag["data"]["last_seen"].get<int64_t>(), 0) << "SSH answered";
}

}  // namespace
}  // namespace korven
