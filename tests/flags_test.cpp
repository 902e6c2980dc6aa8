/*
 * Checks that FlagSet parses arguments into caller-owned variables and renders its usage text.
 * Flags are registered with a destination pointer and a default, then Parse takes the argument
 * list and returns an outcome, with the message left in error(). One table drives the parsing
 * cases, and a second test compares the whole usage string.
 */
#include "flags.h"

#include <gtest/gtest.h>

namespace korven {
namespace {

struct Parsed {
  bool version = false;
  std::string id, config;
  int log = 0;
};

TEST(FlagsTest, ParsesTheUsualForms) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    bool version;
    std::string id;
    int log;
    std::string config;
    std::string error;
  };
  using O = FlagSet::Outcome;
  // The first argument that is not a flag, or a bare --, ends parsing, so with "rest", "-log", "1"
  // log stays 71. A string flag takes the next argument whatever it looks like, so "-id", "-log"
  // sets id to "-log".
  const Case cases[] = {
      {{}, O::kOk, false, "", 71, "/w/config/", ""},
      {{"-version"}, O::kOk, true, "", 71, "/w/config/", ""},
      {{"--version"}, O::kOk, true, "", 71, "/w/config/", ""},
      {{"-version=false"}, O::kOk, false, "", 71, "/w/config/", ""},
      {{"-log", "1"}, O::kOk, false, "", 1, "/w/config/", ""},
      {{"--log=7", "-id", "x y"}, O::kOk, false, "x y", 7, "/w/config/", ""},
      {{"-config=/etc/k/", "-id="}, O::kOk, false, "", 71, "/etc/k/", ""},
      {{"-id", "-log"}, O::kOk, false, "-log", 71, "/w/config/", ""},
      {{"rest", "-log", "1"}, O::kOk, false, "", 71, "/w/config/", ""},
      {{"--", "-log", "1"}, O::kOk, false, "", 71, "/w/config/", ""},
      {{"-h"}, O::kHelp, false, "", 71, "/w/config/", ""},
      {{"--help"}, O::kHelp, false, "", 71, "/w/config/", ""},
      {{"-bogus"}, O::kError, false, "", 71, "/w/config/",
       "flag provided but not defined: -bogus"},
      {{"-log", "x"}, O::kError, false, "", 71, "/w/config/",
       "invalid value \"x\" for flag -log: parse error"},
      {{"-log"}, O::kError, false, "", 71, "/w/config/", "flag needs an argument: -log"},
      {{"-version=maybe"}, O::kError, false, "", 71, "/w/config/",
       "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---log=1"}, O::kError, false, "", 71, "/w/config/", "bad flag syntax: ---log=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagSet flags("korven");
    Parsed p;
    // p starts with log 0 and an empty config, so the expected 71 and /w/config/ show that
    // registered defaults reach the variables.
    flags.Bool("version", &p.version, false, "显示程序编译版本号");
    flags.String("id", &p.id, "", "程序身份id");
    flags.Int("log", &p.log, 71, "日志级别");
    flags.String("config", &p.config, "/w/config/", "配置文件存放路径");
    EXPECT_EQ(flags.Parse(c.args), c.outcome);
    EXPECT_EQ(flags.error(), c.error);
    // The values listed in help and error rows are not compared.
    if (c.outcome == O::kOk) {
      EXPECT_EQ(p.version, c.version);
      EXPECT_EQ(p.id, c.id);
      EXPECT_EQ(p.log, c.log);
      EXPECT_EQ(p.config, c.config);
    }
  }
}

TEST(FlagsTest, UsageListsFlagsSortedWithTypesAndDefaults) {
  FlagSet flags("./korven");
  bool v;
  std::string id, config;
  int log, ppid;
  flags.Bool("version", &v, false, "显示程序编译版本号");
  flags.String("id", &id, "", "程序身份id");
  flags.Int("log", &log, 71, "日志级别");
  flags.Int("ppid", &ppid, 0, "PPID");
  flags.String("config", &config, "/w/config/", "配置文件存放路径");
  // The order comes from sorting, not registration. Zero defaults are left out: ppid 0 and the
  // empty id print none, while log prints its 71.
  EXPECT_EQ(flags.Usage(),
            "Usage of ./korven:\n"
            "  -config string\n    \t配置文件存放路径 (default \"/w/config/\")\n"
            "  -id string\n    \t程序身份id\n"
            "  -log int\n    \t日志级别 (default 71)\n"
            "  -ppid int\n    \tPPID\n"
            "  -version\n    \t显示程序编译版本号\n");
}

}  // namespace
}  // namespace korven
