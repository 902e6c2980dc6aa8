/*
 * Drives the logger through its free functions and compares the text that reaches the sink, and in
 * one test also standard output. The tests that write lines first set three process-wide globals,
 * since these decide whether a line is written and which columns it has. A LogCapture opened after
 * that collects the lines, and its Text() returns what arrived. Expected lines are regular
 * expressions put together from shared date and time pieces, or exact bodies found behind the time
 * column. The death test stands outside the fixture and sets the globals itself, in a process that
 * then exits.
 */
#include "lgCoreLogger.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "test_util.h"

namespace korven {
namespace {

using testing::LogCapture;

// The level mask decides which lines are written, key_mask which of them also carry the task id
// and caller position, and file whether the sink gets plain text instead of coloured text.
struct Settings {
  int levels, key_mask;
  bool file;
};

class LoggerTest : public ::testing::Test {
 protected:
  void Use(Settings s) {
    RUNTIME_LOG_LEVL = s.levels;
    KEY_LOG_MASK = s.key_mask;
    output_file = s.file;
  }
  // Runs even when an ASSERT has left the test early, so narrowed masks or file mode never reach
  // the next test in this process.
  void TearDown() override { Use({0xffff, 0xffff, false}); }
};

// Ends with one space. In file mode the level column follows at once; otherwise another space or a
// colour code comes first, which is why the patterns below differ there.
const std::string kDate = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
const std::string kTime = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])";

