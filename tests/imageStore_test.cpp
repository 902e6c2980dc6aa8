// Staged image archives: what a record holds, which changes to an archive
// its check finds, and the store that refuses every archive it cannot vouch
// for.
#include "imageStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

#include "prov_test_util.h"
#include "test_util.h"

namespace korven {
namespace {

namespace fs = std::filesystem;
using testing::ImageArchiveFiles;
using testing::ReadFile;
using testing::Sha256Hex;
using testing::TarFile;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteTarFiles;

// Builds small image archives on disk and checks what the record functions and the store make of
// them. The record tests save an archive, record it with RecordImageArchive, alter the file and
// expect CheckImageArchive to name the difference. The store tests go through Stage, Import and
// Find, with lambdas in place of a real download. Refusals are mostly matched as fragments of the
// error message, so rewording a message in the store shows up here.
constexpr const char* kRef = "127.0.0.1:5000/orb/android:android_13_1";
constexpr const char* kOtherRef = "127.0.0.1:5000/evil/android:android_13_1";
const std::string kConfig = R"({"architecture":"arm64","os":"linux","genuine":true})";
// The first layer is 70000 equal bytes, so a test can change one byte at a known offset and work
// out the resulting digest and size itself.
const std::vector<std::string> kLayers = {std::string(70000, 'a'), "layer two"};

// Gives the permission bits, with setuid, setgid and sticky included, or -1 when stat fails, so
// that a missing file cannot compare equal to an expected mode.
int Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(ImageRecordTest, RecordsTheDigestsAndReadsBack) {
  TempDir tmp;
  const std::string path = tmp / "a.tar";
  WriteTarFiles(path, ImageArchiveFiles({kRef}, kConfig, kLayers));
  ImageDownload got;
  // This digest is made up and matches nothing in the archive. The record is expected to carry it
  // over as given, not to derive it from the file.
  got.manifest_digest = "sha256:" + std::string(64, 'e');
  got.config.Digest = "sha256:" + Sha256Hex(kConfig);
  // Layer digests are taken over the raw layer bytes, the same bytes that layer.tar holds, so they
  // can be compared with the entry digests further down.
  for (const auto& l : kLayers) got.layers.push_back({"", 0, "sha256:" + Sha256Hex(l)});
  auto record = RecordImageArchive(path, kRef, "registry", &got);
  ASSERT_TRUE(record.ok()) << record.error().Message();
  EXPECT_EQ(record->reference, kRef);
  EXPECT_EQ(record->archive, StagedArchiveName(kRef));
  EXPECT_EQ(record->manifest_digest, got.manifest_digest);
  EXPECT_EQ(record->config_digest, got.config.Digest);
  EXPECT_EQ(record->layer_digests,
            (std::vector<std::string>{got.layers[0].Digest, got.layers[1].Digest}));
  // Size and digest cover the whole file, headers and padding included. That is what lets the
  // check notice changes that leave each entry's content alone.
  EXPECT_EQ(record->archive_size, static_cast<int64_t>(ReadFile(path).size()));
  EXPECT_EQ(record->archive_digest, "sha256:" + Sha256Hex(ReadFile(path)));
  ASSERT_EQ(record->entries.size(), 4u);
  EXPECT_EQ(record->entries[1].name, Sha256Hex(kLayers[0]) + "/layer.tar");
  EXPECT_EQ(record->entries[1].size, 70000);
  EXPECT_EQ(record->entries[1].digest, got.layers[0].Digest);

  auto back = ImageRecord::Parse(record->ToJson());
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Comparing the two JSON texts covers each serialized field at once, so a member that is written
  // but not read back makes this fail.
  EXPECT_EQ(back->ToJson(), record->ToJson());
  // An Error converts to true when it holds a failure, so false here means that the archive
  // passed.
  EXPECT_FALSE(CheckImageArchive(path, kRef, *back));
}

// Each change to a recorded archive is found, and the reason names it.
TEST(ImageRecordTest, ChangedArchivesAreRefusedWithTheReason) {
  TempDir tmp;
  const std::string path = tmp / "a.tar";
  const auto files = ImageArchiveFiles({kRef}, kConfig, kLayers);
  WriteTarFiles(path, files);
  auto record = RecordImageArchive(path, kRef, "registry");
  ASSERT_TRUE(record.ok()) << record.error().Message();
  const std::string layer = Sha256Hex(kLayers[0]) + "/layer.tar";

  // One way to spoil the archive, and a fragment that the refusal must contain.
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    std::string reason;
  } cases[] = {
      {"one byte of a layer, same size",
       [&](const std::string& p) {
         auto f = files;
         // Offset 35000 of 70000 leaves 35000 bytes before and 34999 after the changed one. The
         // size stays the same, so only the entry's digest can give it away.
         f[1].content[35000] = 'b';
         WriteTarFiles(p, f);
       },
       "entry \"" + layer + "\" holds sha256:" +
           Sha256Hex(std::string(35000, 'a') + "b" + std::string(34999, 'a'))},
      {"a layer of another size",
       [&](const std::string& p) {
         auto f = files;
         f[1].content += "x";
         WriteTarFiles(p, f);
       },
       "entry \"" + layer + "\" has 70001 bytes where the record has 70000"},
      {"another image under the reference (planted)",
       [&](const std::string& p) {
         // This archive is consistent in itself and tagged for the right reference. Layer entries
         // are named after their digests, so its names already differ from the recorded ones.
         WriteTarFiles(p, ImageArchiveFiles({kRef}, R"({"evil":true})", {"rootkit"}));
       },
       "entry 1 is \""},
      {"an entry more",
       [&](const std::string& p) {
         auto f = files;
         f.push_back({"extra", "x"});
         WriteTarFiles(p, f);
       },
       "entry \"extra\" is not in the record"},
      {"an entry less",
       [&](const std::string& p) {
         auto f = files;
         // The manifest is the last entry that ImageArchiveFiles produces, so dropping the last
         // one removes manifest.json.
         f.pop_back();
         WriteTarFiles(p, f);
       },
       "entry \"manifest.json\" of the record is missing"},
      {"only a header field (the time) changed",
       [&](const std::string& p) {
         auto f = files;
         // Names, sizes and contents all still match, so the refusal has to come from the digest
         // over the whole file.
         f[2].mtime = 1700000000;
         WriteTarFiles(p, f);
       },
       "the archive's digest is sha256:"},
      {"bytes after the end of the archive",
       [&](const std::string& p) { WriteFile(p, ReadFile(p) + std::string(512, 'z')); },
       " bytes where the record has "},
      {"not an archive", [&](const std::string& p) { WriteFile(p, "hello"); }, "no "},
      {"gone", [&](const std::string& p) { fs::remove(p); }, "open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the genuine archive again. The check that follows also proves that
    // writing the same files twice gives identical bytes, without which one record could not serve
    // all cases.
    WriteTarFiles(path, files);
    ASSERT_FALSE(CheckImageArchive(path, kRef, *record));
    c.change(path);
    Error e = CheckImageArchive(path, kRef, *record);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find(c.reason), std::string::npos) << e.Message();
  }
  // The right archive with a record of another reference.
  WriteTarFiles(path, files);
  // The file is intact here, so the reference alone decides, and the whole message is compared.
  Error e = CheckImageArchive(path, kOtherRef, *record);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), std::string("its record is for the image ") + kRef);
}

