// The multipart parser over bodies cut at every position, and the rules
// that keep uploads and the file API inside the share root.
#include "upload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"
#include "upload_limits.h"
#include "upload_multipart.h"

namespace korven {
namespace {

using testing::TempDir;

// What a parser reported, with each part's data joined.
struct Seen {
  struct Part {
    std::string name, filename, content_type, data;
    bool has_filename = false;
    // Takes part in the comparison, so a part matches an expected one only if PartEnd was reported
    // for it too.
    bool ended = false;
    bool operator==(const Part&) const = default;
  };
  std::vector<Part> parts;
  std::string error;  // "" when the body was accepted
};

// Joins the data of a part however many calls deliver it, which makes results from differently cut
// bodies comparable. PartData and PartEnd act on the newest part, so they rely on PartBegin having
// come first.
class Recorder : public MultipartSink {
 public:
  Error PartBegin(const MultipartPart& p) override {
    seen.parts.push_back({p.name, p.filename, p.content_type, "", p.has_filename, false});
    return Error();
  }
  Error PartData(std::string_view d) override {
    seen.parts.back().data.append(d);
    return Error();
  }
  Error PartEnd() override {
    seen.parts.back().ended = true;
    return Error();
  }
  Seen seen;
};

// Parses `body` fed in the pieces that `cuts` (ascending offsets) make.
Seen Parse(const std::string& boundary, const std::string& body, const std::vector<size_t>& cuts,
           size_t* most_buffered = nullptr) {
  Recorder r;
  MultipartParser p(boundary, r);
  size_t from = 0;
  Error e;
  // Runs once more than there are cuts, the last piece reaching to the end of the body. A cut at 3
  // in a body of 10 bytes feeds bytes 0 to 2, then 3 to 9. No cuts feed the body whole, and an
  // empty body is still fed once as an empty piece. The first error ends the loop.
  for (size_t i = 0; i <= cuts.size() && !e; ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : body.size();
    e = p.Feed(std::string_view(body).substr(from, to - from));
    // Measured after each Feed, so this is what the parser holds between reads, not its peak
    // inside a call.
    if (most_buffered) *most_buffered = std::max(*most_buffered, p.buffered());
    from = to;
  }
  // Finish is asked only if no Feed failed, so the error kept is the first one. A body that merely
  // stops too early can be told from an unfinished one only here.
  if (!e) e = p.Finish();
  r.seen.error = e.Message();
  return r.seen;
}

using P = Seen::Part;

// An expected file part. Both flags are true, so the parser must report a filename and also end
// the part.
P File(std::string name, std::string filename, std::string data, std::string type = "") {
  return P{std::move(name), std::move(filename), std::move(type), std::move(data), true, true};
}
// An expected plain field: no filename, no content type, but ended like a file.
P Value(std::string name, std::string data) {
  return P{std::move(name), "", "", data, false, true};
}

// When error is set, the test ignores parts, as a refused body may already have delivered some of
// them.
struct Case {
  const char* what;
  std::string body;
  std::vector<P> parts;
  std::string error;  // a part of the expected message
};

const std::string kB = "XyZ";  // short, so that bodies are easy to read

std::vector<Case> Cases() {
  const std::string file_head =
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n";
  // The line ending of the first boundary line decides what counts as a delimiter later. In the
  // case that keeps to LF, the body after the blank line is "d\r\n--XyZ\r\n--XyZ--". Its inner
  // boundary line ends in CRLF and so is data, and the CR before the closing LF delimiter stays in
  // the data as well, giving "d\r\n--XyZ\r".
  return {
      {"one file part",
       "--XyZ\r\n" + file_head + "hello\r\n--XyZ--\r\n",
       {File("file", "a.txt", "hello", "text/plain")},
       ""},
      {"preamble and epilogue are ignored",
       "preamble --XyZ\r\nmore\r\n--XyZ\r\n" + file_head + "x\r\n--XyZ--\r\nepilogue\r\n--XyZ\r\n",
       {File("file", "a.txt", "x", "text/plain")},
       ""},
      {"value and file, data with line ends and near-boundaries",
       "--XyZ\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nabc\r\n--XyZ\r\n" +
           file_head + "\r\n--XyZa\r\n--XyZ \tz\r\n-\r\n--Xy\r\n\r\n--XyZ--",
       {Value("token", "abc"),
        File("file", "a.txt", "\r\n--XyZa\r\n--XyZ \tz\r\n-\r\n--Xy\r\n", "text/plain")},
       ""},
      {"bare line feeds throughout",
       "--XyZ\nContent-Disposition: form-data; name=\"f\"\n\nl1\r\nl2\n--XyZ--\n",
       {Value("f", "l1\r\nl2")},
       ""},
      {"blanks after a boundary, empty part, no headers at all",
       "--XyZ \t\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--XyZ\r\n\r\nnone\r\n"
       "--XyZ--",
       {Value("e", ""), P{"", "", "", "none", false, true}},
       ""},
      {"closing boundary first: no parts", "--XyZ--\r\n", {}, ""},
      {"quoted names, folded header, Windows path, header case",
       "--XyZ\r\ncontent-disposition: form-data; name=\"fi\\\"le\";\r\n filename=\"C:\\dir\\a "
       "b.txt\"\r\nX-Other: 1\r\n\r\nd\r\n--XyZ--",
       {File("fi\"le", "C:\\dir\\a b.txt", "d")},
       ""},
      {"a disposition that is not form-data names no field",
       "--XyZ\r\nContent-Disposition: attachment; name=\"file\"\r\n\r\nd\r\n--XyZ--",
       {P{"", "", "", "d", false, true}},
       ""},
      {"a repeated parameter leaves the part without a name",
       "--XyZ\r\nContent-Disposition: form-data; name=a; name=b\r\n\r\nd\r\n--XyZ--",
       {P{"", "", "", "d", false, true}},
       ""},
      {"no closing boundary", "--XyZ\r\n" + file_head + "hello", {}, "ends inside a part"},
      {"ends inside the headers", "--XyZ\r\nContent-Disposition: form", {}, "ends inside a part"},
      {"ends right after a delimiter",
       "--XyZ\r\n" + file_head + "x\r\n--XyZ",
       {},
       "ends inside a part"},
      {"no boundary at all", "just text\r\n", {}, "no boundary"},
      {"empty body", "", {}, "no boundary"},
      {"the boundary must start a line", "x--XyZ\r\n\r\nd\r\n", {}, "no boundary"},
      {"LF body keeps to LF: CRLF boundary lines inside are data",
       "--XyZ\n\nd\r\n--XyZ\r\n--XyZ--",
       {P{"", "", "", "d\r\n--XyZ\r", false, true}},
       ""},
      {"header line without a colon",
       "--XyZ\r\nbroken\r\n\r\nd\r\n--XyZ--",
       {},
       "malformed part header"},
      {"header block over the limit",
       "--XyZ\r\nX: " + std::string(MultipartParser::kMaxHeaderBytes, 'h') + "\r\n\r\n--XyZ--",
       {},
       "header too large"},
  };
}

// Only the uncut result is checked against the table. The cut runs are then checked against that
// result, so a failure there points at state lost between two calls of Feed and not at the
// grammar.
TEST(MultipartParserTest, EveryCutGivesTheSameParts) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    const Seen whole = Parse(kB, c.body, {});
    if (c.error.empty()) {
      EXPECT_EQ(whole.error, "");
      EXPECT_EQ(whole.parts, c.parts);
    } else {
      EXPECT_NE(whole.error.find(c.error), std::string::npos) << whole.error;
    }
    // One cut at every position, and one byte at a time.
    std::vector<size_t> bytes;
    // Offsets 0 and the body's size are left out, because they would only add an empty piece to
    // the uncut body. The asserts end the test at the first bad offset instead of repeating the
    // failure for each later one.
    for (size_t i = 1; i < c.body.size(); ++i) {
      const Seen cut = Parse(kB, c.body, {i});
      ASSERT_EQ(cut.error, whole.error) << "cut at " << i;
      if (c.error.empty()) {
        ASSERT_EQ(cut.parts, whole.parts) << "cut at " << i;
      }
      bytes.push_back(i);
    }
    // By now bytes holds each inner offset, so every piece is one byte long and each delimiter and
    // header is split at all its positions at once.
    const Seen single = Parse(kB, c.body, bytes);
    EXPECT_EQ(single.error, whole.error);
    if (c.error.empty()) {
      EXPECT_EQ(single.parts, whole.parts);
    }
  }
}

