/*
 * Checks how RecordReader reads loosely typed fields and how YamlStore loads, saves, backs up and
 * times its writes, using real files in a scratch directory. A store test declares its TestCodec
 * before the store that holds the codec's address, so the codec is destroyed last. Load hands the
 * parsed list to DecodeRecords, and a save asks EncodeRecords for the list to write. Timing tests
 * move a fake clock and call RunSaveTick by hand, while one test runs the real save task. The last
 * test forks children that save without pause and kills them, to show that the data file survives.
 */
#include "yamlStore.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <vector>

#include "stores_testing.h"

namespace korven {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using namespace stores_testing;

// Types convert where the text allows it, and absent or empty fields read as 0 or an empty string.
// None of these cases may count as an error, which the last line checks for all the reads at once.
TEST(RecordReaderTest, ReadsFieldsLeniently) {
  json rec = json::parse(R"({"name": 123, "type": "7", "status": 1, "big": "0x10",
                             "ctime": 1.0, "empty": "", "Upper": "u"})");
  RecordReader r(rec);
  EXPECT_EQ(r.String("name"), "123");
  EXPECT_EQ(r.Int("type"), 7);
  EXPECT_EQ(r.Int("status"), 1);
  // The 0x prefix is honoured, so the text "0x10" reads as 1 * 16 + 0 = 16.
  EXPECT_EQ(r.Int("big"), 16);
  EXPECT_EQ(r.Int("ctime"), 1);
  EXPECT_EQ(r.Int("empty"), 0);
  EXPECT_EQ(r.Int("missing"), 0);
  EXPECT_EQ(r.String("missing"), "");
  // The record spells the key "Upper", so the lookup has to ignore letter case.
  EXPECT_EQ(r.String("UPPER"), "u");
  EXPECT_TRUE(r.error().ok());
}

TEST(RecordReaderTest, ReportsMismatches) {
  struct Case {
    const char* record;
    const char* field;
    bool as_int;
  };
  // The first record is a bare string instead of an object. The number 1.5 must fail although 1.0
  // reads as 1 in the test above, because only a fraction of zero can be dropped without loss.
  const Case cases[] = {
      {R"("plain text")", "id", false},         {R"({"type": "abc"})", "type", true},
      {R"({"type": 1.5})", "type", true},       {R"({"type": [1]})", "type", true},
      {R"({"name": {"a": 1}})", "name", false},
  };
  for (const auto& c : cases) {
    json rec = json::parse(c.record);
    // A fresh reader for each case keeps an error from one record from satisfying the check of the
    // next.
    RecordReader r(rec);
    if (c.as_int) {
      r.Int(c.field);
    } else {
      r.String(c.field);
    }
    EXPECT_FALSE(r.error().ok()) << c.record;
  }
}

// ---- The store --------------------------------------------------------------

// Records of the form {"id": ..., "gen": ...}.
class TestCodec : public YamlStore::Codec {
 public:
  // Replaces the records with those in the list. The old ones are cleared first, so after an error
  // the codec holds nothing, neither stale records nor the good part of a bad list.
  Error DecodeRecords(const json& list) override {
    std::lock_guard lock(mu_);
    records_.clear();
    // A null list counts as no records, which is not an error.
    if (list.is_null()) return Error();
    if (!list.is_array()) return Error("not a list");
    // Items collect in a local list that is moved into place only after the last one decoded. With
    // a bad second item the first is dropped too.
    std::vector<std::pair<std::string, int64_t>> decoded;
    for (const auto& item : list) {
      RecordReader r(item);
      std::string id = r.String("id");
      int64_t gen = r.Int("gen");
      // One check covers both reads above, and an Error tests true when something went wrong.
      if (r.error()) return r.error();
      decoded.emplace_back(id, gen);
    }
    records_ = std::move(decoded);
    return Error();
  }
  // Counts its calls, so a test can tell how many saves reached the encoding step without looking
  // at the file.
  ordered_json EncodeRecords() override {
    std::lock_guard lock(mu_);
    ++encodes_;
    ordered_json list = ordered_json::array();
    for (const auto& [id, gen] : records_) list.push_back({{"id", id}, {"gen", gen}});
    return list;
  }
  void Set(std::vector<std::pair<std::string, int64_t>> records) {
    std::lock_guard lock(mu_);
    records_ = std::move(records);
  }
  // Returns a copy, so the caller can go on using it after the lock is released.
  std::vector<std::pair<std::string, int64_t>> Get() {
    std::lock_guard lock(mu_);
    return records_;
  }
  int encodes() {
    std::lock_guard lock(mu_);
    return encodes_;
  }

