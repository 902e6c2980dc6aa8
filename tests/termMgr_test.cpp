/*
 * Runs a TermManager over a scratch directory against devices that exist only as tables in
 * FakeDevices, then looks at the tree, the node statuses, the events and the audit records. Open
 * connects the manager to the fake devices, the notifier and two hand-driven clocks, one for ages
 * in Unix seconds and one for sleeping loops. A typical test fills the tables, adds a board, waits
 * until the background checks are idle, changes the tables and then runs a check or a probe round
 * itself. The waiting matters because worker threads read the same tables. A probe that gets an
 * answer again can queue a full check, so tests wait again after such rounds.
 */
#include "termMgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "test_audit.h"
#include "stores_testing.h"

namespace korven {
namespace {

using namespace std::chrono_literals;
using stores_testing::FakeClock;
using stores_testing::LogCapture;
using stores_testing::ManualOptions;
using stores_testing::ReadText;
using stores_testing::ScratchDir;
using stores_testing::WriteText;

// Devices as plain data the test changes between checks.
struct FakeDevices {
  // Guards the tables against the worker threads that read them. Tests change them without it
  // while no check is running.
  std::mutex mu;
  // Affects the pings of a full check but not the liveness probes, which have their own list,
  // probe_dead. A test can thus make the two disagree about one device.
  std::set<std::string> unreachable;
  std::map<std::string, std::vector<Z36Core>> cores;         // absent: no list
  std::map<std::string, std::vector<CoreAndroid>> androids;  // absent: no list
  std::set<std::string> env_broken;
  std::string broken_step = kStepImageDownload;     // where a broken env fails
  std::map<std::string, int> list_failures;         // reads that fail before the list is there
  std::function<void(const std::string&)> on_list;  // called before a list is read
  // Atomic, because environment checks count themselves before they take the mutex.
  std::atomic<int> env_running{0}, env_peak{0};
  std::atomic<int> env_calls{0};
  std::chrono::milliseconds env_delay{0};
  // Liveness probes: addresses that do not answer, and a hook called while a
  // round is out (before the results come back).
  std::set<std::string> probe_dead;
  std::function<void(const std::vector<std::string>&)> on_probe;
  std::vector<std::vector<std::string>> probe_rounds;

  // The returned functions keep a pointer to this object, so it has to outlive any manager that
  // uses them.
  TermDevices Make() {
    TermDevices d;
    auto probe = [this](const std::string& ip) -> Result<bool> {
      std::lock_guard lock(mu);
      if (unreachable.count(ip)) return Error("no answer");
      return true;
    };
    d.ping = probe;
    d.ping2 = probe;
    d.ping3 = [this](const std::string& address) -> Result<bool> {
      std::lock_guard lock(mu);
      return !unreachable.count(address.substr(0, address.rfind(':')));
    };
    d.check_core_env = [this](const std::string& ip, std::string* step) -> Error {
      ++env_calls;
      int now = ++env_running;
      // Raises the peak to the current count without a lock. A failed exchange reloads peak, so
      // the loop ends once this thread has stored its count or another has stored one at least as
      // high.
      for (int peak = env_peak.load(); now > peak && !env_peak.compare_exchange_weak(peak, now);) {
      }
      // Sleeps outside the mutex. Held here, it would force the checks into single file and hide
      // whether they overlap.
      std::this_thread::sleep_for(env_delay);
      --env_running;
      std::lock_guard lock(mu);
      if (!env_broken.count(ip)) return Error();
      *step = broken_step;
      // The error wraps a cause, so that a test can see both texts joined in the diagnosis.
      return Error("下载镜像失败，请检查网络！", Error("registry said no"));
    };
    d.get_cores = [this](const std::string& ip) -> std::optional<std::vector<Z36Core>> {
      std::lock_guard lock(mu);
      auto it = cores.find(ip);
      // No entry means that the list could not be read, which differs from an entry with an empty
      // list. The manager must treat the two differently.
      if (it == cores.end()) return std::nullopt;
      return it->second;
    };
    d.probe = [this](const std::vector<std::string>& ips, std::stop_token) {
      // Called before the lock, so a hook may lock the mutex or run a full check that reads the
      // tables. The round is noted after the hook, so inside it probe_rounds counts the earlier
      // rounds only.
      if (on_probe) on_probe(ips);
      std::lock_guard lock(mu);
      probe_rounds.push_back(ips);
      std::vector<TcpProbe> out;
      for (const std::string& ip : ips) {
        TcpProbe p;
        p.outcome = probe_dead.count(ip) ? TcpProbe::kMissed : TcpProbe::kAnswered;
        if (p.outcome == TcpProbe::kMissed) p.reason = "dial tcp " + ip + ":22: connect: refused";
        // One result per address, in the order asked.
        out.push_back(p);
      }
      return out;
    };
    d.get_androids = [this](const std::string& ip) -> std::optional<std::vector<CoreAndroid>> {
      // Called before the lock, so a test can block one check here while others still read the
      // tables.
      if (on_list) on_list(ip);
      std::lock_guard lock(mu);
      // Counts down on each read: with 2, the first two reads fail and the third returns the list.
      // An address without an entry starts at 0 and never fails this way.
      if (list_failures[ip] > 0) {
        --list_failures[ip];
        return std::nullopt;
      }
      auto it = androids.find(ip);
      if (it == androids.end()) return std::nullopt;
      return it->second;
    };
    return d;
  }
};

struct RecordingNotifier final : EventNotifier {
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  void Broadcast(const std::string& type, const std::string& data) override {
    std::lock_guard lock(mu);
    // Parsed at once, so an event whose data is not valid JSON throws here and does not pass
    // unnoticed.
    events.emplace_back(type, nlohmann::json::parse(data));
  }
  void SendToAccount(const std::string&, const std::string&, const std::string&) override {}
  std::vector<std::pair<std::string, nlohmann::json>> Take() {
    std::lock_guard lock(mu);
    // Hands over the events and empties the list in one step. Calling it without using the result
    // discards what came before, which several tests do before the part they watch.
    return std::exchange(events, {});
  }
};

// An instance with working default ports. The slot index also gives the last part of its address,
// so instances with different indexes get different addresses.
CoreAndroid Android(const std::string& id, const std::string& name, int index,
                    const std::string& state = "running") {
  CoreAndroid a;
  a.id = id;
  a.name = name;
  a.ip = "10.1.0." + std::to_string(index);
  a.state = state;
  a.index = index;
  a.api_port = 9082;
  a.ctr_port = 10001;
  a.adb = 5555;
  return a;
}

class TermManagerTest : public ::testing::Test {
 protected:
  void Open(TermOptions options = {}) {
    options.time = &steady_;
    options.unix_now = unix_.AsClock();
    // Without a delay the repeated list reads do not sleep on the manual clock, which nobody would
    // move during a check.
    options.list_retry_delay = 0ms;
    // A value equal to the default counts as not chosen by the test and is replaced.
    if (options.check_workers == TermOptions{}.check_workers) options.check_workers = 4;
    // Probe rounds only where a test asks for them.
    if (options.probe_period == TermOptions{}.probe_period) options.probe_period = 0s;
    // The stores and the manager share one Unix clock, so one Advance ages both.
    auto term = NewTermManager(dir_.path(), ManualOptions(unix_), options);
    ASSERT_TRUE(term.ok()) << term.error().Message();
    term_ = std::move(*term);
    term_->SetDevices(devices_.Make());
    term_->SetRightsDropper([this](const std::string& nid) {
      // The dropper may be called from a worker thread, hence the mutex around the list.
      std::lock_guard lock(dropped_mu_);
      dropped_.push_back(nid);
    });
    term_->Tree().SetEventNotifyer(&notifier_);
  }
  // Returns the first child of that name or null. Tests use names that are unique below one
  // parent.
  NodePtr Child(const NodePtr& parent, const std::string& name) {
    auto found = parent->FindChildsByField("Name", std::string(name));
    return found.empty() ? nullptr : found.front();
  }
  // Adding a board queues its check in the background. Waiting here means the caller sees the
  // outcome of the check, including cores that were discovered and checked in turn. Gives null if
  // the board was refused.
  NodePtr AddAndCheck(const std::string& ttype, const std::string& ip) {
    auto info = term_->Add_term(ttype, ip, "b-" + ip);
    EXPECT_TRUE(info.ok()) << info.error().Message();
    term_->WaitChecksIdle();
    return info.ok() ? term_->Tree().GetNode((*info)->Id()) : nullptr;
  }

