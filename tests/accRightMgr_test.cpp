/*
 * Exercises the rights manager against a real account manager and node tree that share one scratch
 * directory and one fake clock. A grant lives in three places that have to agree: the account's
 * permission records, its "ALL" group and the node's list of holders. The tests grant, extend,
 * revoke, expire or delete, then compare these three along with the saved files, the events and
 * the audit trail. Time moves only when a test advances the clock, and expiry passes are mostly
 * run by hand, so end times can be checked to the second. A restart is played by saving, building
 * a new manager over the same directory and loading the accounts again.
 */
#include "accRightMgr.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "Util.h"
#include "accountMgr.h"
#include "test_audit.h"
#include "eventMutex.h"
#include "stores_testing.h"
#include "test_util.h"

namespace korven {
namespace {

using json = nlohmann::json;
using stores_testing::Exists;
using stores_testing::FakeClock;
using stores_testing::LogCapture;
using stores_testing::ManualOptions;
using stores_testing::ModeOf;
using stores_testing::ReadText;
using stores_testing::ScratchDir;

// Stands in for the event hub and keeps what the manager sends. The mutex is needed because events
// may come from the expiry task or from test threads while the test reads.
class RecordingNotifier : public EventNotifier {
 public:
  struct Event {
    std::string uname;
    std::string type;
    json data;
  };
  void Broadcast(const std::string& type, const std::string& data) override {
    std::lock_guard lock(mu_);
    // An empty account name marks a broadcast, which tells it apart from an event sent to one
    // account.
    events_.push_back({"", type, json::parse(data)});
  }
  void SendToAccount(const std::string& uname, const std::string& type,
                     const std::string& data) override {
    // The hook runs before the lock is taken. The mutex is not recursive, so a hook that called
    // back into this notifier under the lock would deadlock.
    if (on_account_event) on_account_event(uname, type);
    std::lock_guard lock(mu_);
    events_.push_back({uname, type, json::parse(data)});
    // The hub's exact frame for the account's stream.
    frames_.push_back(fmt::format("event: {}\ndata: {}\n\n", type, data));
  }
  // Empties the list, so the next call returns only what was sent in between. Tests also call it
  // just to discard events from their preparation. The frames are not emptied with it.
  std::vector<Event> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  // Looks at the state as an event to one account is sent.
  std::function<void(const std::string& uname, const std::string& type)> on_account_event;
  std::vector<std::string> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  void GrantsChanged(const std::string& uname, GrantViewPtr grants) override {
    std::lock_guard lock(mu_);
    // Only the latest view per account is kept, so a missed or outdated notification shows up as a
    // wrong final state.
    grants_[uname] = std::move(grants);
  }
  // The grants last told for `uname`, as "id@end" in identifier order;
  // "untold" when none were.
  std::string Grants(const std::string& uname) {
    std::lock_guard lock(mu_);
    auto it = grants_.find(uname);
    if (it == grants_.end() || !it->second) return "untold";
    std::string out;
    // Every entry ends in a space, as in "a1@0 a2@0 ". An empty string therefore means that the
    // account was told it holds nothing, which differs from "untold".
    for (const auto& [id, end] : it->second->grants()) out += id + "@" + std::to_string(end) + " ";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::string> frames_;
  std::map<std::string, GrantViewPtr> grants_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches would be counted too.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Builds one parent node "core" with three instances below it and two ordinary accounts. Rights
// start unloaded, so a test has to call Load or log in before it can grant anything.
class AccRightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AccountOptions ao;
    ao.initial_password = "init";
    ao.store = ManualOptions(clock_);
    auto accounts = NewAccountManager(dir_.path(), "admin", ao);
    ASSERT_TRUE(accounts.ok());
    accounts_ = std::move(*accounts);
    auto tree = NewNodeManager(dir_.path(), "Terms", ManualOptions(clock_));
    ASSERT_TRUE(tree.ok());
    tree_ = std::move(*tree);
    core_ = tree_->CreateNode(CreateInfo(0x1205, "core", "10.0.0.2", "", "core"), nullptr);
    for (const char* id : {"a1", "a2", "a3"}) {
      auto node = tree_->CreateNode(CreateInfo(0x404, id, "", "", id), core_);
      // The status matters to the valid list: an instance set to NS_CHECK_OK is left out of it,
      // while these with NS_RELAX are listed.
      node->Info->SetStatus(NS_RELAX);
    }
    for (const char* name : {"alice", "bob"}) {
      ASSERT_TRUE(accounts_->AddAccount(ACC_TYPE_NORMAL, name, "pw", "").ok());
    }
    rights_ = MakeManager();
  }
  // The manager holds plain pointers to the accounts, the tree, the notifier and the locks, so it
  // goes first, while all of them still exist.
  void TearDown() override { rights_.reset(); }

