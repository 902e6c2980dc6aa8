/*
 * Tests a tree of node groups stored in TGroup.yaml, whose members are records of a separate node
 * tree. The fixture opens both in a scratch directory with nodes a1 to a3, and the tests create,
 * nest, fill and delete groups through groups_, then save and reopen to see what survives. A
 * change counter tells calls that mark data for saving from those that do not. Later cases cover
 * damaged files, a walk racing with deletions, and the nesting limit.
 */
#include "groupMgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "stores_testing.h"

namespace korven {
namespace {

using json = nlohmann::json;
using stores_testing::FakeClock;
using stores_testing::ManualOptions;
using stores_testing::ReadText;
using stores_testing::ScratchDir;
using stores_testing::WriteText;

// Sorted, so that comparisons do not depend on the order in which a group returns its members.
std::vector<std::string> Ids(const std::vector<BaseInfoPtr>& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) out.push_back(i->Id());
  std::sort(out.begin(), out.end());
  return out;
}

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree has to exist before Open() runs, because the group manager is given a pointer to
    // it.
    auto tree = NewNodeManager(dir_.path(), "Terms", ManualOptions(clock_));
    ASSERT_TRUE(tree.ok());
    tree_ = std::move(*tree);
    for (const char* id : {"a1", "a2", "a3"})
      tree_->CreateNode(CreateInfo(0x404, id, "", "", id), nullptr);
    groups_ = Open();
  }
  std::unique_ptr<NodeGroupManager> Open() {
    auto groups = NewNodeGroupManager(dir_.path(), "TGroup", tree_.get(), ManualOptions(clock_));
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value; on failure the caller gets null.
    EXPECT_TRUE(groups.ok());
    return groups.ok() ? std::move(*groups) : nullptr;
  }
  int Changes() { return groups_->Store().ChangeCount(); }

  // Members are destroyed in reverse order, so groups_ goes before the tree it points to, and both
  // go before the clock and the directory.
  ScratchDir dir_;
  FakeClock clock_;
  std::unique_ptr<NodeManager> tree_;
  std::unique_ptr<NodeGroupManager> groups_;
};

TEST_F(GroupTest, FirstOpenWritesEmptyList) {
  // No test step has saved yet: opening in an empty directory is what writes this file.
  EXPECT_EQ(ReadText(dir_ / "TGroup.yaml"), "groups: []\n");
  EXPECT_TRUE(groups_->CreateChainFromGroups().empty());
}

TEST_F(GroupTest, CreateAndDeleteShapeTheTree) {
  auto [root, e1] = groups_->CreateGroup("r", "root", nullptr);
  ASSERT_FALSE(e1);
  auto [sub, e2] = groups_->CreateGroup("s", "sub", root);
  auto [leaf, e3] = groups_->CreateGroup("l", "leaf", sub);
  // Unknown parent identifier: the caller finds no group and makes a root.
  auto [orphan, e4] = groups_->CreateGroup("o", "root", groups_->GetGroup("nope"));
  EXPECT_EQ(orphan->Parent(), nullptr);
  auto [generated, e5] = groups_->CreateGroup("", "x", nullptr);
  EXPECT_FALSE(generated->Id.empty());
  // Existing identifier: the existing group and an error naming it.
  auto [again, e6] = groups_->CreateGroup("s", "other", nullptr);
  EXPECT_EQ(again, sub);
  EXPECT_EQ(e6.Message(), "分组已存在 id:s name:sub\n");
  EXPECT_EQ(sub->Parent(), root);
  // None of these counts a change.
  EXPECT_EQ(Changes(), 0);

  auto tree = groups_->GetGroupNameTree();
  EXPECT_EQ(tree.size(), 3u);  // r, o and the generated one (same names allowed)

  // Deleting s also takes l, which sits below it, and detaches s from root's children.
  groups_->DeleteGroup("s");
  EXPECT_FALSE(groups_->GetGroup("s"));
  EXPECT_FALSE(groups_->GetGroup("l"));
  EXPECT_TRUE(root->Childs.Snapshot().empty());
  // An unknown identifier is tolerated, and the save below still succeeds.
  groups_->DeleteGroup("nope");
  ASSERT_TRUE(groups_->SaveToYaml().ok());
  EXPECT_EQ(ReadText(dir_ / "TGroup.yaml").find("sub"), std::string::npos);
}

