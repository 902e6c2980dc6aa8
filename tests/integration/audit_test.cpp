// The audit trail of the real korven binary: killed with SIGKILL in the middle
// of bursts of changes, every change it answered has its record, no record
// holds a password or token, and the trail reads back through the API after
// the restart; a flood of refused tokens leaves a count, not a line a request.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "fleet_fixture.h"
#include "test_http_client.h"
#include "test_util.h"

namespace korven {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::ChildProcess;
using testing::FormOf;
using testing::RawHttpClient;
using testing::TempDir;
using testing::WaitUntil;

// The answer; discarded when korven went away before answering.
json Post(int port, const std::string& form) {
  return testing::JsonRequest(port, "POST", "/ajax.php", form, "application/x-www-form-urlencoded");
}

bool Answered200(const json& r) { return r.is_object() && r.value("code", 0) == 200; }

std::string Login(int port, const std::string& name, const std::string& pw) {
  json r =
      Post(port, FormOf({{"c", "home"}, {"a", "login"}, {"adminname", name}, {"password", pw}}));
  return Answered200(r) ? r["data"]["token"].get<std::string>() : "";
}

// Every audit file's text, and the group names of the records of "term tag add".
std::string AuditText(const std::string& dir) {
  std::string all;
  if (!fs::exists(dir)) return all;
  for (const auto& e : fs::directory_iterator(dir)) all += ChildProcess::Slurp(e.path().string());
  return all;
}

std::set<std::string> RecordedGroups(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    json r = json::parse(line, nullptr, false);
    if (!r.is_object()) continue;  // a line cut by the kill
    if (r["c"] == "term" && r["act"] == "add" && r["code"] == 200) {
      out.insert(r["args"]["gname"].get<std::string>());
    }
  }
  return out;
}