  // The default period of one hour keeps the background expiry from running during a test, so
  // passes happen only where a test calls RunExpireCheck. In "rights_ = MakeManager()" the new
  // manager is built before the old one is destroyed, which is why tests that need stored grants
  // save them beforehand.
  std::unique_ptr<AccRightManager> MakeManager(
      std::chrono::milliseconds period = std::chrono::hours(1)) {
    AccRightOptions o;
    o.expire_period = period;
    o.store = ManualOptions(clock_);
    return NewAccRightManager(dir_.path(), accounts_.get(), tree_.get(), &notifier_, &locks_, o);
  }
  // Loads the account's rights, or returns those already loaded. On failure it records a test
  // failure and returns null, so the caller's next use of the pointer would crash.
  AccRightPtr Load(const std::string& uname) {
    auto r = rights_->InitAccRightByName(uname);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : nullptr;
  }
  // The node has to exist, because the lookup result is dereferenced unchecked. Don't call it for
  // an instance the test has deleted.
  BaseInfoPtr InfoOf(const std::string& id) { return tree_->GetNode(id)->Info; }
  // Sorts the identifiers so that comparisons don't depend on the order in which groups and lists
  // return their nodes.
  static std::vector<std::string> Ids(const std::vector<BaseInfoPtr>& infos) {
    std::vector<std::string> out;
    for (const auto& i : infos) out.push_back(i->Id());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order, so the directory and the clock outlive the managers
  // that use them. Keep rights_ last.
  ScratchDir dir_;
  FakeClock clock_;
  RecordingNotifier notifier_;
  EventMutexManager locks_;
  std::unique_ptr<AccountManager> accounts_;
  std::unique_ptr<NodeManager> tree_;
  NodePtr core_;
  std::unique_ptr<AccRightManager> rights_;
};

TEST_F(AccRightTest, FirstLoadCreatesTheAccountsDirectoryAndAll) {
  // GetAccRight only looks up rights that are already loaded; it doesn't load them, even for an
  // account that exists.
  EXPECT_FALSE(rights_->GetAccRight("alice").ok());
  EXPECT_EQ(rights_->GetAccRight("alice").error().Message(), "无权限信息");
  EXPECT_EQ(rights_->InitAccRightByName("nobody").error().Message(), "Uname nobody not found");
  // A null account is no error: the call succeeds and yields a null pointer, so callers have to
  // check both.
  auto none = rights_->InitAccRight(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);

  // The account store's seam loads the rights on login.
  accounts_->SetAccRightMgr(rights_->Loader());
  ASSERT_TRUE(accounts_->AccountLogin("alice", "pw", "1.2.3.4:5").ok());
  auto alice = rights_->GetAccRight("alice");
  ASSERT_TRUE(alice.ok());
  // The empty files are there right after the login, before any explicit save.
  EXPECT_EQ(ReadText(dir_ / "alice/CData.yaml"), "data: []\n");
  EXPECT_EQ(ReadText(dir_ / "alice/Permission.yaml"), "data: []\n");
  // Grants are nobody else's business on the machine.
  EXPECT_EQ(ModeOf(dir_ / "alice"), 0700u);
  for (const char* file : {"AGroup.yaml", "CData.yaml", "Permission.yaml"}) {
    EXPECT_EQ(ModeOf(dir_ / "alice/" + file), 0600u) << file;
  }
  ASSERT_TRUE((*alice)->AndroidGroup->GetGroup("ALL"));
  rights_->SaveToYaml();
  auto groups = ParseYamlText(ReadText(dir_ / "alice/AGroup.yaml"));
  ASSERT_TRUE(groups.ok());
  EXPECT_EQ((*groups)["groups"][0]["id"], "ALL");
  EXPECT_EQ((*groups)["groups"][0]["name"], "ALL");
}

TEST_F(AccRightTest, ConcurrentFirstLoadsYieldOneObject) {
  std::vector<AccRightPtr> got(8);
  {
    // The inner scope matters: each jthread joins when the vector is destroyed, so the results are
    // read only after all threads have ended. Each thread writes only its own slot, so they need
    // no lock.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        auto r = rights_->InitAccRightByName("alice");
        if (r.ok()) got[i] = *r;
      });
    }
  }
  for (const auto& r : got) {
    ASSERT_TRUE(r);
    // Compares pointers, not contents. Two objects for one account would each keep their own
    // grants, and a change in one would not be seen in the other.
    EXPECT_EQ(r, got[0]);
  }
}