TEST_F(GroupTest, MembershipOperationsAndTheirSaveMarking) {
  groups_->CreateGroup("g", "G", nullptr);
  auto sub = groups_->CreateGroup("s", "S", groups_->GetGroup("g")).first;
  struct Step {
    const char* what;
    // Run in the loop below, not when the table is built, so each step sees the members left by
    // earlier ones.
    std::function<Error()> op;
    std::string error;
    int changes;  // counted by this step
  };
  // Adding a list of ids counts a change even if all are already members or unknown, but an empty
  // list or a missing group is an error and counts none. Deleting differs: an empty list counts
  // none, while a missing group counts one and reports no error.
  std::vector<Step> steps = {
      {"add two",
       [&] {
         return groups_->AddNodesToGroup({"a1", "a2"}, "g");
       },
       "", 1},
      {"add again",
       [&] {
         return groups_->AddNodesToGroup({"a1", "a1"}, "g");
       },
       "", 1},
      {"unknown nodes",
       [&] {
         return groups_->AddNodesToGroup({"x", "y"}, "g");
       },
       "", 1},
      {"no ids", [&] { return groups_->AddNodesToGroup({}, "g"); }, "无效ids", 0},
      {"no group", [&] { return groups_->AddNodesToGroup({"a1"}, "zz"); }, "分组不存在", 0},
      {"by id", [&] { return groups_->AddNodeToGroupById(tree_->GetNode("a3")->Info, "s"); }, "",
       1},
      {"by id twice", [&] { return groups_->AddNodeToGroupById(tree_->GetNode("a3")->Info, "s"); },
       "节点 a3 已在分组 S 中", 0},
      {"by id no group",
       [&] { return groups_->AddNodeToGroupById(tree_->GetNode("a3")->Info, "ALL"); },
       "分组 ALL 不存在", 0},
      {"direct", [&] { return groups_->AddNodeToGroup(tree_->GetNode("a3")->Info, sub); },
       "节点 a3 已在分组 S 中", 0},
      {"del none", [&] { return groups_->DelNodesFromGroup({}, "g"); }, "", 0},
      {"del no group", [&] { return groups_->DelNodesFromGroup({"a1"}, "zz"); }, "", 1},
  };
  for (const auto& s : steps) {
    int before = Changes();
    Error e = s.op();
    EXPECT_EQ(e.Message(), s.error) << s.what;
    EXPECT_EQ(Changes() - before, s.changes) << s.what;
  }
  // Only the group's own members, not its sub-group's.
  EXPECT_EQ(Ids(groups_->GetSubNodesInfo("g")), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(groups_->GetSubNodesInfo("").empty());
  EXPECT_TRUE(groups_->GetSubNodesInfo("zz").empty());

  int before = Changes();
  groups_->DelNodesFromGroup({"a1"}, "g");
  groups_->DeleteNode("a3");
  // One change for DelNodesFromGroup and one for DeleteNode, which takes a3 out of s without being
  // told the group.
  EXPECT_EQ(Changes() - before, 2);
  EXPECT_EQ(Ids(groups_->GetSubNodesInfo("g")), (std::vector<std::string>{"a2"}));
  EXPECT_TRUE(groups_->GetSubNodesInfo("s").empty());
  // The member is the tree's own record.
  EXPECT_EQ(groups_->GetSubNodesInfo("g")[0], tree_->GetNode("a2")->Info);
}

TEST_F(GroupTest, ReloadKeepsTreeAndDropsVanishedMembers) {
  groups_->CreateGroup("g", "设备组", nullptr);
  groups_->CreateGroup("s", "sub", groups_->GetGroup("g"));
  groups_->AddNodesToGroup({"a1", "a2"}, "g");
  groups_->AddNodesToGroup({"a3"}, "s");
  ASSERT_TRUE(groups_->SaveToYaml().ok());
  groups_.reset();
  // No group manager is open now, so the file still lists a2 and reopening has to drop it.
  tree_->DeleteNode("a2");  // gone while "stopped"

  groups_ = Open();
  EXPECT_EQ(groups_->GetGroup("g")->Name(), "设备组");
  EXPECT_EQ(groups_->GetGroup("s")->Parent(), groups_->GetGroup("g"));
  EXPECT_EQ(Ids(groups_->GetSubNodesInfo("g")), (std::vector<std::string>{"a1"}));
  EXPECT_EQ(Ids(groups_->GetSubNodesInfo("s")), (std::vector<std::string>{"a3"}));
  ASSERT_TRUE(groups_->SaveToYaml().ok());
  auto doc = ParseYamlText(ReadText(dir_ / "TGroup.yaml"));
  ASSERT_TRUE(doc.ok());
  json g = (*doc)["groups"][0];
  EXPECT_EQ(g["nodes"], json::array({"a1"}));
  EXPECT_EQ(g["childs"][0]["id"], "s");
  // Compared as text, so the order of the keys matters too.
  EXPECT_EQ(
      GroupRefJson(groups_->GetGroup("g")->CreateGroupRef()).dump(),
      R"({"id":"g","name":"设备组","nodes":["a1"],"childs":[{"id":"s","name":"sub","nodes":["a3"],"childs":[]}]})");
}

TEST_F(GroupTest, BadFilesAreReportedOrKeptAside) {
  groups_.reset();
  WriteText(dir_ / "TGroup.yaml", "groups:\n-   id: g\n    nodes: {a: 1}\n");
  groups_ = Open();
  // The file is valid YAML, but nodes is a map instead of a list, so opening succeeds with
  // decoded() false and no groups. The unclosed bracket below is not YAML at all, and there
  // opening itself fails.
  EXPECT_FALSE(groups_->Store().decoded());
  EXPECT_FALSE(groups_->GetGroup("g"));
  groups_.reset();
  WriteText(dir_ / "TGroup.yaml", "groups: [\n");
  auto broken = NewNodeGroupManager(dir_.path(), "TGroup", tree_.get(), ManualOptions(clock_));
  ASSERT_FALSE(broken.ok());
  // Matches the start of the message; what follows is left open.
  EXPECT_EQ(broken.error().Message().rfind("加载Group数据出错: 读取Group配置文件出错: ", 0), 0u);
}

// A save walks the tree from its roots while a request deletes a subtree:
// it must see the subtree whole or not at all. A sub-group it saw without its
// parent would be written as a root group and come back after a restart.
TEST_F(GroupTest, SaveDuringDeleteNeverSeesSubGroupsAsRoots) {
  std::atomic<bool> done{false};
  std::atomic<int> walks{0}, bad_roots{0};
  std::string first_bad;  // written by the saver only
  std::thread saver([&] {
    while (!done) {
      for (const GroupRef& ref : groups_->CreateChainFromGroups()) {
        // Real roots are named "root" plus a number, so any other identifier at the top level is a
        // sub-group or leaf seen without its parent. The counter's old value is zero once, so just
        // the first one is kept.
        if (ref.Id.rfind("root", 0) != 0 && bad_roots++ == 0) first_bad = ref.Id;
      }
      ++walks;
    }
  });
  // Wide subtrees make a deletion take long enough for saves to overlap it.
  for (int i = 0; i < 4000 && bad_roots == 0; ++i) {
    std::string n = std::to_string(i);
    auto root = groups_->CreateGroup("root" + n, "r", nullptr).first;
    // 40 children with one leaf each make 81 groups per round, counting the root.
    for (int k = 0; k < 40; ++k) {
      std::string sub = "sub" + n + "-" + std::to_string(k);
      auto child = groups_->CreateGroup(sub, "c", root).first;
      groups_->CreateGroup("leaf" + sub, "c", child);
    }
    groups_->DeleteGroup("root" + n);
  }
  done = true;
  // first_bad is a plain string, so it may be read here once the saver has ended.
  saver.join();
  // Without a single completed walk, the zero below would prove nothing.
  EXPECT_GT(walks.load(), 0);
  EXPECT_EQ(bad_roots.load(), 0) << "sub-groups seen as roots, first " << first_bad;
}

// Groups nest at most 64 levels below a root, the depth a file may hold.
TEST_F(GroupTest, TooDeepGroupsAreRefusedWhenCreated) {
  GroupPtr parent = groups_->CreateGroup("g0", "g", nullptr).first;
  // g0 is the root at depth 0, so g64 is the deepest group accepted and g65 is refused.
  for (int depth = 1; depth <= 64; ++depth) {
    auto [g, e] = groups_->CreateGroup("g" + std::to_string(depth), "g", parent);
    ASSERT_FALSE(e) << depth << ": " << e.Message();
    parent = g;
  }
  auto [g, e] = groups_->CreateGroup("g65", "g", parent);
  EXPECT_FALSE(g);
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(groups_->GetGroup("g65"));

  ASSERT_TRUE(groups_->SaveToYaml().ok());
  groups_ = Open();
  // The limit on creation and the one on reading must agree: a file holding all 64 levels has to
  // load again.
  ASSERT_TRUE(groups_->Store().decoded());
  ASSERT_TRUE(groups_->GetGroup("g64"));
  EXPECT_EQ(groups_->GetGroup("g64")->Parent(), groups_->GetGroup("g63"));
}

}  // namespace
}  // namespace korven
