#include "audit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "accountMgr.h"
#include "adminAuth.h"
#include "auditIndex.h"
#include "cmsServer.h"
#include "cmsServer_api.h"
#include "config.h"
#include "ctr_call.h"
#include "messageMgr.h"
#include "nodeMgr.h"
#include "termMgr.h"
#include "test_util.h"

namespace korven {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr int64_t kDay = 86400;
// 2026-12-18 10:00:00 UTC.
constexpr int64_t kNoon = 1797588000;

std::vector<json> Lines(const std::string& path) {
  std::vector<json> out;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

AuditRecord Rec(const std::string& uname, const std::string& act, int code = 200) {
  AuditRecord r;
  r.uname = uname;
  r.utype = ACC_TYPE_OPERATION;
  r.addr = "127.0.0.1:1";
  r.event = "change";
  r.c = "term";
  r.a = "info";
  r.act = act;
  r.nodes = {"n-" + act};
  r.code = code;
  r.msg = code == 200 ? "" : "bad";
  return r;
}

TEST(AuditNames, DirAndFileNames) {
  EXPECT_EQ(AuditDirFor("/x/var/config/"), "/x/var/audit/");
  EXPECT_EQ(AuditDirFor("/x/var/config"), "/x/var/audit/");
  EXPECT_EQ(AuditDirFor("config/"), "audit/");
  EXPECT_EQ(AuditFileName(kNoon), "audit-2026-12-18.jsonl");
  EXPECT_EQ(AuditFileName(0), "audit-1970-01-01.jsonl");
  EXPECT_EQ(AuditFileName(kNoon - 10 * 3600 - 1), "audit-2026-12-17.jsonl");
}

TEST(AuditLogTest, OneLinePerRecordNewestFirstPagedAndFiltered) {
  TempDir dir;
  std::atomic<int64_t> now{kNoon};
  AuditOptions o;
  o.dir = dir / "audit/";
  o.clock = [&] { return now.load(); };
  o.sync_period = std::chrono::milliseconds(0);
  AuditLog log(o);
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(
        log.Append(Rec(i % 2 ? "ops" : "admin", "a" + std::to_string(i), i == 3 ? 404 : 200)));
    now += 60;
  }
  auto lines = Lines(dir / "audit/audit-2026-12-18.jsonl");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["time"], kNoon);
  EXPECT_EQ(lines[0]["uname"], "admin");
  EXPECT_EQ(lines[0]["nodes"], json::array({"n-a0"}));
  EXPECT_EQ(fs::status(dir / "audit").permissions() & fs::perms::all, fs::perms::owner_all);

  AuditQuery all;
  AuditPage p = log.Find(all);
  ASSERT_EQ(p.count, 5);
  ASSERT_EQ(p.lines.size(), 5u);
  EXPECT_EQ(json::parse(p.lines[0])["act"], "a4");
  EXPECT_EQ(json::parse(p.lines[4])["act"], "a0");

  struct Case {
    const char* name;
    AuditQuery q;
    int64_t count;
    std::vector<std::string> acts;  // of the page
  } cases[] = {
      {"page 2 of 2", {.page = 2, .limit = 2}, 5, {"a2", "a1"}},
      {"page beyond", {.page = 9, .limit = 2}, 5, {}},
      {"uname", {.uname = "ops"}, 2, {"a3", "a1"}},
      {"node", {.node = "n-a2"}, 1, {"a2"}},
      {"act", {.act = "a2"}, 1, {"a2"}},
      {"event as act", {.act = "change", .limit = 1}, 5, {"a4"}},
      {"dotted act", {.act = "term.info"}, 5, {"a4", "a3", "a2", "a1", "a0"}},
      {"dotted act, other", {.act = "admin.info"}, 0, {}},
      {"outcome fail", {.outcome = "fail"}, 1, {"a3"}},
      {"outcome code", {.outcome = "404"}, 1, {"a3"}},
      {"outcome ok", {.outcome = "ok", .limit = 1}, 4, {"a4"}},
      {"from", {.from = kNoon + 180}, 2, {"a4", "a3"}},
      {"to", {.to = kNoon + 60}, 2, {"a1", "a0"}},
      {"from and to", {.from = kNoon + 60, .to = kNoon + 120}, 2, {"a2", "a1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuditPage got = log.Find(c.q);
    EXPECT_EQ(got.count, c.count);
    std::vector<std::string> acts;
    for (const auto& line : got.lines) acts.push_back(json::parse(line)["act"]);
    EXPECT_EQ(acts, c.acts);
  }
}

TEST(AuditLogTest, RotatesByDayAndKeepsTheRetention) {
  TempDir dir;
  std::atomic<int64_t> now{kNoon - 3 * kDay};
  AuditOptions o;
  o.dir = dir / "audit/";
  o.clock = [&] { return now.load(); };
  o.sync_period = std::chrono::milliseconds(0);
  o.retention_days = 2;
  // A file from long ago, and one that is no audit file, are there already.
  WriteFile(dir / "audit/audit-2020-01-01.jsonl", "{}\n");
  WriteFile(dir / "audit/notes.txt", "mine\n");
  AuditLog log(o);
  EXPECT_FALSE(fs::exists(dir / "audit/audit-2020-01-01.jsonl"));
  EXPECT_TRUE(fs::exists(dir / "audit/notes.txt"));
  for (int d = 0; d < 4; ++d) {
    ASSERT_FALSE(log.Append(Rec("ops", "d" + std::to_string(d))));
    now += kDay;
  }
  now -= kDay;  // the last record's day: 2026-12-18
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "audit")) names.insert(e.path().filename());
  // Two days kept, today included.
  EXPECT_EQ(names, (std::set<std::string>{"audit-2026-12-17.jsonl", "audit-2026-12-18.jsonl",
                                          "notes.txt"}));
  EXPECT_EQ(Lines(dir / "audit/audit-2026-12-17.jsonl").size(), 1u);
  AuditPage p = log.Find({});
  EXPECT_EQ(p.count, 2);
  // The day changes without a record: the sync task's tick prunes.
  now += 2 * kDay;
  log.Prune();
  EXPECT_EQ(log.Find({}).count, 0);

  // 0 keeps every file.
  o.retention_days = 0;
  now = kNoon;
  WriteFile(dir / "audit/audit-2020-01-01.jsonl", "{}\n");
  AuditLog keep(o);
  EXPECT_TRUE(fs::exists(dir / "audit/audit-2020-01-01.jsonl"));
}

TEST(AuditLogTest, TheSyncTaskRunsOnItsClock) {
  TempDir dir;
  ManualSteadyTime steady;
  AuditOptions o;
  o.dir = dir / "audit/";
  o.clock = [] { return kNoon; };
  o.sync_period = std::chrono::milliseconds(1000);
  o.steady = &steady;
  AuditLog log(o);
  ASSERT_TRUE(steady.AwaitSleepers(1));
  ASSERT_FALSE(log.Append(Rec("ops", "x")));
  steady.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(steady.AwaitSleepers(1));
  EXPECT_EQ(log.Find({}).count, 1);
}

TEST(AuditLogTest, DamagedLinesAreSkippedWithOneWarningPerFile) {
  TempDir dir;
  AuditOptions o;
  o.dir = dir / "audit/";
  o.clock = [] { return kNoon; };
  o.sync_period = std::chrono::milliseconds(0);
  // Yesterday's file: a line that is not JSON, a good one, and a cut end.
  const std::string good =
      R"({"time":)" + std::to_string(kNoon - kDay) + R"(,"uname":"x","act":"old","code":200})";
  WriteFile(dir / "audit/audit-2026-12-17.jsonl",
            "not json\n" + good + "\n{\"time\":\"noon\",\"uname\":5}\n{\"time\":17");
  // Today's file ends in a cut line: the next record starts on its own line.
  WriteFile(dir / "audit/audit-2026-12-18.jsonl", "{\"time\":1797588000,\"un");
  LogCapture capture;
  const int level = RUNTIME_LOG_LEVL;
  RUNTIME_LOG_LEVL = LOG_LEVL_ERROR | LOG_LEVL_WARNING;
  AuditLog log(o);
  ASSERT_FALSE(log.Append(Rec("ops", "new")));
  AuditPage p = log.Find({});
  ASSERT_EQ(p.count, 2);
  EXPECT_EQ(json::parse(p.lines[0])["act"], "new");
  EXPECT_EQ(json::parse(p.lines[1])["act"], "old");
  log.Find({});
  const std::string text = capture.Text();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(count("audit-2026-12-17.jsonl"), 1u) << text;
  EXPECT_EQ(count("audit-2026-12-18.jsonl"), 1u) << text;
  RUNTIME_LOG_LEVL = level;
}

