/*
 * Builds device trees, changes, deletes, saves and reloads them, and checks the outcome through
 * queries, the YAML file and the published events. The fixture gives each test its own directory,
 * clock and notifier, and OpenTree makes a manager from the first two. Tests that look at events
 * attach the notifier with SetEventNotifyer, in some cases only after building the tree so that
 * creation stays out of the record, and collect them with Take. The remaining tests work on nodes
 * and their infos directly, without a manager.
 */
#include "nodeMgr.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "eventMutex.h"
#include "stores_testing.h"
#include "yamlStore.h"
#include "yamlText.h"

namespace korven {
namespace {

using json = nlohmann::json;
using stores_testing::FakeClock;
using stores_testing::ManualOptions;
using stores_testing::ReadText;
using stores_testing::ScratchDir;
using stores_testing::WriteText;

// Records what would have gone to the browsers.
class RecordingNotifier : public EventNotifier {
 public:
  struct Event {
    std::string uname;  // empty for a broadcast
    std::string type;
    json data;
  };
  // The text is parsed on arrival, so a payload that is not valid JSON throws here and not later
  // in the test.
  void Broadcast(const std::string& type, const std::string& data) override {
    std::lock_guard lock(mu_);
    events_.push_back({"", type, json::parse(data)});
  }
  void SendToAccount(const std::string& uname, const std::string& type,
                     const std::string& data) override {
    std::lock_guard lock(mu_);
    events_.push_back({uname, type, json::parse(data)});
  }
  // Hands over the events and leaves the list empty in one locked step, so each call returns only
  // what came since the one before.
  std::vector<Event> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

// Returns null when opening fails. It uses EXPECT because ASSERT only works in functions that
// return void.
std::unique_ptr<NodeManager> OpenTree(const std::string& dir, FakeClock& clock) {
  auto tree = NewNodeManager(dir, "Terms", ManualOptions(clock));
  EXPECT_TRUE(tree.ok()) << tree.error().Message();
  return tree.ok() ? std::move(*tree) : nullptr;
}

// The id doubles as the name; address and remark stay empty.
BaseInfoPtr Info(int32_t type, const std::string& id) { return CreateInfo(type, id, "", "", id); }

// A test's tree is a local of its body and so is destroyed before these members, which keeps the
// clock and the notifier pointer it was given valid for its whole life.
class NodeTreeTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  FakeClock clock_;
  RecordingNotifier notifier_;
};

TEST_F(NodeTreeTest, FirstOpenWritesEmptyListAndRootsAreAnEmptyList) {
  auto tree = OpenTree(dir_.path(), clock_);
  EXPECT_EQ(ReadText(dir_ / "Terms.yaml"), "nodes: []\n");
  EXPECT_EQ(InfoListJson(tree->GetSubNodesInfo("")), json::array());
  // An unknown id gives the same empty list as the top level of an empty tree, so callers can't
  // tell the two apart.
  EXPECT_EQ(InfoListJson(tree->GetSubNodesInfo("nope")), json::array());
  NodePtr board = tree->CreateNode(Info(0x2102, "b1"), nullptr);
  // A node without children: null, not [].
  EXPECT_EQ(InfoListJson(tree->GetSubNodesInfo("b1")), json(nullptr));
  EXPECT_EQ(InfoListJson(board->GetSubNodesInfo()), json(nullptr));
}

TEST_F(NodeTreeTest, JsonFormKeepsDeclarationOrderAndReadsIndexInAnyCase) {
  auto info = CreateInfo(0x404, "phone", "10.0.0.9", "remark", "a1");
  info->Update([](BaseInfoData& d) {
    d.CId = "c1";
    d.Status = NS_RELAX;
    d.Index = 2;
    d.Webrtc = 1;
    d.Apiport = 9082;
    d.Ctrport = 10001;
    d.HIp = "10.0.0.1";
    d.Acc = "ignored";  // the account list changes only through AddAdmin/DelAdmin
  });
  // Compared as text because the order of the members is part of the check. Type 0x404 appears as
  // 1028 and NS_RELAX as 3.
  EXPECT_EQ(
      info->ToJson().dump(),
      R"({"id":"a1","cid":"c1","name":"phone","ip":"10.0.0.9","desc":"remark","type":1028,)"
      R"("status":3,"index":2,"webrtc":1,"apiport":9082,"ctrport":10001,"hip":"10.0.0.1","acc":""})");
  // Index is accepted with a capital letter, and a number given as a string is converted: "4"
  // becomes NS_INTASK.
  auto read = BaseInfoFromJson(json::parse(R"({"id":"x","Index":7,"status":"4"})"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->Index, 7);
  EXPECT_EQ(read->Status, NS_INTASK);
  // A value of the wrong kind fails the whole read; it is not replaced by a default.
  EXPECT_FALSE(BaseInfoFromJson(json::parse(R"({"id":"x","index":[1]})")).ok());
}

TEST_F(NodeTreeTest, SavedTreeReloadsWithStatusesAndAccountLists) {
  EventMutexManager locks;
  {
    // The inner scope ends this manager before the file is opened again, so the second one can
    // know the nodes only from disk.
    auto tree = OpenTree(dir_.path(), clock_);
    tree->CreateNode(Info(1, "z36"), nullptr);
    NodePtr board = tree->CreateNode(Info(0x2102, "b1"), tree->GetNode("z36"));
    NodePtr core = tree->CreateNode(Info(0x1205, "c1"), board);
    NodePtr android = tree->CreateNode(CreateInfo(0x404, "安卓一", "10.1.1.5", "", "a1"), core);
    android->Info->Update([](BaseInfoData& d) { d.Index = 3; });
    android->Info->AddAdmin(locks, "alice");
    android->Info->AddAdmin(locks, "bob");
    tree->SetStatus(core, NS_NET_ERROR);
    tree->SetStatus(android, NS_SHUTDOWN);
    ASSERT_TRUE(tree->SaveToYaml().ok());
  }
  auto reloaded = OpenTree(dir_.path(), clock_);
  ASSERT_EQ(reloaded->NodeCount(), 4u);
  NodePtr android = reloaded->GetNode("a1");
  ASSERT_TRUE(android);
  EXPECT_EQ(android->Parent()->Info->Id(), "c1");
  EXPECT_EQ(android->Parent()->Parent()->Info->Id(), "b1");
  EXPECT_EQ(reloaded->GetNode("b1")->Parent()->Info->Id(), "z36");
  EXPECT_EQ(android->Info->Name(), "安卓一");
  // Each name is followed by a comma, the last one too.
  EXPECT_EQ(android->Info->Acc(), "alice,bob,");
  EXPECT_EQ(android->Info->Status(), NS_SHUTDOWN);
  EXPECT_EQ(android->Info->Index(), 3);
  EXPECT_EQ(reloaded->GetNode("c1")->Info->Status(), NS_NET_ERROR);
  EXPECT_EQ(InfoListJson(reloaded->GetSubNodesInfo("")).size(), 1u);
  // Unchanged contents give the same bytes again.
  std::string first = ReadText(dir_ / "Terms.yaml");
  ASSERT_TRUE(reloaded->SaveToYaml().ok());
  EXPECT_EQ(ReadText(dir_ / "Terms.yaml"), first);
}

TEST_F(NodeTreeTest, LoadingMergesDuplicatesGivesIdsAndPublishesNothing) {
  WriteText(dir_ / "Terms.yaml", R"(nodes:
-   info: {id: z36, type: 1}
    childs:
    -   info: {id: b1, name: first, type: 8450}
        childs: []
-   info: {id: z36, name: again, type: 1}
    childs:
    -   info: {id: b1, name: second, type: 8450}
        childs:
        -   info: {Index: 4, type: 4613}
)");
  // The file has five entries but three nodes: both z36 entries become one, as do both b1 entries,
  // and the core without an id gets one. For b1 the first name stays, yet the child listed under
  // its second entry is still attached. Types 8450 and 4613 are 0x2102 and 0x1205.
  auto tree = OpenTree(dir_.path(), clock_);
  tree->SetEventNotifyer(&notifier_);
  EXPECT_EQ(tree->NodeCount(), 3u);
  NodePtr b1 = tree->GetNode("b1");
  EXPECT_EQ(b1->Info->Name(), "first");
  auto childs = b1->GetSubNodesInfo();
  ASSERT_TRUE(childs && childs->size() == 1u);
  EXPECT_FALSE((*childs)[0]->Id().empty());
  EXPECT_EQ((*childs)[0]->Index(), 4);
  EXPECT_TRUE(notifier_.Take().empty());
}

TEST_F(NodeTreeTest, UndecodableNodesStartEmptyWithoutSaveTask) {
  // This is valid YAML, but type holds a list where a number belongs. The manager opens with no
  // nodes, reports the contents as not decoded and leaves the file's bytes as they are.
  const std::string bad = "nodes:\n-   info: {id: x, type: [1]}\n    childs: []\n";
  WriteText(dir_ / "Terms.yaml", bad);
  auto tree = OpenTree(dir_.path(), clock_);
  EXPECT_EQ(tree->NodeCount(), 0u);
  EXPECT_FALSE(tree->Store().decoded());
  EXPECT_EQ(ReadText(dir_ / "Terms.yaml"), bad);
}

TEST_F(NodeTreeTest, UnreadableFileIsAnError) {
  // Here the YAML itself is broken, so opening fails as a whole, unlike the case above where only
  // the contents don't fit.
  WriteText(dir_ / "Terms.yaml", "nodes: [unclosed\n");
  auto tree = NewNodeManager(dir_.path(), "Terms", ManualOptions(clock_));
  ASSERT_FALSE(tree.ok());
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(tree.error().Message().rfind("加载Node数据出错: 读取Node配置文件出错: ", 0), 0u)
      << tree.error().Message();
}

TEST_F(NodeTreeTest, CreateOfKnownIdReturnsExistingNodeSilently) {
  auto tree = OpenTree(dir_.path(), clock_);
  tree->SetEventNotifyer(&notifier_);
  NodePtr b = tree->CreateNode(CreateInfo(0x2203, "one", "10.0.0.1", "", "b"), nullptr);
  ASSERT_EQ(notifier_.Take().size(), 1u);
  NodePtr again = tree->CreateNode(CreateInfo(0x2203, "two", "10.0.0.2", "", "b"), nullptr);
  // The very same node comes back, and the name and address passed the second time are dropped.
  EXPECT_EQ(again, b);
  EXPECT_EQ(b->Info->Name(), "one");
  EXPECT_TRUE(notifier_.Take().empty());
}

TEST_F(NodeTreeTest, DeletePublishesDescendantsFirstAndEmptiesEveryIndex) {
  auto tree = OpenTree(dir_.path(), clock_);
  NodePtr tag = tree->CreateNode(Info(1, "z36"), nullptr);
  NodePtr board = tree->CreateNode(Info(0x2102, "b"), tag);
  NodePtr c1 = tree->CreateNode(Info(0x1205, "c1"), board);
  NodePtr c2 = tree->CreateNode(Info(0x1205, "c2"), board);
  tree->CreateNode(Info(0x404, "a11"), c1);
  tree->CreateNode(Info(0x404, "a12"), c1);
  tree->CreateNode(Info(0x404, "a21"), c2);
  // Attached only now, so the record holds deletions and none of the seven creations.
  tree->SetEventNotifyer(&notifier_);

  tree->DeleteNode("b");
  auto events = notifier_.Take();
  std::vector<std::string> order;
  for (const auto& e : events) {
    EXPECT_EQ(e.type, "delete");
    order.push_back(e.data["data"]["id"]);
  }
  // Must hold before the lookups below, which index events up to 5.
  ASSERT_EQ(order.size(), 6u);
  auto pos = [&](const std::string& id) {
    return std::find(order.begin(), order.end(), id) - order.begin();
  };
  // Only the order between a node and its own descendants is checked; the order among siblings is
  // free. The deleted node itself comes last, at position 5 of 0 to 5.
  EXPECT_LT(pos("a11"), pos("c1"));
  EXPECT_LT(pos("a12"), pos("c1"));
  EXPECT_LT(pos("a21"), pos("c2"));
  EXPECT_EQ(pos("b"), 5);
  // Each event still names its parent.
  EXPECT_EQ(events[pos("a21")].data["pid"], "c2");
  EXPECT_EQ(events[5].data["pid"], "z36");
  EXPECT_EQ(tree->NodeCount(), 1u);
  EXPECT_TRUE(tag->Childs.Snapshot().empty());
  // The test's own pointer keeps the board alive after the deletion, which allows checking that
  // its links are cut both upwards and downwards.
  EXPECT_EQ(board->Parent(), nullptr);
  EXPECT_TRUE(board->Childs.Snapshot().empty());
  for (const char* id : {"b", "c1", "c2", "a11", "a12", "a21"}) EXPECT_FALSE(tree->GetNode(id));
  EXPECT_EQ(tree->GetSubNodesInfo("")->size(), 1u);
}

TEST_F(NodeTreeTest, StatusChangesPublishUpdateOnlyForDeviceNodes) {
  auto tree = OpenTree(dir_.path(), clock_);
  tree->SetEventNotifyer(&notifier_);
  // Types 1 and 0x200 are kept in the tree and take a status like others, but neither their
  // creation nor their changes are published.
  NodePtr tag = tree->CreateNode(Info(1, "single"), nullptr);
  NodePtr family = tree->CreateNode(Info(0x200, "fam"), nullptr);
  NodePtr board = tree->CreateNode(Info(0x2203, "s1"), tag);
  auto created = notifier_.Take();
  ASSERT_EQ(created.size(), 1u);  // only the board
  EXPECT_EQ(created[0].type, "create");
  EXPECT_EQ(created[0].data["pid"], "single");

  tree->SetStatus(tag, NS_RELAX);
  tree->SetStatus(family, NS_RELAX);
  tree->SetStatus(board, NS_RELAX);
  tree->SetStatus(board, NS_RELAX);  // unchanged: nothing
  auto updates = notifier_.Take();
  // Four calls lead to one event: two concern nodes that publish nothing, and the last repeats a
  // status already set.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].type, "update");
  EXPECT_EQ(updates[0].data["data"]["status"], 3);
  EXPECT_EQ(tag->Info->Status(), NS_RELAX);
  EXPECT_EQ(family->Info->Status(), NS_RELAX);
  // Members in order: "data" then "pid".
  EXPECT_EQ(json(updates[0].data).begin().key(), "data");
}

TEST_F(NodeTreeTest, QueriesByKindAndFamily) {
  auto tree = OpenTree(dir_.path(), clock_);
  tree->CreateNode(Info(0x2102, "z"), nullptr);
  tree->CreateNode(Info(0x2203, "s"), nullptr);
  tree->CreateNode(Info(0x1205, "c"), tree->GetNode("z"));
  tree->CreateNode(Info(0x404, "a"), tree->GetNode("c"));
  EXPECT_EQ(tree->GetNodesInfoByType(NT_CLUSTER_CORE).size(), 1u);
  EXPECT_EQ(tree->GetNodesInfoByType(NT_ANDROID)[0]->Id(), "a");
  // The two are s (0x2203) and c (0x1205), the types here with bit 0x200 set; 0x2102 and 0x404
  // lack it.
  EXPECT_EQ(tree->GetNodesInfoByBigType(NT_BIG_CORE_BOARD).size(), 2u);  // single board, core
  EXPECT_EQ(tree->GetNodesByBigType(NT_BIG_CLUSTER).size(), 1u);
  EXPECT_TRUE(tree->GetNodesInfoByType(NT_TAG).empty());
}

TEST(NodeTest, FindChildsByFieldMatchesOnlyTheRightKind) {
  auto parent = std::make_shared<Node>(Info(0x1205, "c"), nullptr);
  for (int i = 1; i <= 3; ++i) {
    // An empty id makes CreateInfo generate one, so the three nodes get separate keys in Childs
    // below.
    auto info = CreateInfo(0x404, "n" + std::to_string(i), "10.0.0." + std::to_string(i), "", "");
    info->Update([&](BaseInfoData& d) {
      d.Index = i;
      d.CId = "cid" + std::to_string(i);
    });
    parent->Childs.Store(info->Id(), std::make_shared<Node>(info, parent));
  }
  struct Case {
    std::string field;
    FieldPattern pattern;
    size_t matches;
  };
  // A pattern matches only if it has the field's own kind: the number 3 finds Index 3, the string
  // "3" does not. An empty string is compared like any other value and finds the three empty
  // remarks. Type finds nothing although all three nodes have 0x404, and field names are
  // case-sensitive, so "ip" finds nothing either.
  const Case cases[] = {
      {"Index", int64_t{3}, 1},           {"Index", std::string("3"), 0},
      {"Ip", std::string("10.0.0.2"), 1}, {"Ip", int64_t{2}, 0},
      {"CId", std::string("cid1"), 1},    {"Name", std::string("n3"), 1},
      {"Desc", std::string(""), 3},       {"Type", int64_t{0x404}, 0},
      {"ip", std::string("10.0.0.2"), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent->FindChildsByField(c.field, c.pattern).size(), c.matches) << c.field;
  }
  EXPECT_EQ(parent->FindChildsByField("Index", int64_t{3})[0]->Info->Index(), 3);
}

TEST(BaseInfoTest, AddAndDelAdminKeepWholeEntries) {
  EventMutexManager locks;
  struct Case {
    std::string before;
    bool add;
    std::string name;
    std::string after;
  };
  // Names are compared as whole entries. "malice," contains the text "alice,", yet alice is still
  // added, and removing bob leaves xbob alone. Adding a listed name or removing an absent one
  // changes nothing, and a removal takes out each occurrence.
  const Case cases[] = {
      {"", true, "alice", "alice,"},
      {"alice,", true, "alice", "alice,"},
      {"malice,", true, "alice", "malice,alice,"},
      {"bob,alice,", true, "alice", "bob,alice,"},
      {"xbob,bob,", false, "bob", "xbob,"},
      {"bob,xbob,bob,", false, "bob", "xbob,"},
      {"alice,", false, "bob", "alice,"},
      {"", false, "bob", ""},
  };
  for (const auto& c : cases) {
    // The starting list is set in the plain data before the BaseInfo is built, because Update does
    // not change the account list.
    BaseInfoData d;
    d.Id = "n";
    d.Acc = c.before;
    BaseInfo info(d);
    if (c.add) {
      info.AddAdmin(locks, c.name);
    } else {
      info.DelAdmin(locks, c.name);
    }
    EXPECT_EQ(info.Acc(), c.after) << c.before << (c.add ? " + " : " - ") << c.name;
  }
}

TEST(BaseInfoTest, ConcurrentAddAdminLosesNoName) {
  EventMutexManager locks;
  auto info = CreateInfo(0x404, "", "", "", "n");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Names never repeat: thread 0 adds u0 to u19, thread 1 u100 to u119, and so on. Each call
      // has to read the list and write it back longer, so overlapping calls without a lock could
      // drop a name.
      for (int i = 0; i < 20; ++i) info->AddAdmin(locks, "u" + std::to_string(t * 100 + i));
    });
  }
  // Destroying a jthread joins it, so all 8 * 20 = 160 additions are done before the count.
  threads.clear();
  EXPECT_EQ(info->AdminList().size(), 160u);
}