TEST_F(AccRightTest, GrantTimesFollowTotalTimeAndEndTime) {
  auto alice = Load("alice");
  const int64_t t = clock_.Now();
  struct Case {
    std::string id;
    int64_t ttime, expire, want_expire;
  };
  // With only a total time the end is now plus that time. An explicit end wins over the total
  // time, even one in the past such as 5000. With neither, the end is 0, which means no end.
  const Case cases[] = {{"a1", 3600, 0, t + 3600}, {"a2", 3600, 5000, 5000}, {"a3", 0, 0, 0}};
  for (const auto& c : cases) {
    auto perm = alice->AddPermission(kPermAndroid, c.id, "", c.ttime, c.expire);
    ASSERT_TRUE(perm) << c.id;
    PermissionData d = perm->Snapshot();
    EXPECT_EQ(d.ExpireAt, c.want_expire) << c.id;
    EXPECT_EQ(d.CTime, t);
    EXPECT_EQ(d.MTime, 0);
    EXPECT_EQ(d.TTime, c.ttime);
    EXPECT_EQ(InfoOf(c.id)->Acc(), "alice,");
  }
  EXPECT_EQ(Ids(alice->AndroidGroup->GetSubNodesInfo("ALL")),
            (std::vector<std::string>{"a1", "a2", "a3"}));

  // A change keeps the creation time and the warnings, and stamps MTime.
  alice->PermData->GetData("a1")->Data();
  // The flag is set by hand to stand for warnings already given, so that the change below can be
  // seen to preserve it.
  std::dynamic_pointer_cast<Permission>(alice->PermData->GetData("a1")->Data())
      ->Update([](PermissionData& d) { d.Flag = 2; });
  clock_.Advance(100);
  auto changed = alice->AddPermission(kPermAndroid, "a1", "", 60, 0);
  PermissionData d = changed->Snapshot();
  EXPECT_EQ(d.CTime, t);
  EXPECT_EQ(d.Flag, 2);
  EXPECT_EQ(d.MTime, t + 100);
  // The total time counts from the change, not from the creation: t + 100 + 60 = t + 160.
  EXPECT_EQ(d.ExpireAt, t + 160);
  // Granting again must not add the name a second time, or a single withdrawal could leave a copy
  // behind.
  EXPECT_EQ(InfoOf("a1")->Acc(), "alice,");

  auto [n, list] = alice->GetAllPermissionList(kPermAndroid);
  EXPECT_EQ(n, 3);
  for (const auto& p : list) EXPECT_EQ(p.Info, InfoOf(p.Id));
  EXPECT_EQ(list[0].ToJson().begin().key(), "id");

  // A total time beyond the clock's end: no end, not one wrapped into the past.
  auto endless =
      alice->AddPermission(kPermAndroid, "a3", "", std::numeric_limits<int64_t>::max(), 0);
  ASSERT_TRUE(endless);
  EXPECT_EQ(endless->Snapshot().ExpireAt, std::numeric_limits<int64_t>::max());
  // Had the sum overflowed to a negative end, this pass would have taken the grant as long expired
  // and removed it.
  alice->ClearExpireAndroid();
  const auto valid = Ids(alice->GetValidAndroidList("").second);
  EXPECT_NE(std::find(valid.begin(), valid.end(), "a3"), valid.end());
  EXPECT_TRUE(alice->PermData->GetData("a3"));
}

