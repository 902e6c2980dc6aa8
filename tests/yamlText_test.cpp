/*
 * Checks the pair EmitYamlText and ParseYamlText, mostly by writing a document and reading it
 * back. The writer takes ordered JSON and keeps its key order, while the reader returns plain JSON
 * with keys in lower case, so comparisons convert the source document first. Both return a result
 * that must be tested with ok() before it is used. The reader can also set a flag that tells input
 * it refuses, such as deep nesting or aliases, from text that is merely malformed.
 */
#include "yamlText.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace korven {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// ---- YAML text --------------------------------------------------------------

TEST(YamlTextTest, EmitsBlockFormWithFourSpaceIndentation) {
  ordered_json doc = ordered_json::parse(R"({
    "data": [
      {"id": "a1", "name": "管理员", "dtype": "", "data": {"b": [1, "x"], "c": null, "e": [], "f": {}}},
      {"id": "a2", "name": "nm", "dtype": "t", "data": [[1, 2], {"k": 1.5}]}
    ],
    "empty": []
  })");
  // A container that is a mapping value starts four columns right of its key: the inner data key
  // stands at column 6, b at 10 and its dashes at 14. A list inside a list begins on the line of
  // the outer dash. Empty containers keep the short form, and an empty text is quoted so that it
  // does not read as null.
  EXPECT_EQ(*EmitYamlText(doc),
            "data:\n"
            "    - id: a1\n"
            "      name: 管理员\n"
            "      dtype: \"\"\n"
            "      data:\n"
            "          b:\n"
            "              - 1\n"
            "              - x\n"
            "          c: null\n"
            "          e: []\n"
            "          f: {}\n"
            "    - id: a2\n"
            "      name: nm\n"
            "      dtype: t\n"
            "      data:\n"
            "          - - 1\n"
            "            - 2\n"
            "          - k: 1.5\n"
            "empty: []\n");
}

// Texts that a reader would take for another type, or that YAML cannot hold
// plainly, come back as the same text.
TEST(YamlTextTest, TextsReadBackAsTheSameText) {
  // The entries cover words and numbers that would resolve to other types, characters with a
  // meaning in YAML, outer spaces, and control or line-break characters such as U+0085 and U+2028.
  const std::vector<std::string> texts = {"true",
                                          "False",
                                          "yes",
                                          "off",
                                          "null",
                                          "~",
                                          "",
                                          "123",
                                          "-7",
                                          "0x1F",
                                          "0o17",
                                          "1e3",
                                          ".5",
                                          "1.0",
                                          ".inf",
                                          "2024-01-01",
                                          "12:30:00",
                                          "192.168.1.1",
                                          "1.1.4",
                                          "- item",
                                          "key: value",
                                          "a #b",
                                          "#x",
                                          "trailing:",
                                          " lead",
                                          "trail ",
                                          "line1\nline2",
                                          "tab\there",
                                          "quote\"s",
                                          "back\\slash",
                                          "ctrl\x01",
                                          "\xE2\x80\xA8sep",
                                          "中文 名字",
                                          "[x]",
                                          "{y}",
                                          "*alias",
                                          "&a",
                                          "!tag",
                                          "|",
                                          ">",
                                          "@",
                                          "`",
                                          "%",
                                          "...",
                                          "---",
                                          "=",
                                          "<<",
                                          "plain text",
                                          "a:b",
                                          "next\xC2\x85line",
                                          "\xC2\x85",
                                          "bom\xEF\xBB\xBF",
                                          "c1\xC2\x9B"};
  ordered_json doc = ordered_json::object();
  doc["list"] = ordered_json::array();
  for (const auto& t : texts) doc["list"].push_back(t);
  std::string text = *EmitYamlText(doc);
  auto back = ParseYamlText(text);
  ASSERT_TRUE(back.ok()) << back.error().Message() << "\n" << text;
  // The sizes must agree before the loop indexes the list by position.
  ASSERT_EQ((*back)["list"].size(), texts.size()) << text;
  for (size_t i = 0; i < texts.size(); ++i) {
    // The expected side is a JSON string, so a text that came back as a number or boolean fails on
    // its type: "123" does not equal 123.
    EXPECT_EQ((*back)["list"][i], json(texts[i])) << "text #" << i << " in\n" << text;
  }
  EXPECT_NE(text.find("中文 名字"), std::string::npos) << "UTF-8 is written unescaped";
  EXPECT_NE(text.find("- plain text\n"), std::string::npos);
}

