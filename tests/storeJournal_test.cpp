/*
 * Makes changes in a YamlStore, and in the account, node, group and customer data managers, ends
 * the store or manager without a save, then opens the same directory again and compares what comes
 * back. KeyedCodec plays the part of a manager: it edits a record under its own mutex, then gives
 * the store a callback that encodes the record for the journal. Reopen plays the next process by
 * loading the directory with a new codec and a new store. The inner scopes are part of the tests,
 * because they end the first owner before the second one reads the files. The fake clock stands
 * still unless a test moves it. The replay itself is also tested alone, through ApplyJournal on
 * plain JSON.
 */
#include "storeJournal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "CustomerData.h"
#include "accountMgr.h"
#include "groupMgr.h"
#include "nodeMgr.h"
#include "stores_testing.h"

namespace korven {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using stores_testing::Exists;
using stores_testing::FakeClock;
using stores_testing::LogCapture;
using stores_testing::ManualOptions;
using stores_testing::ReadText;
using stores_testing::ScratchDir;
using stores_testing::WriteText;

// Arrays in a canonical order, so that trees from maps of no fixed order
// compare equal.
json Canonical(json v) {
  if (v.is_object()) {
    for (auto& [k, x] : v.items()) x = Canonical(x);
  } else if (v.is_array()) {
    for (auto& x : v) x = Canonical(x);
    // Elements are compared by their dumped text, which orders values of different types too. The
    // loop above has already made the elements canonical; sorting first would place an element by
    // the order of its own inner arrays, and two equal trees could still differ. The order of a
    // list is therefore not part of what the tests compare.
    std::sort(v.begin(), v.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
  }
  return v;
}

// An entry that sets a whole record. The empty default parent serves flat lists and nodes at the
// top of a tree.
JournalEntry Put(std::string key, json value, std::string parent = "") {
  return JournalEntry{std::move(key), false, std::move(parent), std::move(value)};
}
// A deletion needs the key alone, so its parent is empty and its value null.
JournalEntry Del(std::string key) { return JournalEntry{std::move(key), true, "", nullptr}; }

TEST(ApplyJournalTest, ReplaysEntriesInOrderOverTheLoadedList) {
  // A shape holds the path to the key inside a record and a flag for records that nest under
  // "childs". For the nodes the path has two steps, so the key of {"info":{"id":"r"}} is r.
  const JournalShape flat{{"id"}, false};
  const JournalShape nodes{{"info", "id"}, true};
  const JournalShape groups{{"id"}, true};
  struct Case {
    const char* name;
    JournalShape shape;
    json list;
    std::vector<JournalEntry> entries;
    json want;
  };
  // In "delete, then made again" the list starts as a, b. Deleting a leaves b, deleting the
  // unknown zz changes nothing, the put of b replaces it with v 5, and the put of a adds it anew
  // with v 9. In the trees a put replaces a record's own fields but keeps its children: r gains x
  // while c stays below it. Deleting s takes t along, so the later put of u under t finds no
  // parent and u is dropped.
  const Case cases[] = {
      {"new record appended",
       flat,
       json::parse(R"([{"id":"a","v":1}])"),
       {Put("b", {{"id", "b"}, {"v", 2}})},
       json::parse(R"([{"id":"a","v":1},{"id":"b","v":2}])")},
      {"last put wins",
       flat,
       json::parse(R"([{"id":"a","v":1}])"),
       {Put("a", {{"id", "a"}, {"v", 2}}), Put("a", {{"id", "a"}, {"v", 3}})},
       json::parse(R"([{"id":"a","v":3}])")},
      {"delete, then made again",
       flat,
       json::parse(R"([{"id":"a","v":1},{"id":"b","v":1}])"),
       {Del("a"), Del("zz"), Put("b", {{"id", "b"}, {"v", 5}}), Put("a", {{"id", "a"}, {"v", 9}})},
       json::parse(R"([{"id":"b","v":5},{"id":"a","v":9}])")},
      {"nothing loaded", flat, nullptr, {Put("a", {{"id", "a"}})}, json::parse(R"([{"id":"a"}])")},
      {"number key matches its text",
       flat,
       json::parse(R"([{"id":7,"v":1}])"),
       {Put("7", {{"id", "7"}, {"v", 2}})},
       json::parse(R"([{"id":"7","v":2}])")},
      {"node under its parent",
       nodes,
       json::parse(R"([{"info":{"id":"r"},"childs":[{"info":{"id":"c"},"childs":[]}]}])"),
       {Put("n", {{"info", {{"id", "n"}}}}, "c"), Put("r", {{"info", {{"id", "r"}, {"x", 1}}}})},
       json::parse(R"([{"info":{"id":"r","x":1},"childs":[{"info":{"id":"c"},"childs":[
         {"info":{"id":"n"},"childs":[]}]}]}])")},
      {"delete takes the subtree, later children of it are dropped",
       groups,
       json::parse(R"([{"id":"g","name":"G","childs":[{"id":"s","childs":[{"id":"t"}]}]},
                       {"id":"h","childs":[]}])"),
       {Del("s"), Put("u", {{"id", "u"}}, "t"), Put("g", {{"id", "g"}, {"name", "G2"}})},
       json::parse(R"([{"id":"g","name":"G2","childs":[]},{"id":"h","childs":[]}])")},
      {"group made again after its delete",
       groups,
       json::parse(R"([{"id":"g","childs":[]}])"),
       {Del("g"), Put("g", {{"id", "g"}, {"name", "new"}})},
       json::parse(R"([{"id":"g","name":"new","childs":[]}])")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Canonical(ApplyJournal(c.list, c.entries, c.shape)), Canonical(c.want)) << c.name;
  }
}