// The rule the device proxy and the console controller share.
TEST_F(AccRightTest, MayUseAnInstanceOnlyWithARunningGrantOnItsDevice) {
  auto alice = Load("alice");
  Load("bob");
  // Gives a1 a device address, so that the cases below can tell its own device from another.
  InfoOf("a1")->Update([](BaseInfoData& d) { d.HIp = "10.0.0.2"; });
  const int64_t t = clock_.Now();
  ASSERT_TRUE(alice->AddPermission(kPermAndroid, "a1", "", 0, t + 100));
  ASSERT_TRUE(alice->AddPermission(kPermAndroid, "a2", "", 0, 0));
  ASSERT_TRUE(alice->AddPermission(kPermAndroid, "a3", "", 0, t + 10));
  // Now equals a3's end of t + 10 exactly, while a1 still has 90 seconds to run.
  clock_.Advance(10);
  struct Case {
    const char* uname;
    const char* id;
    const char* device;
    bool want;
  };
  const Case cases[] = {
      {"alice", "a1", "", true},           // running
      {"alice", "a1", "10.0.0.2", true},   // on its own device
      {"alice", "a1", "10.0.0.9", false},  // through another device
      {"alice", "a2", "", true},           // no end
      {"alice", "a3", "", false},          // ended at this very second
      {"bob", "a1", "", false},            // held by someone else
      {"carol", "a1", "", false},          // no such account
      {"alice", "nothing", "", false},     // no grant at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rights_->MayUseInstance(c.uname, c.id, c.device), c.want)
        << c.uname << " " << c.id << " " << c.device;
  }
  EXPECT_TRUE(alice->HoldsRunningGrant("a1", clock_.Now()));
  // The end itself is already outside the grant. The time is passed in, so the boundary is checked
  // without moving the clock.
  EXPECT_FALSE(alice->HoldsRunningGrant("a1", t + 100));
}

TEST_F(AccRightTest, GrantsOfMissingInstancesAreRefusedAndOldOnesDeleted) {
  auto alice = Load("alice");
  LogCapture log;
  EXPECT_EQ(alice->AddPermission(kPermAndroid, "ghost", "", 60, 0), nullptr);
  EXPECT_FALSE(alice->PermData->GetData("ghost"));
  EXPECT_NE(log.Text().find("给管理员[alice]授权添加的安卓节点[ghost]不存在，直接忽略此次授权"),
            std::string::npos);

  ASSERT_TRUE(alice->AddPermission(kPermAndroid, "a1", "", 60, 0));
  tree_->DeleteNode("a1");
  // A grant for a vanished node is refused, and the attempt also drops the record left from before
  // the node was deleted.
  EXPECT_EQ(alice->AddPermission(kPermAndroid, "a1", "", 60, 0), nullptr);
  EXPECT_FALSE(alice->PermData->GetData("a1"));
  EXPECT_NE(log.Text().find("对管理员[alice]修改授权时，安卓节点[a1]不存在"), std::string::npos);

  // Other kinds need no node and are never touched by the expiry.
  ASSERT_TRUE(alice->AddPermission("file", "f1", "doc", 0, clock_.Now() - 2 * EXPIRE_DEL_TIME));
  alice->ClearExpireAndroid();
  EXPECT_EQ(alice->GetAllPermissionList("file").first, 1);
  EXPECT_EQ(alice->GetAllPermissionList("file").second[0].Info, nullptr);
  EXPECT_EQ(alice->GetAllPermissionList(kPermAndroid).first, 0);
}

TEST_F(AccRightTest, ExpiredGrantIsWarnedThreeTimesThenClearedAfterOneDay) {
  auto alice = Load("alice");
  const int64_t t = clock_.Now();
  ASSERT_TRUE(alice->AddPermission(kPermAndroid, "a1", "", 0, t - 600));
  ASSERT_TRUE(alice->AddPermission(kPermAndroid, "a2", "", 0, 0));
  // An expired grant leaves the valid list at once, but its record stays in the full list until
  // the clearing.
  EXPECT_EQ(Ids(alice->GetValidAndroidList("").second), (std::vector<std::string>{"a2"}));
  EXPECT_EQ(alice->GetAllPermissionList(kPermAndroid).first, 2);

  {
    LogCapture log;
    // Five passes must yield only three warnings. The clock moves 15 seconds after each, 75 in
    // all, which the later advance takes into account.
    for (int i = 0; i < 5; ++i) {
      rights_->RunExpireCheck();
      clock_.Advance(15);
    }
    std::string warning =
        fmt::format("检测管理员[alice]安卓授权，安卓节点[a1]已过期，将在[{}]后被清除授权记录",
                    TimeFormat(t - 600 + EXPIRE_DEL_TIME));
    EXPECT_EQ(Count(log.Text(), warning), 3u) << log.Text();
  }
  EXPECT_TRUE(alice->PermData->GetData("a1"));
  EXPECT_EQ(InfoOf("a1")->Acc(), "alice,");
  EXPECT_TRUE(notifier_.Take().empty());

  // The clock stands at t + 75 and the clearing is due at t - 600 + EXPIRE_DEL_TIME. This advance
  // leads to t - 601 + EXPIRE_DEL_TIME, where the record must still be there.
  clock_.Advance(EXPIRE_DEL_TIME - 600 - 75 - 1);  // one second before the clearing
  rights_->RunExpireCheck();
  EXPECT_TRUE(alice->PermData->GetData("a1"));
  clock_.Advance(1);
  int tree_changes = tree_->Store().ChangeCount();
  rights_->RunExpireCheck();
  EXPECT_FALSE(alice->PermData->GetData("a1"));
  EXPECT_EQ(InfoOf("a1")->Acc(), "");
  EXPECT_EQ(Ids(alice->AndroidGroup->GetSubNodesInfo("ALL")), (std::vector<std::string>{"a2"}));
  // Taking the name off the node has to register as a change of the tree; otherwise the tree's
  // store would not know that there is something to save.
  EXPECT_EQ(tree_->Store().ChangeCount(), tree_changes + 1);
  auto events = notifier_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].uname, "alice");
  EXPECT_EQ(events[0].type, "expire");
  // The expiry pass sends an empty parent, whereas revoking a grant or deleting an instance names
  // the parent "core".
  EXPECT_EQ(events[0].data["pid"], "");
  EXPECT_EQ(events[0].data["data"]["id"], "a1");
  // Searching backwards from position 0 can only match at the very start, so this is a prefix test
  // on the frame.
  EXPECT_EQ(notifier_.Frames()[0].rfind("event: expire\ndata: {\"data\":{\"id\":\"a1\"", 0), 0u);
}

