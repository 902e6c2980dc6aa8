// The audit trail of the real korven binary: killed with SIGKILL in the middle
// of bursts of changes, every change it answered has its record, no record
// holds a password or token, and the trail reads back through the API after
// the restart; a flood of refused tokens leaves a count, not a line a request.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "Util.h"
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

// Every audit day file's text (not the index files beside them), and the
// group names of the records of "term tag add".
std::string AuditText(const std::string& dir) {
  std::string all;
  if (!fs::exists(dir)) return all;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("audit-") && name.ends_with(".jsonl")) {
      all += ChildProcess::Slurp(e.path().string());
    }
  }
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

// Files that come into the share are recorded with what landed (size and
// SHA-256), and the trail leaves as a CSV file for a bearer token only.
TEST(AuditIntegration, UploadsAreRecordedWithTheirDigestAndTheTrailExportsAsCsv) {
  TempDir dir;
  const int port = testing::UseFreeHttpPort();
  ::setenv("KORVEN_INIT_ADMIN_PWD", "Adm-Secret-Pw-1", 1);
  ChildProcess korven({KORVEN_BIN}, dir.path(), "korven");
  ASSERT_TRUE(WaitUntil([&] { return RawHttpClient(port).connected(); }, std::chrono::seconds(30)))
      << ChildProcess::SlurpLog(dir / "korven.log");
  const std::string admin = Login(port, "admin", "Adm-Secret-Pw-1");
  ASSERT_FALSE(admin.empty());

  const std::string data = "the file's bytes, twice: the file's bytes\n";
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n\r\n" +
      data + "\r\n--B--\r\n";
  auto up = RawHttpClient(port).Request(
      "POST /upload HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + admin +
      "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(up.status, 200) << up.body << ChildProcess::SlurpLog(dir / "korven.log");
  testing::WriteFile(dir / "local.bin", "local copy");
  auto copied = RawHttpClient(port).Request(
      RawHttpClient::Get("/api?token=" + admin +
                         "&act=upload_local&id=copies&name=l.bin&path=" + (dir / "local.bin")));
  ASSERT_EQ(copied.status, 200) << copied.body;
  auto missing = RawHttpClient(port).Request(RawHttpClient::Get(
      "/api?token=" + admin + "&act=upload_local&id=copies&path=" + (dir / "nothing-here")));
  ASSERT_EQ(missing.status, 502);

  auto csv = [&](const std::string& query, const std::string& auth) {
    return RawHttpClient(port).Request("GET /audit.csv?" + query + " HTTP/1.1\r\nHost: t\r\n" +
                                       auth + "\r\n");
  };
  auto rows = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  auto r = csv("action=upload_local", "Authorization: Bearer " + admin + "\r\n");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "text/csv; charset=utf-8");
  EXPECT_NE(r.Header("content-disposition").find("audit.csv"), std::string::npos);
  std::vector<std::string> lines = rows(r.body);
  ASSERT_EQ(lines.size(), 3u) << r.body;  // the header, then newest first
  EXPECT_TRUE(lines[0].starts_with("time,uname,utype,addr,event,c,a,act,")) << lines[0];
  EXPECT_NE(lines[1].find(",admin,1,127.0.0.1:"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(",upload,files,,upload_local,"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(",502,"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(",200,SUCCESS,"), std::string::npos) << lines[2];

  // The records themselves carry the digests of what landed.
  std::map<std::string, json> by_act;
  std::istringstream in(AuditText(dir / "audit"));
  for (std::string line; std::getline(in, line);) {
    json rec = json::parse(line);
    if (rec["event"] == "upload" && rec["code"] == 200) by_act[rec["act"]] = rec;
  }
  ASSERT_TRUE(by_act.count("upload") && by_act.count("upload_local")) << AuditText(dir / "audit");
  EXPECT_EQ(by_act["upload"]["sha256"], Sha256Hex(data));
  EXPECT_EQ(by_act["upload"]["size"], data.size());
  EXPECT_EQ(by_act["upload"]["args"]["name"], "notes.txt");
  EXPECT_EQ(by_act["upload"]["uname"], "admin");
  EXPECT_EQ(by_act["upload_local"]["sha256"], Sha256Hex("local copy"));
  EXPECT_EQ(by_act["upload_local"]["size"], 10);

  // Without a good token, or with a filter that does not parse: no file.
  auto anon = csv("", "");
  EXPECT_EQ(anon.status, 401) << anon.body;
  auto bad = csv("from=noon", "Authorization: Bearer " + admin + "\r\n");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body)["code"], 601) << bad.body;
  // The query cannot steer the file to another call.
  auto other = csv("c=admin&a=info&act=add&adminname=evil&password=Ev1l-Pass-99",
                   "Authorization: Bearer " + admin + "\r\n");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(Post(port, "token=" + admin + "&" +
                           FormOf({{"c", "admin"}, {"a", "info"}, {"act", "view"}, {"id", "evil"}}))
                .value("code", 0),
            101)
      << "no account made";
}

// Turned off, korven writes no trail at all and reads an empty one; the
// calls are answered as ever.
TEST(AuditIntegration, TurnedOffThereIsNoTrail) {
  TempDir dir;
  const int port = testing::UseFreeHttpPort();
  ::setenv("KORVEN_INIT_ADMIN_PWD", "Adm-Secret-Pw-2", 1);
  ::setenv("KORVEN_AUDIT_ENABLED", "false", 1);
  ChildProcess korven({KORVEN_BIN}, dir.path(), "korven");
  ::unsetenv("KORVEN_AUDIT_ENABLED");
  ::unsetenv("KORVEN_INIT_ADMIN_PWD");
  ASSERT_TRUE(WaitUntil([&] { return RawHttpClient(port).connected(); }, std::chrono::seconds(30)))
      << ChildProcess::SlurpLog(dir / "korven.log");
  const std::string admin = Login(port, "admin", "Adm-Secret-Pw-2");
  ASSERT_FALSE(admin.empty());
  json added = Post(port, "c=term&token=" + admin + "&" +
                              FormOf({{"a", "tag"}, {"act", "add"}, {"gname", "untracked"}}));
  EXPECT_TRUE(Answered200(added)) << added;
  json page =
      Post(port, "token=" + admin + "&" + FormOf({{"c", "admin"}, {"a", "audit"}, {"act", "lst"}}));
  EXPECT_EQ(page["code"], 200) << page;
  EXPECT_EQ(page["count"], 0) << page;
  EXPECT_EQ(page["data"], json::array()) << page;
  korven.Signal(SIGTERM);
  EXPECT_EQ(korven.WaitFor(std::chrono::seconds(20)), 0);
  EXPECT_EQ(AuditText(dir / "audit"), "");
  EXPECT_NE(ChildProcess::SlurpLog(dir / "korven.log").find("审计记录已关闭"), std::string::npos);
}

}  // namespace
}  // namespace korven
