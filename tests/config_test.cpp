/*
 * Checks how settings reach the global variables: from main.yaml, from KORVEN_ environment
 * variables that override it, and from the defaults when a value is missing or unusable. The
 * fixture covers the main settings, the directories made at start-up and their permissions, with
 * the log captured in memory. The plain tests cover the installation settings and the size
 * parsers. Since the settings are globals shared by the whole test binary, the fixture saves and
 * restores the main ones, and tests that change others put them back by hand.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>

#include "lgCoreLogger.h"
#include "test_util.h"

namespace korven {
namespace {

using testing::ReadFile;
using testing::ScopedChdir;
using testing::TempDir;
using testing::WriteFile;

// A snapshot of the four main settings. The defaulted comparison lets a case check all of them at
// once, so a setting changed by mistake is noticed too.
struct MainSettings {
  std::string port;
  int64_t expire;
  std::string web_root, share_root;
  bool operator==(const MainSettings&) const = default;
};

MainSettings Current() { return {PROXY_HTTP_PORT, LOGIN_EXPIRE_TIME, VESTRAL_ROOT, SHARE_ROOT}; }

class MainConfigTest : public ::testing::Test {
 protected:
  // The old values are saved before fixed ones are set, so the expectations do not depend on what
  // earlier tests left behind.
  void SetUp() override {
    saved_ = Current();
    PROXY_HTTP_PORT = "80";
    LOGIN_EXPIRE_TIME = 7200;
    VESTRAL_ROOT = "html/";
    SHARE_ROOT = "share/";
    saved_config_ = CONFIG_PATH;
    saved_cache_ = CACHE_PATH;
    // An anonymous file in memory: the log goes to a real descriptor but leaves nothing on disk.
    sink_ = ::memfd_create("log", 0);
    SetLogSinkFdForTest(sink_);
    output_file = true;  // plain lines in the sink, echo on stdout
  }
  void TearDown() override {
    // The logger is detached before the descriptor is closed. Otherwise a late line could go to a
    // closed descriptor, or to another file that was given the same number.
    SetLogSinkFdForTest(-1);
    output_file = false;
    ::close(sink_);
    // Assigns member by member through references, so both lists must keep the same order.
    std::tie(PROXY_HTTP_PORT, LOGIN_EXPIRE_TIME, VESTRAL_ROOT, SHARE_ROOT) =
        std::tie(saved_.port, saved_.expire, saved_.web_root, saved_.share_root);
    CONFIG_PATH = saved_config_;
    CACHE_PATH = saved_cache_;
  }
  // Flushes first, so that lines still held by the logger are included. Opening the descriptor
  // through /proc gives the reader its own position and does not move the logger's.
  std::string Log() {
    FlushLog();
    return ReadFile("/proc/self/fd/" + std::to_string(sink_));
  }

  MainSettings saved_;
  std::string saved_config_, saved_cache_;
  int sink_ = -1;
};

TEST_F(MainConfigTest, FileCases) {
  // In each row, want lists all four settings, so the ones a file does not mention are checked to
  // be untouched. The error flag separates a file that cannot be parsed from a value that merely
  // makes no sense: the lifetime "soon" gives 0 without an Error line.
  struct Case {
    const char* name;
    const char* yaml;  // null: no file
    MainSettings want;
    bool error_line;
  } cases[] = {
      {"absent", nullptr, {"80", 7200, "html/", "share/"}, false},
      {"lower-case keys and a numeric port",
       "main:\n  proxy_http_port: 8080\n  login_expire_time: 60\n  vestral_root: web/\n",
       {"8080", 60, "web/", "share/"},
       false},
      {"mixed case, only the share root",
       "MAIN:\n  Share_Root: files/\n",
       {"80", 7200, "html/", "files/"},
       false},
      {"non-numeric lifetime gives 0",
       "Main:\n  LOGIN_EXPIRE_TIME: soon\n",
       {"80", 0, "html/", "share/"},
       false},
      {"foreign keys are ignored",
       "Main:\n  OTHER: 1\nElse: {a: 1}\n",
       {"80", 7200, "html/", "share/"},
       false},
      {"syntax error", "Main:\n  PROXY_HTTP_PORT: [8080\n", {"80", 7200, "html/", "share/"}, true},
      // An empty web root would serve the working directory, an empty port a
      // random one.
      {"keys without values keep their settings",
       "Main:\n  PROXY_HTTP_PORT:\n  LOGIN_EXPIRE_TIME:\n  VESTRAL_ROOT:\n  SHARE_ROOT: ~\n",
       {"80", 7200, "html/", "share/"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The cache, web and share directories are relative paths, so they must be created inside the
    // temporary directory. Declared after dir, it is destroyed first, while that directory still
    // exists.
    ScopedChdir in(dir.path());
    // Each case starts from the same values, because Init_Config leaves its results in the
    // globals.
    PROXY_HTTP_PORT = "80";
    LOGIN_EXPIRE_TIME = 7200;
    VESTRAL_ROOT = "html/";
    SHARE_ROOT = "share/";
    CONFIG_PATH = dir.path() + "/config/";
    CACHE_PATH = "cache/";
    if (c.yaml) WriteFile(CONFIG_PATH + "main.yaml", c.yaml);
    ::ftruncate(sink_, 0);
    ::lseek(sink_, 0, SEEK_SET);
    ::testing::internal::CaptureStdout();
    // The sink has just been emptied and rewound, so the log read below belongs to this case
    // alone.
    Init_Config(CONFIG_PATH);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Current(), c.want);
    std::string log = Log();
    EXPECT_EQ(log.find("[Error  ]") != std::string::npos, c.error_line) << log;
    if (c.error_line) {
      EXPECT_NE(log.find("加载配置文件失败：" + CONFIG_PATH + "main.yaml "), std::string::npos);
    }
    // The directories in effect after reading the file are the ones created.
    for (const std::string& d : {CACHE_PATH, c.want.share_root, c.want.web_root}) {
      // A case that sets the share root to "files/" must find that directory created, which shows
      // that the directories are made after the file has been applied.
      EXPECT_TRUE(std::filesystem::is_directory(dir / d)) << d;
      EXPECT_NE(log.find("目录 " + d + " 创建成功。"), std::string::npos) << log;
    }
  }
}

// The four are the configuration, cache, share and web directories. The second start finds them in
// place and must not report them again.
TEST_F(MainConfigTest, FirstStartCreatesFourDirectoriesThenNone) {
  TempDir dir;
  ScopedChdir in(dir.path());
  CONFIG_PATH = dir.path() + "/config/";
  ::testing::internal::CaptureStdout();
  Init_Config(CONFIG_PATH);
  std::string first = Log();
  ::ftruncate(sink_, 0);
  Init_Config(CONFIG_PATH);
  std::string second = Log();
  ::testing::internal::GetCapturedStdout();
  std::regex created("目录 (.*) 创建成功。");
  // The dot does not match a line break, so the greedy group stays within one line and each
  // created directory counts once.
  EXPECT_EQ(std::distance(std::sregex_iterator(first.begin(), first.end(), created),
                          std::sregex_iterator()),
            4)
      << first;
  EXPECT_EQ(second.find("创建成功"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(CONFIG_PATH.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the configuration is private";
}

// Earlier versions left the configuration readable by every local user: at
// start everything in it becomes private, except the operator's main.yaml
// and whatever a link points to, with one line that says how many changed.
TEST_F(MainConfigTest, StartTightensTheConfigurationDirectory) {
  // Files are made first and given their modes in a separate pass, so the starting modes do not
  // depend on the umask.
  TempDir dir;
  const std::string config = dir.path() + "/config/";
  // The path is relative to the configuration directory, and an empty one stands for the directory
  // itself. The expected mode keeps the owner's bits and drops the others: 0664 becomes 0600, and
  // the plain file "odd" goes from 0750 to 0700.
  struct Entry {
    std::string path;
    unsigned mode, expected;
  };
  const Entry entries[] = {
      {"", 0755, 0700},
      {"admin.yaml", 0644, 0600},
      {"admin.yaml.bak.yaml", 0664, 0600},
      {"known_hosts", 0644, 0600},
      {"initial_admin_password", 0600, 0600},
      {"alice", 0755, 0700},
      {"alice/Permission.yaml", 0640, 0600},
      {"main.yaml", 0644, 0644},
      {"odd", 0750, 0700},
  };
  for (const auto& e : entries) {
    const std::string path = config + e.path;
    if (e.path.empty() || e.path == "alice") {
      std::filesystem::create_directories(path);
    } else {
      WriteFile(path, "x");
    }
  }
  WriteFile(dir / "outside", "x");
  ASSERT_EQ(::chmod((dir / "outside").c_str(), 0644), 0);
  // A chmod through this link would change the file outside, which is checked at the end.
  std::filesystem::create_symlink(dir / "outside", config + "link");
  for (const auto& e : entries) ASSERT_EQ(::chmod((config + e.path).c_str(), e.mode), 0) << e.path;

  ::testing::internal::CaptureStdout();
  // Of the nine entries, initial_admin_password is already private and main.yaml is left alone,
  // which leaves seven; the directory itself is one of them, and the link does not count.
  EXPECT_EQ(TightenConfigDir(config), 7);
  std::string first = Log();
  ::ftruncate(sink_, 0);
  // A second run finds nothing to change, so it returns 0 and logs nothing.
  EXPECT_EQ(TightenConfigDir(config), 0);
  std::string second = Log();
  ::testing::internal::GetCapturedStdout();
  for (const auto& e : entries) {
    struct stat st;
    ASSERT_EQ(::stat((config + e.path).c_str(), &st), 0);
    // The wider mask also covers the set-id and sticky bits, which a mask of 0777 would hide.
    EXPECT_EQ(st.st_mode & 07777, e.expected) << e.path;
  }
  struct stat outside;
  ASSERT_EQ(::stat((dir / "outside").c_str(), &outside), 0);
  EXPECT_EQ(outside.st_mode & 07777, 0644u) << "a link's target is not ours";
  EXPECT_NE(first.find("配置目录 " + config + " 中 7 个"), std::string::npos) << first;
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << first;
  EXPECT_EQ(second, "");
  // A directory that does not exist counts as nothing changed, not as a failure.
  EXPECT_EQ(TightenConfigDir(dir / "missing/"), 0);
}

// The name is appended as it is, so ".../config" leads to ".../configmain.yaml". That file is
// absent, and the port stays at the fixture's 80 instead of 9000.
TEST_F(MainConfigTest, ConfigDirectoryWithoutSlashMissesTheFile) {
  TempDir dir;
  ScopedChdir in(dir.path());
  WriteFile(dir / "config/main.yaml", "Main:\n  PROXY_HTTP_PORT: 9000\n");
  CONFIG_PATH = dir / "config";
  ::testing::internal::CaptureStdout();
  Init_Config(CONFIG_PATH);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(PROXY_HTTP_PORT, "80");
}

// If an empty variable counted as a value, it would wipe out the file's port and share root. The
// two settings the file does not name keep the fixture's values.
TEST_F(MainConfigTest, EmptyEnvironmentVariablesCountAsAbsent) {
  TempDir dir;
  ScopedChdir in(dir.path());
  CONFIG_PATH = dir.path() + "/config/";
  WriteFile(CONFIG_PATH + "main.yaml", "Main:\n  PROXY_HTTP_PORT: 8080\n  SHARE_ROOT: files/\n");
  const char* names[] = {"KORVEN_PROXY_HTTP_PORT", "KORVEN_LOGIN_EXPIRE_TIME",
                         "KORVEN_VESTRAL_ROOT", "KORVEN_SHARE_ROOT"};
  for (const char* n : names) setenv(n, "", 1);
  ::testing::internal::CaptureStdout();
  Init_Config(CONFIG_PATH);
  ::testing::internal::GetCapturedStdout();
  // Removed before the check, so that a failure cannot leave the variables set for later tests.
  for (const char* n : names) unsetenv(n);
  EXPECT_EQ(Current(), (MainSettings{"8080", 7200, "html/", "files/"}));
}

// Start-up reads the file twice (installation settings, then the main
// settings); a broken file is one Error line all the same.
TEST_F(MainConfigTest, BrokenFileIsReportedOnce) {
  TempDir dir;
  ScopedChdir in(dir.path());
  CONFIG_PATH = dir.path() + "/config/";
  WriteFile(CONFIG_PATH + "main.yaml", "Main:\n  PROXY_HTTP_PORT: [8080\n");
  ::testing::internal::CaptureStdout();
  // Same order as at start-up: both calls read the broken file, and only one of them may report
  // it.
  LoadInstallSettings(CONFIG_PATH);
  Init_Config(CONFIG_PATH);
  ::testing::internal::GetCapturedStdout();
  std::string log = Log();
  std::regex failed("加载配置文件失败");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(log.begin(), log.end(), failed), std::sregex_iterator()),
      1)
      << log;
}

// The password is given in both places and the environment wins. The salt has a lower-case key in
// the file, and the version address is given nowhere and keeps its default.
TEST(InstallSettingsTest, FileThenEnvironment) {
  TempDir dir;
  WriteFile(dir / "main.yaml",
            "Main:\n  ORB_SYS_PWD: from-file\n  pwd_salt: 0123456789abcdef\n  ORB_SDK_IMAGE: "
            "reg.local/ns/orb_sdk:orb_sdk_2.0\n");
  setenv("KORVEN_ORB_SYS_PWD", "from-env", 1);
  setenv("KORVEN_INIT_ADMIN_PWD", "secret", 1);
  LoadInstallSettings(dir.path() + "/");
  unsetenv("KORVEN_ORB_SYS_PWD");
  unsetenv("KORVEN_INIT_ADMIN_PWD");
  EXPECT_EQ(ORB_SYS_PWD, "from-env");
  EXPECT_EQ(PWD_SALT, "0123456789abcdef");
  EXPECT_EQ(ORB_SDK_IMAGE.Get(), "reg.local/ns/orb_sdk:orb_sdk_2.0");
  EXPECT_EQ(INIT_ADMIN_PWD, "secret");
  EXPECT_EQ(VERSION_INFO_URL, kDefaultVersionInfoUrl);
  // There is no fixture here to restore these globals, so they are reset by hand for the tests
  // that follow.
  ORB_SYS_PWD.clear();
  PWD_SALT = kDefaultPwdSalt;
  ORB_SDK_IMAGE.Set(kDefaultSdkImage);
  INIT_ADMIN_PWD.reset();
}

// Suffixes count in powers of 1024 whatever their case or spelling, so "64M", "64MiB" and "64 mb"
// all give 67108864. The last two sizes do not fit in 64 bits: one overflows when multiplied by
// its unit, and the other is 2^64 itself, one more than the largest value.
TEST(InstallSettingsTest, SizesAndReserves) {
  struct {
    const char* text;
    std::optional<uint64_t> bytes;  // nullopt: refused
  } sizes[] = {
      {"0", 0},
      {"1048576", 1u << 20},
      {" 64M ", uint64_t{64} << 20},
      {"64MiB", uint64_t{64} << 20},
      {"64 mb", uint64_t{64} << 20},
      {"2G", uint64_t{2} << 30},
      {"1t", uint64_t{1} << 40},
      {"512k", 512u << 10},
      {"100B", 100},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"-1", std::nullopt},
      {"1.5G", std::nullopt},
      {"64 MiBs", std::nullopt},
      {"10%", std::nullopt},
      {"ib", std::nullopt},
      {"99999999999T", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : sizes) {
    auto got = ParseByteSize(c.text);
    // Must be an ASSERT: the value is read below, and a failed result has none.
    ASSERT_EQ(got.ok(), c.bytes.has_value()) << c.text;
    if (c.bytes) {
      EXPECT_EQ(*got, *c.bytes) << c.text;
    }
  }
  // A size fills the byte count and leaves the fraction at 1.0, while a percentage fills the
  // fraction and leaves the bytes at UINT64_MAX. "nan%" needs a row because NaN compares false
  // with both bounds and would slip through a simple range check.
  struct {
    const char* text;
    std::optional<DiskReserve> reserve;
  } reserves[] = {
      {"1G", DiskReserve{uint64_t{1} << 30, 1.0}},
      {"0", DiskReserve{0, 1.0}},
      {"10%", DiskReserve{UINT64_MAX, 0.10}},
      {" 2.5 % ", DiskReserve{UINT64_MAX, 0.025}},
      {"100%", DiskReserve{UINT64_MAX, 1.0}},
      {"101%", std::nullopt},
      {"-1%", std::nullopt},
      {"%", std::nullopt},
      {"nan%", std::nullopt},
      {"lots", std::nullopt},
  };
  for (const auto& c : reserves) {
    auto got = ParseDiskReserve(c.text);
    ASSERT_EQ(got.ok(), c.reserve.has_value()) << c.text;
    if (c.reserve) {
      EXPECT_EQ(*got, *c.reserve) << c.text;
    }
  }
}

// The upload limits come from the file and the environment like the other
// installation settings; a value that does not parse leaves the setting as
// it was and says so.
TEST_F(MainConfigTest, UploadLimitsFromFileAndEnvironment) {
  TempDir dir;
  WriteFile(dir / "main.yaml",
            "Main:\n  upload_min_free: 5%\n  UPLOAD_UNAUTH_PER_ADDRESS: 1M\n"
            "  UPLOAD_UNAUTH_TOTAL: plenty\n");
  // Competes with the 5% in the file, so that the override is tested between two different forms
  // of the same setting.
  setenv("KORVEN_UPLOAD_MIN_FREE", "2G", 1);
  ::testing::internal::CaptureStdout();
  LoadInstallSettings(dir.path() + "/");
  ::testing::internal::GetCapturedStdout();
  unsetenv("KORVEN_UPLOAD_MIN_FREE");
  // The environment replaces the whole value: the fraction is back at 1.0, with nothing left of
  // the file's 5%.
  EXPECT_EQ(UPLOAD_MIN_FREE, (DiskReserve{uint64_t{2} << 30, 1.0}));
  EXPECT_EQ(UPLOAD_UNAUTH_PER_ADDRESS, uint64_t{1} << 20);
  EXPECT_EQ(UPLOAD_UNAUTH_TOTAL, kDefaultUploadUnauthTotal);
  EXPECT_NE(Log().find("UPLOAD_UNAUTH_TOTAL"), std::string::npos) << Log();
  // UPLOAD_UNAUTH_TOTAL needs no reset, since the value "plenty" was refused and left it alone.
  UPLOAD_MIN_FREE = DiskReserve();
  UPLOAD_UNAUTH_PER_ADDRESS = kDefaultUploadUnauthPerAddress;
}

TEST(InstallSettingsTest, ConnectionLimitsArePositiveNumbersOrTheirDefaults) {
  TempDir dir;
  // One row of each kind: usable numbers, a zero, a word, and a value the environment overrides (9
  // in the file, 2 in effect).
  WriteFile(dir / "main.yaml",
            "Main:\n  MAX_CONNECTIONS: 64\n  max_streams: 0\n  MAX_CONNECTIONS_PER_ADDRESS: many\n"
            "  WS_HANDSHAKE_TIMEOUT: 9\n  API_TOKEN_MAX_DAYS: 30\n");
  setenv("KORVEN_WS_HANDSHAKE_TIMEOUT", "2", 1);
  LoadInstallSettings(dir.path() + "/");
  unsetenv("KORVEN_WS_HANDSHAKE_TIMEOUT");
  EXPECT_EQ(MAX_CONNECTIONS, 64);
  EXPECT_EQ(MAX_STREAMS, 16384);                // 0 would let nobody in
  EXPECT_EQ(MAX_CONNECTIONS_PER_ADDRESS, 512);  // not a number
  EXPECT_EQ(WS_HANDSHAKE_TIMEOUT, 2);
  EXPECT_EQ(API_TOKEN_MAX_DAYS, 30);
  // Only the settings that took a new value are put back; the refused ones still have their
  // defaults.
  MAX_CONNECTIONS = 4096;
  WS_HANDSHAKE_TIMEOUT = 5;
  API_TOKEN_MAX_DAYS = 365;

  // A life of no days would refuse every token: the default stays.
  WriteFile(dir / "main.yaml", "Main:\n  API_TOKEN_MAX_DAYS: 0\n");
  LoadInstallSettings(dir.path() + "/");
  EXPECT_EQ(API_TOKEN_MAX_DAYS, 365);
}

// 0 keeps no frames and is taken; what is not a number keeps the setting;
// a typing error cannot make korven hold frames without end.
TEST(InstallSettingsTest, EventReplayLimitsFromFileAndEnvironment) {
  // Too large and unusable are treated differently: 5000000 is cut to 1000000, while "-1" is not
  // raised to 0 but leaves the setting at 1024.
  struct Case {
    const char* value;
    int64_t frames;
  } cases[] = {
      {"0", 0}, {"2048", 2048}, {"5000000", 1000000}, {"lots", 1024}, {"-1", 1024},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "main.yaml", std::string("Main:\n  event_replay_frames: ") + c.value +
                                     "\n  EVENT_REPLAY_SECONDS: 60\n");
    // Overrides the file's 60 and is itself cut to 86400 seconds, which is one day, so the upper
    // limit holds for the environment too.
    setenv("KORVEN_EVENT_REPLAY_SECONDS", "99999999", 1);
    LoadInstallSettings(dir.path() + "/");
    unsetenv("KORVEN_EVENT_REPLAY_SECONDS");
    EXPECT_EQ(EVENT_REPLAY_FRAMES, c.frames) << c.value;
    EXPECT_EQ(EVENT_REPLAY_SECONDS, 86400) << c.value;
    // Needed between cases, because a refused value keeps the current setting: without it, "lots"
    // would find the 1000000 of the case before.
    EVENT_REPLAY_FRAMES = 1024;
    EVENT_REPLAY_SECONDS = 300;
  }
}

// 0 keeps every audit file; a typing error keeps the built-in 180 days
// rather than removing the trail.
TEST(InstallSettingsTest, AuditRetentionFromFileAndEnvironment) {
  // A null env means the variable is not set. Negative and unreadable values keep 180, and a huge
  // one is cut to 36500 days.
  struct Case {
    const char* file;
    const char* env;
    int64_t days;
  } cases[] = {
      {"30", nullptr, 30},  {"0", nullptr, 0}, {"soon", nullptr, 180},
      {"-3", nullptr, 180}, {"30", "7", 7},    {"99999999", nullptr, 36500},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "main.yaml", std::string("Main:\n  audit_retention_days: ") + c.file + "\n");
    if (c.env) setenv("KORVEN_AUDIT_RETENTION_DAYS", c.env, 1);
    LoadInstallSettings(dir.path() + "/");
    unsetenv("KORVEN_AUDIT_RETENTION_DAYS");
    EXPECT_EQ(AUDIT_RETENTION_DAYS, c.days) << c.file;
    // "soon" comes right after the case that sets 0, so without this reset it would keep 0 instead
    // of 180.
    AUDIT_RETENTION_DAYS = 180;
  }
}

// The trail is on unless turned off in words korven understands: a typing
// error must not end the trail unnoticed.
TEST(InstallSettingsTest, AuditSwitchFromFileAndEnvironment) {
  // A word that is not understood changes nothing, whether it comes from the file ("nein") or the
  // environment ("maybe"). An understood word in the environment overrides the file in either
  // direction.
  struct Case {
    const char* file;  // null: no key
    const char* env;
    bool enabled;
  } cases[] = {
      {nullptr, nullptr, true}, {"false", nullptr, false}, {"Off", nullptr, false},
      {"0", nullptr, false},    {"no", nullptr, false},    {"yes", nullptr, true},
      {"nein", nullptr, true},  {"false", "true", true},   {nullptr, "OFF", false},
      {"true", "maybe", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Without a key, the file still holds a valid, empty Main section, so the case tests a missing
    // key and not a missing or broken file.
    WriteFile(dir / "main.yaml",
              c.file ? std::string("Main:\n  AUDIT_ENABLED: ") + c.file + "\n" : "Main: {}\n");
    if (c.env) setenv("KORVEN_AUDIT_ENABLED", c.env, 1);
    LoadInstallSettings(dir.path() + "/");
    unsetenv("KORVEN_AUDIT_ENABLED");
    EXPECT_EQ(AUDIT_ENABLED, c.enabled) << (c.file ? c.file : "-") << " " << (c.env ? c.env : "-");
    // Back to on, since the cases with an unknown word expect to find the trail enabled.
    AUDIT_ENABLED = true;
  }
}

}  // namespace
}  // namespace korven