TEST_F(AccRightTest, AnEndedGrantIsOnTheTrailOnceAndItsClearingAgain) {
  AuditLog audit(testing::TestAuditOptions(dir_.path(), clock_.AsClock()));
  rights_->SetAudit(&audit);
  auto alice = Load("alice");
  auto bob = Load("bob");
  const int64_t t = clock_.Now();
  ASSERT_TRUE(alice->AddPermission(kPermAndroid, "a1", "", 0, t + 30));
  ASSERT_TRUE(alice->AddPermission(kPermAndroid, "a2", "", 0, 0));
  ASSERT_TRUE(bob->AddPermission(kPermAndroid, "a1", "", 0, t + 3600));
  // Reads the records back through the audit query and parses them anew at each call, so every
  // check sees the trail as it stands then.
  auto system = [&] {
    AuditQuery q;
    q.act = "system";
    q.limit = 100;
    std::vector<json> out;
    for (const std::string& line : audit.Find(q).lines) out.push_back(json::parse(line));
    std::reverse(out.begin(), out.end());  // oldest first
    return out;
  };
  // Running grants leave nothing; an ended one is recorded at the first pass
  // that finds it ended, and not again at the passes that warn again.
  rights_->RunExpireCheck();
  EXPECT_TRUE(system().empty());
  // The passes run at t + 15, t + 30 and so on up to t + 90. The second one meets the end of
  // alice's grant, and the four after it must add nothing.
  for (int i = 0; i < 6; ++i) {
    clock_.Advance(15);
    rights_->RunExpireCheck();
  }
  auto records = system();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["act"], "grant_expired");
  EXPECT_EQ(records[0]["uname"], "");
  EXPECT_EQ(records[0]["accounts"], json::array({"alice"}));
  EXPECT_EQ(records[0]["nodes"], json::array({"a1"}));
  EXPECT_EQ(records[0]["expire_at"], t + 30);
  EXPECT_EQ(records[0]["time"], t + 30);  // the pass at its end found it
  // Now is t + 90 + EXPIRE_DEL_TIME. That is past alice's clearing at t + 30 + EXPIRE_DEL_TIME and
  // past bob's end at t + 3600, but short of bob's own clearing.
  clock_.Advance(EXPIRE_DEL_TIME);
  rights_->RunExpireCheck();
  records = system();
  // Bob's grant ended meanwhile too; alice's is cleared a day after its end.
  ASSERT_EQ(records.size(), 3u);
  // Both new records come from the same pass, and a set leaves open which account was handled
  // first.
  std::set<std::string> seen;
  for (size_t i = 1; i < records.size(); ++i) {
    seen.insert(records[i]["act"].get<std::string>() + " " +
                records[i]["accounts"][0].get<std::string>());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"grant_cleared alice", "grant_expired bob"}));
  // The audit log is a local and is destroyed before TearDown runs, so the manager must let go of
  // it here.
  rights_->SetAudit(nullptr);
}

TEST_F(AccRightTest, ExpiryTaskRunsOnItsOwn) {
  // The period is real time and independent of the fake clock, which stands still here. The grant
  // is therefore created already due for clearing, and the test only waits for the task to come
  // round.
  rights_ = MakeManager(std::chrono::milliseconds(5));
  auto alice = Load("alice");
  ASSERT_TRUE(alice->AddPermission(kPermAndroid, "a1", "", 0, clock_.Now() - EXPIRE_DEL_TIME));
  EXPECT_TRUE(testing::WaitUntil([&] { return !alice->PermData->GetData("a1"); }));
}