TEST(ImageRecordTest, ArchivesThatCannotBeInstalledAreNotRecorded) {
  TempDir tmp;
  const std::string path = tmp / "a.tar";
  auto good = ImageArchiveFiles({kRef}, kConfig, kLayers);
  auto two = good;
  // Doubles the single element of the manifest array. With "[X]" the first substr gives "X" and
  // the second "X]", which together make "[X,X]".
  two.back().content = "[" + good.back().content.substr(1, good.back().content.size() - 2) + "," +
                       good.back().content.substr(1);
  auto missing_layer = good;
  // Removes the first layer's entry while the manifest goes on listing it.
  missing_layer.erase(missing_layer.begin() + 1);
  // Puts the extra entry in front of the good ones. For "./manifest.json" this means that the real
  // manifest comes second and has to be recognized as the same name.
  auto with = [&](TarFile extra) {
    auto f = good;
    f.insert(f.begin(), extra);
    return f;
  };
  ImageDownload other_config;
  other_config.config.Digest = "sha256:" + Sha256Hex("other");
  ImageDownload fewer_layers;
  fewer_layers.config.Digest = "sha256:" + Sha256Hex(kConfig);
  // The config digest matches, so that the comparison gets as far as the layers and fails on their
  // number, one against two.
  fewer_layers.layers = {{"", 0, "sha256:" + Sha256Hex(kLayers[0])}};

  struct Case {
    const char* what;
    std::vector<TarFile> files;
    // Null when there are no registry digests to compare with. Otherwise it points at one of the
    // locals above, which outlive the loop.
    const ImageDownload* got;
    const char* reason;
  } cases[] = {
      {"tagged for another image", ImageArchiveFiles({kOtherRef}, kConfig, kLayers), nullptr,
       "manifest.json does not tag the image"},
      {"two images", two, nullptr, "manifest.json describes 2 images"},
      {"a layer missing", missing_layer, nullptr, "which the archive lacks"},
      {"no manifest", {{"a.json", kConfig}}, nullptr, "the archive has no manifest.json"},
      {"a symbolic link", with({"l", "", 's', "/etc/passwd"}), nullptr, "is a link"},
      {"a hard link", with({"h", "", 'h', "manifest.json"}), nullptr, "is a link"},
      {"a name climbing out", with({"../x", "x"}), nullptr, "unusable name"},
      {"an absolute name", with({"/x", "x"}), nullptr, "unusable name"},
      {"a name twice", with({"./manifest.json", "[]"}), nullptr, "appears twice"},
      {"not what the registry gave", good, &other_config, "the registry's"},
      {"fewer layers than the registry's", good, &fewer_layers, "the registry's manifest 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteTarFiles(path, c.files);
    auto r = RecordImageArchive(path, kRef, "registry", c.got);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.reason), std::string::npos) << r.error().Message();
  }
  // Directories, as "docker save" writes them, are fine.
  auto dirs = good;
  // The directory entry goes directly before the layer file inside it.
  dirs.insert(dirs.begin() + 1, {Sha256Hex(kLayers[0]), "", 'd'});
  WriteTarFiles(path, dirs);
  EXPECT_TRUE(RecordImageArchive(path, kRef, "import").ok());
}