TEST(AuditLogTest, AFailedWriteIsLoggedAndAnnounced) {
  TempDir dir;
  // A file where the directory should be.
  WriteFile(dir / "audit", "in the way");
  MessageManager messages;
  AuditOptions o;
  o.dir = dir / "audit/";
  o.clock = [] { return kNoon; };
  o.sync_period = std::chrono::milliseconds(0);
  o.messages = &messages;
  LogCapture capture;
  AuditLog log(o);
  EXPECT_TRUE(log.Append(Rec("ops", "x")));
  EXPECT_TRUE(log.Append(Rec("ops", "y")));
  EXPECT_NE(capture.Text().find("审计记录写入失败"), std::string::npos);
  auto list = messages.GetAllMessagesList();
  ASSERT_EQ(list.size(), 1u);  // one message however many records failed
  EXPECT_NE(list[0].find(dir / "audit/"), std::string::npos);
  // The way clears: the next record is written and the message withdrawn.
  fs::remove(dir / "audit");
  EXPECT_FALSE(log.Append(Rec("ops", "z")));
  EXPECT_TRUE(messages.GetAllMessagesList().empty());
}

TEST(AuditLogTest, ConcurrentAppendsStayWholeLines) {
  TempDir dir;
  AuditOptions o;
  o.dir = dir / "audit/";
  o.clock = [] { return kNoon; };
  o.sync_period = std::chrono::milliseconds(1);
  AuditLog log(o);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Append(Rec("u" + std::to_string(t), std::to_string(i)));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Lines(dir / "audit/audit-2026-12-18.jsonl").size(), 800u);
  EXPECT_EQ(log.Find({.uname = "u2"}).count, 200);
}

// ---- The index --------------------------------------------------------------

// What Find answered before it had an index: every day file in the range
// read through and every line parsed. The answers of the index are held to
// it. Lines of the fixtures are JSON objects whose members have the kinds
// Encode writes, or are damaged whatever the query reads of them.
bool ScanNamesAny(const json& rec, const std::string& id,
                  const std::unordered_set<std::string>& ids) {
  auto it = rec.find("nodes");
  if (it == rec.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const json& n) {
    return n.is_string() && ((!id.empty() && n == id) || ids.contains(n.get<std::string>()));
  });
}

bool ScanMatches(const json& rec, const AuditQuery& q) {
  const int64_t t = rec.value("time", int64_t{0});
  if (t < q.from || t > q.to) return false;
  if (q.scoped && rec.value("uname", "") != q.scope_uname &&
      !ScanNamesAny(rec, "", q.scope_nodes)) {
    return false;
  }
  if (!q.uname.empty() && rec.value("uname", "") != q.uname) return false;
  if (!q.node.empty() && !ScanNamesAny(rec, q.node, q.descendants)) return false;
  if (!q.act.empty()) {
    if (q.act.find('.') != std::string::npos) {
      const std::string path =
          rec.value("c", "") + "." + rec.value("a", "") + "." + rec.value("act", "");
      if (!path.starts_with(q.act)) return false;
    } else if (rec.value("act", "") != q.act && rec.value("event", "") != q.act) {
      return false;
    }
  }
  if (!q.outcome.empty()) {
    const int64_t code = rec.value("code", int64_t{-1});
    const bool ok = code == 0 || code == 200;
    if (q.outcome == "ok" ? !ok : q.outcome == "fail" ? ok : std::to_string(code) != q.outcome) {
      return false;
    }
  }
  return true;
}

// The day files' records, parsed once for many queries: by file name,
// newest file first, each file's records in file order.
using ParsedTrail = std::vector<std::pair<std::string, std::vector<std::pair<std::string, json>>>>;