TEST(YamlTextTest, ScalarsKeepTheirTypes) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a reader that went through double
  // would return a neighbouring number. UINT64_MAX does not fit a signed integer and INT64_MIN
  // does not fit an unsigned one.
  ordered_json doc = {{"v",
                       {nullptr, true, false, 0, -12, int64_t{9007199254740993}, 1.5, 2.0, -0.25,
                        1e300, UINT64_MAX, INT64_MIN}}};
  auto back = ParseYamlText(*EmitYamlText(doc));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(json(doc), *back);
  // The comparison above treats 2 and 2.0 as equal, so the type needs a check of its own.
  EXPECT_TRUE((*back)["v"][7].is_number_float()) << "2.0 stays a float";
}

TEST(YamlTextTest, FoldsKeysToLowerCaseAtEveryDepth) {
  auto v =
      ParseYamlText("Data:\n  - ID: x\n    Data: {MixedKey: {Inner: 1}}\nOther: \"Keep Case\"\n");
  ASSERT_TRUE(v.ok());
  // Keys change in block and flow mappings alike, but values do not, so "Keep Case" stays as
  // written.
  EXPECT_EQ(*v, json::parse(R"({"data":[{"id":"x","data":{"mixedkey":{"inner":1}}}],
                                "other":"Keep Case"})"));
}

TEST(YamlTextTest, MalformedTextIsAnError) {
  EXPECT_FALSE(ParseYamlText("a: [1, 2\n").ok());
  // Here the second line tries to open a mapping inside a plain value, and then another on the
  // same line.
  EXPECT_FALSE(ParseYamlText("a: b\n c: d: e\n").ok());
}

// The YAML library reads simple keys of at most 1,024 bytes; longer ones
// must come back all the same, wherever they stand.
TEST(YamlTextTest, LongKeysReadBack) {
  // 400 characters of 3 bytes make 1,200 bytes, so this key is over the limit only if bytes are
  // counted and not characters.
  std::string cjk;
  for (int i = 0; i < 400; ++i) cjk += "键";
  std::string needs_quotes;
  // The colon and space inside force quotes, and 300 * 4 = 1,200 bytes are too long as well.
  for (int i = 0; i < 300; ++i) needs_quotes += "a: b";
  // The first two keys sit on either side of the limit. The third is 1,023 bytes long, but with
  // two quotes and the newline written as two characters it takes 1022 + 2 + 2 = 1,026.
  const std::vector<std::string> keys = {std::string(1024, 'k'),
                                         std::string(1025, 'k'),
                                         std::string(1022, 'q') + "\n",
                                         std::string(5000, 'k'),
                                         cjk,
                                         needs_quotes};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key.substr(0, 20) + "... of " + std::to_string(key.size()) + " bytes");
    ordered_json value = {{"a", 1}, {"b", ordered_json::array({1, 2})}};
    ordered_json doc = ordered_json::object();
    doc[key] = "top";
    // The long key stands between other keys here, and first in a mapping that is itself a list
    // item. Together with the top level and the list below, this covers the positions where the
    // longer form could upset the indentation.
    doc["map"] = {{"x", 1}, {key, value}, {"y", ordered_json::array({{{key, 1}, {"z", 2}}})}};
    doc["list"] = ordered_json::array({{{key, value}}});
    auto text = EmitYamlText(doc);
    ASSERT_TRUE(text.ok());
    auto back = ParseYamlText(*text);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, json(doc));
  }
  // Keys the library reads in the simple form keep it.
  EXPECT_EQ(*EmitYamlText({{std::string(1024, 'k'), 1}}), std::string(1024, 'k') + ": 1\n");
}