TEST(MultipartParserTest, TooManyPartsAreRefused) {
  std::string body;
  // The loop includes its bound and so writes kMaxParts + 1 parts, one over the limit. Each has an
  // empty header block, which the parser accepts, so the count alone is at fault.
  for (size_t i = 0; i <= MultipartParser::kMaxParts; ++i) body += "--XyZ\r\n\r\nv\r\n";
  body += "--XyZ--";
  EXPECT_NE(Parse(kB, body, {}).error.find("too many parts"), std::string::npos);
}

// A part far larger than anything the parser may hold passes through in
// pieces; between reads only a delimiter's worth stays behind, also when
// the data is full of would-be delimiters.
TEST(MultipartParserTest, LargePartsPassInConstantMemory) {
  const size_t size = 48u << 20;
  std::string data(size, 'x');
  // The eight bytes replace eight others, so the size stays at 48 MiB. Each run matches a
  // delimiter up to the underscore, which makes the parser hold it back and then release it as
  // data.
  for (size_t i = 0; i + 8 < size; i += 4099) data.replace(i, 8, "\r\n--XyZ_");
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big\"\r\n\r\n" + data +
      "\r\n--XyZ--\r\n";
  std::vector<size_t> cuts;
  // Pieces of 65543 bytes do not divide evenly into the 4099-byte spacing: sixteen spacings are
  // 65584, 41 more. The cuts therefore shift against the near-delimiters from piece to piece.
  for (size_t at = 65536; at < body.size(); at += 65536 + 7) cuts.push_back(at);
  size_t most = 0;
  const Seen seen = Parse(kB, body, cuts, &most);
  ASSERT_EQ(seen.error, "");
  ASSERT_EQ(seen.parts.size(), 1u);
  // Compared with == inside EXPECT_TRUE, so that a failure does not print two strings of 48 MiB.
  EXPECT_TRUE(seen.parts[0].data == data);
  // The longest undecided tail: CRLF, two dashes, the boundary, the padding allowed after it, and
  // two closing bytes. With the three-byte boundary that is 9 + kMaxPadding, whatever the size of
  // the part.
  EXPECT_LE(most, 2 + 2 + kB.size() + MultipartParser::kMaxPadding + 2);
}