 private:
  // Guards the records and the counter, since the save task encodes on its own thread while the
  // test thread sets records and polls the counter.
  std::mutex mu_;
  std::vector<std::pair<std::string, int64_t>> records_;
  int encodes_ = 0;
};

TEST(YamlStoreTest, MissingFileIsCreatedAtOnceWithItsDirectory) {
  ScratchDir dir;
  FakeClock clock;
  TestCodec codec;
  // Two missing directory levels are asked for, so Load has to make the whole path and not just
  // its last part.
  YamlStore store(dir / "sub/deeper", "Store", "items", &codec, ManualOptions(clock));
  ASSERT_TRUE(store.Load().ok());
  EXPECT_TRUE(store.decoded());
  EXPECT_EQ(store.FilePath(), dir / "sub/deeper/Store.yaml");
  EXPECT_EQ(ReadText(store.FilePath()), "items: []\n");
  EXPECT_FALSE(Exists(store.TempPath()));
  EXPECT_FALSE(Exists(store.BackupPath()));
  EXPECT_EQ(ModeOf(store.FilePath()), 0600u) << "data files are private";
  EXPECT_EQ(ModeOf(dir / "sub/deeper"), 0700u) << "so is the directory the store made";
  EXPECT_EQ(store.SaveTime(), 0) << "creating the file is not a save";
}

// Files of earlier versions were readable by every local user; whatever a
// save writes is not, the backup (a link to the old data file) included, and
// a temporary file left behind with a wide mode does not pass it on.
TEST(YamlStoreTest, SavesWriteOnlyPrivateFiles) {
  // Both rounds work in a scratch directory of their own, so the second starts without the files
  // of the first.
  for (bool leftover_temp : {false, true}) {
    SCOPED_TRACE(leftover_temp ? "with a temporary file left over" : "plain");
    ScratchDir dir;
    FakeClock clock;
    WriteText(dir / "S.yaml", "items: []\n");
    // The old data file is made readable by others. It turns into the backup at the first save, so
    // the 0600 expected of the backup shows that its mode was tightened.
    ASSERT_EQ(::chmod((dir / "S.yaml").c_str(), 0644), 0);
    TestCodec codec;
    YamlStore store(dir.path(), "S", "items", &codec, ManualOptions(clock));
    ASSERT_TRUE(store.Load().ok());
    if (leftover_temp) {
      WriteText(store.TempPath(), "stale");
      ASSERT_EQ(::chmod(store.TempPath().c_str(), 0666), 0);
    }
    codec.Set({{"a", 1}});
    ASSERT_TRUE(store.SaveToYaml().ok());
    EXPECT_EQ(ModeOf(store.FilePath()), 0600u);
    EXPECT_EQ(ModeOf(store.BackupPath()), 0600u);
    // The second save turns the file written by the first into the backup, so both generations of
    // files get their modes checked.
    codec.Set({{"a", 2}});
    ASSERT_TRUE(store.SaveToYaml().ok());
    EXPECT_EQ(ModeOf(store.FilePath()), 0600u);
    EXPECT_EQ(ModeOf(store.BackupPath()), 0600u);
  }
}