TEST(BaseInfoTest, HealthAndEquality) {
  struct Case {
    int32_t type;
    int8_t status;
    bool healthy;
  };
  // For 0x404 health depends on the status: checking in, idle or in a task passes, the others
  // listed do not. The 0x1205 node counts as healthy even with a network error.
  const Case cases[] = {{0x404, NS_CHECK_IN, true},  {0x404, NS_RELAX, true},
                        {0x404, NS_INTASK, true},    {0x404, NS_CHECK_OK, false},
                        {0x404, NS_SHUTDOWN, false}, {0x404, NS_NONE, false},
                        {0x1205, NS_NET_ERROR, true}};
  for (const auto& c : cases) {
    auto info = CreateInfo(c.type, "", "", "", "x");
    info->SetStatus(c.status);
    // The cast makes the status print as a number; an int8_t would be written as a character.
    EXPECT_EQ(info->IsHealth(), c.healthy) << c.type << " " << int(c.status);
  }
  auto a = CreateInfo(0x404, "n", "ip", "d", "x");
  auto b = CreateInfo(0x404, "n", "ip", "d", "x");
  EXPECT_TRUE(a->Equal(a.get()));
  // Equality goes by contents, not by address, and the status counts too, as the change to b below
  // shows.
  EXPECT_TRUE(a->Equal(b.get()));
  EXPECT_FALSE(a->Equal(nullptr));
  b->SetStatus(NS_RELAX);
  EXPECT_FALSE(a->Equal(b.get()));
  auto fresh = CreateInfo(0x404, "", "", "", "");
  EXPECT_FALSE(fresh->Id().empty());
  EXPECT_EQ(fresh->Status(), NS_NONE);
}

}  // namespace
}  // namespace korven
