/*
 * Exercises the record store through its public calls against real YAML files in scratch
 * directories. The usual course is to open a store, add or look up records, save, and then compare
 * the bytes on disk or reopen the directory and compare the records. A fake clock supplies the
 * time, and most stores are saved by an explicit call; one test instead sets a short tick and
 * waits for the store to save by itself. Where a test reopens a directory, an inner block destroys
 * the first store beforehand.
 */
#include "CustomerData.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "stores_testing.h"

namespace korven {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using namespace stores_testing;

// Parses into the sorting JSON type, so members come out in byte order whatever order the text
// has. Malformed text throws and fails the test.
std::shared_ptr<CDataValue> Generic(const char* text) {
  return std::make_shared<CDataGeneric>(json::parse(text));
}

// ASSERT macros cannot be used in a function that returns a value, so a failed open is recorded
// with EXPECT and null is returned. Callers that may meet a failure check the pointer before using
// it.
std::unique_ptr<CDataManager> Open(const std::string& dir, FakeClock& clock) {
  auto store = NewCDataManager(dir, "CData", ManualOptions(clock));
  EXPECT_TRUE(store.ok()) << store.error().Message();
  return store.ok() ? std::move(*store) : nullptr;
}

TEST(CDataManagerTest, FirstStartCreatesTheEmptyFile) {
  ScratchDir dir;
  FakeClock clock;
  // A configuration directory path ends with a slash: the file is still its child.
  auto store = Open(dir.path() + "/", clock);
  ASSERT_TRUE(store);
  // Opening alone writes the file; nothing has been added or saved yet.
  EXPECT_EQ(ReadText(dir / "CData.yaml"), "data: []\n");
  // No temporary file may be left over, and there was no earlier content that a backup could hold.
  EXPECT_FALSE(Exists(dir / "CData.yaml.tmp.yaml"));
  EXPECT_FALSE(Exists(dir / "CData.yaml.bak.yaml"));
}

// Pins the exact layout on disk. List items stand at column 4, their members at 6 after the "- ",
// the members of `data` at 10 and the list under Zed at 14. Fields are written as id, name, dtype,
// data, although Add_Data takes the kind before the name.
TEST(CDataManagerTest, SmallStoreHasTheExpectedBytes) {
  ScratchDir dir;
  FakeClock clock;
  auto store = Open(dir.path(), clock);
  store->Add_Data("r1", "note", "客户 名",
                  Generic(R"({"Zed": [1, "two", null], "alpha": {"k": true}})"));
  ASSERT_TRUE(store->SaveToYaml().ok());
  EXPECT_EQ(ReadText(dir / "CData.yaml"),
            "data:\n"
            "    - id: r1\n"
            "      name: 客户 名\n"
            "      dtype: note\n"
            "      data:\n"
            "          Zed:\n"
            "              - 1\n"
            "              - two\n"
            "              - null\n"
            "          alpha:\n"
            "              k: true\n");
  // The backup holds the version before this save, which is the empty file made on opening.
  EXPECT_EQ(ReadText(dir / "CData.yaml.bak.yaml"), "data: []\n");
}

TEST(CDataManagerTest, SavedFileReloadsIntoEqualRecords) {
  ScratchDir dir;
  FakeClock clock;
  // Each record holds something that a careless writer would change: text that looks like a number
  // or boolean, empty strings, a name containing ": ", a missing value, a bare number, and empty
  // containers inside a list.
  const std::vector<std::tuple<std::string, std::string, std::string, std::shared_ptr<CDataValue>>>
      records = {
          {"a", "kind", "名字", Generic(R"({"nested": {"list": [1, 2.5, "3"]}, "flag": false})")},
          {"b", "", "", MakeCDataText("123")},
          {"c", "kind", "true", MakeCDataText("")},
          {"d", "other", "x: y", nullptr},
          {"e", "num", "n", Generic("42")},
          {"f", "list", "l", Generic(R"([{"b": 1, "a": 2}, [], {}])")},
      };
  {
    auto store = Open(dir.path(), clock);
    for (const auto& [id, dtype, name, value] : records) store->Add_Data(id, dtype, name, value);
    ASSERT_TRUE(store->SaveToYaml().ok());
  }
  auto reloaded = Open(dir.path(), clock);
  ASSERT_TRUE(reloaded);
  for (const auto& [id, dtype, name, value] : records) {
    auto r = reloaded->GetData(id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->DType(), dtype);
    EXPECT_EQ(r->Name(), name);
    // A record added without a value is expected to read back as JSON null.
    ordered_json want = value ? value->Encode() : ordered_json(nullptr);
    // Both sides are converted to the sorting JSON type, so member order is not part of this
    // comparison.
    EXPECT_EQ(json(r->Data()->Encode()), json(want)) << id;
  }
  // Records a and c are the two of this kind.
  EXPECT_EQ(reloaded->GetDataList("kind").first, 2);
}

TEST(CDataManagerTest, ReadFoldsKeysAndAcceptsOtherScalarKinds) {
  ScratchDir dir;
  FakeClock clock;
  // Mixed-case keys, an unknown key, a numeric kind and two records with the identifier x, all in
  // one file.
  WriteText(dir / "CData.yaml",
            "Data:\n"
            "  - ID: x\n"
            "    Name: Upper\n"
            "    DType: 7\n"
            "    Data: {MixedKey: 1, Inner: {DeepKey: v}}\n"
            "    Unknown: ignored\n"
            "  - {id: x, name: later}\n"
            "  - {id: y}\n");
  auto store = Open(dir.path(), clock);
  ASSERT_TRUE(store);
  auto x = store->GetData("x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->Name(), "later") << "of two records with one identifier the later wins";
  auto y = store->GetData("y");
  ASSERT_TRUE(y);
  EXPECT_EQ(y->Name(), "");
  // A record without a data key still has a value object, and it encodes as null.
  EXPECT_TRUE(json(y->Data()->Encode()).is_null());

  // A second file is needed because in the first one the later record x replaced the one whose
  // kind and data would be checked here.
  WriteText(dir / "Other.yaml",
            "data:\n  - {ID: z, Name: Upper, DType: 7, Data: {MixedKey: {DeepKey: v}}}\n");
  auto other = NewCDataManager(dir.path(), "Other", ManualOptions(clock));
  ASSERT_TRUE(other.ok());
  auto z = (*other)->GetData("z");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Name(), "Upper");
  // The unquoted 7 is a number to the YAML reader; the record holds it as text.
  EXPECT_EQ(z->DType(), "7");
  // Keys inside the data are folded at both depths, while the value keeps its text.
  EXPECT_EQ(json(z->Data()->Encode()), json::parse(R"({"mixedkey": {"deepkey": "v"}})"));
}

TEST(CDataManagerTest, UndecodableFileStartsEmptyWithoutSaveTask) {
  ScratchDir dir;
  FakeClock clock;
  // Valid YAML whose list entry is not a record. The store opens empty, reports that it did not
  // decode, and leaves the file as it was.
  WriteText(dir / "CData.yaml", "data:\n  - just text\n");
  auto store = Open(dir.path(), clock);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->Store().decoded());
  EXPECT_EQ(store->GetDataList("").first, 0);
  EXPECT_EQ(ReadText(dir / "CData.yaml"), "data:\n  - just text\n");

