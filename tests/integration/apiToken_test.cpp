// API tokens on the real korven binary: made through the API, used as
// bearer tokens on the management API, the event stream and a device
// route, refused anywhere else and once revoked, and never written to the
// log or the audit trail.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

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
using testing::RawResponse;
using testing::TempDir;
using testing::WaitUntil;

// Refused tokens count against their host like failed logins: the calls
// meant to be refused come from a host of their own, so that the good
// tokens' host is never locked.
constexpr const char* kGuesser = "127.0.0.2";

// A form posted to `target` with `headers` (each ending in CRLF), from
// `source` (null: 127.0.0.1).
RawResponse Post(int port, const std::string& target, const std::string& form,
                 const std::string& headers = "", const char* source = nullptr) {
  return RawHttpClient(port, "127.0.0.1", source)
      .Request("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(form.size()) + "\r\n\r\n" + form);
}

json Answer(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

std::string AllFiles(const fs::path& dir) {
  std::string all;
  if (!fs::exists(dir)) return all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) all += ChildProcess::Slurp(e.path().string());
  }
  return all;
}

TEST(ApiTokenIntegration, MadeUsedRevokedAndNeverWrittenDown) {
  TempDir dir;
  const int port = testing::UseFreeHttpPort();
  ::setenv("KORVEN_INIT_ADMIN_PWD", "Adm-Secret-Pw-1", 1);
  ChildProcess korven({KORVEN_BIN}, dir.path(), "korven");
  ASSERT_TRUE(WaitUntil([&] { return RawHttpClient(port).connected(); }, std::chrono::seconds(30)))
      << ChildProcess::SlurpLog(dir / "korven.log");
  json login = Answer(Post(port, "/ajax.php",
                           FormOf({{"c", "home"},
                                   {"a", "login"},
                                   {"adminname", "admin"},
                                   {"password", "Adm-Secret-Pw-1"}})));
  ASSERT_EQ(login["code"], 200) << login;
  const std::string admin = login["data"]["token"];

  auto make = [&](const std::string& scope) {
    json r = Answer(Post(port, "/ajax.php",
                         FormOf({{"c", "admin"},
                                 {"a", "token"},
                                 {"act", "add"},
                                 {"name", "pipeline " + scope},
                                 {"scope", scope},
                                 {"token", admin}})));
    EXPECT_EQ(r["code"], 200) << r;
    return std::pair<std::string, std::string>(r["data"].value("token", ""),
                                               r["data"].value("id", ""));
  };
  const auto [operate, operate_id] = make("operate");
  const auto [read, read_id] = make("read");
  const auto [metrics, metrics_id] = make("metrics");
  ASSERT_EQ(operate.rfind("kvt_", 0), 0u);
  ASSERT_EQ(read.rfind("kvt_", 0), 0u);

  // The management API, as a bearer token only.
  const std::string check = FormOf({{"c", "home"}, {"a", "check"}});
  json ok = Answer(Post(port, "/ajax.php", check, Bearer(operate)));
  EXPECT_EQ(ok["code"], 200) << ok;
  EXPECT_EQ(ok["data"]["adminname"], "admin");
  json in_query = Answer(Post(port, "/ajax.php?token=" + operate, check, "", kGuesser));
  EXPECT_EQ(in_query["code"], 401) << in_query;
  json in_form = Answer(Post(port, "/ajax.php", check + "&token=" + operate, "", kGuesser));
  EXPECT_EQ(in_form["code"], 401) << in_form;
  json denied = Answer(Post(port, "/ajax.php",
                            FormOf({{"c", "admin"},
                                    {"a", "token"},
                                    {"act", "add"},
                                    {"name", "escalate"},
                                    {"scope", "admin"}}),
                            Bearer(read)));
  EXPECT_EQ(denied["msg"], "Access denied") << denied;

  // A device route: "read" stops at the scope, "operate" passes it (the
  // device itself is not there).
  const std::string device = "GET /proxy/info/127.0.0.1 HTTP/1.1\r\nHost: t\r\n";
  RawResponse by_read = RawHttpClient(port).Request(device + Bearer(read) + "\r\n");
  EXPECT_NE(by_read.body.find("Access denied"), std::string::npos) << by_read.body;
  RawResponse by_operate = RawHttpClient(port).Request(device + Bearer(operate) + "\r\n");
  EXPECT_EQ(by_operate.body.find("Access denied"), std::string::npos) << by_operate.body;
  EXPECT_EQ(by_operate.body.find("Token error"), std::string::npos) << by_operate.body;

  // The share: uploads and the file API want "operate".
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"n.txt\"\r\n\r\n"
      "bytes\r\n--B--\r\n";
  auto upload = [&](const std::string& target, const std::string& auth,
                    const char* source = nullptr) {
    return RawHttpClient(port, "127.0.0.1", source)
        .Request("POST " + target + " HTTP/1.1\r\nHost: t\r\n" + auth +
                 "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  EXPECT_EQ(upload("/upload", Bearer(read)).status, 403);
  EXPECT_EQ(upload("/upload?token=" + operate, "", kGuesser).status, 401);
  RawResponse uploaded = upload("/upload", Bearer(operate));
  EXPECT_EQ(uploaded.status, 200) << uploaded.body;
  const std::string list = "GET /api?act=list_dir&path=/ HTTP/1.1\r\nHost: t\r\n";
  EXPECT_EQ(RawHttpClient(port).Request(list + Bearer(read) + "\r\n").status, 403);
  EXPECT_EQ(RawHttpClient(port).Request(list + Bearer(operate) + "\r\n").status, 200);
  EXPECT_EQ(RawHttpClient(port, "127.0.0.1", kGuesser)
                .Request(RawHttpClient::Get("/api?act=list_dir&path=/&token=" + operate))
                .status,
            401);

  // The event stream: open with the read token, refused in the query.
  EXPECT_EQ(RawHttpClient(port, "127.0.0.1", kGuesser)
                .Request(RawHttpClient::Get("/events?token=" + read))
                .status,
            401);
  RawHttpClient stream(port);
  stream.Send(RawHttpClient::Get("/events?heartbeat=5", Bearer(read)));
  RawResponse head;
  ASSERT_TRUE(stream.ReadHead(head));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-type"), "text/event-stream");

  // "metrics" reaches no route yet.
  EXPECT_EQ(RawHttpClient(port).Request(RawHttpClient::Get("/events", Bearer(metrics))).status,
            403);
  EXPECT_EQ(Answer(Post(port, "/ajax.php", check, Bearer(metrics)))["msg"], "Access denied");

  // Revoking the read token ends its stream and every later use.
  json del = Answer(Post(
      port, "/ajax.php",
      FormOf({{"c", "admin"}, {"a", "token"}, {"act", "del"}, {"id", read_id}, {"token", admin}})));
  EXPECT_EQ(del["code"], 200) << del;
  EXPECT_TRUE(WaitUntil([&] { return stream.AtEnd(); }, std::chrono::seconds(10)))
      << "the revoked token's stream stays open";
  EXPECT_EQ(Answer(Post(port, "/ajax.php", check, Bearer(read), kGuesser))["code"], 401);
  EXPECT_EQ(RawHttpClient(port, "127.0.0.1", kGuesser)
                .Request(RawHttpClient::Get("/events", Bearer(read)))
                .status,
            401);
  // The guesser's host is locked by now, even for a good token; the others
  // are not.
  EXPECT_EQ(Answer(Post(port, "/ajax.php", check, Bearer(operate), kGuesser))["code"], 401);
  EXPECT_EQ(Answer(Post(port, "/ajax.php", check, Bearer(operate)))["code"], 200);
  json listed =
      Answer(Post(port, "/ajax.php", FormOf({{"c", "admin"}, {"a", "token"}, {"act", "lst"}}),
                  Bearer(operate)));
  ASSERT_EQ(listed["code"], 200) << listed;
  ASSERT_EQ(listed["data"].size(), 2u) << listed;
  for (const json& t : listed["data"]) {
    EXPECT_NE(t["id"], read_id);
    if (t["id"] == operate_id) {
      EXPECT_EQ(t["last_ip"].get<std::string>().rfind("127.0.0.1", 0), 0u) << t;
    }
  }

  korven.Signal(SIGTERM);
  EXPECT_EQ(korven.WaitFor(std::chrono::seconds(20)), 0);
  // Neither text (nor its secret part) is in the log, the trail or any
  // store; the trail has the acts.
  const std::string log = ChildProcess::SlurpLog(dir / "korven.log");
  const std::string audit = AllFiles(dir / "audit");
  const std::string config = AllFiles(dir / "config");
  for (const std::string& text : {operate, read, metrics}) {
    const std::string secret = text.substr(4);
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(audit.find(secret), std::string::npos);
    EXPECT_EQ(config.find(secret), std::string::npos);
  }
  EXPECT_NE(audit.find("\"a\":\"token\""), std::string::npos);
  EXPECT_NE(audit.find(read_id), std::string::npos) << "the revocation names the token's id";
}

}  // namespace
}  // namespace korven