TEST(YamlStoreTest, SaveKeepsPreviousFileAsBackupAndForeignKeys) {
  ScratchDir dir;
  FakeClock clock;
  // The input mixes letter case, key order and a quoted number. The save is expected to write
  // top-level keys in lower case and sorted (alpha, items, zeta), while record fields keep the
  // codec's order, id before gen.
  WriteText(dir / "S.yaml", "Zeta: {B: 2, A: 1}\nitems:\n  - {ID: one, Gen: \"5\"}\nalpha: [x]\n");
  TestCodec codec;
  YamlStore store(dir.path(), "S", "items", &codec, ManualOptions(clock));
  ASSERT_TRUE(store.Load().ok());
  ASSERT_EQ(codec.Get(), (std::vector<std::pair<std::string, int64_t>>{{"one", 5}}));
  // The backup must match these raw bytes, with the old spelling and order, and not a rewritten
  // form of the same data.
  std::string before = ReadText(store.FilePath());

  codec.Set({{"one", 6}, {"two", 7}});
  // Capturing starts after Load, so the text searched below comes from the save alone.
  LogCapture log;
  ASSERT_TRUE(store.SaveToYaml().ok());
  EXPECT_EQ(ReadText(store.FilePath()),
            "alpha:\n"
            "    - x\n"
            "items:\n"
            "    - id: one\n"
            "      gen: 6\n"
            "    - id: two\n"
            "      gen: 7\n"
            "zeta:\n"
            "    a: 1\n"
            "    b: 2\n");
  EXPECT_EQ(ReadText(store.BackupPath()), before);
  EXPECT_FALSE(Exists(store.TempPath()));
  EXPECT_NE(log.Text().find("保存数据文件成功：" + store.FilePath()), std::string::npos);
  EXPECT_EQ(store.SaveTime(), clock.Now());
}

TEST(YamlStoreTest, RemovedDataFileDoesNotBlockSaves) {
  ScratchDir dir;
  FakeClock clock;
  TestCodec codec;
  YamlStore store(dir.path(), "S", "items", &codec, ManualOptions(clock));
  ASSERT_TRUE(store.Load().ok());
  // With the data file gone there is nothing to keep as a backup, and the save must carry on
  // without one.
  ASSERT_EQ(::unlink(store.FilePath().c_str()), 0);
  codec.Set({{"a", 1}});
  ASSERT_TRUE(store.SaveToYaml().ok());
  EXPECT_EQ(ReadText(store.FilePath()), "items:\n    - id: a\n      gen: 1\n");
}

TEST(YamlStoreTest, FailedSaveIsReportedAndLeavesDataFile) {
  ScratchDir dir;
  FakeClock clock;
  TestCodec codec;
  YamlStore store(dir.path(), "S", "items", &codec, ManualOptions(clock));
  ASSERT_TRUE(store.Load().ok());
  // A directory where the temporary file should go makes step one fail.
  ASSERT_EQ(::mkdir(store.TempPath().c_str(), 0755), 0);
  codec.Set({{"a", 1}});
  // The change is marked before the failing save, so the count of 0 below shows that a failure
  // also uses up the pending change.
  store.SetNeedSave();
  LogCapture log;
  EXPECT_FALSE(store.SaveToYaml().ok());
  EXPECT_EQ(ReadText(store.FilePath()), "items: []\n");
  EXPECT_EQ(store.ChangeCount(), 0) << "a failed save waits for the next change";
  EXPECT_NE(log.Text().find("保存数据文件失败：" + store.FilePath()), std::string::npos);
}

TEST(YamlStoreTest, UnreadableFileIsAnOpenError) {
  ScratchDir dir;
  FakeClock clock;
  // The sequence is never closed, so the text fails in the YAML parser, before any record is
  // decoded.
  WriteText(dir / "S.yaml", "items: [1, 2\n");
  TestCodec codec;
  YamlStore store(dir.path(), "S", "items", &codec, ManualOptions(clock));
  Error e = store.Load();
  ASSERT_FALSE(e.ok());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(e.Message().rfind("加载数据出错: ", 0), 0u) << e.Message();
  // A failed load must leave the bytes on disk alone, so that the user can still repair them.
  EXPECT_EQ(ReadText(dir / "S.yaml"), "items: [1, 2\n");

  WriteText(dir / "T.yaml", "- a\n- b\n");
  YamlStore other(dir.path(), "T", "items", &codec, ManualOptions(clock));
  EXPECT_FALSE(other.Load().ok()) << "a document that is not a mapping";
}