  // Text that is not even YAML is the harder failure: no store is returned at all.
  WriteText(dir / "Bad.yaml", "data: [unclosed\n");
  auto bad = NewCDataManager(dir.path(), "Bad", ManualOptions(clock));
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 is a prefix test; what follows the prefix is left open.
  EXPECT_EQ(bad.error().Message().rfind("加载数据出错: ", 0), 0u);
}

TEST(CDataManagerTest, RecordOperations) {
  ScratchDir dir;
  FakeClock clock;
  auto store = Open(dir.path(), clock);

  // An empty identifier asks the store to make one, so two such calls give two records instead of
  // one replacing the other.
  store->Add_Data("", "k", "one", MakeCDataText("1"));
  store->Add_Data("", "k", "two", MakeCDataText("2"));
  auto [count, list] = store->GetDataList("k");
  ASSERT_EQ(count, 2);
  EXPECT_NE(list[0]->Id(), list[1]->Id());
  EXPECT_FALSE(list[0]->Id().empty());
  EXPECT_EQ(store->Store().ChangeCount(), 2);

  // Replacing makes a new record: changes through the old one are not saved.
  store->Add_Data("same", "k", "old", MakeCDataText("v1"));
  // Holding this pointer keeps the replaced record alive, so the next steps can change it and show
  // that the store no longer sees it.
  auto old_record = store->GetData("same");
  store->Add_Data("same", "k", "new", MakeCDataText("v2"));
  old_record->SetName("changed through the old record");
  EXPECT_EQ(store->GetData("same")->Name(), "new");
  EXPECT_NE(store->GetData("same"), old_record);

  // The stored record itself is handed out.
  store->GetData("same")->SetName("in place");
  ASSERT_TRUE(store->SaveToYaml().ok());
  EXPECT_NE(ReadText(dir / "CData.yaml").find("name: in place"), std::string::npos);

  store->Add_Data("blank", "", "b", nullptr);
  EXPECT_EQ(store->GetDataList("").first, 1) << "an empty kind matches only empty kinds";
  // Kinds are compared with case, so "K" does not find the records of kind "k".
  EXPECT_EQ(store->GetDataList("K").first, 0);

  // Deleting an unknown identifier returns null and must not count as a change; a real deletion
  // returns the removed record and counts once.
  int before = store->Store().ChangeCount();
  EXPECT_EQ(store->DeleteData("missing"), nullptr);
  EXPECT_EQ(store->Store().ChangeCount(), before);
  auto removed = store->DeleteData("blank");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Name(), "b");
  EXPECT_EQ(store->Store().ChangeCount(), before + 1);
  EXPECT_EQ(store->GetData("blank"), nullptr);
}

