/*
 * Checks the general helpers for text, digests, JSON integers, files, zip unpacking, network
 * probes and HTTP. Text helpers are mostly driven by tables of inputs and wanted results, file and
 * zip helpers work in temporary directories, and network helpers talk to loopback sockets or to a
 * small server in the same process with one handler per path. Long error messages are often
 * compared by their fixed beginning, since the rest depends on the system. Some checks need a
 * second file system or root rights and are skipped without them.
 */
#include "Util.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "test_http_server.h"
#include "test_util.h"

namespace korven {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::TestHttpServer;
using testing::TestRequest;
using testing::WriteFile;

// Parts are compared as numbers, so 1.1.10 is above 1.1.4. Missing parts count as zero, which
// makes "1.2" equal to "1.2.0" and "" equal to "0". A part that is no number, like "a", also
// counts as zero, while "-2" is below it.
TEST(UtilText, CompareVersions) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.1.4", "1.1.10", -1}, {"2", "1.9.9", 1},  {"", "0", 0},       {"1.2", "1.2.0", 0},
      {"1.10", "1.9", 1},      {"1.a", "1.0", 0},  {"1.0.1", "1", 1},  {"0.9", "0.10", -1},
      {"3.0", "3.0.0.0", 0},   {"1.-2", "1.0", -1}, {"1.+2", "1.2", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so each row also tests the opposite order.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(UtilText, MapToQueryString) {
  EXPECT_EQ(MapToQueryString({}), "");
  // Pairs come out sorted by key, not in the order given. A key without a value is dropped, unlike
  // a key with an empty value, which is kept as "e=" further down.
  EXPECT_EQ(MapToQueryString({{"b", "2"}, {"a", "x y"}, {"skip", std::nullopt}}), "a=x+y&b=2");
  // Keys are escaped in the same way as values: "k&=" becomes "k%26%3D", so it cannot be taken for
  // a separator.
  EXPECT_EQ(MapToQueryString({{"image_addr", "reg.local:5000/a/b:c_1.0"}, {"k&=", "中"}}),
            "image_addr=reg.local%3A5000%2Fa%2Fb%3Ac_1.0&k%26%3D=%E4%B8%AD");
  EXPECT_EQ(MapToQueryString({{"e", ""}, {"t", "a~b-c_d.e"}}), "e=&t=a~b-c_d.e");
}

TEST(UtilText, PercentEncodeKeepsOnlyWhatItIsTold) {
  struct Case {
    // `keep` lists extra characters to pass through unescaped. `plus` writes a space as "+"; a
    // real plus sign becomes %2B in both modes, so the two stay distinct.
    std::string in, keep;
    bool plus;
    std::string want;
  } cases[] = {
      {"aZ09-._~", "", false, "aZ09-._~"},
      {"a b+c", "", false, "a%20b%2Bc"},
      {"a b+c", "", true, "a+b%2Bc"},
      {"/x/y?z", "/", false, "/x/y%3Fz"},
      {std::string("\0\x7f\x80\xff%", 5), "", false, "%00%7F%80%FF%25"},
      {"中", "", false, "%E4%B8%AD"},
      {"", "", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEncode(c.in, c.keep, c.plus), c.want) << c.want;
  }
}

TEST(UtilText, FormatTimeIsLocalTime) {
  const char* old = getenv("TZ");
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  // The C library has to be told to read TZ again, both here and after the old value is restored.
  tzset();
  // The zone is eight hours ahead of UTC, so the epoch falls at 08:00 and one second before it at
  // 07:59:59.
  EXPECT_EQ(FormatTime(0), "1970-01-01 08:00:00");
  EXPECT_EQ(TimeFormat(1700000000), "2023-11-15 06:13:20");
  EXPECT_EQ(FormatTime(-1), "1970-01-01 07:59:59");
  EXPECT_EQ(FormatTime(951782400), "2000-02-29 08:00:00");
  // Past four digits of year the text simply grows.
  EXPECT_EQ(FormatTime(253402300800), "10000-01-01 08:00:00");
  // The environment belongs to the whole process; without this, later tests would run in the
  // changed zone.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// Only the last extension is removed, so "a.tar.gz" keeps ".tar". A name whose only dot comes
// first has nothing left, a dot in a directory name does not count, and a trailing slash is
// ignored.
TEST(UtilText, GetFileNameWithoutExt) {
  struct Case {
    const char *path, *want;
  } cases[] = {
      {"a.tar.gz", "a.tar"}, {"/x/y/korven.zip", "korven"}, {".hidden", ""},
      {"noext", "noext"},    {"dir.d/file", "file"},         {"/x/y.d/", "y"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetFileNameWithoutExt(c.path), c.want) << c.path;
}

TEST(UtilText, ToLowerTouchesAsciiLettersOnly) {
  // The characters @, [ and ` sit right beside the ASCII letter ranges and would show an
  // off-by-one in the bounds.
  EXPECT_EQ(ToLower("HoME.LogIN-Z@[`"), "home.login-z@[`");
  // Bytes from 0x80 up pass through untouched, even where they are not valid UTF-8.
  EXPECT_EQ(ToLower("ÄÖ中\xC0\xFF"), "ÄÖ中\xC0\xFF");
  // The comparison without a copy agrees with comparing ToLower's answer.
  struct Case {
    const char *s, *lower;
    // The second argument must already be in lower case: "HOME" against "HOME" is false, because
    // only the first one is folded.
    bool want;
  } cases[] = {{"HoME", "home", true},  {"home", "home", true},   {"homes", "home", false},
               {"hom", "home", false},  {"HOME", "HOME", false},  {"\xC4", "\xE4", false},
               {"", "", true},          {"[`@", "[`@", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoringCase(c.s, c.lower), c.want) << c.s << " " << c.lower;
    EXPECT_EQ(ToLower(c.s) == c.lower, c.want) << c.s << " " << c.lower;
  }
}

TEST(UtilDigest, KnownVectorsAndPieces) {
  // The length is given explicitly, since the leading zero byte would otherwise end the text at
  // once.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(HmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  const std::string data(100000, 'k');
  Sha256Stream stream;
  ASSERT_TRUE(stream);
  // Feeds 128 pieces of 777 bytes and a last one of 544, and must reach the same digest as hashing
  // all 100000 bytes in one call. 777 does not fit the 64-byte blocks of SHA-256, so pieces end in
  // the middle of blocks.
  for (size_t off = 0; off < data.size(); off += 777) {
    stream.Update(data.data() + off, std::min<size_t>(777, data.size() - off));
  }
  EXPECT_EQ(stream.HexDigest(), Sha256Hex(data));
}

// A float counts as an integer when it is whole and within range: 2.0 and 1e3 do, 2.5 and 1e19 do
// not. An unsigned value passes up to INT64_MAX and fails one above it. Text, booleans, null and
// arrays are never converted.
TEST(UtilJson, IntegerRule) {
  using nlohmann::json;
  struct Case {
    json value;
    std::optional<int64_t> want;
  } cases[] = {
      {json(42), 42},
      {json(-7), -7},
      {json(INT64_MIN), INT64_MIN},
      {json(uint64_t{INT64_MAX}), INT64_MAX},
      {json(uint64_t{INT64_MAX} + 1), std::nullopt},
      {json(2.0), 2},
      {json(1e3), 1000},
      {json(2.5), std::nullopt},
      {json(1e19), std::nullopt},
      {json(-1e300), std::nullopt},
      {json("3"), std::nullopt},
      {json(true), std::nullopt},
      {json(nullptr), std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonInt64(c.value), c.want) << c.value.dump();
}

TEST(UtilFiles, ScopedFdClosesWhatItHolds) {
  // F_GETFD fails on a number that is not open, so this tests the descriptor without changing it.
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int kept;
  {
    ScopedFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ScopedFd b(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(a.valid() && b.valid());
    const int first = a.get();
    a = std::move(b);  // closes the first
    // Must be checked before the next open, because the system hands out the lowest free number
    // and `first` could then be in use again.
    EXPECT_FALSE(is_open(first));
    EXPECT_FALSE(b.valid());
    ScopedFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // release gives up ownership, so this descriptor has to outlive the block and the test closes
    // it by hand.
    kept = c.release();
    // Remembered before closing, so the number can still be tested afterwards.
    const int held = a.get();
    EXPECT_EQ(a.Close(), 0);
    EXPECT_FALSE(is_open(held));
    EXPECT_EQ(a.Close(), 0) << "closing twice is harmless";
  }
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
  ScopedFd bad(-1);
  EXPECT_FALSE(bad.valid());
}

TEST(UtilIdentity, UniqueIdsDifferInTheirCounter) {
  std::string a = GenerateUniqueID();
  std::string b = GenerateUniqueID();
  ASSERT_NE(a, b);
  // The part after the last dash is a hexadecimal counter.
  auto last = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1), nullptr, 16); };
  // Holds because nothing else in the process takes an identifier between the two calls; the
  // threads start only later.
  EXPECT_EQ(last(b), last(a) + 1);
  // Compares the text before the second dash, which must be equal for two identifiers made in the
  // same process.
  EXPECT_EQ(a.substr(0, a.rfind('-')).substr(0, a.find('-', a.find('-') + 1)),
            b.substr(0, b.find('-', b.find('-') + 1)));
  for (char c : a) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)));
  // Unique across threads too.
  std::set<std::string> ids;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Called outside the lock on purpose of the test: the four threads must really compete
        // here, while the mutex protects only the set.
        std::string id = GenerateUniqueID();
        std::lock_guard lock(mu);
        ids.insert(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with 200 identifiers each; a single duplicate would make the set smaller than
  // 800.
  EXPECT_EQ(ids.size(), 800u);
}

// ---- Files ----------------------------------------------------------------

TEST(UtilFiles, FileExistCopyAndDirectoryWalks) {
  // A small tree, created out of alphabetical order, with one directory nested inside another. The
  // walks below must return it sorted.
  TempDir dir;
  WriteFile(dir / "src/b.txt", "bee");
  WriteFile(dir / "src/a.txt", "a");
  WriteFile(dir / "src/sub/c.txt", "sea");
  WriteFile(dir / "src/sub/deeper/d", "d");

  // The answer has two layers: whether the check worked at all, and whether the file exists. The
  // dereference reads the inner one.
  EXPECT_TRUE(*File_Exist(dir / "src/a.txt"));
  EXPECT_FALSE(*File_Exist(dir / "nope"));
  auto through_file = File_Exist(dir / "src/a.txt/x");
  EXPECT_FALSE(through_file.ok());  // ENOTDIR is not "absent"

  auto copied = CopyFile(dir / "src/b.txt", dir / "b.copy");
  ASSERT_TRUE(copied.ok()) << copied.error().Message();
  EXPECT_EQ(*copied, 3);
  EXPECT_EQ(ReadFile(dir / "b.copy"), "bee");
  // A directory is refused as a source, and the message names the path.
  auto not_regular = CopyFile(dir / "src/sub", dir / "x");
  ASSERT_FALSE(not_regular.ok());
  EXPECT_EQ(not_regular.error().Message(), dir / "src/sub" + " is not a regular file");

  auto files = ListFile(dir / "src");
  ASSERT_TRUE(files.ok());
  // Only the regular files directly inside the directory are listed, by bare name; "sub" is left
  // out.
  EXPECT_EQ(*files, (std::vector<std::string>{"a.txt", "b.txt"}));

  // The trailing slash must not produce doubled slashes in the results. With directories included,
  // the starting directory itself is the first entry; without them it is missing as well.
  auto with_dirs = GetDirAllEntryPaths(dir / "src/", true);
  ASSERT_TRUE(with_dirs.ok());
  const std::string s = dir / "src";
  EXPECT_EQ(*with_dirs, (std::vector<std::string>{s, s + "/a.txt", s + "/b.txt", s + "/sub",
                                                  s + "/sub/c.txt", s + "/sub/deeper",
                                                  s + "/sub/deeper/d"}));
  auto only_files = GetDirAllEntryPaths(dir / "src", false);
  ASSERT_TRUE(only_files.ok());
  EXPECT_EQ(*only_files, (std::vector<std::string>{s + "/a.txt", s + "/b.txt", s + "/sub/c.txt",
                                                   s + "/sub/deeper/d"}));
  EXPECT_FALSE(GetDirAllEntryPaths(dir / "missing", true).ok());

  ::chmod((dir / "src/sub/c.txt").c_str(), 0750);
  // The destination directory exists before the copy starts.
  std::filesystem::create_directory(dir / "copy");
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the call succeeded. The
  // same reading applies to the other calls here that return a plain Error.
  ASSERT_FALSE(CopyDir(dir / "src", dir / "copy"));
  EXPECT_EQ(ReadFile(dir / "copy/sub/deeper/d"), "d");
  struct stat st;
  ASSERT_EQ(::stat((dir / "copy/sub/c.txt").c_str(), &st), 0);
  // 0750 differs from the usual mode of a new file, so finding it shows that the mode was carried
  // over.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// A directory on another file system than /tmp, when the machine has one.
std::string OtherFileSystem() {
  struct stat a, b;
  // Two paths are on different file systems when their device numbers differ. An empty answer
  // means there is no such pair, and the test using it is skipped.
  if (::stat("/dev/shm", &a) != 0 || ::stat("/tmp", &b) != 0 || a.st_dev == b.st_dev) return "";
  return "/dev/shm";
}

// A rename cannot cross file systems, so this reaches the path where a move has to copy the data
// and then delete the source.
TEST(UtilFiles, MoveAcrossFileSystemsKeepsModeAndRemovesSource) {
  std::string other = OtherFileSystem();
  if (other.empty()) GTEST_SKIP() << "/dev/shm and /tmp share a file system here";
  TempDir from(other);
  TempDir to;
  WriteFile(from / "f.bin", "payload");
  ::chmod((from / "f.bin").c_str(), 0604);
  ASSERT_FALSE(MoveFile(from / "f.bin", to / "g.bin"));
  // A copy that left its source behind would otherwise look like a successful move.
  EXPECT_FALSE(std::filesystem::exists(from / "f.bin"));
  EXPECT_EQ(ReadFile(to / "g.bin"), "payload");
  struct stat st;
  ASSERT_EQ(::stat((to / "g.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);

  // Whole trees move too, replacing a file of the same name.
  WriteFile(from / "tree/x/y.txt", "y");
  WriteFile(from / "top.txt", "new");
  // Planted in the destination so that the move has something to replace.
  WriteFile(to / "top.txt", "old");
  ASSERT_FALSE(MoveItems(from.path(), to.path())) ;
  EXPECT_EQ(ReadFile(to / "tree/x/y.txt"), "y");
  EXPECT_EQ(ReadFile(to / "top.txt"), "new");
  // MoveItems moves the contents and leaves the source directory itself in place, now empty.
  EXPECT_TRUE(std::filesystem::is_empty(from.path()));
}

TEST(UtilFiles, MoveFileOfMissingSourceFails) {
  TempDir dir;
  EXPECT_TRUE(MoveFile(dir / "absent", dir / "dst"));
  // A failed move must not leave an empty destination file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "dst"));
}

// ---- Zip ------------------------------------------------------------------

struct ZipEntry {
  std::string name;
  std::string data;
  // The defaults describe an ordinary file with mode 0644, so most rows need only a name and data.
  // `link` is the target and is used for symbolic links only.
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string link;
};

// Writes the entries in the given order and with their names unchanged, so the tests can build
// archives with "..", absolute paths or links.
void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    // The size has to be set before the header is written. Only regular files have content, so the
    // others declare zero and no data follows.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.type == AE_IFREG ? e.data.size() : 0));
    archive_write_header(a, entry);
    if (e.type == AE_IFREG) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the directory at the end of the zip, without which readers cannot open it.
  archive_write_close(a);
  archive_write_free(a);
}

TEST(UtilZip, UnpacksFilesDirectoriesAndModes) {
  TempDir dir;
  // Mixes ordinary entries with an absolute name and a link. The link stands before another file,
  // to show that skipping it does not end the unpacking.
  MakeZip(dir / "ok.zip", {{"html/", "", AE_IFDIR, 0755},
                           {"html/index.html", "<p>hi</p>"},
                           {"html/js/app.js", "x()", AE_IFREG, 0600},
                           {"/abs/kept-inside.txt", "in"},
                           {"html/link", "", AE_IFLNK, 0777, "js/app.js"},
                           {"html/after-link.css", "p{}"}});
  ASSERT_FALSE(Unzip(dir / "ok.zip", dir / "out"));
  EXPECT_EQ(ReadFile(dir / "out/html/index.html"), "<p>hi</p>");
  // The leading slash is dropped, so the absolute name ends up below the destination.
  EXPECT_EQ(ReadFile(dir / "out/abs/kept-inside.txt"), "in");
  // Links are skipped; the entries after one are still unpacked.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "out/html/link")));
  EXPECT_EQ(ReadFile(dir / "out/html/after-link.css"), "p{}");
  struct stat st;
  ASSERT_EQ(::stat((dir / "out/html/js/app.js").c_str(), &st), 0);
  // The mode comes from the archive entry, not from a default.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Every case runs in a fresh directory holding the archive, the destination
// "out" and an empty "sentinel" beside it; afterwards nothing but those three
// may be there, the sentinel must still be empty and "out" must hold no link
// the archive made.
TEST(UtilZip, NothingLandsOutsideTheDestination) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    bool fails;  // whether Unzip reports an error (nothing escapes either way)
    // Prepares "out" before unpacking (things an earlier run left there).
    std::function<void(const std::string& dir)> before = nullptr;
  } cases[] = {
      {"dot-dot entry", {{"a.txt", "a"}, {"../evil.txt", "x"}}, true},
      {"dot-dot in the middle", {{"a/../../evil.txt", "x"}}, true},
      {"link to the parent, then through it",
       {{"l", "", AE_IFLNK, 0777, "../"}, {"l/evil.txt", "x"}},
       false},
      {"absolute link, then through it",
       {{"l", "", AE_IFLNK, 0777, "/"}, {"l/tmp/korven-zip-evil.txt", "x"}},
       false},
      {"link to itself, a link below it to its parent, then a file",
       {{"a", "", AE_IFLNK, 0777, "."}, {"a/b", "", AE_IFLNK, 0777, ".."}, {"b/evil.txt", "x"}},
       false},
      {"chain of parent links",
       {{"a/b", "", AE_IFLNK, 0777, ".."},
        {"a/b/c", "", AE_IFLNK, 0777, ".."},
        {"a/b/c/evil.txt", "x"}},
       false},
      {"directory entry through a link",
       {{"a", "", AE_IFLNK, 0777, ".."}, {"a/sentinel/evil/", "", AE_IFDIR, 0755}},
       false},
      {"link already in the destination",
       {{"pre/evil.txt", "x"}},
       true,
       [](const std::string& dir) {
         // "out/pre" leads straight into the sentinel directory, so following it would put the
         // file there.
         fs::create_directory_symlink(dir + "/sentinel", dir + "/out/pre");
       }},
      {"link in place of the file",
       {{"pre", "x"}},
       true,
       [](const std::string& dir) {
         // The target of this link does not exist yet; opening "out/pre" for writing through the
         // link would create it inside the sentinel.
         fs::create_symlink(dir + "/sentinel/evil.txt", dir + "/out/pre");
       }},
      {"fifo in place of the file",
       {{"pipe", "x"}},
       true,
       [](const std::string& dir) { ASSERT_EQ(::mkfifo((dir + "/out/pipe").c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "sentinel");
    // Collects what the case itself put into "out", so that the link check at the end does not
    // count it against the archive.
    std::set<std::string> planted;
    if (c.before) {
      c.before(dir.path());
      for (const auto& e : fs::directory_iterator(dir / "out")) planted.insert(e.path().string());
    }
    MakeZip(dir / "bad.zip", c.entries);
    Error e = Unzip(dir / "bad.zip", dir / "out");
    // The result flag differs between cases: archives whose links are merely skipped unpack
    // without error, while ".." entries and obstacles already in the destination must be reported.
    EXPECT_EQ(static_cast<bool>(e), c.fails) << (e ? e.Message() : "no error");
    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      beside.insert(entry.path().filename().string());
    }
    // Comparing the complete set of names also catches stray files whose names the test did not
    // foresee.
    EXPECT_EQ(beside, (std::set<std::string>{"bad.zip", "out", "sentinel"}));
    EXPECT_TRUE(fs::is_empty(dir / "sentinel"));
    // symlink_status looks at the path itself without following it, so a dangling link left there
    // would be noticed as well.
    EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/korven-zip-evil.txt")));
    // The iterator does not descend through directory links, so a planted link to the sentinel is
    // seen as a link and not entered.
    for (const auto& entry : fs::recursive_directory_iterator(dir / "out")) {
      if (entry.is_symlink()) {
        EXPECT_TRUE(planted.count(entry.path().string())) << entry.path();
      }
    }
  }
}

TEST(UtilZip, MissingOrBrokenArchiveIsAnError) {
  TempDir dir;
  // A missing archive and a file that is no archive must both end in an error.
  EXPECT_TRUE(Unzip(dir / "none.zip", dir / "out"));
  WriteFile(dir / "junk.zip", "this is not a zip file at all");
  EXPECT_TRUE(Unzip(dir / "junk.zip", dir / "out"));
}

// ---- Network ----------------------------------------------------------------

// A listening socket on a free loopback port.
struct Listener {
  int fd = -1, port = 0;
  // The address starts zeroed, so the port is 0 and the kernel picks a free one; getsockname then
  // reads back which one it chose.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  // Can be called early to free the port. Resetting `fd` keeps the destructor from closing the
  // same number again, and `port` keeps its value for later use.
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

TEST(UtilNet, TryListenSkipsTakenPorts) {
  Listener taken;
  // The range holds just the one port that is taken, so the search has nowhere else to go and must
  // report the range.
  auto r = TryListen(taken.port, taken.port);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no available port found in range [" +
                                     std::to_string(taken.port) + ", " +
                                     std::to_string(taken.port) + "]");
  // Taking a port and giving it back yields a number that was free a moment ago.
  Listener freed;
  int port = freed.port;
  freed.Close();
  auto free_port = TryListen(port, port);
  ASSERT_TRUE(free_port.ok());
  EXPECT_EQ(*free_port, port);
}

TEST(UtilNet, ProbeTcpManyAnswersPerAddressInOrderOnABoundedNumberOfConnections) {
  // Listeners on several loopback addresses, one port; one address closed.
  Listener first;
  // Found in the same way: the number is kept after the listener is closed and then used on the
  // other loopback addresses.
  const int port = first.port;
  first.Close();
  std::vector<int> fds;
  std::vector<std::string> ips;
  for (int i = 1; i <= 40; ++i) {
    const std::string ip = "127.0.9." + std::to_string(i);
    ips.push_back(ip);
    // The address stays in the list but gets no listener. As addresses count from 1, it is result
    // number 6 in the check below.
    if (i == 7) continue;  // nothing listens here
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
    ::listen(fd, 8);
    fds.push_back(fd);
  }
  // Text that cannot be parsed as an address must produce a result of its own instead of shifting
  // the others.
  ips.push_back("not-an-address");
  // There are 41 entries against a limit of 4, so the probes cannot all run together and the
  // results must still line up with the input by index.
  const auto results = ProbeTcpMany(ips, port, std::chrono::seconds(3), 4);
  ASSERT_EQ(results.size(), ips.size());
  for (size_t i = 0; i < 40; ++i) {
    if (i == 6) {
      EXPECT_EQ(results[i].outcome, TcpProbe::kMissed);
      // A refused connection is a definite miss and carries the system's error text, unlike the
      // bad address at the end, whose outcome is unknown.
      EXPECT_EQ(results[i].reason,
                "dial tcp 127.0.9.7:" + std::to_string(port) + ": connect: " + ErrnoText(ECONNREFUSED));
    } else {
      EXPECT_EQ(results[i].outcome, TcpProbe::kAnswered) << ips[i] << " " << results[i].reason;
    }
  }
  EXPECT_EQ(results.back().outcome, TcpProbe::kUnknown);
  // Asked to stop: nothing is tried.
  std::stop_source stop;
  // Stop is requested before the call, so even the addresses that answered above must now come
  // back as unknown.
  stop.request_stop();
  for (const auto& r : ProbeTcpMany(ips, port, std::chrono::seconds(3), 4, stop.get_token())) {
    EXPECT_EQ(r.outcome, TcpProbe::kUnknown);
  }
  // These sockets are plain descriptors without an owner object, so the test closes them itself.
  for (int fd : fds) ::close(fd);
}

TEST(UtilNet, ProbesOfOpenAndClosedPorts) {
  Listener open;
  Listener closed;
  // The port is copied and the listener closed, which leaves a port that refuses connections.
  int closed_port = closed.port;
  closed.Close();

  auto up = Ping3("127.0.0.1:" + std::to_string(open.port), std::chrono::seconds(3));
  ASSERT_TRUE(up.ok());
  EXPECT_TRUE(*up);
  ::testing::internal::CaptureStdout();
  // On failure Ping3 prints its message as well as returning it, which is why the output is
  // captured around this call.
  auto down = Ping3("127.0.0.1:" + std::to_string(closed_port), std::chrono::seconds(3));
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().Message().rfind("网络连接失败: ", 0), 0u);
  // The printed text is exactly the message, with no line break added.
  EXPECT_EQ(printed, down.error().Message());

  // The address is a full URL with a path; only its host and port matter for reaching the
  // listener.
  EXPECT_FALSE(Check_addr("http://127.0.0.1:" + std::to_string(open.port) + "/get/x"));
  Error refused = Check_addr("http://127.0.0.1:" + std::to_string(closed_port) + "/");
  ASSERT_TRUE(refused);
  // The message names host and port taken out of the URL, not the URL itself.
  EXPECT_EQ(refused.Message().rfind("主机地址 127.0.0.1:" + std::to_string(closed_port) + " 测试不通：", 0), 0u)
      << refused.Message();
  Error bad = Check_addr("not a url");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message().rfind("解析地址 not a url 出错：", 0), 0u);
}

TEST(UtilNet, PingsReachLoopback) {
  auto sys = Ping("127.0.0.1");
  ASSERT_TRUE(sys.ok()) << sys.error().Message();
  EXPECT_TRUE(*sys);
  // Skipping leaves the test at this point, so the first ping is checked for all users and the
  // rest for root only.
  if (::geteuid() != 0) GTEST_SKIP() << "raw ICMP needs root";
  auto icmp = Ping2("127.0.0.1");
  ASSERT_TRUE(icmp.ok()) << icmp.error().Message();
  EXPECT_TRUE(*icmp);
  // The top-level name "invalid" is reserved and never resolves, so this failure does not depend
  // on the network.
  auto unresolvable = Ping2("no-such-host.invalid");
  ASSERT_FALSE(unresolvable.ok());
  EXPECT_EQ(unresolvable.error().Message().rfind("创建 pinger 时出错: ", 0), 0u);
}

// ---- HTTP client ------------------------------------------------------------

TEST(UtilHttp, RpcRequestGet) {
  TestHttpServer server;
  server.On("/ok", [](const TestRequest&, int) { return TestHttpServer::Response(200, "{\"a\":1}"); });
  // Points to the working path, so a client that follows redirects ends up with the same body.
  server.On("/moved", [&](const TestRequest&, int) {
    return TestHttpServer::Response(302, "", "Location: " + server.Url("/ok") + "\r\n");
  });
  // Announces ten bytes, sends two and then holds the connection for 2.5 seconds. The handler
  // writes to the socket itself and returns an empty string, leaving nothing more to send.
  server.On("/stalls", [](const TestRequest&, int fd) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab";
    (void)!::write(fd, head.data(), head.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return std::string();
  });
  EXPECT_EQ(Rpc_request_get(server.Url("/ok")), "{\"a\":1}");
  EXPECT_EQ(Rpc_request_get(server.Url("/moved")), "{\"a\":1}");
  // A 404 answer and a refused connection look the same to the caller: no value.
  EXPECT_EQ(Rpc_request_get(server.Url("/missing")), std::nullopt);
  EXPECT_EQ(Rpc_request_get("http://127.0.0.1:1/"), std::nullopt);
  // Both limits are shorter than the 2.5 second stall, so the call must give up, and the two bytes
  // already received must not be returned as a result.
  EXPECT_EQ(Rpc_request_get(server.Url("/stalls"), {std::chrono::seconds(2), std::chrono::seconds(1)}),
            std::nullopt);
}

TEST(UtilHttp, PostJson) {
  TestHttpServer server;
  // Sends the request body back, so the answer shows exactly what the client sent.
  server.On("/echo", [](const TestRequest& r, int) { return TestHttpServer::Response(200, r.body); });
  server.On("/fail", [](const TestRequest&, int) { return TestHttpServer::Response(500, "boom"); });

  nlohmann::json data = {{"num", 2}, {"name", "中文"}};
  auto r = PostJSON(server.Url("/echo"), &data);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(nlohmann::json::parse(*r), data);
  // Kept to inspect the method and headers, which the echoed body cannot show.
  TestRequest seen = server.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_NE(seen.headers.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(seen.headers.find("Accept: application/json"), std::string::npos);

  // A JSON null and a null pointer both mean that there is no body; the text "null" must not be
  // sent.
  nlohmann::json null_value;
  auto empty = PostJSON(server.Url("/echo"), &null_value);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  auto none = PostJSON(server.Url("/echo"), nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");

  auto failed = PostJSON(server.Url("/fail"), &data);
  ASSERT_FALSE(failed.ok());
  // Compared in full: the status 500 leads to this fixed text, and the server's "boom" is not part
  // of it.
  EXPECT_EQ(failed.error().Message(), "请求失败: ");
  auto unreachable = PostJSON("http://127.0.0.1:1/x", &data);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().Message().rfind("发送请求出错: ", 0), 0u);
}

TEST(UtilHttp, DownloadFile) {
  TestHttpServer server;
  // Large enough that it is unlikely to arrive in a single read, so the pieces have to be joined
  // correctly.
  const std::string big(300000, 'q');
  server.On("/file", [&](const TestRequest&, int) { return TestHttpServer::Response(200, big); });
  server.On("/empty", [](const TestRequest&, int) { return TestHttpServer::Response(200, ""); });
  // Breaks off after two of ten announced bytes and waits 2.5 seconds, longer than the one second
  // allowed below.
  server.On("/slow", [](const TestRequest&, int fd) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab";
    (void)!::write(fd, head.data(), head.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return std::string();
  });
  TempDir dir;
  ASSERT_FALSE(DownloadFile(server.Url("/file"), dir / "f", 10));
  EXPECT_EQ(ReadFile(dir / "f"), big);
  // An empty body is still a success, and the file must exist afterwards.
  ASSERT_FALSE(DownloadFile(server.Url("/empty"), dir / "e", 10));
  EXPECT_TRUE(std::filesystem::exists(dir / "e"));

  Error missing = DownloadFile(server.Url("/nothing"), dir / "n", 10);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(), "请求失败，状态码: 404");
  // With an error status no local file is created, so a caller does not find an error page under
  // the wanted name.
  EXPECT_FALSE(std::filesystem::exists(dir / "n"));

  Error slow = DownloadFile(server.Url("/slow"), dir / "s", 1);
  ASSERT_TRUE(slow);
  // The header had already arrived, so the timeout is reported as a failure while writing the body
  // and not as a failed request.
  EXPECT_EQ(slow.Message().rfind("写入文件时出错: ", 0), 0u) << slow.Message();

  Error refused = DownloadFile("http://127.0.0.1:1/", dir / "r", 5);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message().rfind("发起 HTTP 请求时出错: ", 0), 0u);

  // The server would answer, but missing parent directories are not created, so the failure comes
  // from opening the local file.
  Error unwritable = DownloadFile(server.Url("/file"), dir / "no/such/dir/f", 10);
  ASSERT_TRUE(unwritable);
  EXPECT_EQ(unwritable.Message().rfind("创建本地文件时出错: ", 0), 0u);
}

}  // namespace
}  // namespace korven