TEST(YamlStoreTest, UndecodableRecordsAreKeptAsideAndNotSavedPeriodically) {
  ScratchDir dir;
  FakeClock clock;
  // The second record is fine, but the plain text before it makes the codec refuse the list, so x
  // is not loaded either.
  const std::string bad = "items:\n  - plain text\n  - {id: x}\n";
  WriteText(dir / "S.yaml", bad);
  TestCodec codec;
  YamlStore store(dir.path(), "S", "items", &codec, ManualOptions(clock));
  LogCapture log;
  // Load succeeds because the YAML itself parses. Only decoded() tells that the records were
  // refused.
  ASSERT_TRUE(store.Load().ok());
  EXPECT_FALSE(store.decoded());
  EXPECT_TRUE(codec.Get().empty());
  // The copy's name ends in the clock's time. The fake clock stands still here, so the test can
  // work the name out afterwards.
  std::string aside = fmt::format("{}.corrupt-{}.yaml", store.FilePath(), clock.Now());
  EXPECT_EQ(ReadText(aside), bad);
  EXPECT_NE(log.Text().find(aside), std::string::npos);
  EXPECT_EQ(ModeOf(aside), 0600u) << "the copy set aside is private too";

  // The explicit (shutdown) save writes; the unreadable file becomes the backup.
  ASSERT_TRUE(store.SaveToYaml().ok());
  // The codec held nothing after the refusal, so the save writes an empty list.
  EXPECT_EQ(ReadText(store.FilePath()), "items: []\n");
  EXPECT_EQ(ReadText(store.BackupPath()), bad);
}

TEST(YamlStoreTest, SaveTimingFollowsTheQuietPeriod) {
  ScratchDir dir;
  FakeClock clock;
  TestCodec codec;
  YamlStore store(dir.path(), "S", "items", &codec, ManualOptions(clock));
  ASSERT_TRUE(store.Load().ok());

  // Nothing changed: no save.
  EXPECT_FALSE(store.RunSaveTick());

  // One change after a quiet period: saved at the next tick.
  store.SetNeedSave();
  // Creating the file in Load did not count as a save, so no quiet period is running yet and the
  // first change goes out at once.
  EXPECT_TRUE(store.RunSaveTick());
  EXPECT_EQ(codec.encodes(), 1);
  // Times below are relative to this save: the change comes at +3, the ticks at +5 and +10 are
  // refused, and the one at +15 saves because 15 is more than 10.
  int64_t first_save = clock.Now();

  // A change 3 seconds after that save began waits for the first tick that
  // comes more than 10 seconds after it (ticks at +5, +10, +15).
  clock.Advance(3);
  store.SetNeedSave();
  clock.Advance(2);
  EXPECT_FALSE(store.RunSaveTick());
  clock.Advance(5);
  EXPECT_FALSE(store.RunSaveTick()) << "10 seconds are not more than 10";
  clock.Advance(5);
  EXPECT_TRUE(store.RunSaveTick());
  EXPECT_EQ(codec.encodes(), 2);
  EXPECT_EQ(store.SaveTime(), first_save + 15);

  // A burst of changes is written once.
  clock.Advance(60);
  for (int i = 0; i < 10; ++i) store.SetNeedSave();
  EXPECT_TRUE(store.RunSaveTick());
  // The save took all ten changes with it, so a second tick finds nothing pending, and neither
  // does the one a minute later.
  EXPECT_FALSE(store.RunSaveTick());
  clock.Advance(60);
  EXPECT_FALSE(store.RunSaveTick());
  EXPECT_EQ(codec.encodes(), 3);
}