TEST(MultipartParserTest, SinkErrorsStopTheParser) {
  struct Refuser : Recorder {
    Error PartData(std::string_view) override { return Error("disk full"); }
  } r;
  MultipartParser p(kB, r);
  // The sink's error comes back unchanged and sticks. Later calls of Feed and Finish repeat it, so
  // a caller that checks only at the end still learns of the failure.
  EXPECT_EQ(p.Feed("--XyZ\r\n\r\ndata\r\n--XyZ--").Message(), "disk full");
  EXPECT_EQ(p.Feed("more").Message(), "disk full");
  EXPECT_EQ(p.Finish().Message(), "disk full");
}

TEST(MultipartParserTest, BoundaryFromContentType) {
  struct {
    const char* type;
    const char* boundary;  // null: refused
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data ;BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; boundary=----x", "----x"},
      {"multipart/mixed; boundary=m", "m"},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"multipart/form-data; boundary=\"unterminated", nullptr},
      {"multipart/form-data; boundary=a; boundary=b", nullptr},
      {"application/x-www-form-urlencoded; boundary=abc", nullptr},
      {"", nullptr},
  };
  // Type and parameter names match in any letter case, a quoted boundary may contain a semicolon,
  // and other multipart types pass. A missing, empty, unterminated or repeated boundary is
  // refused, since choosing one of two would be a guess.
  for (const auto& c : cases) {
    auto b = MultipartBoundary(c.type);
    if (c.boundary) {
      ASSERT_TRUE(b.ok()) << c.type << ": " << b.error().Message();
      EXPECT_EQ(*b, c.boundary);
    } else {
      EXPECT_FALSE(b.ok()) << c.type;
    }
  }
  EXPECT_FALSE(MultipartBoundary("multipart/form-data; boundary=" + std::string(201, 'b')).ok());
}