TEST_F(AccRightTest, ValidListDropsInstancesWithoutGrantAndUnhealthyOnes) {
  auto alice = Load("alice");
  ASSERT_TRUE(alice->AddPermission(kPermAndroid, "a1", "", 0, 0));
  ASSERT_TRUE(alice->AddPermission(kPermAndroid, "a2", "", 0, 0));
  ASSERT_TRUE(alice->AddPermission(kPermAndroid, "a3", "", 0, 0));
  alice->AndroidGroup->CreateGroup("mine", "mine", nullptr);
  alice->AndroidGroup->AddNodesToGroup({"a3", "a2"}, "mine");
  InfoOf("a2")->SetStatus(NS_CHECK_OK);
  // Removes the record alone, leaving the group and the node's list out of step on purpose.
  // Reading the valid list is what repairs both.
  alice->PermData->DeleteData("a3");  // the record vanished

  LogCapture log;
  auto [n, list] = alice->GetValidAndroidList("");
  EXPECT_EQ(n, 1);
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"a1"}));
  EXPECT_NE(log.Text().find("管理员[alice]获取安卓列表，安卓节点[a3]无授权被清除"),
            std::string::npos);
  // An unhealthy instance is only hidden: a2 keeps its place in the group because its grant still
  // stands, while a3 is gone from it.
  EXPECT_EQ(Ids(alice->AndroidGroup->GetSubNodesInfo("mine")), (std::vector<std::string>{"a2"}));
  EXPECT_EQ(InfoOf("a3")->Acc(), "");
  EXPECT_EQ(alice->GetValidAndroidList("mine").first, 0);
  EXPECT_EQ(alice->GetValidAndroidList("nope").first, 0);
}

TEST_F(AccRightTest, DeleteAndroidWithdrawsFromEveryHolder) {
  auto alice = Load("alice");
  auto bob = Load("bob");
  ASSERT_TRUE(alice->AddPermission(kPermAndroid, "a1", "", 0, 0));
  ASSERT_TRUE(bob->AddPermission(kPermAndroid, "a1", "", 0, 0));
  ASSERT_TRUE(bob->AddPermission(kPermAndroid, "a2", "", 0, 0));
  EXPECT_EQ(InfoOf("a1")->Acc(), "alice,bob,");

  rights_->DeleteAndroid("a1");
  auto events = notifier_.Take();
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> told;
  for (const auto& e : events) {
    told.push_back(e.uname);
    EXPECT_EQ(e.type, "expire");
    EXPECT_EQ(e.data["pid"], "core");
    // The event data has to be captured before the first holder is withdrawn; otherwise the later
    // event would carry a shortened list.
    EXPECT_EQ(e.data["data"]["acc"], "alice,bob,");  // the list as the holders had it
  }
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(InfoOf("a1")->Acc(), "");
  for (const auto& r : {alice, bob}) {
    EXPECT_FALSE(r->PermData->GetData("a1"));
    for (const auto& info : r->AndroidGroup->GetSubNodesInfo("ALL")) EXPECT_NE(info->Id(), "a1");
  }
  EXPECT_TRUE(bob->PermData->GetData("a2"));
}

