// The demo (scripts/demo.sh, what `./run --demo` starts): korven and
// korven-devsim come up together, the printed address and login work, the
// console's tree fills with boards, cores and instances in step, and SIGTERM
// to the demo ends both programs after korven has saved its stores.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>
#include <regex>

#include "child_process.h"
#include "test_http_client.h"
#include "test_util.h"

namespace korven {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using testing::RawHttpClient;
using testing::RawResponse;
using testing::TempDir;
using testing::WaitUntil;

constexpr const char* kDemo = KORVEN_SOURCE_DIR "/scripts/demo.sh";

std::string Encode(const std::string& s) {
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

json Post(int port, const std::string& form) {
  RawResponse r = RawHttpClient(port).Request(
      "POST /ajax.php HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form);
  return json::parse(r.body, nullptr, false);
}

bool Listening(const std::string& ip, int port) {
  return RawHttpClient(port, ip.c_str()).connected();
}

TEST(DemoTest, StartsAFleetThatTheConsoleShowsInStepAndStopsEverythingOnSigterm) {
  TempDir tmp;
  const int port = testing::FreeLoopbackPort();
  const std::string dir = tmp / "demo";
  ::setenv("KORVEN_DEMO_DIR", dir.c_str(), 1);
  ::setenv("KORVEN_DEMO_NET", ("127." + std::to_string(20 + ::getpid() % 200)).c_str(), 1);
  ::setenv("KORVEN_PROXY_HTTP_PORT", std::to_string(port).c_str(), 1);
  ChildProcess demo({kDemo, KORVEN_BUILD_DIR}, tmp.path(), "demo");
  // A failed check must still let the demo stop its two programs: the
  // child's own clean-up (SIGKILL) would leave them running.
  struct StopDemo {
    ChildProcess& demo;
    ~StopDemo() {
      if (!demo.running()) return;
      demo.Signal(SIGTERM);
      demo.WaitFor(std::chrono::seconds(40));
    }
  } stop_demo{demo};

  // The banner names the console and the login once the boards are added.
  std::smatch login;
  const std::regex login_line("login: +admin / (\\S+)");
  std::string out;
  ASSERT_TRUE(WaitUntil(
      [&] {
        out = demo.Stdout();
        return std::regex_search(out, login, login_line) || !demo.running();
      },
      std::chrono::seconds(90)));
  ASSERT_TRUE(demo.running()) << out << demo.Stderr();
  EXPECT_NE(out.find(fmt::format("console: http://localhost:{}/", port)), std::string::npos) << out;
  const std::string password = login[1];

  json answer = Post(port, "c=home&a=login&adminname=admin&password=" + Encode(password));
  ASSERT_EQ(answer["code"], 200) << answer;
  const std::string token = answer["data"]["token"];
  auto children = [&](const json& ids) {
    return Post(port, "c=term&a=lst&token=" + token + "&ids=" + Encode(ids.dump()))["data"];
  };

  const json summary = json::parse(testing::ReadFile(dir + "/sim/summary.json"));
  size_t want_cores = 0;
  for (const json& c : summary["clusters"]) want_cores += c["cores"].size();
  ASSERT_GE(summary["clusters"].size(), 2u);
  ASSERT_GE(summary["singles"].size(), 1u);
  ASSERT_GE(want_cores, 2u);

  // Every board in the tree; every core and single board at status 3 with
  // the simulator's instances, all at status 3.
  json boards;
  auto in_step = [&] {
    // The tree's top level holds the categories, the boards sit below them.
    const json top = Post(port, "c=term&a=lst&token=" + token)["data"];
    json categories = json::array();
    for (const json& c : top) categories.push_back(c["id"]);
    boards = children(categories);
    if (!boards.is_array() ||
        boards.size() != summary["clusters"].size() + summary["singles"].size())
      return false;
    json devices = json::array(), board_ids = json::array();
    for (const json& b : boards) {
      board_ids.push_back(b["id"]);
      if ((b["type"].get<int>() & 0x0f00) == 0x200) devices.push_back(b);
    }
    for (const json& n : children(board_ids)) {
      if ((n["type"].get<int>() & 0x0f00) == 0x200) devices.push_back(n);
    }
    if (devices.size() != want_cores + summary["singles"].size()) return false;
    size_t instances = 0;
    for (const json& d : devices) {
      if (d["status"] != 3) return false;
      json list = children(json::array({d["id"]}));
      if (!list.is_array() || list.empty()) return false;
      for (const json& a : list) {
        if (a["status"] != 3 || (a["type"].get<int>() & 0x0f00) != 0x400) return false;
      }
      instances += list.size();
    }
    return instances == summary["instances"].get<size_t>();
  };
  ASSERT_TRUE(WaitUntil(in_step, std::chrono::seconds(90)))
      << boards.dump() << "\n"
      << testing::ChildProcess::SlurpLog(dir + "/korven.log");

  const std::string board_ip = summary["clusters"][0]["ip"];
  const int board_port = summary["ports"]["board"];
  ASSERT_TRUE(Listening(board_ip, board_port));
  const pid_t sim_pid = std::stoi(testing::ReadFile(dir + "/sim/devsim.pid"));

  demo.Signal(SIGTERM);
  EXPECT_EQ(demo.WaitFor(std::chrono::seconds(40)), 0) << demo.Stdout() << demo.Stderr();
  EXPECT_FALSE(RawHttpClient(port).connected());
  EXPECT_FALSE(Listening(board_ip, board_port));
  EXPECT_NE(::kill(sim_pid, 0), 0);
  // korven went through its own shutdown: saved, lock released.
  EXPECT_NE(testing::ChildProcess::SlurpLog(dir + "/korven.log").find("锁文件已成功关闭"),
            std::string::npos);
}

}  // namespace
}  // namespace korven
