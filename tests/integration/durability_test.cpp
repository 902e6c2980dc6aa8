// The real korven binary killed with SIGKILL in the middle of bursts of
// changes: every change it answered is there after the restart, and every
// data file still reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "child_process.h"
#include "fleet_fixture.h"
#include "test_http_client.h"
#include "test_util.h"
#include "yamlText.h"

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

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// The answer's JSON, or null when the process went away before answering.
json Post(int port, const std::string& form) {
  RawHttpClient client(port);
  if (!client.connected()) return nullptr;
  RawResponse r = client.Request(
      "POST /ajax.php HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form);
  if (r.status != 200) return nullptr;
  return json::parse(r.body, nullptr, false);
}

bool Answered200(const json& r) { return r.is_object() && r.value("code", 0) == 200; }

std::string Login(int port, const std::string& name, const std::string& pw) {
  json r =
      Post(port, FormOf({{"c", "home"}, {"a", "login"}, {"adminname", name}, {"password", pw}}));
  return Answered200(r) ? r["data"]["token"].get<std::string>() : "";
}

// What the test was told is done, by the answers it got.
struct Acknowledged {
  std::mutex mu;
  std::set<std::string> accounts;
  std::set<std::string> disabled;
  std::map<std::string, std::string> passwords;  // changed ones only
  std::set<std::string> groups;
};

void CollectGroupIds(const json& list, std::set<std::string>& out) {
  if (!list.is_array()) return;
  for (const json& g : list) {
    if (g.contains("id")) out.insert(g["id"].get<std::string>());
    if (g.contains("childs")) CollectGroupIds(g["childs"], out);
  }
}

// Every data file, the per-account ones included, still parses.
void ExpectDataFilesParse(const std::string& config, int cycle) {
  for (const auto& entry : fs::recursive_directory_iterator(config)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.size() < 5 ||
        name.compare(name.size() - 5, 5, ".yaml") != 0 ||
        name.find(".tmp.yaml") != std::string::npos) {
      continue;
    }
    auto doc = ParseYamlText(ChildProcess::Slurp(entry.path().string()));
    EXPECT_TRUE(doc.ok() && doc->is_object()) << "cycle " << cycle << ": " << entry.path();
  }
}