// A browser re-reads its lists when it hears "expire": by then the instance
// has left the account's groups and the node's list, whichever way the
// grant ended.
TEST_F(AccRightTest, ExpireIsToldOnceTheInstanceHasLeft) {
  // Each case ends the same grant in another way. The grant is made anew in every round, as the
  // previous round has removed it.
  struct Case {
    const char* name;
    std::function<void(const AccRightPtr&)> end;
  } cases[] = {
      {"revoked", [](const AccRightPtr& r) { r->DelPermission("a1"); }},
      {"cleared after expiry",
       [this](const AccRightPtr&) {
         // Advances exactly to the moment of clearing, 60 seconds to the end plus the full waiting
         // period.
         clock_.Advance(60 + EXPIRE_DEL_TIME);
         rights_->RunExpireCheck();
       }},
      {"instance deleted", [this](const AccRightPtr&) { rights_->DeleteAndroid("a1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto alice = Load("alice");
    ASSERT_TRUE(alice->AddPermission(kPermAndroid, "a1", "", 0, clock_.Now() + 60));
    // Discards earlier events, so that only those of this round remain in the notifier.
    notifier_.Take();
    std::vector<std::string> seen;
    // Captures locals of this round by reference, so it has to be reset before the round ends.
    notifier_.on_account_event = [&](const std::string& uname, const std::string& type) {
      if (uname != "alice" || type != "expire") return;
      seen.push_back(std::to_string(alice->AndroidGroup->GetSubNodesInfo("ALL").size()) +
                     " in ALL, held by '" + InfoOf("a1")->Acc() + "'");
    };
    c.end(alice);
    notifier_.on_account_event = nullptr;
    // One entry only: the account must be told exactly once, and by then both places are empty.
    EXPECT_EQ(seen, std::vector<std::string>{"0 in ALL, held by ''"});
  }
}

// Whoever shows an account only its instances (the event hub) hears of every
// change: what was told last is always the account's instance grants as
// they stand, each with its end.
TEST_F(AccRightTest, EveryChangeOfInstanceGrantsIsTold) {
  const int64_t t = clock_.Now();
  ASSERT_TRUE(Load("bob")->AddPermission(kPermAndroid, "a3", "", 0, 0));
  rights_->SaveToYaml();
  rights_ = MakeManager();  // a restart: loading tells what was stored
  EXPECT_EQ(notifier_.Grants("alice"), "untold");
  auto alice = Load("alice");
  auto bob = Load("bob");
  // The clock is never moved in this test, so the end of a grant with a total time of 600 stays t
  // + 600 throughout.
  const std::string end = std::to_string(t + 600);
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string alice, bob;
  } steps[] = {
      {"loaded", [] {}, "", "a3@0 "},
      {"granted", [&] { alice->AddPermission(kPermAndroid, "a2", "", 0, 0); }, "a2@0 ", "a3@0 "},
      {"granted with an end", [&] { alice->AddPermission(kPermAndroid, "a1", "", 600, 0); },
       "a1@" + end + " a2@0 ", "a3@0 "},
      {"another kind is no instance grant", [&] { alice->AddPermission("file", "f1", "", 0, 0); },
       "a1@" + end + " a2@0 ", "a3@0 "},
      {"another kind replaces an instance grant",
       [&] { alice->AddPermission("file", "a2", "", 0, 0); }, "a1@" + end + " ", "a3@0 "},
      {"extended", [&] { alice->AddPermission(kPermAndroid, "a1", "", 0, 0); }, "a1@0 ", "a3@0 "},
      {"revoked", [&] { alice->DelPermission("a1"); }, "", "a3@0 "},
      {"instance removed", [&] { rights_->DeleteAndroid("a3"); }, "", ""},
      {"ended long ago, cleared by the expiry pass",
       [&] {
         ASSERT_TRUE(alice->AddPermission(kPermAndroid, "a1", "", 0, t - EXPIRE_DEL_TIME - 1));
         // A grant that is long past its end is still told, with that end, until the pass clears
         // it. The receiver has to compare the end with the time itself.
         ASSERT_EQ(notifier_.Grants("alice"), fmt::format("a1@{} ", t - EXPIRE_DEL_TIME - 1));
         rights_->RunExpireCheck();
       },
       "", ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(notifier_.Grants("alice"), step.alice);
    EXPECT_EQ(notifier_.Grants("bob"), step.bob);
  }
}

// Re-binding an instance while a holder's rights are not loaded must not
// leave that holder a grant to find at its next login.
TEST_F(AccRightTest, DeleteAndroidAlsoClearsHoldersNotLoadedYet) {
  ASSERT_TRUE(Load("bob")->AddPermission(kPermAndroid, "a1", "", 0, 0));
  rights_->SaveToYaml();
  rights_ = MakeManager();  // a restart: nobody's rights are loaded
  ASSERT_FALSE(rights_->GetAccRight("bob").ok());
  // The tree outlives the restart, so the node still names bob although his rights are not in
  // memory.
  EXPECT_EQ(InfoOf("a1")->Acc(), "bob,");

  rights_->DeleteAndroid("a1");
  auto events = notifier_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].uname, "bob");
  auto bob = Load("bob");
  EXPECT_FALSE(bob->PermData->GetData("a1"));
  EXPECT_TRUE(bob->AndroidGroup->GetSubNodesInfo("ALL").empty());
  EXPECT_EQ(bob->GetValidAndroidList("").first, 0);
  // Saves again to show that the withdrawal reaches the file too; otherwise the grant would return
  // after the next restart.
  rights_->SaveToYaml();
  EXPECT_EQ(ReadText(dir_ / "bob/Permission.yaml"), "data: []\n");
}

TEST_F(AccRightTest, RevokingSendsExpireWithParentAndShutdownSaveRestoresGrants) {
  auto alice = Load("alice");
  ASSERT_TRUE(alice->AddPermission(kPermAndroid, "a1", "", 0, 0));
  ASSERT_TRUE(alice->AddPermission(kPermAndroid, "a2", "", 3600, 0));
  alice->DelPermission("a1");
  auto events = notifier_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data["pid"], "core");
  EXPECT_EQ(InfoOf("a1")->Acc(), "");

  rights_->SaveToYaml();
  EXPECT_NE(ReadText(dir_ / "alice/Permission.yaml").find("expireat: "), std::string::npos);
  rights_ = MakeManager();
  auto again = Load("alice");
  auto [n, list] = again->GetAllPermissionList(kPermAndroid);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(list[0].Id, "a2");
  // The end is stored as a point in time, so reloading must not start the total time afresh.
  EXPECT_EQ(list[0].ExpireAt, clock_.Now() + 3600);
  EXPECT_EQ(Ids(again->AndroidGroup->GetSubNodesInfo("ALL")), (std::vector<std::string>{"a2"}));
}