TEST(YamlStoreTest, SaveTaskSavesOnItsOwnAndStopsWithTheStore) {
  ScratchDir dir;
  FakeClock clock;
  TestCodec codec;
  StoreOptions options;
  options.clock = clock.AsClock();
  // A tick of 5 milliseconds of real time wakes the task quickly, even though the fake clock does
  // not move.
  options.tick = std::chrono::milliseconds(5);
  {
    YamlStore store(dir.path(), "S", "items", &codec, options);
    ASSERT_TRUE(store.Load().ok());
    store.StartSaveTask();
    // Records are set before the change is marked. In the other order the task could encode the
    // empty list and use up the change.
    codec.Set({{"a", 1}});
    store.SetNeedSave();
    // Polls for at most 2000 * 5 ms = 10 s, so a task that never saves fails the check below
    // instead of hanging the test.
    for (int i = 0; i < 2000 && codec.encodes() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    store.Stop();  // lets a save in progress finish
    // One change must give one save, however many ticks went by in the meantime.
    EXPECT_EQ(codec.encodes(), 1);
    EXPECT_EQ(ReadText(store.FilePath()), "items:\n    - id: a\n      gen: 1\n");
  }  // joins the task; a leaked thread would touch the destroyed codec
}

// A child process saves generation after generation; it is killed at random
// moments within its saves. Whenever it dies, the data file must parse and
// hold one whole generation, never an older one than before.
TEST(YamlStoreTest, KilledDuringSavesLeavesOldOrNewRecords) {
  ScratchDir dir;
  constexpr int kRecords = 300;  // large enough that writing takes many pages
  // Gives the generation a file holds, 0 for the empty list that Load writes into a new file, or
  // -1 if the text does not parse, has the wrong number of records or mixes generations.
  auto generation_of = [&](const std::string& text) -> int64_t {
    auto doc = ParseYamlText(text);
    if (!doc.ok()) return -1;
    const json& list = (*doc)["items"];
    if (!list.is_array()) return -1;
    // This must come before the size check, which would report an empty list as damage.
    if (list.empty()) return 0;
    if (list.size() != kRecords) return -1;
    int64_t gen = list[0]["gen"].get<int64_t>();
    for (const auto& r : list) {
      if (r["gen"] != gen) return -1;
    }
    return gen;
  };
  {
    // The data file exists before the first child can be killed.
    TestCodec codec;
    YamlStore store(dir.path(), "S", "items", &codec);
    ASSERT_TRUE(store.Load().ok());
  }

  // The child reports 'L' once loaded and 'S' after every save.
  auto start_child = [&](int* read_fd) -> pid_t {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    // The child never leaves this branch: it either exits with 3 or saves until it is killed. Were
    // it to return, it would run the rest of the test as a second parent.
    if (pid == 0) {
      ::close(fds[0]);
      RUNTIME_LOG_LEVL = 0;
      TestCodec codec;
      YamlStore store(dir.path(), "S", "items", &codec);
      // An Error is true on failure. Leaving by _exit skips the exit handlers and stream buffers
      // inherited from the test process.
      if (store.Load()) ::_exit(3);
      auto records = codec.Get();
      // Counting goes on from the generation found on disk, so numbers rise across children and a
      // lower one can only mean lost data.
      int64_t gen = records.empty() ? 0 : records[0].second;
      (void)!::write(fds[1], "L", 1);
      for (;;) {
        ++gen;
        std::vector<std::pair<std::string, int64_t>> next;
        for (int i = 0; i < kRecords; ++i) {
          // An id is at least 201 bytes long, so 300 records come to more than 60 KB per save.
          next.emplace_back(std::string(200, 'r') + std::to_string(i), gen);
        }
        codec.Set(std::move(next));
        store.SaveToYaml();
        (void)!::write(fds[1], "S", 1);
      }
    }
    ::close(fds[1]);
    *read_fd = fds[0];
    return pid;
  };
  // Returns a zero byte at end of file or on error. The parent has closed its own write end, so a
  // dead child shows up as end of file and does not block the read.
  auto read_byte = [](int fd) {
    char c = 0;
    return ::read(fd, &c, 1) == 1 ? c : '\0';
  };

  // Calibration: how long one save takes here.
  int fd = -1;
  pid_t pid = start_child(&fd);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(read_byte(fd), 'L');
  // The first save is left out of the timing, which starts at a save boundary and averages the
  // next three.
  ASSERT_EQ(read_byte(fd), 'S');
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(read_byte(fd), 'S');
  auto save_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count() /
      3;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(fd);

  // The fixed seed gives the same sequence of random numbers in every run.
  std::mt19937 rng(12345);
  int64_t seen = generation_of(ReadText(dir / "S.yaml"));
  ASSERT_GT(seen, 0);
  for (int round = 0; round < 30; ++round) {
    pid = start_child(&fd);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(read_byte(fd), 'L');
    // The delay spreads the kills over about three saves: at 2000 microseconds a save it lies
    // between 0 and 6000. Adding 1 keeps the divisor above zero.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (3 * save_us + 1)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fd);
    // A child that could not load leaves with status 3 and is caught here, since it was not ended
    // by a signal.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own, status " << status;
    std::string path = dir / "S.yaml";
    ASSERT_TRUE(Exists(path)) << "round " << round;
    int64_t gen = generation_of(ReadText(path));
    // Equal is allowed because the kill may come before the first new save is in place. A damaged
    // file gives -1 and fails too, as seen is above zero.
    ASSERT_GE(gen, seen) << "round " << round;
    seen = gen;
  }
}

}  // namespace
}  // namespace korven