class ImageStoreTest : public ::testing::Test {
 protected:
  // Writes the genuine archive of whatever it is asked for.
  ImageDownloader Downloader() {
    // The archive is tagged for whichever image is requested, and the ImageDownload is left
    // unfilled. The lambda counts through this, so it must not outlive the fixture.
    return [this](const std::string& image, const std::string& out, ImageDownload*) {
      ++downloads_;
      WriteTarFiles(out, ImageArchiveFiles({image}, kConfig, kLayers));
      return Error();
    };
  }
  std::vector<std::string> Parts() {
    std::vector<std::string> out;
    // The iterator throws when the folder does not exist, so call this only after something has
    // been staged or imported.
    for (const auto& e : fs::directory_iterator(store_.dir())) {
      if (e.path().string().ends_with(".part")) out.push_back(e.path());
    }
    return out;
  }

  // Declared before store_, whose path is built from it. Members are destroyed in reverse, so the
  // folder also outlasts the store.
  TempDir tmp_;
  ImageStore store_{tmp_ / "cache/images/"};
  int downloads_ = 0;
};

TEST_F(ImageStoreTest, StagedArchivesAreFoundOnlyWhileTheyMatchTheirRecord) {
  auto none = store_.Find(kRef);
  // Nothing staged is a success with an empty optional. Find reports an error only for an archive
  // that is there but refused.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // Staged: private files in a private folder.
  auto staged = store_.Stage(kRef, Downloader());
  ASSERT_TRUE(staged.ok()) << staged.error().Message();
  EXPECT_EQ(*staged, store_.ArchivePath(kRef));
  EXPECT_EQ(*staged, tmp_ / "cache/images/" + StagedArchiveName(kRef));
  EXPECT_EQ(Mode(store_.dir()), 0700);
  EXPECT_EQ(Mode(*staged), 0600);
  EXPECT_EQ(Mode(store_.RecordPath(kRef)), 0600);
  auto record = ImageRecord::Parse(ReadFile(store_.RecordPath(kRef)));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->source, "registry");
  auto found = store_.Find(kRef);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(**found, *staged);
  // Another instance (a restart) checks the file afresh and finds it good.
  ImageStore again(store_.dir());
  EXPECT_TRUE(again.Find(kRef).ok());

  // Found good once the file had been quiet for a while, then changed in
  // place with its modification time put back: the change time still
  // tells, and the content is read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // This call comes after the wait and before the edit, so the refusal below cannot be put down to
  // the file being new to the store.
  ASSERT_TRUE(store_.Find(kRef).ok());
  struct stat before;
  ASSERT_EQ(::stat(staged->c_str(), &before), 0);
  std::string bytes = ReadFile(*staged);
  // A run of 1000 equal letters is longer than a 512-byte tar header, so it can only lie in the
  // first layer. Changing a byte ten further on stays inside that layer and keeps the size.
  const size_t at = bytes.find(std::string(1000, 'a'));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 10] = 'b';
  WriteFile(*staged, bytes);
  // The times are put back after the write, since writing updates them. utimensat cannot set the
  // change time, which the kernel moves forward by itself.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, staged->c_str(), times, 0), 0);
  auto tampered = store_.Find(kRef);
  ASSERT_FALSE(tampered.ok());
  EXPECT_NE(tampered.error().Message().find("/layer.tar\" holds sha256:"), std::string::npos)
      << tampered.error().Message();

  // Staging again replaces both.
  ASSERT_TRUE(store_.Stage(kRef, Downloader()).ok());
  EXPECT_TRUE(store_.Find(kRef).ok());
  // One download for each Stage call. The Find calls in between fetched nothing, not even after
  // the refusal.
  EXPECT_EQ(downloads_, 2);
  EXPECT_TRUE(Parts().empty());
}