// Grants made, extended, re-bound and revoked while the expiry pass and the
// console's list run: afterwards every grant record has its instance in the
// account's "ALL" and its name in the node's list, and nothing else does.
TEST_F(AccRightTest, ConcurrentGrantChangesKeepRecordGroupAndNodeInStep) {
  LogCapture quiet;  // the expiry pass logs every clearing
  const std::vector<std::string> names = {"alice", "bob"};
  const std::vector<std::string> ids = {"a1", "a2", "a3"};
  std::map<std::string, AccRightPtr> rights;
  // All keys are inserted before the threads start, so the lookups by name in the threads find an
  // entry and never insert one.
  for (const auto& n : names) rights[n] = Load(n);
  // Cleared by the next pass unless extended first.
  const int64_t long_gone = clock_.Now() - EXPIRE_DEL_TIME - 10;
  // Each round ends in a quiet state that must be consistent; a lost race
  // shows in some rounds only.
  for (int round = 0; round < 5 && !HasFailure(); ++round) {
    constexpr int kSteps = 3000;
    std::vector<std::thread> writers, others;
    std::atomic<bool> stop{false};
    for (const auto& n : names) {
      writers.emplace_back([&, n] {
        for (int i = 0; i < kSteps; ++i) {
          const std::string& id = ids[i % ids.size()];
          // Odd steps make a grant the next pass may clear, even ones a grant without end. With
          // three identifiers and two kinds, each instance gets both, and the extension then races
          // with the clearing.
          rights[n]->AddPermission(kPermAndroid, id, "", 0, i % 2 ? long_gone : 0);
          rights[n]->AddPermission(kPermAndroid, id, "", 600, 0);  // an extension
        }
      });
      writers.emplace_back([&, n] {
        // Starts one identifier further on than the granting thread, and the deleting thread
        // starts two further on, so that they meet in changing combinations.
        for (int i = 0; i < kSteps; ++i) rights[n]->DelPermission(ids[(i + 1) % ids.size()]);
      });
      others.emplace_back([&, n] {
        while (!stop) rights[n]->GetValidAndroidList("");
      });
    }
    others.emplace_back([&] {
      while (!stop) rights_->RunExpireCheck();
    });
    others.emplace_back([&] {
      for (int i = 0; !stop; ++i) rights_->DeleteAndroid(ids[(i + 2) % ids.size()]);
    });
    // The writers have a fixed number of steps, the others run until told to stop. Joining the
    // others before setting the flag would wait for ever.
    for (auto& t : writers) t.join();
    stop = true;
    for (auto& t : others) t.join();

    // Checks only after every thread has ended. The identifiers are listed in ascending order, so
    // the three lists can be compared directly with the sorted group.
    for (const auto& n : names) {
      std::vector<std::string> held, in_all, on_node;
      for (const auto& id : ids) {
        if (rights[n]->PermData->GetData(id)) held.push_back(id);
        auto acc = InfoOf(id)->AdminList();
        if (std::find(acc.begin(), acc.end(), n) != acc.end()) on_node.push_back(id);
      }
      in_all = Ids(rights[n]->AndroidGroup->GetSubNodesInfo("ALL"));
      EXPECT_EQ(in_all, held) << n;
      EXPECT_EQ(on_node, held) << n;
    }
  }
}

}  // namespace
}  // namespace korven