// ---- A store over records {"id", "a", "b"} --------------------------------------

class KeyedCodec : public YamlStore::Codec {
 public:
  // Two independent fields, so that two threads can each change their own half of one record.
  struct Rec {
    int64_t a = 0, b = 0;
  };
  Error DecodeRecords(const json& list) override {
    std::lock_guard lock(mu_);
    // Loading replaces whatever the codec held. A value that is no array, such as null, leaves it
    // empty without an error.
    records_.clear();
    if (!list.is_array()) return Error();
    for (const json& item : list) {
      RecordReader r(item);
      std::string id = r.String("id");
      Rec rec{r.Int("a"), r.Int("b")};
      // The error is looked at before the record is stored, so a record with a bad field stays
      // out. Records read before it remain in the map.
      if (r.error()) return r.error();
      records_[id] = rec;
    }
    return Error();
  }
  ordered_json EncodeRecords() override {
    // The hook runs before the mutex is taken. A test joins a thread inside it that calls Change,
    // which needs the same mutex, so calling it under the lock would deadlock.
    if (on_encode) on_encode();
    std::lock_guard lock(mu_);
    ordered_json list = ordered_json::array();
    // The map yields its records in id order, which makes the saved text predictable enough to
    // compare literally.
    for (const auto& [id, rec] : records_) list.push_back(Encode(id, rec));
    return list;
  }
  // Changes a record in place, then records the change as a manager does.
  void Change(YamlStore& store, const std::string& id, std::optional<int64_t> a,
              std::optional<int64_t> b) {
    {
      // The lock ends with this block, because the callback that Record passes on locks the same
      // non-recursive mutex again.
      std::lock_guard lock(mu_);
      // Indexing creates a missing record with both fields 0, so one method serves for new and
      // existing records.
      Rec& rec = records_[id];
      // An absent value leaves its field alone: Change("b", 20, nullopt) turns {2, 2} into {20,
      // 2}.
      if (a) rec.a = *a;
      if (b) rec.b = *b;
    }
    Record(store, id);
  }
  // A deletion is recorded through the same call as a change. The callback then no longer finds
  // the id and returns nullopt, which the store journals as a deletion.
  void Erase(YamlStore& store, const std::string& id) {
    {
      std::lock_guard lock(mu_);
      records_.erase(id);
    }
    Record(store, id);
  }
  // Returns a copy made under the lock, as pairs, which compare directly with the Records literals
  // in the tests.
  std::map<std::string, std::pair<int64_t, int64_t>> Get() {
    std::lock_guard lock(mu_);
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    for (const auto& [id, rec] : records_) out[id] = {rec.a, rec.b};
    return out;
  }
  std::function<void()> on_encode;