TEST_F(LoggerTest, LineFormats) {
  struct Case {
    const char* name;
    Settings settings;
    int level;
    std::string sink_pattern;    // empty: nothing written
    std::string stdout_pattern;  // empty: nothing echoed
  };
  // Level 0 shares no bit with any mask, so even 0xffff keeps it out. Level 3 passes mask 71
  // (binary 1000111) because both its bits are set there, but it is no single level, so its name
  // column holds seven blanks.
  const Case cases[] = {
      {"level 0 never written", {0xffff, 0, false}, 0, "", ""},
      {"level outside the mask", {71, 0, false}, LOG_LEVL_DATA, "", ""},
      {"debug passes the release mask", {71, 0, false}, LOG_LEVL_DEBUG,
       kDate + R"( \[Debug  \])" + kTime + R"( \[hello 42\] \n)", ""},
      {"combined level: empty name, no colour, no echo", {71, 0, true}, 3,
       kDate + R"(\[       \])" + kTime + R"( \[hello 42\]\n)", ""},
      {"info in file mode: echoed in colour, plain in the file", {71, 0, true}, LOG_LEVL_INFO,
       kDate + R"(\[Info   \])" + kTime + R"( \[hello 42\]\n)",
       "\x1b\\[32m \\[Info   \\]" + kTime + " \\[hello 42\\] \x1b\\[0m\n"},
      {"warning fills the name column", {71, 0, false}, LOG_LEVL_WARNING,
       kDate + "\x1b\\[33m \\[Warning\\]" + kTime + " \\[hello 42\\] \x1b\\[0m\n", ""},
      {"key mask adds task id and caller position", {0xffff, 0xffff, false}, LOG_LEVL_ERROR,
       // The position column is at least 50 wide and names the function
       // (GCC gives its whole signature, clang 14 its bare name).
       kDate + "\x1b\\[31m \\[Error  \\]\\[G\\d+ *\\]" +
           "\\[(?=[^\\]]{50,}\\])lgCoreLogger_test\\.cpp:\\d+:[^\\]]*TestBody[^\\]]*\\]" +
           kTime + " \\[hello 42\\] \x1b\\[0m\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Use(c.settings);
    // Opened anew for each case, so that the sink text compared below holds this case's line
    // alone.
    LogCapture capture;
    ::testing::internal::CaptureStdout();
    WriteLog(c.level, "hello", 42);
    // Also ends the capture. GoogleTest allows one stdout capture at a time, so this must come
    // before the next case starts its own.
    std::string echoed = ::testing::internal::GetCapturedStdout();
    std::string sink = capture.Text();
    if (c.sink_pattern.empty()) {
      EXPECT_EQ(sink, "");
    } else {
      // regex_match must cover the whole text, so a second line or a stray byte fails the case,
      // which a search would let pass.
      EXPECT_TRUE(std::regex_match(sink, std::regex(c.sink_pattern))) << sink;
    }
    if (c.stdout_pattern.empty()) {
      EXPECT_EQ(echoed, "");
    } else {
      EXPECT_TRUE(std::regex_match(echoed, std::regex(c.stdout_pattern))) << echoed;
    }
  }
}

TEST_F(LoggerTest, PositionColumnIsPaddedToFifty) {
  Use({0xffff, 0xffff, true});
  LogCapture capture;
  WriteLog(LOG_LEVL_DEBUG, "x");
  std::smatch m;
  std::string sink = capture.Text();
  // The first group is the number after G without its padding, the second the whole position
  // column including the blanks that fill it.
  ASSERT_TRUE(std::regex_search(sink, m, std::regex(R"(\[G(\d+) *\]\[([^\]]*)\])"))) << sink;
  EXPECT_EQ(std::to_string(TaskId()), m[1].str());
  // At least, not exactly, 50: a long function signature makes the column wider.
  EXPECT_GE(m[2].length(), 50);
}

TEST_F(LoggerTest, BodiesOfValues) {
  Use({0xffff, 0, true});
  struct Case {
    std::string expected_body;
    std::function<void()> log;
  };
  const Case cases[] = {
      {"[]", [] { (void)WriteLog(LOG_LEVL_DEBUG); }},
      {"[读取失败: x 坏了]", [] { WriteLog(LOG_LEVL_DEBUG, "读取失败: x", Error("坏了")); }},
      {"[true -7 2.5 [a b]]",
       [] { WriteLog(LOG_LEVL_DEBUG, true, -7, 2.5, std::vector<std::string>{"a", "b"}); }},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    c.log();
    std::string sink = capture.Text();
    // Keeps the subtraction below from wrapping around when the sink holds less than the expected
    // body and its newline.
    ASSERT_GE(sink.size(), c.expected_body.size() + 1);
    EXPECT_EQ(sink.substr(sink.size() - c.expected_body.size() - 1), c.expected_body + "\n");
  }
}

// The body of the one line in `sink`: what follows the time column.
std::string BodyOf(const std::string& sink) {
  std::smatch m;
  // No expected body is empty, so a line without a time column fails the comparison.
  if (!std::regex_search(sink, m, std::regex(kTime + " "))) return "";
  std::string body = m.suffix().str();
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

TEST_F(LoggerTest, LongValuesAreCutWithANoteOfWhatWasLeftOut) {
  Use({0xffff, 0, true});
  const std::string limit(kMaxLogValueBytes, 'x');
  const std::string query = "/ajax.php?q=" + std::string(60 * 1024, 'q');
  std::string han;  // three bytes a character: the limit falls inside one
  while (han.size() < 3 * kMaxLogValueBytes) han += "中";
  // The limit is 4096 bytes, as the case that cuts 904 from 5000 shows. 4096 / 3 * 3 = 4095, so
  // 1365 whole characters stay and the first byte of the next one is dropped with the rest.
  const size_t han_kept = kMaxLogValueBytes / 3 * 3;
  struct Case {
    const char* name;
    std::function<void()> log;
    std::string expected_body;
  };
  // In the last case the list is cut as one text, brackets included: "[" + 4096 x + "]" is 4098
  // bytes, so "[" and 4095 x remain and 2 bytes go. The bracket that ends the expected body
  // belongs to the line.
  const Case cases[] = {
      {"a value at the limit is whole", [&] { WriteLog(LOG_LEVL_DEBUG, limit); },
       "[" + limit + "]"},
      {"a 60 KB request target",
       [&] { WriteLog(LOG_LEVL_DEBUG, "API Request:", "10.0.0.9:5000", query); },
       "[API Request: 10.0.0.9:5000 " + query.substr(0, kMaxLogValueBytes) + "...(" +
           std::to_string(query.size() - kMaxLogValueBytes) + " bytes cut)]"},
      {"each value is cut on its own",
       [&] { WriteLog(LOG_LEVL_DEBUG, limit + "yy", std::string(5000, 'z'), 7); },
       "[" + limit + "...(2 bytes cut) " + std::string(kMaxLogValueBytes, 'z') +
           "...(904 bytes cut) 7]"},
      {"a cut never splits a character", [&] { WriteLog(LOG_LEVL_DEBUG, han); },
       "[" + han.substr(0, han_kept) + "...(" + std::to_string(han.size() - han_kept) +
           " bytes cut)]"},
      {"errors and lists too",
       [&] { WriteLog(LOG_LEVL_DEBUG, Error(limit + "!"), std::vector<std::string>{limit}); },
       "[" + limit + "...(1 bytes cut) [" + limit.substr(0, kMaxLogValueBytes - 1) +
           "...(2 bytes cut)]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    c.log();
    std::string sink = capture.Text();
    EXPECT_EQ(std::count(sink.begin(), sink.end(), '\n'), 1);
    EXPECT_EQ(BodyOf(sink), c.expected_body);
  }

  // Plain lines through the sink are bounded alike.
  LogCapture capture;
  LogPrintln(query);
  std::string sink = capture.Text();
  // The 100 spare bytes leave room for the date and the note about the cut.
  EXPECT_LT(sink.size(), kMaxLogValueBytes + 100);
  EXPECT_NE(sink.find(std::to_string(query.size() - kMaxLogValueBytes) + " bytes cut"),
            std::string::npos);
}

TEST_F(LoggerTest, TimeValueHasDateClockFractionAndZone) {
  // This is 2023-11-14 22:13:20 UTC. The local zone may change the day, hour and minute, so the
  // pattern leaves them open but fixes second 20. The 250 ms appear as .25, without the trailing
  // zero.
  auto t = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(250);
  EXPECT_TRUE(std::regex_match(LogValue(t),
                               std::regex(R"(2023-11-1\d \d\d:\d\d:20\.25 [+-]\d{4} \S*)")))
      << LogValue(t);
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleaveAndKeepTheirOrder) {
  Use({0xffff, 0, true});
  LogCapture capture;
  std::vector<std::thread> threads;
  // Below the 4096 byte limit, so lines arrive uncut and must end in exactly this text.
  const std::string long_text(3000, 'z');
  constexpr int kThreads = 4, kLines = 500;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) WriteLog(LOG_LEVL_DEBUG, t, i, long_text);
    });
  }
  for (auto& t : threads) t.join();
  std::string sink = capture.Text();
  std::istringstream lines(sink);
  std::string line;
  int count = 0;
  // The line number expected next from each thread. Lines of different threads may mix, but within
  // one thread they must count up without a gap.
  int next[kThreads] = {};
  const std::regex head(kDate + R"(\[Debug  \])" + kTime + R"( \[(\d) (\d+) )");
  const std::string tail = long_text + "]";
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_GT(line.size(), tail.size());
    std::smatch m;
    // The long tail is compared as a plain string, so the regular expression only has to match the
    // short front.
    const std::string front = line.substr(0, line.size() - tail.size());
    ASSERT_TRUE(std::regex_match(front, m, head)) << front;
    ASSERT_EQ(line.substr(line.size() - tail.size()), tail);
    const int t = std::stoi(m[1].str());
    // The pattern lets any digit through, so this guards the index into next.
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(std::stoi(m[2].str()), next[t]++) << "thread " << t;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LoggerTest, LinesStayWithTheDescriptorTheyWereWrittenFor) {
  Use({0xffff, 0, true});
  std::optional<LogCapture> first{std::in_place};
  for (int i = 0; i < 200; ++i) WriteLog(LOG_LEVL_DEBUG, "first", i);
  {
    // Takes over the sink while lines for the first capture may still be buffered. Those must
    // reach the first descriptor, not this one.
    LogCapture second;
    WriteLog(LOG_LEVL_DEBUG, "second");
    const std::string text = second.Text();
    EXPECT_EQ(text.find("first"), std::string::npos) << text;
    EXPECT_NE(text.find("[second]"), std::string::npos) << text;
  }
  const std::string text = first->Text();
  EXPECT_EQ(text.find("second"), std::string::npos);
  EXPECT_NE(text.find("[first 199]"), std::string::npos);
}

TEST(LoggerDeathTest, FatalWritesWhatWasBufferedBeforeItsOwnLine) {
  // A fresh process: a forked one would lack the sink's writer thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The settings are changed only in the child process, so nothing has to be put back here.
  EXPECT_EXIT(
      {
        RUNTIME_LOG_LEVL = 0xffff;
        output_file = true;
        SetLogSinkFdForTest(STDERR_FILENO);
        for (int i = 0; i < 100; ++i) WriteLog(LOG_LEVL_DEBUG, "before", i);
        LogFatal("the end");
      },
      ::testing::ExitedWithCode(1), "before 99.*the end");
}

}  // namespace
}  // namespace korven