ParsedTrail ParseTrail(const std::string& dir) {
  ParsedTrail out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (!name.starts_with("audit-") || !name.ends_with(".jsonl")) continue;
    auto& records = out.emplace_back(name, std::vector<std::pair<std::string, json>>{}).second;
    std::istringstream in(ReadFile(e.path()));
    for (std::string line; std::getline(in, line);) {
      if (in.eof()) break;  // no newline: cut
      auto rec = json::parse(line, nullptr, false);
      if (rec.is_object() && rec.contains("time") && rec["time"].is_number()) {
        records.emplace_back(line, std::move(rec));
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  return out;
}

AuditPage Scan(const ParsedTrail& trail, const AuditQuery& q) {
  // The files of the days in the range only: a record in the file of
  // another day than its time's is not looked for.
  const std::string first = AuditFileName(std::max<int64_t>(q.from, 0));
  const std::string last = AuditFileName(q.to / kDay * kDay);
  std::vector<std::string> all;  // newest first
  for (const auto& [name, records] : trail) {
    if (name < first || name > last) continue;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (ScanMatches(it->second, q)) all.push_back(it->first);
    }
  }
  AuditPage p;
  p.count = static_cast<int64_t>(all.size());
  const int64_t skip = (q.page - 1) * q.limit;
  for (int64_t i = skip; i < p.count && i < skip + q.limit; ++i) p.lines.push_back(all[i]);
  return p;
}

AuditPage Scan(const std::string& dir, const AuditQuery& q) { return Scan(ParseTrail(dir), q); }

// A record of a small fleet: three accounts, eight instances, records that
// name none, one or two of them.
AuditRecord FleetRecord(std::mt19937& rng) {
  static const char* kUnames[] = {"admin", "ops", "ops2", ""};
  static const char* kEvents[] = {"change", "change", "change", "device", "login", "system"};
  static const char* kActs[] = {"add", "del", "edit", "reboot", "grant_expired"};
  static const char* kCs[] = {"term", "admin", "android"};
  auto pick = [&](const auto& list) { return list[rng() % std::size(list)]; };
  AuditRecord r;
  r.uname = pick(kUnames);
  r.event = pick(kEvents);
  r.c = pick(kCs);
  r.a = rng() % 2 ? "info" : "perm";
  r.act = pick(kActs);
  for (unsigned k = rng() % 3; k > 0; --k) r.nodes.push_back("inst-" + std::to_string(rng() % 8));
  static const int kCodes[] = {200, 200, 0, 404, 400, 800000};
  r.code = pick(kCodes);
  r.args = {{"note", "x\ny \"quoted\""}};  // escapes inside a line
  return r;
}

void AppendRaw(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

struct IndexCase {
  const char* name;
  AuditQuery q;
};

std::vector<IndexCase> IndexCases(int64_t day0) {
  return {
      {"all", {}},
      {"page 3 of 7", {.page = 3, .limit = 7}},
      {"a page across days", {.page = 2, .limit = 50}},
      {"page beyond", {.page = 99, .limit = 50}},
      {"uname", {.uname = "ops"}},
      {"empty uname names none", {.uname = "nobody"}},
      {"node", {.node = "inst-3"}},
      {"node and descendants", {.node = "inst-1", .descendants = {"inst-2", "inst-9"}}},
      {"unknown node", {.node = "inst-77"}},
      {"act", {.act = "reboot"}},
      {"event as act", {.act = "login"}},
      {"dotted act", {.act = "term.info"}},
      {"dotted act, a prefix of a name", {.act = "adm"}},
      {"dotted prefix", {.act = "android.perm.ed"}},
      {"ok", {.outcome = "ok"}},
      {"fail", {.outcome = "fail"}},
      {"code", {.outcome = "404"}},
      {"code written otherwise", {.outcome = "0404"}},
      {"from", {.from = day0 + kDay + 600}},
      {"to", {.to = day0 + kDay + 3600}},
      {"one day's hour", {.from = day0 + 2 * kDay + 100, .to = day0 + 2 * kDay + 400}},
      // Both ends are inclusive: records stand at 60 + 37 i seconds into
      // each closed day.
      {"ends at records", {.from = day0 + kDay + 60 + 37 * 3, .to = day0 + kDay + 60 + 37 * 10}},
      {"scoped", {.scoped = true, .scope_uname = "ops", .scope_nodes = {"inst-4", "inst-5"}}},
      {"scoped, no name", {.scoped = true, .scope_nodes = {"inst-6"}}},
      {"everything at once",
       {.from = day0 + 300,
        .uname = "admin",
        .node = "inst-2",
        .descendants = {"inst-7"},
        .act = "term",  // no dot: an act or event of that name
        .outcome = "ok",
        .page = 1,
        .limit = 3}},
      {"node, act and page",
       {.node = "inst-5", .act = "edit", .outcome = "fail", .page = 2, .limit = 2}},
  };
}

void ExpectAsScan(AuditLog& log, const std::string& dir, int64_t day0, const char* when) {
  const ParsedTrail trail = ParseTrail(dir);
  for (const IndexCase& c : IndexCases(day0)) {
    SCOPED_TRACE(std::string(when) + ": " + c.name);
    const AuditPage want = Scan(trail, c.q);
    const AuditPage got = log.Find(c.q);
    EXPECT_EQ(got.count, want.count);
    // The first line that differs, not two pages of them.
    auto [g, w] =
        std::mismatch(got.lines.begin(), got.lines.end(), want.lines.begin(), want.lines.end());
    EXPECT_TRUE(g == got.lines.end() && w == want.lines.end())
        << "line " << (g - got.lines.begin()) << " of " << got.lines.size() << "/"
        << want.lines.size() << ":\n got " << (g != got.lines.end() ? *g : "-") << "\nwant "
        << (w != want.lines.end() ? *w : "-");
  }
}

// Whether `sidecar` is whole and belongs to day file `day_file` as it is.
bool SidecarValid(const std::string& sidecar, const std::string& day_file) {
  struct stat st {};
  if (::stat(day_file.c_str(), &st) != 0) return false;
  int fd = ::open(sidecar.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = audit_index::LoadSidecar(fd, audit_index::KeyOf(st)) != nullptr;
  ::close(fd);
  return ok;
}

TEST(AuditIndexTest, AnswersAsAPlainScanThroughDamageEditsAndBrokenSidecars) {
  TempDir dir;
  const std::string adir = dir / "audit/";
  const int64_t day0 = kNoon - 3 * kDay - 10 * 3600;  // midnight three days back
  std::atomic<int64_t> now{day0};
  AuditOptions o;
  o.dir = adir;
  o.clock = [&] { return now.load(); };
  o.sync_period = std::chrono::milliseconds(0);
  std::mt19937 rng(7);
  auto day_file = [&](int d) { return adir + AuditFileName(day0 + d * kDay); };
  auto sidecar = [&](int d) {
    return adir + audit_index::SidecarName(AuditFileName(day0 + d * kDay));
  };
  {
    // Three closed days, each with damage between its records; the last
    // one ends in a cut line.
    AuditLog writer(o);
    for (int d = 0; d < 3; ++d) {
      now = day0 + d * kDay + 60;
      for (int i = 0; i < 90; ++i) {
        ASSERT_FALSE(writer.Append(FleetRecord(rng)));
        now += 37;
        if (i == 30) {
          AppendRaw(day_file(d),
                    "not json\n\n[1,2]\n{\"time\":\"noon\",\"uname\":\"ops\"}\n"
                    "{\"time\":" +
                        std::to_string(now.load()) +
                        ",\"uname\":\"a\",\"uname\":\"ops\",\"nodes\":[1,\"inst-3\",[\"inst-4\"]],"
                        "\"act\":\"edit\",\"code\":404}\n"
                        "{\"time\":" +
                        std::to_string(now.load()) +
                        ",\"nodes\":\"inst-3\",\"act\":\"reboot\"}\n{\"time\":5,\"unam\n");
        }
      }
    }
    AppendRaw(day_file(2), "{\"time\":" + std::to_string(now.load()) + ",\"uname\":\"op");
  }
  now = day0 + 3 * kDay + 60;
  // Today: records, lines written by another hand, and a line being written.
  AuditLog log(o);
  for (int i = 0; i < 40; ++i) {
    ASSERT_FALSE(log.Append(FleetRecord(rng)));
    now += 11;
    if (i == 20) AppendRaw(day_file(3), "garbage\n");
  }
  AppendRaw(day_file(3), "{\"time\":" + std::to_string(now.load()) + ",\"act\":\"reb");

  ExpectAsScan(log, adir, day0, "first queries");
  for (int d = 0; d < 3; ++d) EXPECT_TRUE(SidecarValid(sidecar(d), day_file(d))) << d;
  EXPECT_FALSE(fs::exists(sidecar(3))) << "today's index is in memory";
  ExpectAsScan(log, adir, day0, "from the sidecars");

  // A closed day edited by hand after its sidecar was written: lines
  // removed, a node renamed, a line added.
  {
    std::string text = ReadFile(day_file(1));
    text.erase(0, text.find('\n', text.find('\n', text.find('\n') + 1) + 1) + 1);
    for (size_t at; (at = text.find("inst-3")) != std::string::npos;) text.replace(at, 6, "inst-9");
    WriteFile(day_file(1),
              text + ReadFile(day_file(0)).substr(0, ReadFile(day_file(0)).find('\n') + 1));
  }
  ExpectAsScan(log, adir, day0, "after a hand edit");
  EXPECT_TRUE(SidecarValid(sidecar(1), day_file(1)));

  // Sidecars broken by hand: another day's, garbage, cut short.
  fs::copy_file(sidecar(0), sidecar(2), fs::copy_options::overwrite_existing);
  WriteFile(sidecar(0), std::string(5000, '\x5a'));
  {
    const std::string whole = ReadFile(sidecar(1));
    WriteFile(sidecar(1), whole.substr(0, whole.size() / 2));
  }
  ExpectAsScan(log, adir, day0, "broken sidecars");
  for (int d = 0; d < 3; ++d) EXPECT_TRUE(SidecarValid(sidecar(d), day_file(d))) << d;
  // Cut short in place while its tables are held: found wanting, built
  // anew.
  ::truncate(sidecar(2).c_str(), 200);
  ExpectAsScan(log, adir, day0, "a sidecar cut in place");
  ::truncate(sidecar(2).c_str(), 0);
  ExpectAsScan(log, adir, day0, "an empty sidecar");

  // Today goes on: the line being written is finished by another hand,
  // then records follow; today's file is cut short by hand.
  AppendRaw(day_file(3), "oted\"}\n");
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(log.Append(FleetRecord(rng)));
  ExpectAsScan(log, adir, day0, "today grew");
  {
    const std::string text = ReadFile(day_file(3));
    ASSERT_EQ(::truncate(day_file(3).c_str(), static_cast<off_t>(text.size() / 2)), 0);
  }
  ExpectAsScan(log, adir, day0, "today cut short");
  ASSERT_FALSE(log.Append(FleetRecord(rng)));
  ExpectAsScan(log, adir, day0, "a record after the cut");
  // Today's file replaced by hand: read as it is.
  WriteFile(day_file(3) + ".new", ReadFile(day_file(2)));
  fs::rename(day_file(3) + ".new", day_file(3));
  ExpectAsScan(log, adir, day0, "today replaced");

  // A second log over the same files (a restart) answers alike from the
  // sidecars it finds, and writes the missing one at start.
  fs::remove(sidecar(1));
  AuditLog again(o);
  EXPECT_EQ(again.IndexClosedDays(), 1);
  EXPECT_TRUE(SidecarValid(sidecar(1), day_file(1)));
  ExpectAsScan(again, adir, day0, "after a restart");
}

TEST(AuditIndexTest, QueriesRaceAppendsAcrossADayChange) {
  TempDir dir;
  const std::string adir = dir / "audit/";
  const int64_t midnight = kNoon + 14 * 3600;
  std::atomic<int64_t> now{midnight - 30};
  AuditOptions o;
  o.dir = adir;
  o.clock = [&] { return now.load(); };
  o.sync_period = std::chrono::milliseconds(1);  // the real sync task closes the day
  AuditLog log(o);
  constexpr int kWriters = 3, kPerWriter = 400;
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        AuditRecord r = Rec("w" + std::to_string(w), "a" + std::to_string(i));
        r.nodes = {"inst-" + std::to_string(i % 5)};
        log.Append(r);
        ++written;
        if (w == 0 && i == kPerWriter / 2) now = midnight + 5;  // the day changes
      }
    });
  }
  std::atomic<int> bad{0};
  for (int reader = 0; reader < 2; ++reader) {
    threads.emplace_back([&, reader] {
      while (!done) {
        const int before = written.load();
        AuditQuery q;
        if (reader == 1) q.node = "inst-2";
        q.limit = 50;
        AuditPage p = log.Find(q);
        const int after = written.load();
        // A record is on disk a moment before its writer counts it.
        const int64_t lo = reader == 1 ? 0 : before, hi = after + kWriters;
        if (p.count < lo || p.count > hi) ++bad;
        for (const std::string& line : p.lines) {
          auto rec = json::parse(line, nullptr, false);
          if (rec.is_discarded() || (reader == 1 && rec["nodes"][0] != "inst-2")) ++bad;
        }
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(bad, 0);
  // The sync task wrote the closed day's sidecar from memory.
  const std::string yesterday = adir + AuditFileName(midnight - 30);
  const std::string side = adir + audit_index::SidecarName(AuditFileName(midnight - 30));
  for (int i = 0; i < 200 && !SidecarValid(side, yesterday); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(SidecarValid(side, yesterday));
  for (const AuditQuery& q : {AuditQuery{}, AuditQuery{.node = "inst-2", .limit = 1000},
                              AuditQuery{.uname = "w1", .page = 3, .limit = 100}}) {
    const AuditPage got = log.Find(q), want = Scan(adir, q);
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.lines, want.lines);
  }
  EXPECT_EQ(log.Find({}).count, kWriters * kPerWriter);
}

TEST(AuditIndexTest, SidecarsGoWithTheirDayFiles) {
  TempDir dir;
  const std::string adir = dir / "audit/";
  std::atomic<int64_t> now{kNoon - 3 * kDay};
  AuditOptions o;
  o.dir = adir;
  o.clock = [&] { return now.load(); };
  o.sync_period = std::chrono::milliseconds(0);
  o.retention_days = 2;
  AuditLog log(o);
  for (int d = 0; d < 4; ++d) {
    ASSERT_FALSE(log.Append(Rec("ops", "d" + std::to_string(d))));
    now += kDay;
  }
  now -= kDay;
  EXPECT_EQ(log.IndexClosedDays(), 1);  // the day before is the only closed one kept
  // One sidecar whose day file is gone by hand, one temporary left by a
  // crash long ago, one being written now, and a file of someone else's.
  WriteFile(adir + ".audit-2026-11-01.idx", "old");
  WriteFile(adir + ".audit-2026-12-16.idx.tmp.1.0", "crashed");
  fs::last_write_time(adir + ".audit-2026-12-16.idx.tmp.1.0",
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  WriteFile(adir + ".audit-2026-12-17.idx.tmp.1.1", "being written");
  WriteFile(adir + ".audit-notes", "mine");
  log.Prune();
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(adir)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"audit-2026-12-17.jsonl", "audit-2026-12-18.jsonl",
                                          ".audit-2026-12-17.idx", ".audit-2026-12-17.idx.tmp.1.1",
                                          ".audit-notes"}));
  // The next day: yesterday's file and its sidecar go together.
  now += kDay;
  log.Prune();
  names.clear();
  for (const auto& e : fs::directory_iterator(adir)) names.insert(e.path().filename());
  EXPECT_FALSE(names.contains("audit-2026-12-17.jsonl"));
  EXPECT_FALSE(names.contains(".audit-2026-12-17.idx"));
  EXPECT_EQ(log.Find({}).count, 1);
}

// ---- Refused tokens ---------------------------------------------------------

// Records as objects, in file order; an absent file holds none.
std::vector<json> LinesIfAny(const std::string& path) {
  return fs::exists(path) ? Lines(path) : std::vector<json>{};
}

TEST(AuditRefusalsTest, AFloodFromOneHostIsOneRecordWithItsCountOnceTheMinuteCloses) {
  TempDir dir;
  std::atomic<int64_t> now{kNoon + 5};
  AuditOptions o;
  o.dir = dir / "audit/";
  o.clock = [&] { return now.load(); };
  o.sync_period = std::chrono::milliseconds(0);
  AuditLog log(o);
  const std::string file = dir / "audit/audit-2026-12-18.jsonl";
  // Each request of a flood comes on a connection (and port) of its own.
  constexpr int kFlood = 5000;
  for (int i = 0; i < kFlood; ++i) {
    log.TokenRefused("10.0.0.9:" + std::to_string(1024 + i),
                     i % 2 ? TokenRoute::kApi : TokenRoute::kDevice);
  }
  log.TokenRefused("[fe80::1]:443", TokenRoute::kEvents);
  log.TokenRefused("[fe80::1]:444", TokenRoute::kUpload);
  log.TokenRefused("10.0.0.10", TokenRoute::kFiles);
  // The minute is still open: nothing on disk yet.
  log.CloseRefusals(false);
  EXPECT_TRUE(LinesIfAny(file).empty());
  now = kNoon + 61;
  log.CloseRefusals(false);
  auto lines = LinesIfAny(file);
  ASSERT_EQ(lines.size(), 3u);
  // The busiest host first.
  EXPECT_EQ(lines[0]["event"], "token_refused");
  EXPECT_EQ(lines[0]["addr"], "10.0.0.9");
  EXPECT_EQ(lines[0]["count"], kFlood);
  EXPECT_EQ(lines[0]["minute"], kNoon);
  EXPECT_EQ(lines[0]["routes"], "/ajax.php /proxy");
  EXPECT_EQ(lines[0]["code"], 401);
  EXPECT_EQ(lines[0]["msg"], "Token error");
  EXPECT_EQ(lines[0]["uname"], "");
  EXPECT_EQ(lines[1]["addr"], "fe80::1");
  EXPECT_EQ(lines[1]["count"], 2);
  EXPECT_EQ(lines[1]["routes"], "/events /upload");
  EXPECT_EQ(lines[2]["addr"], "10.0.0.10");
  EXPECT_EQ(lines[2]["routes"], "/api");
  // Written once.
  log.CloseRefusals(false);
  EXPECT_EQ(LinesIfAny(file).size(), 3u);
  EXPECT_EQ(log.Find({.act = "token_refused"}).count, 3);

  // A refusal in a later minute closes the one before even when nobody
  // closed it; the still open minute waits, unless everything is closed
  // (shutdown).
  log.TokenRefused("10.0.0.9:1", TokenRoute::kApi);
  now = kNoon + 130;
  log.TokenRefused("10.0.0.9:2", TokenRoute::kApi);
  log.TokenRefused("10.0.0.9:3", TokenRoute::kApi);
  log.CloseRefusals(false);
  lines = LinesIfAny(file);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3]["minute"], kNoon + 60);
  EXPECT_EQ(lines[3]["count"], 1);
  log.CloseRefusals(true);
  lines = LinesIfAny(file);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4]["minute"], kNoon + 120);
  EXPECT_EQ(lines[4]["count"], 2);
}