TEST(UploadNamesTest, LastElementOnlyAndNothingOdd) {
  struct {
    const char* sent;
    const char* stored;  // null: refused
  } cases[] = {
      {"b.txt", "b.txt"},       {"a/b.txt", "b.txt"}, {"/etc/passwd", "passwd"},
      {"../../x", "x"},         {"dir/", "dir"},      {"C:\\a\\b.txt", "C:\\a\\b.txt"},
      {"名字.txt", "名字.txt"}, {"", nullptr},        {".", nullptr},
      {"..", nullptr},          {"a/..", nullptr},    {"/", nullptr},
      {"///", nullptr},         {"a\nb", nullptr},    {"a\rb", nullptr},
      {"x\x7f", nullptr},
  };
  // Only "/" separates elements, so a backslash stays part of the name. A trailing slash is
  // dropped before the last element is taken: "dir/" gives "dir", while "a/.." gives ".." and is
  // refused.
  for (const auto& c : cases) {
    auto name = UploadFileName(c.sent);
    if (c.stored) {
      ASSERT_TRUE(name.ok()) << c.sent << ": " << name.error().Message();
      EXPECT_EQ(*name, c.stored);
    } else {
      EXPECT_FALSE(name.ok()) << c.sent << " -> " << *name;
    }
  }
  // The explicit length carries the NUL into the string. Built from the bare literal it would end
  // at "a", which is a valid name.
  EXPECT_FALSE(UploadFileName(std::string("a\0b", 3)).ok());
}

TEST(UploadNamesTest, PathsStayWithinTheRoot) {
  TempDir dir;
  TempDir outside;
  const std::string root = dir / "share";
  testing::WriteFile(root + "/sub/f", "x");
  // One link leads out of the root and the other back into it, so the check has to follow links:
  // refusing them all would fail "/in/f", and comparing text alone would pass "/out".
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/sub").c_str(), (root + "/in").c_str()), 0);
  struct {
    std::string path;
    bool inside;
  } cases[] = {
      {root + "/", true},
      {root + "//", true},
      {root + "//sub", true},
      {root + "/sub/../sub", true},
      {root + "/in/f", true},
      {root + "/new/deeper", true},
      {root + "/..", false},
      {root + "/sub/../..", false},
      {root + "/../share2", false},
      {dir.path(), false},
      {root + "/out", false},
      {root + "/out/x/y", false},
      {"/etc", false},
  };
  // Paths that do not exist yet must get an answer too, both inside ("/new/deeper") and below the
  // outward link ("/out/x/y"). The share2 case has the root's name as a prefix, so whole path
  // elements must be compared.
  for (const auto& c : cases) {
    EXPECT_EQ(WithinRoot(root + "/", c.path).ok(), c.inside) << c.path;
  }
  // A relative root is taken from the working directory.
  testing::ScopedChdir in(dir.path());
  // The directory change is undone before the temporary directories are removed, because objects
  // are destroyed in reverse order of declaration.
  EXPECT_TRUE(WithinRoot("share/", "share//sub").ok());
  EXPECT_FALSE(WithinRoot("share/", "share//out").ok());
  EXPECT_FALSE(WithinRoot("share/", "share//../x").ok());
}