TEST(YamlTextTest, NestingIsBoundedOnBothSides) {
  // Wraps a leaf in alternating lists and mappings, so both kinds count towards the depth. Three
  // levels give a list holding {"k": ["leaf"]}.
  auto nested = [](int levels) {
    ordered_json v = "leaf";
    for (int i = 0; i < levels; ++i)
      v = (i % 2) ? ordered_json{{"k", v}} : ordered_json::array({v});
    return v;
  };
  auto deepest = EmitYamlText(nested(kYamlMaxDepth));
  ASSERT_TRUE(deepest.ok());
  // Starts out true, so the check below shows that a successful parse clears the flag.
  bool refused = true;
  auto back = ParseYamlText(*deepest, &refused);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_FALSE(refused);
  EXPECT_EQ(*back, json(nested(kYamlMaxDepth)));

  // One level more must fail in the writer already, because the reader would refuse the resulting
  // file.
  EXPECT_FALSE(EmitYamlText(nested(kYamlMaxDepth + 1)).ok()) << "never written unreadable";

  for (int levels : {kYamlMaxDepth + 1, 600, 5000}) {
    // Builds nothing but brackets, [[[]]] for three levels. The writer refuses this depth, so the
    // text has to be made by hand.
    std::string flow = std::string(levels, '[') + std::string(levels, ']');
    back = ParseYamlText(flow, &refused);
    EXPECT_FALSE(back.ok()) << levels;
    EXPECT_TRUE(refused) << levels << ": " << back.error().Message();
  }
}

TEST(YamlTextTest, AnchorsAndAliasesAreRefused) {
  // Nine levels of ten aliases each stand for 10^9 values in 200-odd bytes.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each round refers ten times to the list before it: the line for b is a list of ten aliases to
  // a, the line for c ten aliases to b, and so on up to j.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    laughs +=
        fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n",
                    std::string(1, c), prev);
  }
  // The first text has an anchor that no alias uses, and it must be refused as well. The pointer
  // into laughs stays valid because the string is not changed after this.
  const char* texts[] = {"a: &x 1\n", "a: &x [1]\nb: *x\n", "- &m {k: v}\n- *m\n", laughs.c_str()};
  for (const char* text : texts) {
    bool refused = false;
    auto v = ParseYamlText(text, &refused);
    EXPECT_FALSE(v.ok()) << text;
    EXPECT_TRUE(refused) << text;
  }
  // Set to true beforehand, so the check proves that a syntax error resets the flag.
  bool refused = true;
  EXPECT_FALSE(ParseYamlText("a: [1, 2\n", &refused).ok());
  EXPECT_FALSE(refused) << "malformed text is not a refusal";
}

// Bytes that are not UTF-8 read as U+FFFD, as the writer writes them, so a
// value read from a file is saved unchanged.
TEST(YamlTextTest, TextThatIsNotUtf8ReadsAsWritten) {
  // 0xFF cannot occur in UTF-8, and 0xC3 needs a continuation byte but is followed by y. Both turn
  // into a replacement character of their own, and the key gets the same treatment as the value.
  auto v = ParseYamlText("a: \"x\xFF\xC3y\"\nb\xFE: z\n");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  json want = {{"a", "x\xEF\xBF\xBD\xEF\xBF\xBDy"}, {"b\xEF\xBF\xBD", "z"}};
  EXPECT_EQ(*v, want);
  // A second trip through writer and reader must change nothing more, so repeated saves do not
  // alter the text further.
  auto again = ParseYamlText(*EmitYamlText(ordered_json(*v)));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, want);
}

}  // namespace
}  // namespace korven