// A typed value decoded strictly: integers only.
class Grant : public CDataTyped {
 public:
  // Null leaves the defaults in place and other non-maps are errors. Keys are folded to lower case
  // on a copy, so the error message can still name the key as it was given; unknown keys are
  // skipped.
  Error Decode(const json& generic) override {
    if (generic.is_null()) return Error();
    if (!generic.is_object())
      return Error("expected a map, got " + std::string(generic.type_name()));
    for (const auto& [key, value] : generic.items()) {
      std::string k = key;
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (k != "expireat" && k != "ctime") continue;
      // A quoted "5" is text and fails here, which is what the second record of the test below
      // relies on.
      if (!value.is_number_integer()) return Error("'" + key + "' expected an integer");
      (k == "expireat" ? expire_at : ctime) = value.get<int64_t>();
    }
    return Error();
  }
  // The ordered type keeps this member order, and the byte comparison at the end of the test
  // depends on it.
  ordered_json Encode() const override { return {{"ctime", ctime}, {"expireat", expire_at}}; }
  int64_t ctime = 0;
  int64_t expire_at = 0;
};

TEST(CDataManagerTest, RestoreDataMakesTypedValues) {
  ScratchDir dir;
  FakeClock clock;
  // One record that converts, one with a quoted number where an integer is needed, and one whose
  // data is not a map.
  WriteText(dir / "Permission.yaml",
            "data:\n"
            "  - {id: good, dtype: android, data: {CTime: 5, ExpireAt: 9}}\n"
            "  - {id: text, dtype: android, data: {ctime: \"5\"}}\n"
            "  - {id: plain, dtype: android, data: nope}\n");
  auto store = NewCDataManager(dir.path(), "Permission", ManualOptions(clock));
  ASSERT_TRUE(store.ok());
  ::testing::internal::CaptureStdout();
  (*store)->RestoreData([] { return std::make_shared<Grant>(); });
  std::string out = ::testing::internal::GetCapturedStdout();

  // The cast succeeds only if the generic value was really replaced by the typed one.
  auto good = std::dynamic_pointer_cast<Grant>((*store)->GetData("good")->Data());
  ASSERT_TRUE(good);
  EXPECT_EQ(good->ctime, 5);
  EXPECT_EQ(good->expire_at, 9);
  // A failed conversion leaves the record with its generic value, and the reason is printed to the
  // captured output.
  for (const char* id : {"text", "plain"}) {
    auto value = (*store)->GetData(id)->Data();
    EXPECT_TRUE(std::dynamic_pointer_cast<CDataGeneric>(value)) << id << " stays unchanged";
  }
  EXPECT_NE(out.find("转换出错: 'ctime' expected an integer"), std::string::npos) << out;
  EXPECT_NE(out.find("转换出错: expected a map"), std::string::npos) << out;

  // Typed values are written in their own field order.
  ASSERT_TRUE((*store)->SaveToYaml().ok());
  EXPECT_NE(ReadText(dir / "Permission.yaml")
                .find("      data:\n          ctime: 5\n          expireat: 9\n"),
            std::string::npos);
}