// A share root set to contain the image store: nothing reaches the store,
// whichever way the path is written.
TEST(UploadNamesTest, NoWriteDirsAreRefusedHoweverReached) {
  TempDir dir;
  const std::string root = dir / "share";
  const std::string store = root + "/cache/images/";
  // Must exist before the links to it and the staged file are made, and gives the links a real
  // target to resolve to.
  std::filesystem::create_directories(store);
  ASSERT_EQ(::symlink((root + "/cache").c_str(), (root + "/c").c_str()), 0);
  ASSERT_EQ(::symlink(store.c_str(), (root + "/s").c_str()), 0);
  testing::WriteFile(store + "a.tar", "staged");
  ASSERT_EQ(::symlink((store + "a.tar").c_str(), (root + "/f.tar").c_str()), 0);
  struct {
    std::string path;
    bool allowed;
  } cases[] = {
      {store + "1.2-0123456789ab.tar", false},
      {store + "1.2-0123456789ab.tar.record", false},
      {root + "/cache/images", false},
      {root + "/cache//images/../images/x", false},
      {root + "/c/images/x", false},  // through a link to its parent
      {root + "/s/x", false},         // through a link to it
      {root + "/s", false},           // a copy onto a link would follow it
      {root + "/f.tar", false},       // a link to a staged archive
      {root + "/cache/imagesx", true},
      {root + "/cache/x.tar", true},
      {root + "/1.2-0123456789ab.tar", true},
  };
  for (const auto& c : cases) {
    // The empty entry must block nothing, or the three allowed paths would fail. One of them,
    // imagesx, only begins with the store's name and so lies outside it.
    Error e = OutsideDirs({"", store}, c.path);
    EXPECT_EQ(e.ok(), c.allowed) << c.path << ": " << e.Message();
  }
  testing::ScopedChdir in(dir.path());
  // A relative directory is matched against an absolute path to the same place, so both sides have
  // to be resolved first.
  EXPECT_FALSE(OutsideDirs({"share/cache/images/"}, dir / "share/cache/images/x").ok());
  EXPECT_TRUE(OutsideDirs({}, "share/cache/images/x").ok());
}