TEST(AuditRefusalsTest, HostsBeyondTheCapShareOneRecordAndTheLogWritesTheRestWhenItGoes) {
  TempDir dir;
  std::atomic<int64_t> now{kNoon};
  AuditOptions o;
  o.dir = dir / "audit/";
  o.clock = [&] { return now.load(); };
  o.sync_period = std::chrono::milliseconds(0);
  const std::string file = dir / "audit/audit-2026-12-18.jsonl";
  constexpr size_t kCap = AuditLog::kMaxRefusingHosts;
  {
    AuditLog log(o);
    // Many threads at once: every refusal is counted once.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log, t] {
        for (size_t i = 0; i < kCap; ++i) {
          // Threads 0 and 1 name the first kCap hosts, 2 and 3 the next.
          const size_t host = (t / 2) * kCap + i;
          log.TokenRefused(fmt::format("10.{}.{}.{}:9", host >> 16, (host >> 8) & 255, host & 255),
                           TokenRoute::kApi);
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  // The destructor wrote the open minute.
  auto lines = LinesIfAny(file);
  ASSERT_EQ(lines.size(), kCap + 1);
  int64_t total = 0;
  std::set<std::string> hosts;
  for (const json& r : lines) {
    EXPECT_EQ(r["minute"], kNoon);
    total += r["count"].get<int64_t>();
    hosts.insert(r["addr"].get<std::string>());
  }
  EXPECT_EQ(total, static_cast<int64_t>(4 * kCap));
  EXPECT_EQ(hosts.size(), kCap + 1);
  EXPECT_EQ(lines.back()["addr"], "others");
  // Which hosts came first is up to the threads; how many refusals the
  // others made is not: every host beyond the cap refused twice.
  EXPECT_EQ(lines.back()["count"], static_cast<int64_t>(2 * (2 * kCap - kCap)));
}

// ---- The controller kit's records ------------------------------------------

// The process's managers over <tmp>/config/ with an audit trail over
// <tmp>/audit/ on a clock of the test's.
class KitAuditTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    CONFIG_PATH = dir_->path() + "/config/";
    fs::create_directories(CONFIG_PATH);
    INIT_ADMIN_PWD = "Adm1n-Secret-Pw";
    ASSERT_FALSE(Init_cms_obj());
    auto* accounts = Author()->AccountMgr();
    ASSERT_TRUE(accounts->AddAccount(ACC_TYPE_OPERATION, "oper", "Op3r-Secret-Pw", "").ok());
    ASSERT_TRUE(accounts->AddAccount(ACC_TYPE_NORMAL, "user1", "Us3r-Secret-Pw", "").ok());
    AuditOptions o;
    o.dir = AuditDirFor(CONFIG_PATH);
    o.clock = [] { return now_.load(); };
    o.sync_period = std::chrono::milliseconds(0);
    o.messages = SystemMsg();
    log_ = new AuditLog(o);
  }
  static void TearDownTestSuite() {
    delete log_;
    delete dir_;
  }

  static std::string File() { return log_->Dir() + AuditFileName(now_); }
  static size_t LineCount() { return fs::exists(File()) ? Lines(File()).size() : 0; }

  static json Call(std::initializer_list<std::pair<std::string, std::string>> fields,
                   const std::string& from = "127.0.0.1:40000") {
    ApiCall c;
    for (const auto& [k, v] : fields) c.form.Add(k, v);
    c.remote_address = from;
    c.target = "/ajax.php";
    ControllerContext ctx = ControllersContext();
    ctx.audit = log_;
    return json::parse(HandleApiCall(ctx, c));
  }
  static std::string Login(const std::string& name, const std::string& pwd) {
    return Call({{"c", "home"}, {"a", "login"}, {"adminname", name}, {"password", pwd}})["data"]
        .value("token", "");
  }

  static TempDir* dir_;
  static AuditLog* log_;
  static std::atomic<int64_t> now_;
};
TempDir* KitAuditTest::dir_ = nullptr;
AuditLog* KitAuditTest::log_ = nullptr;
std::atomic<int64_t> KitAuditTest::now_{kNoon};