TEST(CDataManagerTest, SaveTaskWritesChangesOnItsOwn) {
  ScratchDir dir;
  FakeClock clock;
  StoreOptions options;
  options.clock = clock.AsClock();
  // A short tick keeps the wait below brief.
  options.tick = std::chrono::milliseconds(5);
  auto store = NewCDataManager(dir.path(), "CData", options);
  ASSERT_TRUE(store.ok());
  (*store)->Add_Data("id1", "k", "n", MakeCDataText("v"));
  // Polls until a save time is recorded, for at most 2000 rounds of 5 ms, about ten seconds. If no
  // save happens the loop simply ends and the file check decides.
  for (int i = 0; i < 2000 && (*store)->Store().SaveTime() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (*store).reset();  // stops the task before reading
  EXPECT_NE(ReadText(dir / "CData.yaml").find("id: id1"), std::string::npos);
}

// What a store saves, it reads back: long keys, U+0085 (NEL) in text and
// values nested as deep as a record may hold; a value nested deeper is
// refused where it enters, before anything is counted.
TEST(CDataManagerTest, SavesOnlyWhatReadsBack) {
  // Wraps a leaf in alternating lists and maps, starting with a list: two levels give {"k":
  // ["leaf"]}.
  auto nested = [](int levels) {
    json v = "leaf";
    for (int i = 0; i < levels; ++i) v = (i % 2) ? json{{"k", v}} : json::array({v});
    return v;
  };
  // Longer than the 1024 bytes of a simple key, so the writer must use the explicit "? " form.
  const std::string long_key(2000, 'k');
  struct Case {
    const char* id;
    json value;
    bool stored;
  } cases[] = {
      {"long-key", json{{long_key, {{"x", 1}}}, {"n", 1}}, true},
      {"nel", json{{"text", "line\xC2\x85next"}, {"k\xC2\x85", 1}}, true},
      {"deepest", nested(kCDataMaxDepth), true},
      {"too-deep", nested(kCDataMaxDepth + 1), false},
      {"far-too-deep", nested(600), false},
  };
  ScratchDir dir;
  FakeClock clock;
  {
    auto store = Open(dir.path(), clock);
    for (const Case& c : cases) {
      int before = store->Store().ChangeCount();
      Error e = store->Add_Data(c.id, "t", "n", std::make_shared<CDataGeneric>(c.value));
      EXPECT_EQ(e.ok(), c.stored) << c.id << ": " << e.Message();
      EXPECT_EQ(store->GetData(c.id) != nullptr, c.stored) << c.id;
      // The counter moves only for accepted records, so a refusal leaves no trace in it.
      EXPECT_EQ(store->Store().ChangeCount(), before + (c.stored ? 1 : 0)) << c.id;
    }
    ASSERT_TRUE(store->SaveToYaml().ok());
  }
  auto reloaded = Open(dir.path(), clock);
  ASSERT_TRUE(reloaded);
  // Checked first, because a file that did not decode would open as an empty store.
  ASSERT_TRUE(reloaded->Store().decoded());
  for (const Case& c : cases) {
    if (!c.stored) continue;
    auto r = reloaded->GetData(c.id);
    ASSERT_TRUE(r) << c.id;
    EXPECT_EQ(json(r->Data()->Encode()), c.value) << c.id;
  }
}

// Aliases can stand for exponentially large values; a file holding any, or
// nested too deep, is kept aside like any file whose records do not decode.
TEST(CDataManagerTest, FilesWithAliasesOrDeepNestingAreKeptAside) {
  // 300 lists exceed the limit of 256 but stay below the roughly 500 at which the YAML library
  // gives up, so the refusal comes from the reader's own depth check.
  const std::string deep =
      "data:\n  - id: a\n    data: " + std::string(300, '[') + std::string(300, ']') + "\n";
  // The first text repeats a whole record through an alias, the second only a value inside one.
  const std::string texts[] = {
      "data:\n  - &r {id: a}\n  - *r\n",
      "data:\n  - {id: a, data: &v [1, 2]}\n  - {id: b, data: *v}\n",
      deep,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    ScratchDir dir;
    FakeClock clock;
    WriteText(dir / "CData.yaml", text);
    // Has to exist before the store opens, since the message is logged during opening.
    LogCapture log;
    auto store = Open(dir.path(), clock);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->Store().decoded());
    EXPECT_EQ(store->GetDataList("").first, 0);
    // The name contains the time of the fake clock, which is why the test can predict it.
    std::string aside = dir / ("CData.yaml.corrupt-" + std::to_string(clock.Now()) + ".yaml");
    EXPECT_EQ(ReadText(aside), text);
    // The original stays in place beside the copy, byte for byte.
    EXPECT_EQ(ReadText(dir / "CData.yaml"), text);
    EXPECT_NE(log.Text().find("解码出错"), std::string::npos) << log.Text();
  }
}

}  // namespace
}  // namespace korven