// The budget of uploads without a token: per address and in total, given
// back by a claim that is released, destroyed or moved over.
TEST(UnverifiedUploadsTest, PerAddressAndTotal) {
  // At most 100 bytes for one address and 250 in total. Take returns an Error, so EXPECT_FALSE
  // below means that the bytes were granted.
  UnverifiedUploads budget(100, 250);
  auto a1 = budget.Open("10.0.0.1");
  auto a2 = budget.Open("10.0.0.1");
  auto b = budget.Open("10.0.0.2");
  auto c = budget.Open("10.0.0.3");
  EXPECT_FALSE(a1.Take(60));
  // The address's second upload shares its 100 bytes.
  Error over = a2.Take(41);
  ASSERT_TRUE(over);
  EXPECT_NE(over.Message().find("from one address"), std::string::npos) << over.Message();
  EXPECT_NE(over.Message().find("send the token before the file"), std::string::npos);
  EXPECT_FALSE(a2.Take(40));
  EXPECT_EQ(budget.used_by("10.0.0.1"), 100u);
  EXPECT_FALSE(b.Take(100));
  // 200 taken: the third address meets the total first.
  Error full = c.Take(51);
  ASSERT_TRUE(full);
  EXPECT_NE(full.Message().find("250 bytes"), std::string::npos) << full.Message();
  EXPECT_EQ(budget.used_by("10.0.0.3"), 0u);
  EXPECT_FALSE(c.Take(50));
  EXPECT_EQ(budget.used(), 250u);

  // Gives back only this claim's 60 bytes. The 40 of the second claim stay charged to the address,
  // and that claim can then take the freed 60.
  a1.Release();  // its token was accepted
  EXPECT_EQ(a1.held(), 0u);
  EXPECT_EQ(budget.used_by("10.0.0.1"), 40u);
  EXPECT_FALSE(a2.Take(60));
  {
    // Moving hands the charge over without counting it twice, so the total stays at 250. The end
    // of the scope returns the 100 bytes once, leaving 150.
    UnverifiedUploads::Claim moved = std::move(b);
    EXPECT_EQ(budget.used(), 250u);
  }
  EXPECT_EQ(budget.used_by("10.0.0.2"), 0u);
  // Assignment returns the 50 bytes held so far, which leaves the 100 of a2.
  c = budget.Open("10.0.0.3");  // the old claim gives back what it held
  EXPECT_EQ(budget.used(), 100u);
  // Added to the 100 in use, this would wrap round to 99 and seem to fit, so the limit has to be
  // checked without overflow.
  EXPECT_TRUE(c.Take(UINT64_MAX));

  // A claim outlives its budget.
  auto* late = new UnverifiedUploads(10, 10);
  UnverifiedUploads::Claim kept = late->Open("x");
  // The claim goes on counting against the same limit of 10 after the budget object is gone: ten
  // bytes fit and the eleventh is refused.
  delete late;
  EXPECT_FALSE(kept.Take(10));
  EXPECT_TRUE(kept.Take(1));
  // A claim that no budget opened grants nothing, not even one byte.
  EXPECT_TRUE(UnverifiedUploads::Claim().Take(1));
}

TEST(DiskReserveTest, SmallerOfSizeAndShare) {
  const uint64_t GiB = uint64_t{1} << 30;
  struct {
    DiskReserve reserve;
    uint64_t size;
    uint64_t kept;
  } cases[] = {
      {DiskReserve(), 100 * GiB, GiB},       // 5 % would be 5 GiB
      {DiskReserve(), 10 * GiB, GiB / 2},    // 5 % is less than 1 GiB
      {DiskReserve{0, 1.0}, 100 * GiB, 0},   // turned off
      {DiskReserve{UINT64_MAX, 1.0}, 7, 7},  // "100%": everything
      {DiskReserve{UINT64_MAX, 0.1}, 1000, 100},
      {DiskReserve{5 * GiB, 1.0}, GiB, GiB},  // more than the disk
  };
  // The amount kept is the lower of a fixed size and a fraction of the disk. By default a 10 GiB
  // disk keeps 0.5 GiB, as 5 % is below 1 GiB, while a 100 GiB disk keeps the 1 GiB. A maximal
  // size leaves the fraction alone to decide.
  for (const auto& c : cases) {
    EXPECT_EQ(ReservedBytes(c.reserve, c.size), c.kept) << c.size;
  }
  TempDir dir;
  EXPECT_FALSE(RoomFor(dir.path(), 1, DiskReserve{0, 1.0}));
  // Even zero bytes are refused when the reserve is the whole disk.
  Error none = RoomFor(dir.path(), 0, DiskReserve{UINT64_MAX, 1.0});
  ASSERT_TRUE(none);
  EXPECT_NE(none.Message().find("not enough space in the share"), std::string::npos);
  // With no reserve, the request alone exceeds the free space, and the largest value also shows
  // that the comparison does not wrap.
  EXPECT_TRUE(RoomFor(dir.path(), UINT64_MAX, DiskReserve{0, 1.0}));

  EXPECT_EQ(SizeText(512), "512 bytes");
  EXPECT_EQ(SizeText(64u << 20), "64 MiB");
  // Multiplied before dividing, so the integer result is exactly 1.5 GiB.
  EXPECT_EQ(SizeText(3 * GiB / 2), "1.5 GiB");
}

}  // namespace
}  // namespace korven