TEST_F(KitAuditTest, CallsAndTheirRecords) {
  const std::string admin = Login("admin", "Adm1n-Secret-Pw");
  const std::string oper = Login("oper", "Op3r-Secret-Pw");
  ASSERT_FALSE(admin.empty());
  ASSERT_FALSE(oper.empty());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string token;
    // The record expected, by its members; null: no record at all.
    json want;
  } cases[] = {
      {"admin adds an account",
       {{"c", "admin"},
        {"a", "info"},
        {"act", "add"},
        {"adminname", "newbie"},
        {"password", "N3wbie-Secret-Pw"},
        {"admin_type", "3"},
        {"status", "1"}},
       admin,
       {{"uname", "admin"},
        {"utype", 1},
        {"event", "change"},
        {"c", "admin"},
        {"a", "info"},
        {"act", "add"},
        {"accounts", {"newbie"}},
        {"nodes", json::array()},
        {"code", 200},
        {"msg", "OK"},
        {"args",
         {{"admin_type", "3"}, {"adminname", "newbie"}, {"password", "***"}, {"status", "1"}}}}},
      {"admin lists accounts: no record", {{"c", "admin"}, {"a", "lst"}}, admin, nullptr},
      {"admin grants two instances",
       {{"c", "admin"},
        {"a", "perm"},
        {"act", "add"},
        {"uname", "user1"},
        {"ptype", "android"},
        {"ids", R"(["i1","i2"])"}},
       admin,
       {{"event", "change"}, {"accounts", {"user1"}}, {"nodes", {"i1", "i2"}}, {"code", 200}}},
      {"admin revokes",
       {{"c", "admin"}, {"a", "perm"}, {"act", "del"}, {"uname", "user1"}, {"ids", R"(["i2"])"}},
       admin,
       {{"act", "del"}, {"accounts", {"user1"}}, {"nodes", {"i2"}}}},
      {"operator adds a device group",
       {{"c", "term"}, {"a", "tag"}, {"act", "add"}, {"gname", "rack 7"}},
       oper,
       {{"uname", "oper"},
        {"utype", 2},
        {"c", "term"},
        {"a", "tag"},
        {"act", "add"},
        {"args", {{"gname", "rack 7"}}},
        {"code", 200}}},
      {"operator deletes an unknown node",
       {{"c", "term"}, {"a", "info"}, {"act", "del"}, {"id", "ghost"}},
       oper,
       {{"nodes", {"ghost"}}, {"code", 404}, {"msg", "设备不存在"}}},
      {"operator searches: no record", {{"c", "term"}, {"a", "search"}}, oper, nullptr},
      {"operator views a node: no record",
       {{"c", "term"}, {"a", "info"}, {"act", "view"}, {"id", "x"}},
       oper,
       nullptr},
      {"operator checks a node: no record",
       {{"c", "term"}, {"a", "info"}, {"act", "check"}, {"id", "x"}},
       oper,
       nullptr},
      {"operator stores customer data",
       {{"c", "system"},
        {"a", "customer_data"},
        {"act", "add"},
        {"dtype", "t"},
        {"name", "n"},
        {"data", R"({"host":"h","secret":"D4ta-Secret","deep":{"password":"D4ta-Pw"}})"}},
       oper,
       {{"c", "system"},
        {"nodes", json::array()},
        {"args",
         {{"data", R"({"deep":{"password":"***"},"host":"h","secret":"***"})"},
          {"dtype", "t"},
          {"name", "n"}}}}},
      {"operator refused an admin act",
       {{"c", "admin"},
        {"a", "info"},
        {"act", "edit"},
        {"adminname", "user1"},
        {"password", "Hijack-Secret-Pw"}},
       oper,
       {{"uname", "oper"},
        {"event", "denied"},
        {"code", 400},
        {"msg", "Access denied"},
        {"accounts", {"user1"}}}},
      {"unknown token: no record",
       {{"c", "term"}, {"a", "info"}, {"act", "del"}, {"id", "x"}},
       "0123",
       nullptr},
      {"operator changes its own password",
       {{"c", "admin"},
        {"a", "info"},
        {"act", "editpwd"},
        {"id", "oper"},
        {"oldpwd", "Op3r-Secret-Pw"},
        {"newpwd", "Op3r-Secret-Pw2"}},
       oper,
       {{"event", "password"},
        {"accounts", {"oper"}},
        {"code", 200},
        {"args", {{"id", "oper"}, {"newpwd", "***"}, {"oldpwd", "***"}}}}},
      {"failed login",
       {{"c", "home"}, {"a", "login"}, {"adminname", "user1"}, {"password", "Wr0ng-Secret-Pw"}},
       "",
       {{"uname", "user1"},
        {"utype", 3},
        {"event", "login"},
        {"throttle", "allowed"},
        {"code", 800000}}},
      {"login check: no record", {{"c", "home"}, {"a", "check"}}, oper, nullptr},
      {"logout",
       {{"c", "home"}, {"a", "login_out"}},
       oper,
       {{"uname", "oper"}, {"event", "logout"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = LineCount();
    ApiCall api;
    for (const auto& [k, v] : c.fields) api.form.Add(k, v);
    if (!c.token.empty()) api.form.Add("token", c.token);
    api.remote_address = "10.1.2.3:5555";
    api.target = "/ajax.php";
    ControllerContext ctx = ControllersContext();
    ctx.audit = log_;
    const json answer = json::parse(HandleApiCall(ctx, api));
    const size_t after = LineCount();
    if (c.want.is_null()) {
      EXPECT_EQ(after, before) << answer;
      continue;
    }
    ASSERT_EQ(after, before + 1) << answer;
    const json rec = Lines(File()).back();
    EXPECT_EQ(rec["time"], now_.load());
    EXPECT_EQ(rec["addr"], "10.1.2.3:5555");
    // The record tells what the answer said.
    EXPECT_EQ(rec["code"], answer["code"]);
    EXPECT_EQ(rec["msg"], answer["msg"]);
    for (const auto& [key, value] : c.want.items())
      EXPECT_EQ(rec[key], value) << key << ": " << rec;
    EXPECT_FALSE(rec["args"].contains("token"));
  }
}

TEST_F(KitAuditTest, ThrottledLoginsAreCountedPerHostAndMinute) {
  // A guessing flood: each try the throttle lets through is a record of its
  // own; those it refuses become one record of the host and minute.
  int allowed = 0;
  for (int i = 0; i < 40; ++i) {
    const size_t before = LineCount();
    Call({{"c", "home"},
          {"a", "login"},
          {"adminname", i % 2 ? "user1" : "admin"},
          {"password", "Gu3ss-Secret"}},
         "10.9.9.9:" + std::to_string(1000 + i));
    if (LineCount() == before + 1) {
      EXPECT_EQ(Lines(File()).back().value("throttle", ""), "allowed");
      ++allowed;
    } else {
      EXPECT_EQ(LineCount(), before);
    }
  }
  ASSERT_GT(allowed, 0);
  ASSERT_LT(allowed, 40) << "the throttle never refused";
  log_->CloseRefusals(true);
  const json rec = Lines(File()).back();
  EXPECT_EQ(rec["event"], "login");
  EXPECT_EQ(rec["throttle"], "refused");
  EXPECT_EQ(rec["addr"], "10.9.9.9");
  EXPECT_EQ(rec["count"], 40 - allowed);
  EXPECT_EQ(rec["minute"], now_.load() / 60 * 60);
  EXPECT_EQ(rec["accounts"], json({"admin", "user1"})) << rec;
}

TEST_F(KitAuditTest, NoSecretReachesTheFiles) {
  const std::string admin = Login("admin", "Adm1n-Secret-Pw");
  Call({{"c", "admin"},
        {"a", "info"},
        {"act", "add"},
        {"adminname", "spy"},
        {"password", "Spy-Secret-Pw-77"},
        {"admin_type", "3"},
        {"token", admin}});
  Call({{"c", "admin"},
        {"a", "info"},
        {"act", "edit"},
        {"adminname", "spy"},
        {"password", "Spy-Secret-Pw-78"},
        {"token", admin}});
  Call({{"c", "system"},
        {"a", "customer_data"},
        {"act", "add"},
        {"dtype", "t"},
        {"data", R"({"api_token":"Tok-Secret-99","x":[{"pwd":"Pwd-Secret-98"}]})"},
        {"client_secret", "Cl-Secret-97"},
        {"token", admin}});
  Call({{"c", "system"},
        {"a", "customer_data"},
        {"act", "add"},
        {"dtype", "t"},
        {"data", R"({"broken json, "password":"Br0ken-Secret-96")"},
        {"token", admin}});
  Call({{"c", "home"}, {"a", "login"}, {"adminname", "spy"}, {"password", "Spy-Secret-Pw-79"}});
  std::string all;
  for (const auto& e : fs::directory_iterator(log_->Dir())) all += ReadFile(e.path());
  ASSERT_NE(all.find("\"spy\""), std::string::npos);
  for (const char* secret :
       {"Spy-Secret-Pw-77", "Spy-Secret-Pw-78", "Spy-Secret-Pw-79", "Tok-Secret-99",
        "Pwd-Secret-98", "Cl-Secret-97", "Br0ken-Secret-96", "Adm1n-Secret-Pw", admin.c_str()}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

TEST_F(KitAuditTest, ReadingTheTrail) {
  const std::string admin = Login("admin", "Adm1n-Secret-Pw");
  ASSERT_TRUE(
      Author()->AccountMgr()->AddAccount(ACC_TYPE_OPERATION, "oper2", "Op3r2-Secret-Pw", "").ok());
  const std::string oper2 = Login("oper2", "Op3r2-Secret-Pw");
  const std::string user = Login("user1", "Us3r-Secret-Pw");
  ASSERT_FALSE(oper2.empty());
  ASSERT_FALSE(user.empty());
  now_ += 10;
  const int64_t t0 = now_;
  Call({{"c", "term"}, {"a", "tag"}, {"act", "add"}, {"gname", "o2 group"}, {"token", oper2}});
  Call({{"c", "term"}, {"a", "tag"}, {"act", "add"}, {"gname", "admin group"}, {"token", admin}});
  auto lst = [&](const std::string& token,
                 std::initializer_list<std::pair<std::string, std::string>> filters) {
    ApiCall c;
    c.form.Add("c", "admin");
    c.form.Add("a", "audit");
    c.form.Add("act", "lst");
    c.form.Add("token", token);
    for (const auto& [k, v] : filters) c.form.Add(k, v);
    c.remote_address = "127.0.0.1:1";
    ControllerContext ctx = ControllersContext();
    ctx.audit = log_;
    return json::parse(HandleApiCall(ctx, c));
  };
  json all = lst(admin, {{"from", std::to_string(t0)}});
  ASSERT_EQ(all["code"], 200) << all;
  EXPECT_EQ(all["msg"], "OK");
  ASSERT_EQ(all["count"], 2) << all;
  EXPECT_EQ(all["data"][0]["uname"], "admin");  // newest first
  EXPECT_EQ(all["data"][1]["uname"], "oper2");
  EXPECT_EQ(lst(admin, {{"from", std::to_string(t0)}, {"uname", "oper2"}})["count"], 1);
  EXPECT_EQ(lst(admin, {{"action", "term.tag"}, {"from", std::to_string(t0)}})["count"], 2);

  // An operator sees its own records only, whatever it asks for.
  json own = lst(oper2, {});
  ASSERT_EQ(own["code"], 200) << own;
  ASSERT_GE(own["count"], 2);  // its login and its group
  for (const json& r : own["data"]) EXPECT_EQ(r["uname"], "oper2");
  EXPECT_EQ(lst(oper2, {{"uname", "admin"}})["count"], 0);

  // A console account may not read the trail at all; the refusal is the
  // admin controller's usual one.
  EXPECT_EQ(lst(user, {}).dump(), R"({"code":400,"data":{},"msg":"Access denied"})");

  // Filters that do not parse name their member.
  struct Bad {
    std::pair<std::string, std::string> field;
    std::string member;
  } bad[] = {
      {{"from", "yesterday"}, "from"},   {{"to", "-5"}, "to"},         {{"to", "12x"}, "to"},
      {{"page", "0"}, "page"},           {{"limit", "5000"}, "limit"}, {{"limit", "ten"}, "limit"},
      {{"outcome", "maybe"}, "outcome"},
  };
  for (const Bad& b : bad) {
    json r = lst(admin, {b.field});
    EXPECT_EQ(r["code"], 601) << r;
    EXPECT_TRUE(r["msg"].get<std::string>().starts_with(b.member + ":")) << r;
  }
  json r = lst(admin, {{"from", "100"}, {"to", "50"}});
  EXPECT_EQ(r["code"], 601);
  EXPECT_TRUE(r["msg"].get<std::string>().starts_with("to:")) << r;
  // Reading is no change: nothing recorded.
  const size_t before = LineCount();
  lst(admin, {});
  EXPECT_EQ(LineCount(), before);
}

// A log of a test's own beside the suite's, on a clock of its own.
struct OwnLog {
  explicit OwnLog(int64_t start) : now(start) {
    AuditOptions o;
    o.dir = dir / "audit/";
    o.clock = [this] { return now.load(); };
    o.sync_period = std::chrono::milliseconds(0);
    log = std::make_unique<AuditLog>(o);
  }
  std::string File() const { return log->Dir() + AuditFileName(now); }
  json Call(std::initializer_list<std::pair<std::string, std::string>> fields,
            const std::string& from = "127.0.0.1:1") {
    ApiCall c;
    for (const auto& [k, v] : fields) c.form.Add(k, v);
    c.remote_address = from;
    c.target = "/ajax.php";
    ControllerContext ctx = ControllersContext();
    ctx.audit = log.get();
    return json::parse(HandleApiCall(ctx, c));
  }

  TempDir dir;
  std::atomic<int64_t> now;
  std::unique_ptr<AuditLog> log;
};

TEST_F(KitAuditTest, RefusedTokensOfTheApiAreCountedNotRecordedOneByOne) {
  OwnLog own(kNoon);
  const std::string admin = Login("admin", "Adm1n-Secret-Pw");
  ASSERT_FALSE(admin.empty());
  constexpr int kRefused = 300;
  for (int i = 0; i < kRefused; ++i) {
    // No token, an unknown one, a blank bearer: all refused alike.
    const std::string token = i % 3 == 0 ? "" : i % 3 == 1 ? std::string(32, 'e') : " ";
    json r = own.Call({{"c", "term"}, {"a", "info"}, {"act", "del"}, {"id", "x"}, {"token", token}},
                      "192.0.2.7:" + std::to_string(2000 + i));
    // The answer is the one it always was.
    ASSERT_EQ(r.dump(), R"({"code":401,"data":{},"msg":"Token error"})");
  }
  // Accepted tokens and public calls are no refusals.
  json listed = own.Call({{"c", "admin"}, {"a", "lst"}, {"token", admin}}, "192.0.2.8:1");
  ASSERT_NE(listed["code"], 401) << listed;
  own.Call({{"c", "home"}, {"a", "login"}, {"adminname", "nobody"}, {"password", "x"}},
           "192.0.2.9:1");
  own.log->CloseRefusals(false);
  std::vector<json> before;
  for (const json& r : Lines(own.File())) before.push_back(r);
  EXPECT_EQ(before.size(), 1u) << "only the failed login, no refusal yet";
  own.now += 60;
  own.log->CloseRefusals(false);
  std::vector<json> refusals;
  for (const json& r : Lines(own.File())) {
    if (r["event"] == "token_refused") refusals.push_back(r);
  }
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0]["addr"], "192.0.2.7");
  EXPECT_EQ(refusals[0]["count"], kRefused);
  EXPECT_EQ(refusals[0]["routes"], "/ajax.php");
  EXPECT_EQ(refusals[0]["minute"], kNoon);
}

TEST_F(KitAuditTest, TheNodeFilterTakesInTheNodesBelow) {
  OwnLog own(kNoon);
  const std::string admin = Login("admin", "Adm1n-Secret-Pw");
  NodeManager& tree = TermMgr()->Tree();
  NodePtr board = tree.CreateNode(CreateInfo(0x1205, "b", "10.9.0.1", "", "aud-board"), nullptr);
  NodePtr core = tree.CreateNode(CreateInfo(0x1205, "c", "10.9.0.2", "", "aud-core"), board);
  tree.CreateNode(CreateInfo(0x404, "i", "", "", "aud-inst"), core);
  tree.CreateNode(CreateInfo(0x404, "o", "", "", "aud-other"), nullptr);
  // One record per node, and one of a node that is gone from the tree.
  for (const char* id : {"aud-board", "aud-core", "aud-inst", "aud-other", "aud-gone"}) {
    AuditRecord r = Rec("admin", std::string("del-") + id);
    r.nodes = {id};
    ASSERT_FALSE(own.log->Append(r));
  }
  struct Case {
    const char* node;
    std::vector<std::string> acts;  // newest first
  } cases[] = {
      {"aud-board", {"del-aud-inst", "del-aud-core", "del-aud-board"}},
      {"aud-core", {"del-aud-inst", "del-aud-core"}},
      {"aud-inst", {"del-aud-inst"}},
      {"aud-other", {"del-aud-other"}},
      {"aud-gone", {"del-aud-gone"}},
      {"aud-none", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    json r = own.Call(
        {{"c", "admin"}, {"a", "audit"}, {"act", "lst"}, {"token", admin}, {"node", c.node}});
    ASSERT_EQ(r["code"], 200) << r;
    EXPECT_EQ(r["count"], c.acts.size());
    std::vector<std::string> acts;
    for (const json& rec : r["data"]) acts.push_back(rec["act"]);
    EXPECT_EQ(acts, c.acts);
  }
  tree.DeleteNode("aud-board");
  tree.DeleteNode("aud-other");
}

// The history of one instance: its grants over time from the trail and
// the store, and its records with what kind of act each was.
TEST_F(KitAuditTest, AnInstancesHistory) {
  OwnLog own(kNoon);
  const std::string admin = Login("admin", "Adm1n-Secret-Pw");
  ASSERT_TRUE(
      Author()->AccountMgr()->AddAccount(ACC_TYPE_NORMAL, "hist2", "H1st2-Secret-Pw", "").ok());
  NodeManager& tree = TermMgr()->Tree();
  NodePtr board = tree.CreateNode(CreateInfo(0x1205, "rack-h", "10.9.1.1", "", "h-board"), nullptr);
  tree.CreateNode(CreateInfo(0x404, "android_h", "10.9.1.5", "", "h-inst"), board);
  auto call = [&](std::initializer_list<std::pair<std::string, std::string>> fields) {
    json r = own.Call(fields);
    own.now += 100;
    return r;
  };
  auto grant = [&](const char* act, const char* uname, int64_t end) {
    return call({{"c", "admin"},
                 {"a", "perm"},
                 {"act", act},
                 {"uname", uname},
                 {"ptype", "android"},
                 {"ids", R"(["h-inst"])"},
                 {"expireat", std::to_string(end)},
                 {"token", admin}});
  };
  // Grants end by the rights' clock, the real one.
  const int64_t real = std::time(nullptr);
  ASSERT_EQ(grant("add", "user1", real + 86400)["code"], 200);
  const int64_t t_hist2 = own.now;
  ASSERT_EQ(grant("add", "hist2", 0)["code"], 200);
  // The end moves; the hold goes on.
  ASSERT_EQ(call({{"c", "admin"},
                  {"a", "perm"},
                  {"act", "edit"},
                  {"uname", "user1"},
                  {"ptype", "android"},
                  {"perms", R"([{"id":"h-inst","expireat":)" + std::to_string(real + 7200) + "}]"},
                  {"token", admin}})["code"],
            200);
  const int64_t t_revoke = own.now;
  ASSERT_EQ(call({{"c", "admin"},
                  {"a", "perm"},
                  {"act", "del"},
                  {"uname", "hist2"},
                  {"ids", R"(["h-inst"])"},
                  {"token", admin}})["code"],
            200);
  // A refused call changes no hold.
  EXPECT_NE(grant("add", "nobody-here", 0)["code"], 200);
  AuditRecord drive = Rec("user1", "call");
  drive.event = "device";
  drive.c = "proxy";
  drive.nodes = {"h-inst"};
  ASSERT_FALSE(own.log->Append(drive));
  AuditRecord gone = Rec("", "instance_gone");
  gone.event = "system";
  gone.nodes = {"h-inst", "h-board"};
  ASSERT_FALSE(own.log->Append(gone));

  auto history = [&](const std::string& token, const std::string& id) {
    return own.Call({{"c", "admin"},
                     {"a", "audit"},
                     {"act", "history"},
                     {"id", id},
                     {"limit", "50"},
                     {"token", token}});
  };
  json h = history(admin, "h-inst");
  ASSERT_EQ(h["code"], 200) << h;
  const json& d = h["data"];
  EXPECT_EQ(d["id"], "h-inst");
  EXPECT_EQ(d["name"], "android_h");
  EXPECT_EQ(d["exists"], true);
  EXPECT_EQ(d["path"], "rack-h / android_h");
  // The ended hold as the trail tells it; the one still held with the
  // store's times (its start by the rights' clock, the real one).
  ASSERT_EQ(d["grants"].size(), 2u) << d["grants"];
  const json& held = d["grants"][0];
  const json& revoked = d["grants"][1];
  EXPECT_EQ(held["uname"], "user1");
  EXPECT_EQ(held["by"], "admin");
  EXPECT_GE(held["start"].get<int64_t>(), real);
  EXPECT_LE(held["start"].get<int64_t>(), std::time(nullptr));
  EXPECT_EQ(held["end"], real + 7200);
  EXPECT_EQ(held["state"], "active");
  EXPECT_EQ(revoked, json({{"uname", "hist2"},
                           {"by", "admin"},
                           {"start", t_hist2},
                           {"end", t_revoke},
                           {"state", "revoked"}}));
  std::vector<std::string> kinds;
  for (const json& r : d["records"]) kinds.push_back(r["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"system", "drive", "grant", "grant", "grant", "grant",
                                             "grant"}));
  EXPECT_EQ(h["count"], 7);

  // Paged like the list.
  json page2 = own.Call({{"c", "admin"},
                         {"a", "audit"},
                         {"act", "history"},
                         {"id", "h-inst"},
                         {"limit", "5"},
                         {"page", "2"},
                         {"token", admin}});
  EXPECT_EQ(page2["count"], 7);
  EXPECT_EQ(page2["data"]["records"].size(), 2u);

  // Once the instance is gone its holds have ended; its records stay.
  tree.DeleteNode("h-board");
  json after = history(admin, "h-inst");
  EXPECT_EQ(after["data"]["exists"], false);
  EXPECT_EQ(after["data"]["path"], "");
  for (const json& g : after["data"]["grants"]) EXPECT_NE(g["state"], "active") << g;
  EXPECT_GE(after["count"], 7);

  // No id, or paging that does not parse: the member is named.
  for (auto fields :
       {std::vector<std::pair<std::string, std::string>>{},
        std::vector<std::pair<std::string, std::string>>{{"id", "h-inst"}, {"limit", "0"}}}) {
    ApiCall c;
    for (auto [k, v] : {std::pair{"c", "admin"}, {"a", "audit"}, {"act", "history"}}) {
      c.form.Add(k, v);
    }
    c.form.Add("token", admin);
    for (const auto& [k, v] : fields) c.form.Add(k, v);
    ControllerContext ctx = ControllersContext();
    ctx.audit = own.log.get();
    json r = json::parse(HandleApiCall(ctx, c));
    EXPECT_EQ(r["code"], 601) << r;
  }
}

// An operator reads its own records and those of the devices in the
// operators' groups (and what is under them), nothing else.
TEST_F(KitAuditTest, AnOperatorSeesItsGroupsDevices) {
  OwnLog own(kNoon);
  const std::string admin = Login("admin", "Adm1n-Secret-Pw");
  ASSERT_TRUE(
      Author()->AccountMgr()->AddAccount(ACC_TYPE_OPERATION, "oper3", "Op3r3-Secret-Pw", "").ok());
  const std::string oper = Login("oper3", "Op3r3-Secret-Pw");
  NodeManager& tree = TermMgr()->Tree();
  NodePtr board = tree.CreateNode(CreateInfo(0x1205, "in", "10.9.2.1", "", "s-board"), nullptr);
  tree.CreateNode(CreateInfo(0x404, "in_i", "10.9.2.5", "", "s-inst"), board);
  tree.CreateNode(CreateInfo(0x1205, "out", "10.9.3.1", "", "s-out"), nullptr);
  auto [group, err] = TermMgr()->Groups().CreateGroup("", "scope group", nullptr);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(TermMgr()->Groups().AddNodesToGroup({"s-board"}, group->Id));
  struct Rec_ {
    const char* uname;
    const char* act;
    const char* node;
  } recs[] = {{"admin", "del", "s-inst"},     // under a group's board: seen
              {"user1", "call", "s-board"},   // the group's board: seen
              {"admin", "del", "s-out"},      // outside every group: not seen
              {"oper3", "edit", "s-out"},     // its own: seen
              {"oper2", "edit", "s-other"}};  // another's elsewhere: not seen
  for (const Rec_& r : recs) {
    AuditRecord rec = Rec(r.uname, r.act);
    rec.nodes = {r.node};
    ASSERT_FALSE(own.log->Append(rec));
  }
  auto lst = [&](const std::string& token) {
    json r = own.Call({{"c", "admin"},
                       {"a", "audit"},
                       {"act", "lst"},
                       {"token", token},
                       {"from", std::to_string(kNoon)},
                       {"to", std::to_string(kNoon)}});
    std::vector<std::string> seen;
    for (const json& rec : r["data"]) seen.push_back(rec["nodes"][0]);
    return seen;
  };
  EXPECT_EQ(lst(oper), (std::vector<std::string>{"s-out", "s-board", "s-inst"}));
  EXPECT_EQ(lst(admin).size(), 5u);
  // The history of a device outside its groups shows its own acts only.
  json h = own.Call(
      {{"c", "admin"}, {"a", "audit"}, {"act", "history"}, {"id", "s-out"}, {"token", oper}});
  ASSERT_EQ(h["code"], 200) << h;
  EXPECT_EQ(h["data"]["exists"], false);
  EXPECT_EQ(h["count"], 1);
  EXPECT_EQ(h["data"]["records"][0]["uname"], "oper3");
  TermMgr()->Groups().DeleteGroup(group->Id);
  tree.DeleteNode("s-board");
  tree.DeleteNode("s-out");
}

// The list as a file: the same filters, one row per record, texts a
// spreadsheet would misread kept as text.
TEST_F(KitAuditTest, TheListAsACsvFile) {
  OwnLog own(kNoon);
  const std::string admin = Login("admin", "Adm1n-Secret-Pw");
  AuditRecord odd = Rec("admin", "edit");
  odd.nodes = {"csv-a", "csv-b"};
  odd.msg = "said \"no\", twice\nand left";
  odd.args = {{"name", "=HYPERLINK(\"x\")"}};
  ASSERT_FALSE(own.log->Append(odd));
  ASSERT_FALSE(own.log->Append(Rec("oper", "other")));
  auto export_csv = [&](std::initializer_list<std::pair<std::string, std::string>> fields,
                        const std::string& token) {
    ApiCall c;
    for (const auto& [k, v] : fields) c.form.Add(k, v);
    c.form.Set("c", "admin");
    c.form.Set("a", "audit");
    c.form.Set("act", "lst");
    c.authorization = "Bearer " + token;
    c.export_csv = true;
    ControllerContext ctx = ControllersContext();
    ctx.audit = own.log.get();
    return HandleApiExport(ctx, c);
  };
  ExportAnswer a = export_csv({{"uname", "admin"}}, admin);
  ASSERT_TRUE(a.attachment) << a.text;
  EXPECT_EQ(a.text,
            "time,uname,utype,addr,event,c,a,act,nodes,accounts,code,msg,args\r\n"
            "2026-12-18T10:00:00Z,admin,2,127.0.0.1:1,change,term,info,edit,csv-a csv-b,,200,"
            "\"said \"\"no\"\", twice\nand "
            "left\",\"{\"\"name\"\":\"\"=HYPERLINK(\\\"\"x\\\"\")\"\"}\"\r\n");
  ExportAnswer bad = export_csv({{"from", "soon"}}, admin);
  EXPECT_FALSE(bad.attachment);
  EXPECT_EQ(bad.code, 601);
  ExportAnswer refused = export_csv({}, "not-a-token");
  EXPECT_FALSE(refused.attachment);
  EXPECT_EQ(refused.code, 401);
}

}  // namespace
}  // namespace korven