TEST(AuditIntegration, AnsweredCallsKeepTheirRecordsThroughKillNine) {
  TempDir dir;
  const int port = testing::UseFreeHttpPort();
  ::setenv("KORVEN_INIT_ADMIN_PWD", "Adm-Secret-Pw-1", 1);
  const std::string audit_dir = dir / "audit";
  std::mutex mu;
  std::set<std::string> answered;  // group names whose "add" was answered
  std::atomic<int> serial{0};
  std::mt19937 rng(20261218);
  std::string last_token;
  constexpr int kCycles = 4;
  for (int cycle = 0; cycle <= kCycles; ++cycle) {
    ChildProcess korven({KORVEN_BIN}, dir.path(), "korven");
    ASSERT_TRUE(
        WaitUntil([&] { return RawHttpClient(port).connected(); }, std::chrono::seconds(30)))
        << ChildProcess::SlurpLog(dir / "korven.log");
    const std::string admin = Login(port, "admin", "Adm-Secret-Pw-1");
    ASSERT_FALSE(admin.empty()) << "cycle " << cycle;
    last_token = admin;

    // What earlier cycles were answered is all in the trail.
    {
      std::set<std::string> recorded = RecordedGroups(AuditText(audit_dir));
      std::lock_guard lock(mu);
      for (const std::string& g : answered) {
        EXPECT_TRUE(recorded.count(g))
            << "cycle " << cycle << ": the record of " << g << " is lost";
      }
      if (::testing::Test::HasFailure()) break;
    }
    if (cycle == kCycles) {
      // The trail reads back through the API, newest first.
      json page = Post(port, "token=" + admin + "&" +
                                 FormOf({{"c", "admin"},
                                         {"a", "audit"},
                                         {"act", "lst"},
                                         {"action", "term.tag.add"},
                                         {"limit", "5"}}));
      ASSERT_EQ(page["code"], 200) << page;
      std::lock_guard lock(mu);
      EXPECT_GE(page["count"].get<size_t>(), answered.size());
      ASSERT_EQ(page["data"].size(), 5u);
      EXPECT_GE(page["data"][0]["time"], page["data"][4]["time"]);
      json bad =
          Post(port,
               "token=" + admin + "&" +
                   FormOf({{"c", "admin"}, {"a", "audit"}, {"act", "lst"}, {"from", "last week"}}));
      EXPECT_EQ(bad["code"], 601) << bad;
      korven.Signal(SIGTERM);
      EXPECT_EQ(korven.WaitFor(std::chrono::seconds(20)), 0);
      break;
    }

    // The burst: two writers adding groups and accounts until the kill.
    std::atomic<bool> stop{false};
    auto writer = [&](int w) {
      for (int i = 0; !stop; ++i) {
        const int n = ++serial;
        if (i % 5 == 4) {
          Post(port, "c=admin&token=" + admin + "&" +
                         FormOf({{"a", "info"},
                                 {"act", "add"},
                                 {"admin_type", "3"},
                                 {"adminname", "acct" + std::to_string(n)},
                                 {"password", "Acct-Secret-Pw-" + std::to_string(n)},
                                 {"status", "1"}}));
          continue;
        }
        const std::string g = "g" + std::to_string(w) + "-" + std::to_string(n);
        json r = Post(port, "c=term&token=" + admin + "&" +
                                FormOf({{"a", "tag"}, {"act", "add"}, {"gname", g}}));
        if (Answered200(r)) {
          std::lock_guard lock(mu);
          answered.insert(g);
        }
      }
    };
    std::thread w1(writer, 1), w2(writer, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 500));
    korven.Signal(SIGKILL);
    korven.Wait();
    stop = true;
    w1.join();
    w2.join();
  }
  ::unsetenv("KORVEN_INIT_ADMIN_PWD");
  ASSERT_GT(answered.size(), 0u) << "no change was answered: the test proved nothing";

  // No password or token anywhere in the trail.
  const std::string text = AuditText(audit_dir);
  EXPECT_EQ(text.find("Adm-Secret-Pw-1"), std::string::npos);
  EXPECT_EQ(text.find("Acct-Secret-Pw-"), std::string::npos);
  EXPECT_EQ(text.find(last_token), std::string::npos);
  EXPECT_NE(text.find("\"password\":\"***\""), std::string::npos);
  // The day files are private to korven's user.
  EXPECT_EQ(fs::status(audit_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  std::printf("%zu answered changes checked\n", answered.size());
}

TEST(AuditIntegration, AFloodOfRefusedTokensAtEveryRouteIsCountedNotWrittenLineByLine) {
  TempDir dir;
  const int port = testing::UseFreeHttpPort();
  const std::string audit_dir = dir / "audit";
  ChildProcess korven({KORVEN_BIN}, dir.path(), "korven");
  ASSERT_TRUE(WaitUntil([&] { return RawHttpClient(port).connected(); }, std::chrono::seconds(30)))
      << ChildProcess::SlurpLog(dir / "korven.log");
  const std::string bad = std::string(32, 'b');
  // A flood on one connection, as a script guessing tokens would send it.
  constexpr int kFlood = 2000;
  {
    RawHttpClient c(port);
    for (int i = 0; i < kFlood; ++i) {
      auto r = c.Request(RawHttpClient::Get("/ajax.php?c=term&a=info&act=del&id=x&token=" + bad));
      ASSERT_EQ(r.body, R"({"code":401,"data":{},"msg":"Token error"})") << i;
    }
  }
  // Each other route once, on connections of their own.
  struct Route {
    std::string request;
    int status;
  } routes[] = {
      {RawHttpClient::Get("/events?token=" + bad), 401},
      {RawHttpClient::Get("/api?act=list_dir&token=" + bad), 401},
      {RawHttpClient::Get("/proxy/start/127.0.0.1/x?token=" + bad), 200},
      {"POST /upload?token=" + bad +
           " HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=zz\r\n"
           "Content-Length: 0\r\n\r\n",
       401},
  };
  for (const Route& r : routes) {
    EXPECT_EQ(RawHttpClient(port).Request(r.request).status, r.status) << r.request;
  }
  // Nothing of it on disk line by line: at most the minutes that closed
  // meanwhile.
  korven.Signal(SIGTERM);
  EXPECT_EQ(korven.WaitFor(std::chrono::seconds(20)), 0);
  int64_t count = 0;
  int records = 0;
  std::set<std::string> seen;
  std::istringstream in(AuditText(audit_dir));
  for (std::string line; std::getline(in, line);) {
    json r = json::parse(line);
    if (r["event"] != "token_refused") continue;
    ++records;
    EXPECT_EQ(r["addr"], "127.0.0.1") << r;
    count += r["count"].get<int64_t>();
    std::istringstream names(r["routes"].get<std::string>());
    for (std::string name; names >> name;) seen.insert(name);
  }
  EXPECT_EQ(count, kFlood + 4);
  EXPECT_GE(records, 1);
  EXPECT_LE(records, 2) << "a flood within a minute or two is one record a minute";
  EXPECT_EQ(seen, (std::set<std::string>{"/ajax.php", "/api", "/events", "/proxy", "/upload"}));
  EXPECT_EQ(AuditText(audit_dir).find(bad), std::string::npos);
}

}  // namespace
}  // namespace korven
