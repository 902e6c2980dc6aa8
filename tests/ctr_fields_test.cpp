/*
 * Feeds form text to the integer readers and the two list decoders and checks what comes back for
 * malformed text as well as valid. The list tests also capture the log, because a decoder reports
 * a bad element there while it still returns the good ones.
 */
#include "ctr_fields.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace korven {
namespace {

using testing::LogCapture;

TEST(CtrFieldsTest, IntegersAreDecimalTextOrZero) {
  const std::pair<std::string, int64_t> cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+5", 5},
      {"007", 7},
      {"", 0},
      {"12abc", 0},
      {" 1", 0},
      {"1 ", 0},
      {"+-5", 0},
      {"-", 0},
      {"0x10", 0},
      {"1.5", 0},
      {"1e3", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, want] : cases) {
    Form f;
    f.Add("n", text);
    EXPECT_EQ(FormInt64(f, "n"), want) << "'" << text << "'";
  }
  // 4294967296 is 2 to the 32nd. The 64-bit reader returns it whole, while FormInt gives 0, the
  // same as for a field that was never added.
  Form f;
  f.Add("big", "4294967296");
  EXPECT_EQ(FormInt(f, "big"), 0);
  EXPECT_EQ(FormInt64(f, "big"), 4294967296);
  EXPECT_EQ(FormInt(f, "absent"), 0);
}

TEST(CtrFieldsTest, ListsKeepWhatDecodesAndLogTheRest) {
  struct Case {
    std::string text;
    std::vector<std::string> ids;
    bool logged;
  };
  const Case cases[] = {
      {"", {}, false},
      {"[]", {}, false},
      {"null", {}, false},
      {R"(["a","b"])", {"a", "b"}, false},
      {R"(["a",""])", {"a"}, false},
      {R"(["a",1,{"x":2},"b"])", {"a", "b"}, true},
      {R"("a")", {}, true},
      {R"({"a":1})", {}, true},
      {"not json", {}, true},
      {R"(["a")", {}, true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(DecodeTextList(c.text), c.ids) << c.text;
    EXPECT_EQ(log.Text().find("参数解码错误 " + c.text) != std::string::npos, c.logged)
        << c.text << ": " << log.Text();
  }

  // Two of five elements survive: x, whose 600.0 reads as 600, and y, whose text ttime becomes 0
  // without dropping the entry. The bare 7, the numeric id and the entry without an id are left
  // out.
  LogCapture log;
  auto perms = DecodePermTimes(
      R"([{"id":"x","expireat":5,"ttime":600.0},7,{"id":2},{"id":"y","ttime":"60"},{"ttime":1}])");
  ASSERT_EQ(perms.size(), 2u);
  EXPECT_EQ(perms[0].id, "x");
  EXPECT_EQ(perms[0].expireat, 5);
  EXPECT_EQ(perms[0].ttime, 600);
  EXPECT_EQ(perms[1].id, "y");
  EXPECT_EQ(perms[1].ttime, 0);
  EXPECT_NE(log.Text().find("参数解码错误 "), std::string::npos);
}

}  // namespace
}  // namespace korven