 private:
  static ordered_json Encode(const std::string& id, const Rec& rec) {
    return ordered_json{{"id", id}, {"a", rec.a}, {"b", rec.b}};
  }
  void Record(YamlStore& store, const std::string& id) {
    // The record is looked up inside the callback and not before the call, so the entry holds the
    // record as it is when the store asks for it. A value captured earlier could already be stale
    // if another thread changed the record in between.
    store.RecordChange(id, [&]() -> std::optional<JournalRecord> {
      std::lock_guard lock(mu_);
      auto it = records_.find(id);
      if (it == records_.end()) return std::nullopt;
      return JournalRecord{Encode(id, it->second), ""};
    });
  }
  std::mutex mu_;
  std::map<std::string, Rec> records_;
};

using Records = std::map<std::string, std::pair<int64_t, int64_t>>;

// What a fresh process finds in the directory.
Records Reopen(const std::string& dir, FakeClock& clock, int* changes = nullptr) {
  KeyedCodec codec;
  YamlStore store(dir, "S", "items", &codec, ManualOptions(clock));
  // Loading has to succeed even where a test has damaged the journal, since damage costs single
  // entries and not the store.
  EXPECT_TRUE(store.Load().ok());
  EXPECT_TRUE(store.decoded());
  // Read straight after the load, this tells whether the replay left something to save: 1 after
  // journal entries were applied, 0 when the data file already held everything.
  if (changes) *changes = store.ChangeCount();
  return codec.Get();
}