TEST_F(ImageStoreTest, ArchivesWithoutAGoodRecordAreRefused) {
  ASSERT_TRUE(store_.Stage(kRef, Downloader()).ok());
  const std::string archive = store_.ArchivePath(kRef);
  const std::string record = store_.RecordPath(kRef);
  const std::string good_record = ReadFile(record);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* reason;
  } cases[] = {
      {"put there by hand, no record", [&] { fs::remove(record); },
       "there is no record of it, korven did not stage it"},
      {"a broken record", [&] { WriteFile(record, "{\"reference\":"); },
       "its record is unusable: "},
      {"the record of another image",
       [&] {
         // The result is still a well-formed record with correct digests. Only its reference is
         // wrong.
         auto r = ImageRecord::Parse(good_record);
         r->reference = kOtherRef;
         WriteFile(record, r->ToJson());
       },
       "its record is for the image "},
      {"a link in its place",
       [&] {
         // The link leads to the genuine bytes, so the content would pass and only the file type
         // can be the reason.
         fs::rename(archive, archive + ".real");
         fs::create_symlink(archive + ".real", archive);
       },
       "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Staging again undoes what the case before did to the archive or its record, and the Find
    // below confirms the good state before the next change.
    ASSERT_TRUE(store_.Stage(kRef, Downloader()).ok());
    fs::remove(archive + ".real");
    ASSERT_TRUE(store_.Find(kRef).ok());
    c.arrange();
    auto found = store_.Find(kRef);
    ASSERT_FALSE(found.ok());
    EXPECT_NE(found.error().Message().find(c.reason), std::string::npos)
        << found.error().Message();
  }
}

TEST_F(ImageStoreTest, ImportsAndFailedStagesLeaveNothingHalfDone) {
  // An archive the operator brought: checked, copied and recorded.
  const std::string brought = tmp_ / "brought.tar";
  WriteTarFiles(brought, ImageArchiveFiles({kRef}, kConfig, kLayers));
  auto imported = store_.Import(kRef, brought);
  ASSERT_TRUE(imported.ok()) << imported.error().Message();
  EXPECT_EQ(ReadFile(*imported), ReadFile(brought));
  EXPECT_EQ(ImageRecord::Parse(ReadFile(store_.RecordPath(kRef)))->source, "import");
  EXPECT_TRUE(store_.Find(kRef).ok());
  // Changing the original afterwards changes nothing staged.
  WriteFile(brought, "gone");
  // Had the store kept a link or a path to the original instead of a copy, this would now fail.
  EXPECT_TRUE(store_.Find(kRef).ok());

  // An archive of another image is not imported under this reference, and
  // the staged one stays.
  WriteTarFiles(brought, ImageArchiveFiles({kOtherRef}, kConfig, kLayers));
  auto wrong = store_.Import(kRef, brought);
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().Message().find("does not tag the image"), std::string::npos);
  EXPECT_FALSE(store_.Import(kRef, tmp_ / "missing.tar").ok());
  EXPECT_TRUE(store_.Find(kRef).ok());

  // Failed downloads: a partial file, or an archive that is not the image.
  auto failing = [](const std::string&, const std::string& out, ImageDownload*) {
    // Leaves a partial file behind and reports failure. The store must pass the message on
    // unchanged and clear the file away.
    WriteFile(out, "partial");
    return Error("failed to download layer 1: failed to download blob with status code: 500");
  };
  EXPECT_EQ(store_.Stage(kOtherRef, failing).error().Message(),
            "failed to download layer 1: failed to download blob with status code: 500");
  auto mislabelled = [](const std::string&, const std::string& out, ImageDownload*) {
    // Ignores the image it was asked for and still reports success, so the store's own check has
    // to catch the mismatch.
    WriteTarFiles(out, ImageArchiveFiles({kRef}, kConfig, kLayers));
    return Error();
  };
  auto bad = store_.Stage(kOtherRef, mislabelled);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("the downloaded archive is unusable"), std::string::npos);
  // Neither failure may leave an archive under the reference, where a later Find would come across
  // it.
  EXPECT_FALSE(fs::exists(store_.ArchivePath(kOtherRef)));
  EXPECT_TRUE(Parts().empty());
}

}  // namespace
}  // namespace korven