TEST(DurabilityTest, AnsweredChangesSurviveKillNine) {
  const int max_cycles = EnvInt("KORVEN_KILL_CYCLES", 200);
  const auto budget = std::chrono::seconds(EnvInt("KORVEN_KILL_SECONDS", 120));
  const auto deadline = std::chrono::steady_clock::now() + budget;
  // Another build's binary, to see this test fail on code without the journal.
  const std::string bin =
      std::getenv("KORVEN_KILL_BIN") ? std::getenv("KORVEN_KILL_BIN") : KORVEN_BIN;

  TempDir dir;
  const int port = testing::UseFreeHttpPort();
  ::setenv("KORVEN_INIT_ADMIN_PWD", "adm pass", 1);
  Acknowledged acked;
  std::mt19937 rng(20240611);
  std::atomic<int> serial{0};
  int cycles = 0;
  size_t changes = 0;

  // Each round checks what the rounds before were answered, then (but in the
  // last round) bursts changes and kills the process.
  for (;; ++cycles) {
    const bool last = cycles >= max_cycles || std::chrono::steady_clock::now() >= deadline;
    ChildProcess korven({bin}, dir.path(), "korven");
    ASSERT_TRUE(
        WaitUntil([&] { return RawHttpClient(port).connected(); }, std::chrono::seconds(30)))
        << ChildProcess::SlurpLog(dir / "korven.log");
    const std::string admin = Login(port, "admin", "adm pass");
    ASSERT_FALSE(admin.empty()) << "cycle " << cycles;

    // What the previous cycles were answered is all there.
    {
      ExpectDataFilesParse(dir / "config", cycles);
      json list =
          Post(port, "c=admin&token=" + admin + "&" + FormOf({{"a", "lst"}, {"limit", "1000000"}}));
      ASSERT_TRUE(list.is_object() && list["data"].is_array()) << list;
      std::map<std::string, int> status;
      for (const json& a : list["data"]) status[a["id"].get<std::string>()] = a["status"];
      std::set<std::string> groups;
      CollectGroupIds(Post(port, "c=term&token=" + admin + "&" +
                                     FormOf({{"a", "tag"}, {"act", "view"}}))["data"],
                      groups);
      std::lock_guard lock(acked.mu);
      for (const std::string& u : acked.accounts) {
        ASSERT_TRUE(status.count(u)) << "cycle " << cycles << ": account " << u << " is gone";
        EXPECT_EQ(status[u], acked.disabled.count(u) ? 0 : 1) << "cycle " << cycles << ": " << u;
      }
      for (const std::string& g : acked.groups) {
        EXPECT_TRUE(groups.count(g)) << "cycle " << cycles << ": group " << g << " is gone";
      }
      // Passwords: the ones changed in the last cycle (each was checked once
      // already when it was older).
      for (const auto& [u, pw] : acked.passwords) {
        if (pw.rfind("p1-" + std::to_string(cycles - 1) + "-", 0) != 0) continue;
        EXPECT_FALSE(Login(port, u, pw).empty())
            << "cycle " << cycles << ": " << u << " lost its new password";
      }
      if (::testing::Test::HasFailure()) break;
    }
    if (last) {
      korven.Signal(SIGTERM);
      EXPECT_EQ(korven.WaitFor(std::chrono::seconds(20)), 0);
      break;
    }

    // The burst: two writers, each on its own accounts, until the kill.
    std::atomic<bool> stop{false};
    auto writer = [&](int w) {
      std::vector<std::string> mine;
      for (int i = 0; !stop; ++i) {
        const int n = ++serial;
        const std::string u = "u" + std::to_string(w) + "_" + std::to_string(n);
        const std::string form_prefix = "c=admin&token=" + admin + "&";
        switch (i % 4) {
          case 0:
          case 2: {
            json r = Post(port, form_prefix + FormOf({{"a", "info"},
                                                      {"act", "add"},
                                                      {"admin_type", "3"},
                                                      {"adminname", u},
                                                      {"password", "p0"},
                                                      {"realname", u},
                                                      {"status", "1"}}));
            if (Answered200(r)) {
              std::lock_guard lock(acked.mu);
              acked.accounts.insert(u);
              mine.push_back(u);
            }
            break;
          }
          case 1: {
            json r = Post(port, "c=term&token=" + admin + "&" +
                                    FormOf({{"a", "tag"}, {"act", "add"}, {"gname", "g" + u}}));
            if (Answered200(r) && r["data"].contains("id")) {
              std::lock_guard lock(acked.mu);
              acked.groups.insert(r["data"]["id"].get<std::string>());
            }
            break;
          }
          case 3: {
            // Every other account of this writer is disabled, the others get
            // a new password; each account changes once, so an answer in
            // flight at the kill cannot be confused with an answered one.
            if (mine.size() < 2) break;
            const std::string target = mine[mine.size() - 2];
            const bool disable = (i / 4) % 2 == 0;
            const std::string pw = "p1-" + std::to_string(cycles) + "-" + target;
            json r = Post(port, form_prefix + (disable ? FormOf({{"a", "info"},
                                                                 {"act", "edit"},
                                                                 {"adminname", target},
                                                                 {"status", "0"}})
                                                       : FormOf({{"a", "info"},
                                                                 {"act", "edit"},
                                                                 {"adminname", target},
                                                                 {"password", pw}})));
            if (Answered200(r)) {
              std::lock_guard lock(acked.mu);
              if (disable) {
                acked.disabled.insert(target);
              } else {
                acked.passwords[target] = pw;
              }
            }
            mine.erase(mine.end() - 2);
            break;
          }
        }
      }
    };
    std::thread w1(writer, 1), w2(writer, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 700));
    korven.Signal(SIGKILL);
    korven.Wait();
    stop = true;
    w1.join();
    w2.join();
    std::lock_guard lock(acked.mu);
    changes = acked.accounts.size() + acked.groups.size() + acked.disabled.size() +
              acked.passwords.size();
  }
  ::unsetenv("KORVEN_INIT_ADMIN_PWD");
  EXPECT_GT(cycles, 3);
  EXPECT_GT(changes, 0u) << "no change was answered: the test proved nothing";
  std::printf("%d kill cycles, %zu answered changes checked\n", cycles, changes);
}

}  // namespace
}  // namespace korven