  ScratchDir dir_;
  FakeClock unix_;
  ManualSteadyTime steady_;
  FakeDevices devices_;
  RecordingNotifier notifier_;
  std::mutex dropped_mu_;
  std::vector<std::string> dropped_;
  // Declared last and so destroyed first, while the devices, clocks and notifier that it uses
  // still exist.
  std::unique_ptr<TermManager> term_;
};

TEST(TermManagerTypesTest, TypeTextsBecomeNodeTypes) {
  struct Case {
    const char* text;
    int32_t type;
  };
  // The match covers the whole text and ignores case for the types tried: Android9 is no type
  // although android is. An unknown text gives 0. The family names cluster, coreboard and android
  // give a type whose low byte is 0.
  const Case cases[] = {{"z36", 0x0102},     {"Z36", 0x0102},
                        {"single", 0x0203},  {"SINGLE", 0x0203},
                        {"cluster", 0x0100}, {"coreboard", 0x0200},
                        {"android", 0x0400}, {"zeta", 0x0102},
                        {"s9", 0x0203},      {"", 0},
                        {"board", 0},        {"Android9", 0}};
  for (const auto& c : cases) EXPECT_EQ(Trans_ttype_to_ntype(c.text), c.type) << c.text;
}

TEST(TermManagerTypesTest, UnreadableStoreFailsWithTheManagersMessage) {
  // A fault in either file has to fail the whole manager, so the tree must not come up without its
  // groups.
  for (const char* file : {"Terms.yaml", "TGroup.yaml"}) {
    ScratchDir dir;
    FakeClock clock;
    WriteText(dir / file, "key: [unclosed\n");
    LogCapture log;
    auto term = NewTermManager(dir.path(), ManualOptions(clock));
    ASSERT_FALSE(term.ok()) << file;
    EXPECT_EQ(term.error().Message(), "初始化TermManager出错");
    EXPECT_NE(log.Text().find("初始化TermManager出错"), std::string::npos);
  }
}

TEST_F(TermManagerTest, AddTermRefusesBadTypesAddressesAndTakenAddresses) {
  Open();
  ASSERT_TRUE(term_->Add_term("z36", "10.0.0.1", "first").ok());
  struct Case {
    const char* ttype;
    const char* ip;
    const char* error;
    // A category node has the type text as its id and is made before the address is looked up
    // among the taken ones. A bad type or a malformed address is refused earlier and leaves no
    // category behind.
    bool category_created;
  };
  const Case cases[] = {
      {"board", "10.0.0.2", "ttype 无效", false},
      {"single", "10.0.0.256", "IP:10.0.0.256 不是有效的IPv4地址", false},
      {"single", "10.0.0.2;reboot", "IP:10.0.0.2;reboot 不是有效的IPv4地址", false},
      {"single", "host.example", "IP:host.example 不是有效的IPv4地址", false},
      {"Single", "10.0.0.1", "", true},  // message checked below
  };
  for (const Case& c : cases) {
    auto r = term_->Add_term(c.ttype, c.ip, "x");
    ASSERT_FALSE(r.ok()) << c.ttype << " " << c.ip;
    // The text for a taken address includes the id of the holder, known only at run time, so that
    // case is checked after the loop.
    if (*c.error) {
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_EQ(term_->Tree().GetNode(c.ttype) != nullptr, c.category_created) << c.ttype;
  }
  auto taken = term_->Add_term("Single", "10.0.0.1", "x");
  NodePtr holder = term_->HolderOf("10.0.0.1");
  EXPECT_EQ(taken.error().Message(),
            "IP:10.0.0.1 已被设备Name:first ID:" + holder->Info->Id() + "占用");
  EXPECT_EQ(term_->Tree().GetNode("z36")->Childs.Size(), 1u);
  // The type of an added board is its plain type plus 0x2000: 0x0102 becomes 0x2102, just as the
  // 0x0203 of a single board becomes the 8707 seen in other tests.
  EXPECT_EQ(holder->Info->Type(), 0x2102);
}

TEST_F(TermManagerTest, ClusterBoardBringsItsCoresAndTheirInstancesIntoTheTree) {
  Z36Core on{"core-a", "10.0.1.1", "v1", 1, 1}, off{"core-b", "10.0.1.2", "v2", 0, 2};
  // Reported without an id, so it cannot become a node. That is why three reported cores give two
  // children.
  Z36Core nameless{"", "10.0.1.3", "v3", 1, 3};
  devices_.cores["10.0.1.0"] = {on, off, nameless};
  devices_.androids["10.0.1.1"] = {Android("c1", "a1", 1), Android("c2", "a2", 2, "exited")};
  // An empty list and not a missing one, so the check of this core succeeds with no instances.
  devices_.androids["10.0.1.2"] = {};
  Open();
  NodePtr board = AddAndCheck("z36", "10.0.1.0");
  ASSERT_TRUE(board);
  EXPECT_EQ(board->Info->Status(), NS_RELAX);
  ASSERT_EQ(board->Childs.Size(), 2u);
  struct Want {
    const char* id;
    const char* name;
    const char* desc;
    int index;
    size_t instances;
  };
  for (const Want& w :
       {Want{"core-a", "Core_1", "v1", 1, 2}, Want{"core-b", "Core_2", "v2", 2, 0}}) {
    NodePtr core = term_->Tree().GetNode(w.id);
    ASSERT_TRUE(core) << w.id;
    BaseInfoData d = core->Info->Snapshot();
    // The name comes from the index the device reports, not from its id: index 2 gives Core_2.
    EXPECT_EQ(d.Name, w.name);
    EXPECT_EQ(d.Type, 4613);
    EXPECT_EQ(d.Desc, w.desc);
    EXPECT_EQ(d.Index, w.index);
    EXPECT_EQ(d.HIp, "10.0.1.0");
    EXPECT_EQ(d.Status, NS_RELAX) << "checked after discovery";
    EXPECT_EQ(core->Parent(), board);
    EXPECT_EQ(core->Childs.Size(), w.instances);
    EXPECT_EQ(term_->HolderOf(d.Ip), core);
  }
  NodePtr core = term_->Tree().GetNode("core-a");
  EXPECT_EQ(Child(core, "a1")->Info->Status(), NS_RELAX);
  // A container that reports "exited" is kept in the tree as shut down. It is not treated as gone.
  EXPECT_EQ(Child(core, "a2")->Info->Status(), NS_SHUTDOWN);
  EXPECT_EQ(Child(core, "a1")->Info->Type(), 1028);
  // An instance carries the address of the core that runs it, while a core carries the address of
  // its cluster board.
  EXPECT_EQ(Child(core, "a1")->Info->HIp(), "10.0.1.1");

  // The statuses a core goes through, as browsers see them.
  std::vector<int> core_a;
  for (const auto& [type, data] : notifier_.Take()) {
    if (data["data"]["id"] == "core-a") core_a.push_back(data["data"]["status"]);
  }
  // Events of any type are counted, so the list begins with the status at creation. The check that
  // follows passes through two states before the core is normal again.
  EXPECT_EQ(core_a, (std::vector<int>{NS_RELAX, NS_CHECK_IN, NS_CHECK_OK, NS_RELAX}));

  // Reported again after the board's address changed: only HIp moves.
  board->Info->Update([](BaseInfoData& d) { d.Ip = "10.0.1.9"; });
  devices_.cores["10.0.1.9"] = {on};
  // Init_node runs the board's check in the calling thread, but the cores it finds are checked in
  // the background, so the wait is still needed.
  term_->Init_node(board);
  term_->WaitChecksIdle();
  EXPECT_EQ(core->Info->HIp(), "10.0.1.9");
  EXPECT_EQ(core->Parent(), board);
}

TEST_F(TermManagerTest, DiscoveryConflictsAreLoggedAndTheCoreSkipped) {
  Open();
  NodePtr manual = AddAndCheck("single", "10.0.2.1");
  // dup meets a board added by hand and is skipped. shared has a free address and is admitted,
  // which makes it the holder that the core other runs into later.
  devices_.cores["10.0.2.10"] = {Z36Core{"dup", "10.0.2.1", "v", 1, 1},
                                 Z36Core{"shared", "10.0.2.2", "v", 1, 2}};
  devices_.cores["10.0.2.20"] = {Z36Core{"other", "10.0.2.2", "v", 1, 1}};
  LogCapture log;
  // The first board is fully checked before the second is added, so it is certain which of them
  // brings the core at 10.0.2.2.
  NodePtr first = AddAndCheck("z36", "10.0.2.10");
  NodePtr second = AddAndCheck("z36", "10.0.2.20");
  EXPECT_EQ(term_->Tree().GetNode("dup"), nullptr);
  EXPECT_EQ(term_->Tree().GetNode("other"), nullptr);
  EXPECT_EQ(second->Childs.Size(), 0u);
  // The message names the holder and the newcomer with their types in decimal: 8707 is 0x2203 and
  // 512 is 0x0200. The second message has 4613, which is 0x1205, for a holder found by discovery.
  EXPECT_NE(
      log.Text().find("IP:10.0.2.1 已被手工添加的设备[Name:b-10.0.2.1 ID:" + manual->Info->Id() +
                      " Type:8707]占用，当前设备[Name:Core_1 ID:dup Type:512]将忽略"),
      std::string::npos)
      << log.Text();
  EXPECT_NE(log.Text().find("IP:10.0.2.2 已被扫描产生的设备[Name:Core_2 ID:shared Type:4613]"),
            std::string::npos);
}

TEST_F(TermManagerTest, InstancesAreMatchedByNameThenIdThenIndexAndVanishedOnesRemoved) {
  devices_.androids["10.0.3.1"] = {Android("c1", "a1", 1), Android("c2", "a2", 2),
                                   Android("c3", "a3", 3)};
  Open();
  NodePtr board = AddAndCheck("single", "10.0.3.1");
  ASSERT_EQ(board->Childs.Size(), 3u);
  // The ids are kept because rights and groups hang on them. A match must preserve the id,
  // whatever else changed on the device.
  const std::string id1 = Child(board, "a1")->Info->Id(), id2 = Child(board, "a2")->Info->Id();
  const std::string id3 = Child(board, "a3")->Info->Id();
  term_->Groups().CreateGroup("g", "g", nullptr);
  // Puts a3 in a group, so that its removal has a membership to withdraw.
  ASSERT_FALSE(term_->Add_to_group(term_->Groups(), "[\"" + id3 + "\"]", "g"));
  notifier_.Take();

  // a1 renamed (same container), a2 recreated in its slot, a3 gone.
  devices_.androids["10.0.3.1"] = {Android("c1", "renamed", 1), Android("c9", "fresh", 2)};
  // No name matches. The container c1 leads to the old a1, which gets the new name. For fresh
  // neither name nor container is known, but slot 2 belonged to a2, so that node is reused and
  // takes over the container id c9. Nothing leads to a3, so it is removed.
  term_->Init_node(board);
  EXPECT_EQ(Child(board, "renamed")->Info->Id(), id1);
  EXPECT_EQ(Child(board, "fresh")->Info->Id(), id2);
  EXPECT_EQ(Child(board, "fresh")->Info->CId(), "c9");
  EXPECT_EQ(term_->Tree().GetNode(id3), nullptr);
  EXPECT_EQ(board->Childs.Size(), 2u);
  EXPECT_TRUE(term_->Groups().GetSubNodesInfo("g").empty());
  // Compared as a list: the rights are withdrawn once, and for the vanished instance alone.
  EXPECT_EQ(dropped_, std::vector<std::string>{id3});
  int deletes = 0;
  for (const auto& [type, data] : notifier_.Take()) {
    if (type != "delete") continue;
    ++deletes;
    EXPECT_EQ(data["data"]["id"], id3);
    EXPECT_EQ(data["data"]["status"], NS_DELETED);
    EXPECT_EQ(data["pid"], board->Info->Id());
  }
  EXPECT_EQ(deletes, 1);

  // A list that cannot be read touches nothing; an empty list removes all.
  devices_.androids.erase("10.0.3.1");
  // The read fails, which says nothing about the instances, so they stay and the board stays
  // normal. Were it taken as an empty list, a short fault would cost all the rights on them.
  term_->Init_node(board);
  EXPECT_EQ(board->Childs.Size(), 2u);
  EXPECT_EQ(board->Info->Status(), NS_RELAX);
  devices_.androids["10.0.3.1"] = {};
  term_->Init_node(board);
  EXPECT_EQ(board->Childs.Size(), 0u);
}

// A freshly provisioned SDK that needs a moment before it lists: the same
// check still brings its instances; one that never lists leaves them.
TEST_F(TermManagerTest, AListNotReadyAtOnceIsReadAgainWithinTheCheck) {
  devices_.androids["10.0.15.1"] = {Android("c1", "a1", 1)};
  // Two failures still leave a third read within the check, which succeeds. The other board fails
  // three times, which uses up the reads of its check, so it gets no instance.
  devices_.list_failures["10.0.15.1"] = 2;
  devices_.androids["10.0.15.2"] = {Android("c2", "a2", 1)};
  devices_.list_failures["10.0.15.2"] = 3;
  Open();
  EXPECT_EQ(AddAndCheck("single", "10.0.15.1")->Childs.Size(), 1u);
  EXPECT_EQ(AddAndCheck("single", "10.0.15.2")->Childs.Size(), 0u);
}

TEST_F(TermManagerTest, InstancePortsFollowTheAdbRules) {
  struct Case {
    int api, ctr, adb, webrtc, webrtc2;
    int want_api, want_ctr, want_webrtc;
  };
  // Row one: with adb set, missing ports become 9082 and 10001. Row two: with adb at 0 the missing
  // control port is one below the API port, 9000 - 1 = 8999, and a positive webrtc2 of 200 wins
  // over 100. Row three: given ports stay, and a webrtc2 of -1 is passed over. Row four: nothing
  // is set and adb is 0, so the API port stays 0 and the control port becomes -1.
  const Case cases[] = {
      {0, 0, 5555, 100, 0, 9082, 10001, 100},
      {9000, 0, 0, 100, 200, 9000, 8999, 200},
      {9000, 7000, 5555, 100, -1, 9000, 7000, 100},
      {0, 0, 0, 0, 0, 0, -1, 0},
  };
  std::vector<CoreAndroid> list;
  for (size_t i = 0; i < std::size(cases); ++i) {
    CoreAndroid a = Android("c" + std::to_string(i), "p" + std::to_string(i), int(i) + 1);
    a.api_port = cases[i].api;
    a.ctr_port = cases[i].ctr;
    a.adb = cases[i].adb;
    a.webrtc = cases[i].webrtc;
    a.webrtc2 = cases[i].webrtc2;
    list.push_back(a);
  }
  devices_.androids["10.0.4.1"] = list;
  Open();
  NodePtr board = AddAndCheck("single", "10.0.4.1");
  for (size_t i = 0; i < std::size(cases); ++i) {
    NodePtr n = Child(board, "p" + std::to_string(i));
    ASSERT_TRUE(n) << i;
    BaseInfoData d = n->Info->Snapshot();
    EXPECT_EQ(d.Apiport, cases[i].want_api) << i;
    EXPECT_EQ(d.Ctrport, cases[i].want_ctr) << i;
    EXPECT_EQ(d.Webrtc, cases[i].want_webrtc) << i;
  }
}

TEST_F(TermManagerTest, FailedProbesAndChecksKeepTheChildren) {
  devices_.androids["10.0.5.1"] = {Android("c1", "a1", 1)};
  Open();
  NodePtr board = AddAndCheck("single", "10.0.5.1");
  ASSERT_EQ(board->Childs.Size(), 1u);
  struct Case {
    const char* fault;
    int8_t status;
  };
  for (const Case& c : {Case{"unreachable", NS_NET_ERROR}, Case{"env", NS_NONE}}) {
    // Both fault tables are cleared, so that each pass tests a single fault.
    devices_.unreachable.clear();
    devices_.env_broken.clear();
    (std::string(c.fault) == "env" ? devices_.env_broken : devices_.unreachable).insert("10.0.5.1");
    // The device would now report no instances. A check that went on to read the list would remove
    // the child, so the child that remains shows that the check stopped before that step.
    devices_.androids["10.0.5.1"] = {};
    LogCapture log;
    term_->Init_node(board);
    EXPECT_EQ(board->Info->Status(), c.status) << c.fault;
    EXPECT_EQ(board->Childs.Size(), 1u) << c.fault;
    if (c.status == NS_NET_ERROR) {
      // The log shows that the first failed ping led to a second attempt before the board was
      // given up.
      EXPECT_NE(log.Text().find("IP 10.0.5.1 测试出错 no answer，准备再次尝试P2"),
                std::string::npos);
      EXPECT_NE(log.Text().find("IP 10.0.5.1 不通，请检查网络"), std::string::npos);
    }
  }
  // A board that named only its family gets its family's board check.
  const int env_calls = devices_.env_calls;
  NodePtr family = AddAndCheck("coreboard", "10.0.5.2");
  EXPECT_EQ(family->Info->Status(), NS_RELAX);
  // Exactly one more environment check: the bare family type is enough to select the check of a
  // single board. Its instance list cannot be read here, yet the board still ends up normal.
  EXPECT_EQ(devices_.env_calls, env_calls + 1);
  NodePtr android = AddAndCheck("android", "10.0.5.3");
  EXPECT_EQ(android->Info->Status(), NS_RELAX);
}

TEST_F(TermManagerTest, DeleteTermRemovesBoardsAndInstancesOnly) {
  devices_.cores["10.0.6.0"] = {Z36Core{"core", "10.0.6.1", "v", 1, 1}};
  devices_.androids["10.0.6.1"] = {Android("c1", "a1", 1)};
  Open();
  NodePtr board = AddAndCheck("z36", "10.0.6.0");
  NodePtr core = term_->Tree().GetNode("core");
  ASSERT_TRUE(core);
  NodePtr android = Child(core, "a1");
  // A discovered core, a category and an unknown id are ignored without an effect. The four nodes
  // are the category, the board, the core and the instance.
  for (const std::string id : {"core", "z36", "nobody"}) term_->Delete_Term(id);
  EXPECT_EQ(term_->Tree().NodeCount(), 4u);

  term_->Delete_Term(android->Info->Id());
  EXPECT_EQ(core->Childs.Size(), 0u);
  // The device still reports it: back as a new node without rights.
  term_->Init_node(core);
  ASSERT_TRUE(Child(core, "a1"));
  // The held pointer keeps the removed node readable, so its old id can be compared with the new
  // one. Rights given to the old id do not carry over.
  EXPECT_NE(Child(core, "a1")->Info->Id(), android->Info->Id());

  term_->Delete_Term(board->Info->Id());
  EXPECT_EQ(term_->Tree().NodeCount(), 1u) << "the category stays";
  EXPECT_FALSE(term_->HolderOf("10.0.6.0"));
  // The address of the core is released along with that of the board. If either stayed held, the
  // same hardware could not be added again.
  EXPECT_FALSE(term_->HolderOf("10.0.6.1"));
  EXPECT_TRUE(term_->Add_term("z36", "10.0.6.0", "again").ok());
}

// Rights and operator groups lose every instance below a deleted board (for
// a cluster board: below each of its cores), not only the board.
TEST_F(TermManagerTest, DeletingABoardWithdrawsEveryInstanceBelowIt) {
  devices_.cores["10.0.9.0"] = {Z36Core{"dcore", "10.0.9.1", "v", 1, 1}};
  devices_.androids["10.0.9.1"] = {Android("c1", "a1", 1), Android("c2", "a2", 2)};
  devices_.androids["10.0.9.5"] = {Android("c3", "a3", 1)};
  Open();
  NodePtr cluster = AddAndCheck("z36", "10.0.9.0");
  NodePtr single = AddAndCheck("single", "10.0.9.5");
  NodePtr core = term_->Tree().GetNode("dcore");
  ASSERT_TRUE(core);
  ASSERT_EQ(core->Childs.Size(), 2u);
  const std::string a1 = Child(core, "a1")->Info->Id();
  const std::string a2 = Child(core, "a2")->Info->Id();
  const std::string a3 = Child(single, "a3")->Info->Id();
  term_->Groups().CreateGroup("g", "g", nullptr);
  // The core itself is a member too, to show that groups lose it although it is no instance.
  ASSERT_FALSE(term_->Groups().AddNodesToGroup({a1, a2, a3, "dcore"}, "g"));

  struct Case {
    NodePtr board;
    std::set<std::string> dropped;  // withdrawn from the accounts
    std::set<std::string> grouped;  // still in the operators' group after
  };
  // Deleting the cluster board withdraws the board and both instances from the accounts. The core
  // is not among the ids passed to the dropper, but it does leave the group. The cases build on
  // each other: after the first, the members from the cluster are still there.
  const Case cases[] = {
      {single, {single->Info->Id(), a3}, {a1, a2, "dcore"}},
      {cluster, {cluster->Info->Id(), a1, a2}, {}},
  };
  for (const Case& c : cases) {
    {
      // The lock ends before Delete_Term, which calls the dropper that takes the same mutex.
      std::lock_guard lock(dropped_mu_);
      dropped_.clear();
    }
    term_->Delete_Term(c.board->Info->Id());
    std::set<std::string> dropped;
    {
      std::lock_guard lock(dropped_mu_);
      // Collected in a set, so the order of the withdrawals and repeated ids do not matter here.
      dropped.insert(dropped_.begin(), dropped_.end());
    }
    EXPECT_EQ(dropped, c.dropped) << c.board->Info->Name();
    std::set<std::string> grouped;
    for (const BaseInfoPtr& info : term_->Groups().GetSubNodesInfo("g")) {
      grouped.insert(info->Id());
    }
    EXPECT_EQ(grouped, c.grouped) << c.board->Info->Name();
  }
}

TEST_F(TermManagerTest, ListsAndGroupsDecodeTheirIdentifierLists) {
  devices_.androids["10.0.7.1"] = {Android("c1", "a1", 1)};
  devices_.androids["10.0.7.2"] = {Android("c2", "a2", 1), Android("c3", "a3", 2)};
  Open();
  NodePtr b1 = AddAndCheck("single", "10.0.7.1");
  NodePtr b2 = AddAndCheck("single", "10.0.7.2");
  auto roots = term_->Get_term_list("", "");
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->size(), 1u);
  EXPECT_EQ(term_->Get_term_list("single", "")->size(), 2u);
  // The children of both boards come back as one list, one from the first and two from the second.
  auto both = term_->Get_term_list("", "[\"" + b1->Info->Id() + "\",\"" + b2->Info->Id() + "\"]");
  ASSERT_EQ(both->size(), 3u);
  EXPECT_EQ((*both)[0]->Name(), "a1");
  // A node without children gives no list at all, which callers have to tell apart from an empty
  // one.
  EXPECT_FALSE(term_->Get_term_list(Child(b1, "a1")->Info->Id(), "")) << "no children: null";
  LogCapture log;
  EXPECT_EQ(term_->Get_term_list("", "{bad")->size(), 1u) << "undecodable: the roots";
  EXPECT_NE(log.Text().find("参数解码错误 {bad"), std::string::npos);

  term_->Groups().CreateGroup("g", "g", nullptr);
  // Text that does not decode, an empty list and a list of numbers all get the same answer, before
  // the group is looked at.
  for (const char* ids : {"", "[]", "{bad", "[1,2]"}) {
    EXPECT_EQ(term_->Add_to_group(term_->Groups(), ids, "g").Message(), "无效ids") << ids;
    EXPECT_EQ(term_->Del_from_group(term_->Groups(), ids, "g").Message(), "无效ids") << ids;
  }
  // Here the ids decode, so the missing group is what is reported, although the node is unknown as
  // well.
  EXPECT_EQ(term_->Add_to_group(term_->Groups(), "[\"x\"]", "nope").Message(), "分组不存在");
  EXPECT_FALSE(term_->Add_to_group(term_->Groups(), "[\"" + b1->Info->Id() + "\"]", "g"));
  EXPECT_EQ(term_->Groups().GetSubNodesInfo("g").size(), 1u);
  EXPECT_FALSE(term_->Del_from_group(term_->Groups(), "[\"" + b1->Info->Id() + "\"]", "g"));
  EXPECT_TRUE(term_->Groups().GetSubNodesInfo("g").empty());
}

// Checks of one core overlapping from many threads: one node per instance.
TEST_F(TermManagerTest, OverlappingChecksOfOneNodeCreateEachInstanceOnce) {
  std::vector<CoreAndroid> list;
  for (int i = 1; i <= 20; ++i)
    list.push_back(Android("c" + std::to_string(i), "a" + std::to_string(i), i));
  devices_.androids["10.0.8.1"] = list;
  // The first check is made to fail, so the board starts without children and all the creating is
  // left to the overlapping checks.
  devices_.unreachable.insert("10.0.8.1");
  Open();
  NodePtr board = AddAndCheck("single", "10.0.8.1");
  devices_.unreachable.clear();
  // Every check holds the list read a moment, so that unserialised checks
  // would be inside it together.
  std::atomic<int> inside{0}, most_inside{0};
  // Counts how many checks are inside the list read at once and keeps the highest count.
  devices_.on_list = [&](const std::string&) {
    int now = ++inside;
    for (int m = most_inside.load(); now > m && !most_inside.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(5ms);
    --inside;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { term_->Init_node(board); });
  // Half of the checks run in the test's own threads and half through the manager's workers, since
  // both ways must respect the same per-node order.
  for (int i = 0; i < 8; ++i) term_->StartCheck(board);
  // The direct checks are joined first and the queued ones waited for next, so none is left
  // running when the tree is counted.
  for (auto& t : threads) t.join();
  term_->WaitChecksIdle();
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(board->Childs.Size(), 20u);
  // The category, the board and 20 instances. More would mean that two checks had each created a
  // node for the same instance.
  EXPECT_EQ(term_->Tree().NodeCount(), 22u);
}

// Two boards reporting the same core at once, over and over: one core node,
// one held address.
TEST_F(TermManagerTest, TwoBoardsReportingOneCoreAdmitItOnce) {
  // A fresh manager in each round repeats the race, as a single run could miss the bad order.
  for (int round = 0; round < 20; ++round) {
    ScratchDir dir;
    FakeDevices devices;
    // Both boards report the same core id and address, so their checks compete to create one node.
    devices.cores["10.0.9.1"] =
        devices.cores["10.0.9.2"] = {Z36Core{"core", "10.0.9.5", "v", 1, 1}};
    devices.androids["10.0.9.5"] = {};
    auto term = NewTermManager(dir.path(), ManualOptions(unix_));
    ASSERT_TRUE(term.ok());
    (*term)->SetDevices(devices.Make());
    ASSERT_TRUE((*term)->Add_term("z36", "10.0.9.1", "one").ok());
    ASSERT_TRUE((*term)->Add_term("z36", "10.0.9.2", "two").ok());
    (*term)->WaitChecksIdle();
    EXPECT_EQ((*term)->Tree().GetNodesByBigType(NT_BIG_CORE_BOARD).size(), 1u);
    // One address for each board and one for the shared core.
    EXPECT_EQ((*term)->HeldAddressCount(), 3u);
    EXPECT_EQ((*term)->HolderOf("10.0.9.5"), (*term)->Tree().GetNode("core"));
  }
}

// A board removed while its check waits on the device gets no child.
TEST_F(TermManagerTest, ABoardDeletedDuringItsCheckStaysDeleted) {
  devices_.androids["10.0.10.1"] = {Android("c1", "a1", 1)};
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Holds the worker inside the list read until the test lets it go, so the deletion is certain to
  // fall in the middle of the check.
  devices_.on_list = [&](const std::string&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  Open();
  // Added directly and not through AddAndCheck, which would wait for a check that cannot finish
  // yet.
  auto info = term_->Add_term("single", "10.0.10.1", "b");
  ASSERT_TRUE(info.ok());
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // Runs while the check is still blocked. Deleting must not wait for the check, or neither side
  // could go on.
  term_->Delete_Term((*info)->Id());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The released check now comes back with an instance for a board that is gone. It must notice
  // this and create nothing.
  term_->WaitChecksIdle();
  EXPECT_EQ(term_->Tree().NodeCount(), 1u) << "only the category";
  EXPECT_FALSE(term_->HolderOf("10.0.10.1"));
  for (const auto& [type, data] : notifier_.Take()) {
    if (type == "create") {
      EXPECT_NE(data["data"]["name"], "a1");
    }
  }
}

TEST_F(TermManagerTest, ChecksRunOnABoundedNumberOfWorkers) {
  std::vector<Z36Core> cores;
  for (int i = 1; i <= 24; ++i) {
    cores.push_back(Z36Core{"core" + std::to_string(i), "10.0.11." + std::to_string(i), "v", 1, i});
    devices_.androids["10.0.11." + std::to_string(i)] = {};
  }
  devices_.cores["10.0.11.100"] = cores;
  // Makes each environment check last long enough for several to be under way together.
  devices_.env_delay = 5ms;
  TermOptions options;
  options.check_workers = 3;
  Open(options);
  AddAndCheck("z36", "10.0.11.100");
  // One per core. The cluster board has no environment check of its own, so it adds nothing to the
  // count.
  EXPECT_EQ(devices_.env_calls.load(), 24);
  // The upper bound is the configured number of workers. The lower bound below shows that the work
  // was not simply done one by one.
  EXPECT_LE(devices_.env_peak.load(), 3);
  EXPECT_GE(devices_.env_peak.load(), 2) << "checks of different cores overlap";
}

// Start-up: conflicting addresses, then the periodic pass on its schedule.
TEST_F(TermManagerTest, StartUpAdmitsEachAddressOnceAndThePassRechecksByAgeAndStatus) {
  WriteText(dir_ / "Terms.yaml", R"(nodes:
  - info: {id: single, name: single, type: 1}
    childs:
      - info: {id: b1, name: one, ip: 10.0.12.1, type: 8707, status: 2}
        childs: []
      - info: {id: b2, name: two, ip: 10.0.12.1, type: 8707}
        childs: []
      - info: {id: b3, name: three, ip: 10.0.12.3, type: 8707}
        childs: []
)");
  devices_.androids["10.0.12.1"] = {};
  devices_.androids["10.0.12.3"] = {};
  devices_.unreachable.insert("10.0.12.3");
  Open();
  LogCapture log;
  // Admits the stored addresses, queues the first checks and starts the periodic loop, which then
  // sleeps on the steady clock.
  term_->Sync_node_env();
  term_->WaitChecksIdle();
  NodePtr b1 = term_->Tree().GetNode("b1"), b2 = term_->Tree().GetNode("b2");
  NodePtr b3 = term_->Tree().GetNode("b3");
  NodePtr winner = term_->HolderOf("10.0.12.1");
  // Either board may win the shared address, so the test reads who holds it and derives the loser
  // from that.
  NodePtr loser = winner == b1 ? b2 : b1;
  EXPECT_EQ(winner->Info->Status(), NS_RELAX) << "checked whatever its saved status";
  EXPECT_EQ(loser->Info->Status(), NS_IP_ERROR);
  EXPECT_NE(log.Text().find("IP:10.0.12.1 已被设备[Name:" + winner->Info->Name()),
            std::string::npos);
  EXPECT_EQ(b3->Info->Status(), NS_NET_ERROR);

  // Each tick: the unreachable board again; the checked one only once its
  // check is more than 900 seconds old; the loser never.
  devices_.unreachable.clear();
  devices_.unreachable.insert("10.0.12.9");
  // Totals are counted from here, so the checks made at start-up stay out of them.
  const int calls_before = devices_.env_calls.load();
  struct Tick {
    int64_t unix_advance;
    int env_calls;  // more than before, in total
  };
  // Tick one rechecks b3 because it was unreachable, total 1, and it becomes normal. At tick two
  // the last checks are 120 and 60 seconds old, so nothing runs. Tick three adds 900 seconds: the
  // ages are 1020 and 960, both above 900, so two more checks make 3.
  const Tick ticks[] = {{60, 1}, {60, 1}, {900, 3}};
  for (const Tick& t : ticks) {
    // The Unix clock moves first. Moving the steady clock wakes the loop, which then judges the
    // ages by the Unix clock.
    unix_.Advance(t.unix_advance);
    steady_.Advance(60s);
    // When both sleepers are back the pass has been through the nodes, and the wait after it lets
    // the checks it queued finish.
    ASSERT_TRUE(steady_.AwaitSleepers(2)) << "the loop and the cache's clean-up asleep again";
    term_->WaitChecksIdle();
    EXPECT_EQ(devices_.env_calls.load() - calls_before, t.env_calls) << t.unix_advance;
  }
  EXPECT_EQ(b3->Info->Status(), NS_RELAX);
  EXPECT_EQ(loser->Info->Status(), NS_IP_ERROR);
}

TEST_F(TermManagerTest, SearchFiltersCachesAndPages) {
  // With the devices out of reach the checks bring no instances, so the counts depend on the added
  // boards alone.
  for (int i = 1; i <= 12; ++i) devices_.unreachable.insert("10.0.13." + std::to_string(i));
  devices_.unreachable.insert("10.0.14.1");
  Open();
  for (int i = 1; i <= 12; ++i) {
    auto info =
        term_->Add_term("single", "10.0.13." + std::to_string(i), "lab-" + std::to_string(i));
    ASSERT_TRUE(info.ok());
    (*info)->Update([&](BaseInfoData& d) { d.Desc = i == 1 ? "AB desk" : ""; });
  }
  ASSERT_TRUE(term_->Add_term("z36", "10.0.14.1", "zlab").ok());
  term_->WaitChecksIdle();
  GroupPtr g = term_->Groups().CreateGroup("g", "g", nullptr).first;
  for (const char* ip : {"10.0.14.1", "10.0.13.5"}) {
    ASSERT_FALSE(term_->Groups().AddNodeToGroup(term_->HolderOf(ip)->Info, g));
  }

  struct Case {
    const char* ttype;
    const char* stype;
    const char* val;
    const char* gid;
    int64_t page, limit;
    int64_t total;
    std::vector<std::string> names;  // of the page, when checked
    const char* token = "t";
  };
  const Case cases[] = {
      {"single", "name", "AB", "", 1, 20, 12, {}},
      {"single", "desc", "ab", "", 1, 10, 1, {}},
      {"single", "name", "lab-1", "", 1, 10, 4, {}},  // 1, 10, 11, 12
      {"single", "other", "lab", "", 1, 10, 0, {}},
      {"single", "", "", "", 3, 10, 12, {}},  // past the end: the last one
      {"", "", "", "", 1, 10, 2, {}},         // family 0: the category nodes
      {"nothing", "", "", "", 1, 10, 2, {}},
      {"single", "ip", "10.0.13.1", "", 0, 0, 4, {}},
      {"single", "ip", "10.0.13.1", "", -5, -1, 4, {}},
      {"single", "", "", "", INT64_MAX, INT64_MAX, 12, {}},
      {"single", "", "", "g", 1, 10, 1, {"lab-5"}},
      {"z36", "", "", "g", 1, 10, 1, {"zlab"}},
      {"z36", "", "", "nogroup", 1, 10, 0, {}},
  };
  for (const Case& c : cases) {
    // The cases share the token "t" but give different results, so the cache has to tell the
    // filters apart as well as the token.
    auto [total, page] =
        term_->Search_term_list(c.ttype, c.stype, c.val, c.gid, c.page, c.limit, c.token);
    EXPECT_EQ(total, c.total) << c.ttype << "/" << c.stype << "/" << c.val << "/" << c.gid;
    if (!c.names.empty()) {
      std::vector<std::string> names;
      for (const auto& info : page) names.push_back(info->Name());
      EXPECT_EQ(names, c.names);
    }
  }
  // Twelve matches at ten per page fill two pages. Page three does not come back empty but holds
  // the last match alone.
  auto [total, page3] = term_->Search_term_list("single", "", "", "", 3, 10, "fresh");
  ASSERT_EQ(page3.size(), 1u);
  auto [t2, all] = term_->Search_term_list("single", "", "", "", 1, 100, "fresh");
  EXPECT_EQ(page3[0], all.back()) << "the same cached order";
  auto [t3, first] = term_->Search_term_list("single", "", "", "", 1, 0, "fresh");
  // A limit of 0 falls back to ten per page.
  EXPECT_EQ(first.size(), 10u);

  // The token keys the cache: a node added since shows only under a new one.
  {
    std::lock_guard lock(devices_.mu);
    devices_.unreachable.insert("10.0.13.50");
  }
  ASSERT_TRUE(term_->Add_term("single", "10.0.13.50", "lab-50").ok());
  // The new board matches the filter, but the list cached under "fresh" was made before it was
  // added.
  EXPECT_EQ(term_->Search_term_list("single", "", "", "", 1, 10, "fresh").first, 12);
  EXPECT_EQ(term_->Search_term_list("single", "", "", "", 1, 10, "newer").first, 13);
  term_->WaitChecksIdle();
}

// The statuses announced for one node, in order. Creations and deletions are left out.
std::vector<int> StatusesOf(const std::vector<std::pair<std::string, nlohmann::json>>& events,
                            const std::string& id) {
  std::vector<int> out;
  for (const auto& [type, data] : events) {
    if (type == "update" && data["data"]["id"] == id) out.push_back(data["data"]["status"]);
  }
  return out;
}

TEST_F(TermManagerTest, TwoMissedProbesMakeABoardUnreachableAndAnAnswerChecksItAtOnce) {
  devices_.androids["10.0.20.1"] = {Android("c1", "a1", 1)};
  Open();
  NodePtr board = AddAndCheck("single", "10.0.20.1");
  ASSERT_EQ(board->Info->Status(), NS_RELAX);
  const std::string id = board->Info->Id();
  notifier_.Take();

  // Answering probes change nothing and start no check.
  const int checks = devices_.env_calls;
  term_->ProbeRound();
  term_->WaitChecksIdle();
  EXPECT_EQ(devices_.env_calls, checks);
  // An answered probe counts as having seen the device, even though no check ran.
  EXPECT_EQ(term_->Diag(id)->last_seen, unix_.Now());

  devices_.probe_dead.insert("10.0.20.1");
  unix_.Advance(15);
  term_->ProbeRound();
  // The board becomes unreachable at the second miss in a row, so one lost answer does not disturb
  // the browsers.
  EXPECT_EQ(board->Info->Status(), NS_RELAX) << "one miss is no verdict";
  EXPECT_EQ(term_->Diag(id)->misses, 1);
  unix_.Advance(15);
  LogCapture log;
  term_->ProbeRound();
  EXPECT_EQ(board->Info->Status(), NS_NET_ERROR);
  EXPECT_EQ(StatusesOf(notifier_.Take(), id), std::vector<int>{NS_NET_ERROR});
  EXPECT_NE(log.Text().find("IP 10.0.20.1 不通，请检查网络"), std::string::npos);
  NodeDiag diag = *term_->Diag(id);
  EXPECT_EQ(diag.step, "probe");
  EXPECT_EQ(diag.reason, "dial tcp 10.0.20.1:22: connect: refused");
  EXPECT_EQ(diag.last_probe, unix_.Now());
  // The board last answered before the two steps of 15 seconds. A missed probe moves the time of
  // the probe but not the time last seen.
  EXPECT_EQ(diag.last_seen, unix_.Now() - 30);
  // Further misses publish nothing new.
  term_->ProbeRound();
  EXPECT_TRUE(StatusesOf(notifier_.Take(), id).empty());
  EXPECT_EQ(devices_.env_calls, checks);

  // Back: the full check runs at once.
  devices_.probe_dead.clear();
  unix_.Advance(15);
  term_->ProbeRound();
  term_->WaitChecksIdle();
  // The probe just starts the check; the status is the check's verdict. That is why the wait comes
  // before these lines.
  EXPECT_EQ(devices_.env_calls, checks + 1);
  EXPECT_EQ(board->Info->Status(), NS_RELAX);
  diag = *term_->Diag(id);
  EXPECT_EQ(diag.step, "");
  EXPECT_EQ(diag.reason, "");
  EXPECT_EQ(diag.last_check, unix_.Now());
  EXPECT_EQ(diag.misses, 0);
  // A check that found the device gone (0: SSH refused) is redone when the
  // probes answer again after missing.
  devices_.probe_dead = {"10.0.20.1"};
  // One miss is on record when the check below fails, and this miss is what makes the next answer
  // start a new check.
  term_->ProbeRound();
  devices_.env_broken = {"10.0.20.1"};
  devices_.broken_step = kStepSsh;
  term_->Init_node(board);
  ASSERT_EQ(board->Info->Status(), NS_NONE);
  EXPECT_EQ(term_->Diag(board->Info->Id())->step, "SSH");
  devices_.env_broken.clear();
  devices_.probe_dead.clear();
  term_->ProbeRound();
  term_->WaitChecksIdle();
  EXPECT_EQ(board->Info->Status(), NS_RELAX);
  // Three since the start: the check after the board came back, the one that failed at SSH, and
  // the one that the answering probe started.
  EXPECT_EQ(devices_.env_calls, checks + 3);
  // A node at 7 whose probes never missed (its check found it unreachable)
  // is left to the periodic check: no check per probe round.
  devices_.unreachable.insert("10.0.20.1");
  term_->Init_node(board);
  ASSERT_EQ(board->Info->Status(), NS_NET_ERROR);
  term_->ProbeRound();
  term_->WaitChecksIdle();
  // The count did not move: the failed check stopped at its ping, before the environment step, and
  // the probe round started no check.
  EXPECT_EQ(devices_.env_calls, checks + 3);
}

TEST_F(TermManagerTest, WhatTheChecksAndProbesFindIsOnTheTrail) {
  devices_.androids["10.0.21.1"] = {Android("c1", "a1", 1), Android("c2", "a2", 2)};
  Open();
  // Uses the fake Unix clock, so the records carry the test's own time.
  AuditLog audit(testing::TestAuditOptions(dir_.path(), unix_.AsClock()));
  term_->SetAudit(&audit);
  NodePtr board = AddAndCheck("single", "10.0.21.1");
  ASSERT_EQ(board->Childs.Size(), 2u);
  const std::string id = board->Info->Id();
  const std::string gone = Child(board, "a2")->Info->Id();
  auto acts = [&] {
    AuditQuery q;
    q.act = "system";
    q.limit = 100;
    std::vector<std::string> out;
    for (const std::string& line : audit.Find(q).lines) {
      nlohmann::json r = nlohmann::json::parse(line);
      // The log returns the newest record first. Inserting at the front restores the order in
      // which things happened.
      out.insert(out.begin(), r["act"].get<std::string>() + " " + r["nodes"].dump());
    }
    return out;
  };
  // A board that answers is no news; the instances it has are, once.
  const std::string kept = Child(board, "a1")->Info->Id();
  // An instance record names the instance first and its board second, while a record about the
  // board names the board alone.
  const std::vector<std::string> found = {
      "instance_found " + nlohmann::json::array({kept, id}).dump(),
      "instance_found " + nlohmann::json::array({gone, id}).dump()};
  EXPECT_EQ(acts(), found);
  term_->Init_node(board);
  EXPECT_EQ(acts(), found) << "found again";

  // Unreachable after two missed probes (once, however many more miss), back
  // when it answers; the probe's check that follows finds an instance gone.
  devices_.probe_dead.insert("10.0.21.1");
  // Four misses give one record: the change to unreachable is noted, not each miss.
  for (int i = 0; i < 4; ++i) {
    unix_.Advance(15);
    term_->ProbeRound();
  }
  ASSERT_EQ(board->Info->Status(), NS_NET_ERROR);
  // Changed before the board answers again, because the answer starts a check at once and that
  // check has to find a2 gone.
  devices_.androids["10.0.21.1"] = {Android("c1", "a1", 1)};
  devices_.probe_dead.clear();
  unix_.Advance(15);
  term_->ProbeRound();
  term_->WaitChecksIdle();
  ASSERT_EQ(board->Info->Status(), NS_RELAX);
  ASSERT_EQ(board->Childs.Size(), 1u);
  const std::string board_nodes = nlohmann::json::array({id}).dump();
  // The board is noted as reachable when its probe answers, before the check that follows has read
  // the instances.
  EXPECT_EQ(acts(), (std::vector<std::string>{
                        found[0],
                        found[1],
                        "unreachable " + board_nodes,
                        "reachable " + board_nodes,
                        "instance_gone " + nlohmann::json::array({gone, id}).dump(),
                    }));
  // The check of a board that does not answer finds it unreachable too.
  devices_.unreachable.insert("10.0.21.1");
  term_->Init_node(board);
  term_->Init_node(board);
  ASSERT_EQ(board->Info->Status(), NS_NET_ERROR);
  // Five records from before and one more for two failing checks, since the second finds the board
  // in the state already noted.
  EXPECT_EQ(acts().size(), 6u);
  EXPECT_EQ(acts().back(), "unreachable " + board_nodes);
  // The log is a local variable and ends before the manager does, so the manager has to let go of
  // it here.
  term_->SetAudit(nullptr);
}

// With a recheck delay, a node that missed is asked again within its round:
// a dead board is unreachable after one round instead of two periods, and
// one that answers at the recheck stays normal with no miss left counted.
TEST_F(TermManagerTest, ANodeThatMissedIsAskedAgainWithinTheRound) {
  devices_.androids["10.0.24.1"] = {Android("c1", "a1", 1)};
  devices_.androids["10.0.24.2"] = {Android("c2", "a2", 1)};
  TermOptions options;
  options.probe_recheck = 20ms;
  Open(options);
  NodePtr dead = AddAndCheck("single", "10.0.24.1");
  NodePtr blip = AddAndCheck("single", "10.0.24.2");
  ASSERT_EQ(dead->Info->Status(), NS_RELAX);
  ASSERT_EQ(blip->Info->Status(), NS_RELAX);

  term_->ProbeRound();
  EXPECT_EQ(devices_.probe_rounds.size(), 1u) << "nothing missed: no recheck";
  devices_.probe_dead = {"10.0.24.1", "10.0.24.2"};
  devices_.on_probe = [&](const std::vector<std::string>&) {
    // The recheck: the second board answers again.
    if (devices_.probe_rounds.size() == 2) {
      std::lock_guard lock(devices_.mu);
      devices_.probe_dead.erase("10.0.24.2");
    }
  };
  // The recheck waits on the manager's clock.
  std::thread round([&] { term_->ProbeRound(); });
  // Waits until the recheck is asleep. If the clock moved before that, the sleep would start
  // afterwards and nothing would end it.
  EXPECT_TRUE(steady_.AwaitSleepers(2)) << "the search cache's clean-up and the recheck";
  steady_.Advance(options.probe_recheck);
  round.join();
  ASSERT_EQ(devices_.probe_rounds.size(), 3u);
  auto again = devices_.probe_rounds.back();
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, (std::vector<std::string>{"10.0.24.1", "10.0.24.2"}));
  EXPECT_EQ(dead->Info->Status(), NS_NET_ERROR);
  // Both misses fell in one round, which is enough for the verdict. The answer of the other board
  // put its count back to 0.
  EXPECT_EQ(term_->Diag(dead->Info->Id())->misses, 2);
  EXPECT_EQ(blip->Info->Status(), NS_RELAX);
  EXPECT_EQ(term_->Diag(blip->Info->Id())->misses, 0);
  // A node already at its verdict is not asked again within the round.
  devices_.on_probe = nullptr;
  term_->ProbeRound();
  // Three rounds were on record and this one adds a single asking, although the dead board missed
  // again.
  EXPECT_EQ(devices_.probe_rounds.size(), 4u);
}

TEST_F(TermManagerTest, ProbesRunOnTheirPeriodOnceStartedAndReachEveryBoardAndCore) {
  devices_.cores["10.0.21.0"] = {Z36Core{"core-p", "10.0.21.1", "v", 1, 1}};
  devices_.androids["10.0.21.1"] = {};
  TermOptions options;
  options.probe_period = 10s;
  // Long enough that the periodic check stays out of the way, so a change of status comes from the
  // probes.
  options.check_period = 3600s;
  Open(options);
  NodePtr board = AddAndCheck("z36", "10.0.21.0");
  NodePtr fam = AddAndCheck("cluster", "10.0.21.5");
  term_->Sync_node_env();
  term_->WaitChecksIdle();
  devices_.probe_dead = {"10.0.21.1"};
  // The check loop, the probes and the search cache's clean-up.
  ASSERT_TRUE(steady_.AwaitSleepers(3));
  // Two periods give the dead core its two misses.
  for (int i = 0; i < 2; ++i) {
    steady_.Advance(10s);
    ASSERT_TRUE(steady_.AwaitSleepers(3));
  }
  NodePtr core = term_->Tree().GetNode("core-p");
  EXPECT_EQ(core->Info->Status(), NS_NET_ERROR);
  // The verdict is per node: a dead core does not make its board unreachable.
  EXPECT_EQ(board->Info->Status(), NS_RELAX);
  std::lock_guard lock(devices_.mu);
  ASSERT_FALSE(devices_.probe_rounds.empty());
  std::set<std::string> probed(devices_.probe_rounds.back().begin(),
                               devices_.probe_rounds.back().end());
  // The probes reach the cluster board, the core it reported and the board named just by its
  // family.
  EXPECT_EQ(probed, (std::set<std::string>{"10.0.21.0", "10.0.21.1", "10.0.21.5"}));
}

TEST_F(TermManagerTest, ProbesLeaveNodesUnderACheckAloneAndYieldToAFresherCheck) {
  devices_.androids["10.0.22.1"] = {};
  devices_.androids["10.0.22.2"] = {};
  Open();
  NodePtr a = AddAndCheck("single", "10.0.22.1");
  NodePtr b = AddAndCheck("single", "10.0.22.2");

  // A round that begins while a's check runs does not probe a.
  std::vector<std::string> during;
  devices_.env_delay = 0ms;
  std::atomic<bool> once{false};
  TermDevices d = devices_.Make();
  auto env = d.check_core_env;
  d.check_core_env = [&](const std::string& ip, std::string* step) {
    // The first check of a starts a round from within itself, and the flag keeps later checks from
    // doing so again. The round must skip a and not wait for it, because this check cannot end
    // before the round returns.
    if (ip == "10.0.22.1" && !once.exchange(true)) {
      term_->ProbeRound();
      std::lock_guard lock(devices_.mu);
      during = devices_.probe_rounds.back();
    }
    return env(ip, step);
  };
  term_->SetDevices(d);
  term_->Init_node(a);
  // Only b was asked; a was under a check and is left to it.
  EXPECT_EQ(during, std::vector<std::string>{"10.0.22.2"});

  // Misses that were out while a full check of the node ran are dropped:
  // the check saw the device answer.
  devices_.probe_dead = {"10.0.22.1", "10.0.22.2"};
  for (int round = 0; round < 3; ++round) {
    // In each round a passes a full check while its probe is out, so the miss that comes back is
    // older than the check and is dropped. The misses of b have nothing against them and add up to
    // the verdict.
    devices_.on_probe = [&](const std::vector<std::string>&) { term_->Init_node(a); };
    term_->ProbeRound();
  }
  devices_.on_probe = nullptr;
  EXPECT_EQ(a->Info->Status(), NS_RELAX);
  EXPECT_EQ(term_->Diag(a->Info->Id())->misses, 0);
  EXPECT_EQ(b->Info->Status(), NS_NET_ERROR);
}

TEST_F(TermManagerTest, ANodeRemovedWhileItsProbeIsOutStaysRemovedWithoutEvents) {
  devices_.androids["10.0.23.1"] = {};
  Open();
  NodePtr board = AddAndCheck("single", "10.0.23.1");
  const std::string id = board->Info->Id();
  devices_.probe_dead = {"10.0.23.1"};
  // Leaves one miss on record, so that the next would be the verdict and would normally publish a
  // status.
  term_->ProbeRound();
  // The board goes away between the asking and the answer. The late result must neither bring the
  // node back nor announce anything for it.
  devices_.on_probe = [&](const std::vector<std::string>&) { term_->Delete_Term(id); };
  notifier_.Take();
  term_->ProbeRound();
  term_->WaitChecksIdle();
  EXPECT_FALSE(term_->Tree().GetNode(id));
  EXPECT_TRUE(StatusesOf(notifier_.Take(), id).empty());
  // The diagnosis goes with the node, so nothing is kept for ids that no longer exist.
  EXPECT_FALSE(term_->Diag(id));
  devices_.on_probe = nullptr;
  term_->ProbeRound();  // nothing left to probe
  EXPECT_FALSE(term_->HolderOf("10.0.23.1"));
}

TEST_F(TermManagerTest, TheDiagnosisKeepsTheFailedStepAndReasonAndCheckNowChecks) {
  devices_.androids["10.0.24.1"] = {};
  devices_.env_broken = {"10.0.24.1"};
  Open();
  NodePtr core = AddAndCheck("single", "10.0.24.1");
  EXPECT_EQ(core->Info->Status(), NS_NONE);
  NodeDiag diag = *term_->Diag(core->Info->Id());
  EXPECT_EQ(diag.step, "image download");
  EXPECT_EQ(diag.reason, "下载镜像失败，请检查网络！: registry said no");
  EXPECT_EQ(diag.last_check, unix_.Now());
  // The step that failed comes after the device was reached, so the device counts as seen although
  // the check failed.
  EXPECT_EQ(diag.last_seen, unix_.Now()) << "SSH answered";

  devices_.env_broken.clear();
  // More failures than a check has reads, so the list stays unreadable for the whole check.
  devices_.list_failures["10.0.24.1"] = 100;
  unix_.Advance(60);
  const int calls = devices_.env_calls;
  ASSERT_FALSE(term_->CheckNow(core->Info->Id()));
  term_->WaitChecksIdle();
  // The environment check ran and passed, and the list read after it failed. The diagnosis
  // therefore moves on to the new step and drops the old reason.
  EXPECT_EQ(devices_.env_calls, calls + 1);
  diag = *term_->Diag(core->Info->Id());
  EXPECT_EQ(diag.step, "SDK list");
  EXPECT_EQ(diag.reason, "IP:[10.0.24.1] 未能读取安卓实例列表");
  EXPECT_EQ(diag.last_check, unix_.Now());

  devices_.list_failures["10.0.24.1"] = 0;
  devices_.unreachable = {"10.0.24.1"};
  unix_.Advance(60);
  term_->Init_node(core);
  diag = *term_->Diag(core->Info->Id());
  EXPECT_EQ(diag.step, "probe");
  // The device was last seen by the check 60 seconds ago; the failed ping leaves that time as it
  // was.
  EXPECT_EQ(diag.last_seen, unix_.Now() - 60);

  EXPECT_EQ(term_->CheckNow("nobody").Message(), "设备不存在");
  // A category has an id in the tree but no address to check, so it gets the same answer as an
  // unknown id.
  EXPECT_EQ(term_->CheckNow("single").Message(), "设备不存在") << "a category";
  EXPECT_FALSE(term_->Diag("single"));
}

TEST_F(TermManagerTest, BoardsNamedByTheirFamilyGetTheirFamilysCheckAndThePeriodicOne) {
  devices_.cores["10.0.25.0"] = {Z36Core{"core-f", "10.0.25.1", "v", 1, 1}};
  devices_.androids["10.0.25.1"] = {Android("c1", "a1", 1)};
  devices_.androids["10.0.25.2"] = {Android("c2", "a2", 1)};
  Open();
  NodePtr cluster = AddAndCheck("cluster", "10.0.25.0");
  // Written in mixed case, to show that the family is found from it all the same.
  NodePtr coreboard = AddAndCheck("CoreBoard", "10.0.25.2");
  EXPECT_EQ(cluster->Info->Status(), NS_RELAX);
  EXPECT_EQ(coreboard->Info->Status(), NS_RELAX);
  NodePtr core = term_->Tree().GetNode("core-f");
  ASSERT_TRUE(core);
  EXPECT_EQ(core->Parent(), cluster);
  EXPECT_EQ(core->Childs.Size(), 1u);
  EXPECT_EQ(coreboard->Childs.Size(), 1u);
  // Due again after the recheck age, like any board.
  const int calls = devices_.env_calls;
  // One second past the recheck age of 900, so that these boards are due.
  unix_.Advance(901);
  term_->Handle_node_update();
  // The cluster board is rechecked without an environment check of its own, so the two come from
  // its core and from the single board. They are counted without a wait, so the pass has to finish
  // its checks before it returns.
  EXPECT_EQ(devices_.env_calls, calls + 2) << "the core and the family-named board";
  // And removed like them, address and all.
  term_->Delete_Term(coreboard->Info->Id());
  term_->Delete_Term(cluster->Info->Id());
  EXPECT_FALSE(term_->Tree().GetNode(coreboard->Info->Id()));
  // The core goes with its board, and the lines below check that its address is free as well.
  EXPECT_FALSE(term_->Tree().GetNode("core-f"));
  EXPECT_FALSE(term_->HolderOf("10.0.25.0"));
  EXPECT_FALSE(term_->HolderOf("10.0.25.1"));
  EXPECT_FALSE(term_->HolderOf("10.0.25.2"));
}

}  // namespace
}  // namespace korven