TEST(StoreJournalTest, AnsweredChangesSurviveWithoutASave) {
  ScratchDir dir;
  FakeClock clock;
  {
    KeyedCodec codec;
    YamlStore store(dir.path(), "S", "items", &codec, ManualOptions(clock));
    ASSERT_TRUE(store.Load().ok());
    EXPECT_FALSE(Exists(store.JournalPath())) << "no journal before the first change";
    codec.Change(store, "a", 1, 1);
    codec.Change(store, "b", 2, 2);
    codec.Erase(store, "a");
    codec.Change(store, "c", 3, 3);
    // Sets one field of an existing record. Its b must come back as 2, which shows that the entry
    // carries the whole record and not just the changed field.
    codec.Change(store, "b", 20, std::nullopt);
    struct stat st;
    ASSERT_EQ(::stat(store.JournalPath().c_str(), &st), 0);
    // The journal holds the same data as the store, so its owner alone may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }  // gone without a save, as after kill -9
  int changes = 0;
  EXPECT_EQ(Reopen(dir.path(), clock, &changes), (Records{{"b", {20, 2}}, {"c", {3, 3}}}));
  EXPECT_EQ(changes, 1) << "the replayed records are saved by the next timed save";

  // That save writes them to the data file and empties the journal.
  {
    KeyedCodec codec;
    YamlStore store(dir.path(), "S", "items", &codec, ManualOptions(clock));
    ASSERT_TRUE(store.Load().ok());
    // The store's own task waits an hour between ticks, so the test runs the tick by hand. The
    // clock moves first, so that the save counts as due.
    clock.Advance(100);
    EXPECT_TRUE(store.RunSaveTick());
    // After a good save neither the current journal nor the rotated one is left, because the data
    // file holds all their entries.
    EXPECT_FALSE(Exists(store.JournalPath()));
    EXPECT_FALSE(Exists(store.Journal().OldPath()));
  }
  EXPECT_EQ(ReadText(dir / "S.yaml"),
            "items:\n    - id: b\n      a: 20\n      b: 2\n    - id: c\n      a: 3\n      b: 3\n");
  EXPECT_EQ(Reopen(dir.path(), clock, &changes), (Records{{"b", {20, 2}}, {"c", {3, 3}}}));
  // With the journal gone nothing was replayed, so the new store has nothing to save.
  EXPECT_EQ(changes, 0);
}

TEST(StoreJournalTest, DamagedJournalIsReadAroundTheDamage) {
  struct Case {
    const char* name;
    std::string junk;  // appended after the first two changes
    bool then_change;  // one more change after the restart
    Records want;
    const char* log;  // expected in the log of the restart
  };
  // The first two kinds of junk have no line end. The third is a complete line, yet it is reported
  // in the same way, because a bad line at the very end also counts as an unfinished write. The
  // zeros are built by count, since a string literal would end at its first zero.
  const Case cases[] = {
      {"cut last record",
       "0badc0de {\"k\":\"x\",\"v\":{\"id\":\"x\"",
       true,
       {{"a", {1, 0}}, {"b", {2, 0}}, {"z", {9, 0}}},
       "末尾的记录不完整"},
      {"zeros after a power loss",
       std::string(300, '\0'),
       true,
       {{"a", {1, 0}}, {"b", {2, 0}}, {"z", {9, 0}}},
       "末尾的记录不完整"},
      {"whole last line with a bad checksum",
       "00000000 {\"k\":\"x\",\"v\":{\"id\":\"x\"}}\n",
       false,
       {{"a", {1, 0}}, {"b", {2, 0}}},
       "末尾的记录不完整"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    FakeClock clock;
    std::string journal;
    {
      KeyedCodec codec;
      YamlStore store(dir.path(), "S", "items", &codec, ManualOptions(clock));
      ASSERT_TRUE(store.Load().ok());
      codec.Change(store, "a", 1, 0);
      codec.Change(store, "b", 2, 0);
      // The path is copied out because the store is gone by the time the file is altered.
      journal = store.JournalPath();
    }
    WriteText(journal, ReadText(journal) + c.junk);
    {
      // The capture starts before the load, which is when the damage is found and logged.
      LogCapture log;
      KeyedCodec codec;
      YamlStore store(dir.path(), "S", "items", &codec, ManualOptions(clock));
      ASSERT_TRUE(store.Load().ok()) << c.name;
      std::string text = log.Text();
      EXPECT_NE(text.find(c.log), std::string::npos) << c.name << ": " << text;
      // If z were appended directly to the cut text, both would form one unreadable line and the
      // next opening would lose z. The case thus checks how the restart leaves the end of the
      // journal as well as what it reads.
      if (c.then_change) codec.Change(store, "z", 9, 0);
    }
    // The line written after the restart starts on a line of its own.
    EXPECT_EQ(Reopen(dir.path(), clock), c.want) << c.name;
  }
}

TEST(StoreJournalTest, DamagedMiddleLineIsSkippedAndTheRestReplayed) {
  ScratchDir dir;
  FakeClock clock;
  std::string journal;
  {
    KeyedCodec codec;
    YamlStore store(dir.path(), "S", "items", &codec, ManualOptions(clock));
    ASSERT_TRUE(store.Load().ok());
    codec.Change(store, "a", 1, 0);
    codec.Change(store, "b", 2, 0);
    codec.Change(store, "c", 3, 0);
    journal = store.JournalPath();
  }
  std::string text = ReadText(journal);
  // The offset of the first byte after the first line end, which is where the entry for b starts.
  size_t second = text.find('\n') + 1;
  // Flipping one bit keeps the length and the line end, so the entries around it are still split
  // correctly and the checksum is what gives the damage away.
  text[second + 20] ^= 1;  // inside the second line's JSON
  WriteText(journal, text);
  LogCapture log;
  EXPECT_EQ(Reopen(dir.path(), clock), (Records{{"a", {1, 0}}, {"c", {3, 0}}}));
  EXPECT_NE(log.Text().find("中有1条记录损坏"), std::string::npos) << log.Text();
}

TEST(StoreJournalTest, ChangesDuringASaveStayJournalled) {
  ScratchDir dir;
  FakeClock clock;
  {
    KeyedCodec codec;
    YamlStore store(dir.path(), "S", "items", &codec, ManualOptions(clock));
    ASSERT_TRUE(store.Load().ok());
    codec.Change(store, "a", 1, 0);
    // A change made by another thread while the save collects the records:
    // it may or may not be in the file, so the journal must keep it.
    codec.on_encode = [&] {
      // The join finishes the change before EncodeRecords takes its lock, so here the record lands
      // in both the data file and the journal, and replaying it over itself must do no harm. It
      // also means that the store must not hold a lock which RecordChange needs while it encodes,
      // or the save would hang.
      std::thread([&] { codec.Change(store, "late", 7, 0); }).join();
      codec.on_encode = nullptr;
    };
    ASSERT_TRUE(store.SaveToYaml().ok());
    EXPECT_FALSE(Exists(store.Journal().OldPath()));
    // Only the lines written after the rotation are left.
    std::string left = ReadText(store.JournalPath());
    EXPECT_NE(left.find("{\"k\":\"late\""), std::string::npos) << left;
    // The entry for a was rotated out before the records were collected and went away once the
    // data file held it.
    EXPECT_EQ(left.find("{\"k\":\"a\""), std::string::npos) << left;
  }
  EXPECT_EQ(Reopen(dir.path(), clock), (Records{{"a", {1, 0}}, {"late", {7, 0}}}));
}

TEST(StoreJournalTest, FailedSaveKeepsTheRotatedJournal) {
  ScratchDir dir;
  FakeClock clock;
  {
    KeyedCodec codec;
    YamlStore store(dir.path(), "S", "items", &codec, ManualOptions(clock));
    ASSERT_TRUE(store.Load().ok());
    codec.Change(store, "a", 1, 0);
    // A directory stands where the temporary file should be written, so the save fails after the
    // journal has been rotated.
    ASSERT_EQ(::mkdir(store.TempPath().c_str(), 0755), 0);  // the save fails
    EXPECT_FALSE(store.SaveToYaml().ok());
    codec.Change(store, "b", 2, 0);
    EXPECT_FALSE(store.SaveToYaml().ok());  // a second rotation adds to the old journal
    codec.Change(store, "c", 3, 0);
    // By now the old journal holds a and b and the current one holds c. The next opening must read
    // both, the old one first, to get all three records.
    EXPECT_TRUE(Exists(store.Journal().OldPath()));
  }
  EXPECT_EQ(Reopen(dir.path(), clock), (Records{{"a", {1, 0}}, {"b", {2, 0}}, {"c", {3, 0}}}));
}

// One thread sets just a, the other just b, while each entry holds the whole record. If an entry
// with b at 1999 were written after the one with b at 2000, the reopened record would come back
// with 1999. The final pair of 2000s therefore shows that entries are written in the order of the
// values they carry. Several attempts give the race more chances to show.
TEST(StoreJournalTest, TwoThreadsOnOneRecordKeepBothChanges) {
  constexpr int kRounds = 2000;
  for (int attempt = 0; attempt < 5; ++attempt) {
    ScratchDir dir;
    FakeClock clock;
    {
      KeyedCodec codec;
      YamlStore store(dir.path(), "S", "items", &codec, ManualOptions(clock));
      ASSERT_TRUE(store.Load().ok());
      std::thread ta([&] {
        for (int i = 1; i <= kRounds; ++i) codec.Change(store, "r", i, std::nullopt);
      });
      std::thread tb([&] {
        for (int i = 1; i <= kRounds; ++i) codec.Change(store, "r", std::nullopt, i);
      });
      ta.join();
      tb.join();
    }
    ASSERT_EQ(Reopen(dir.path(), clock), (Records{{"r", {kRounds, kRounds}}})) << attempt;
  }
}

// ---- The managers journal their changes -------------------------------------------

TEST(StoreJournalTest, AccountChangesSurviveWithoutASave) {
  ScratchDir dir;
  FakeClock clock;
  AccountOptions o;
  o.salt = "s";
  o.initial_password = "init";
  o.store = ManualOptions(clock);
  {
    auto mgr = NewAccountManager(dir.path(), "admin", o);
    ASSERT_TRUE(mgr.ok());
    ASSERT_TRUE((*mgr)->AddAccount(ACC_TYPE_NORMAL, "bob", "pw1", "Bob").ok());
    ASSERT_TRUE((*mgr)->AddAccount(ACC_TYPE_NORMAL, "eve", "pw1", "Eve").ok());
    // UpdatePwd returns an Error, which is true when something failed, so ASSERT_FALSE is the
    // check for success here. The calls around it are checked through ok() instead.
    ASSERT_FALSE((*mgr)->UpdatePwd("bob", "", "pw2"));
    ASSERT_TRUE((*mgr)->SetStatus("eve", ACC_DISABLE).ok());
    ASSERT_TRUE((*mgr)->SetRemark("bob", "Robert").ok());
  }
  auto mgr = NewAccountManager(dir.path(), "admin", o);
  ASSERT_TRUE(mgr.ok());
  EXPECT_TRUE((*mgr)->AccountLogin("admin", "init", "ip").ok()) << "the initial administrator";
  EXPECT_TRUE((*mgr)->AccountLogin("bob", "pw2", "ip").ok());
  // The old password is tried too. An entry that still held the account as it was added would
  // accept pw1.
  EXPECT_FALSE((*mgr)->AccountLogin("bob", "pw1", "ip").ok());
  auto eve = (*mgr)->GetAccount("eve");
  ASSERT_TRUE(eve.ok());
  EXPECT_EQ((*eve)->Status(), ACC_DISABLE);
  EXPECT_EQ((*(*mgr)->GetAccount("bob"))->Remark(), "Robert");
}

TEST(StoreJournalTest, TreeAndGroupChangesSurviveWithoutASave) {
  ScratchDir dir;
  FakeClock clock;
  json tree_before, groups_before;
  // The tree is turned into JSON by the same function before and after the restart. The result is
  // canonical, so the order in which siblings come back does not matter.
  auto tree_json = [](NodeManager& t) {
    json out = json::array();
    // A std::function, because a lambda held in an auto variable cannot call itself by name.
    std::function<json(const NodeRef&)> one = [&](const NodeRef& r) {
      json j = {{"info", json(r.Info->ToJson())}, {"childs", json::array()}};
      for (const auto& c : r.Childs) j["childs"].push_back(one(c));
      return j;
    };
    for (const auto& r : t.CreateChainFromNodes()) out.push_back(one(r));
    return Canonical(out);
  };
  auto groups_json = [](NodeGroupManager& g) {
    json out = json::array();
    for (const auto& r : g.CreateChainFromGroups()) out.push_back(json(GroupRefJson(r)));
    return Canonical(out);
  };
  {
    auto tree = NewNodeManager(dir.path(), "Terms", ManualOptions(clock));
    ASSERT_TRUE(tree.ok());
    NodeManager& t = **tree;
    NodePtr root = t.CreateNode(CreateInfo(0x100, "zone", "", "", "zone"), nullptr);
    NodePtr board = t.CreateNode(CreateInfo(0x102, "b1", "10.0.0.1", "", "b1"), root);
    t.CreateNode(CreateInfo(0x404, "i1", "", "", "i1"), board);
    t.CreateNode(CreateInfo(0x404, "i2", "", "", "i2"), board);
    NodePtr gone = t.CreateNode(CreateInfo(0x102, "b2", "10.0.0.2", "", "b2"), root);
    // Sits below b2, so the deletion of b2 must take it along in the journal as well as in memory.
    t.CreateNode(CreateInfo(0x404, "i3", "", "", "i3"), gone);
    t.DeleteNode("b2");
    // Update edits the node in place, and the RecordChange after it puts the edit in the journal.
    // Creating and deleting nodes needs no such call here.
    board->Info->Update([](BaseInfoData& d) { d.Desc = "rack 4"; });
    t.RecordChange("b1");

    // The groups refer to nodes of the tree, so the tree is opened first and, as the earlier
    // local, destroyed last.
    auto groups = NewNodeGroupManager(dir.path(), "TGroup", &t, ManualOptions(clock));
    ASSERT_TRUE(groups.ok());
    NodeGroupManager& g = **groups;
    auto [top, e1] = g.CreateGroup("top", "Top", nullptr);
    // A new or renamed group is recorded by its caller. Adding or removing members, and deleting a
    // group, are not followed by a call of this kind and must still survive.
    g.RecordChange("top");
    auto [sub, e2] = g.CreateGroup("sub", "Sub", top);
    g.RecordChange("sub");
    auto [old, e3] = g.CreateGroup("old", "Old", nullptr);
    g.RecordChange("old");
    ASSERT_FALSE(g.AddNodesToGroup({"i1", "i2"}, "sub"));
    ASSERT_FALSE(g.DelNodesFromGroup({"i2"}, "sub"));
    // Gives the group a member before it is deleted, so that the replay also has to drop a group
    // that is in use.
    ASSERT_FALSE(g.AddNodesToGroup({"i2"}, "old"));
    sub->SetName("Sub renamed");
    g.RecordChange("sub");
    g.DeleteGroup("old");
    // Both pictures are taken while the managers live, and they are the standard for the state
    // after the restart.
    tree_before = tree_json(t);
    groups_before = groups_json(g);
  }
  auto tree = NewNodeManager(dir.path(), "Terms", ManualOptions(clock));
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree_json(**tree), tree_before);
  EXPECT_FALSE((*tree)->GetNode("i3"));
  auto groups = NewNodeGroupManager(dir.path(), "TGroup", tree->get(), ManualOptions(clock));
  ASSERT_TRUE(groups.ok());
  EXPECT_EQ(groups_json(**groups), groups_before);
  EXPECT_EQ(groups_before.dump().find("\"old\""), std::string::npos);
}

TEST(StoreJournalTest, CustomerDataChangesSurviveWithoutASave) {
  ScratchDir dir;
  FakeClock clock;
  {
    // Adding and deleting entries is journalled by the manager itself. The rename goes through the
    // entry, so the test records it with RecordChange.
    auto store = NewCDataManager(dir.path(), "CData", ManualOptions(clock));
    ASSERT_TRUE(store.ok());
    ASSERT_FALSE((*store)->Add_Data("k1", "t", "one", MakeCDataText("v1")));
    ASSERT_FALSE((*store)->Add_Data("k2", "t", "two", MakeCDataText("v2")));
    (*store)->GetData("k1")->SetName("uno");
    (*store)->RecordChange("k1");
    (*store)->DeleteData("k2");
  }
  auto store = NewCDataManager(dir.path(), "CData", ManualOptions(clock));
  ASSERT_TRUE(store.ok());
  // Asserted first, because the next line dereferences the entry.
  ASSERT_TRUE((*store)->GetData("k1"));
  EXPECT_EQ((*store)->GetData("k1")->Name(), "uno");
  EXPECT_FALSE((*store)->GetData("k2"));
}

}  // namespace
}  // namespace korven
