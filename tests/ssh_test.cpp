// The known-hosts store: first contact pins a key, later keys must match, and
// the file is the operator's way to inspect and forget entries.
#include "ssh.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace korven {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using Verdict = KnownHostsStore::Verdict;

TEST(KnownHostsStoreTest, FirstKeyIsPinnedPerAddress) {
  TempDir tmp;
  KnownHostsStore store(tmp / "known_hosts");
  struct Step {
    const char* addr;
    const char* type;
    const char* key;
    Verdict want;
  } steps[] = {
      {"10.0.0.5:22", "ssh-ed25519", "AAAA1", Verdict::kAdded},
      {"10.0.0.5:22", "ssh-ed25519", "AAAA1", Verdict::kMatch},
      {"10.0.0.5:22", "ssh-ed25519", "AAAA2", Verdict::kMismatch},
      // Another key type for a known address is no way around the pin.
      {"10.0.0.5:22", "ssh-rsa", "AAAA1", Verdict::kMismatch},
      // Another port is another address.
      {"10.0.0.5:2222", "ssh-ed25519", "AAAA2", Verdict::kAdded},
      {"10.0.0.6:22", "ssh-ed25519", "AAAA1", Verdict::kAdded},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.addr) + " " + s.key);
    auto v = store.Verify(s.addr, s.type, s.key);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(*v, s.want);
  }
  EXPECT_EQ(ReadFile(tmp / "known_hosts"),
            "10.0.0.5 ssh-ed25519 AAAA1\n[10.0.0.5]:2222 ssh-ed25519 AAAA2\n"
            "10.0.0.6 ssh-ed25519 AAAA1\n");
}

TEST(KnownHostsStoreTest, ReadsOpenSshLinesAndFollowsEdits) {
  TempDir tmp;
  const std::string file = tmp / "known_hosts";
  WriteFile(file,
            "# comment\n|1|hashed= ssh-rsa HASHED\n10.0.0.7,[10.0.0.8]:2200 ssh-ed25519 K7 c\n"
            "10.0.0.9 ecdsa-sha2-nistp256 E9\n10.0.0.9 ssh-ed25519 K9\nbroken\n");
  KnownHostsStore store(file);
  EXPECT_EQ(*store.Verify("10.0.0.7:22", "ssh-ed25519", "K7"), Verdict::kMatch);
  EXPECT_EQ(*store.Verify("10.0.0.8:2200", "ssh-ed25519", "K7"), Verdict::kMatch);
  EXPECT_EQ(*store.Verify("10.0.0.8:2200", "ssh-ed25519", "other"), Verdict::kMismatch);
  // Any of several recorded keys of an address is accepted.
  EXPECT_EQ(*store.Verify("10.0.0.9:22", "ssh-ed25519", "K9"), Verdict::kMatch);
  EXPECT_EQ(*store.Verify("10.0.0.9:22", "ecdsa-sha2-nistp256", "E9"), Verdict::kMatch);

  // The operator drops the entry of a reinstalled device: no restart needed.
  WriteFile(file, "10.0.0.9 ssh-ed25519 K9\n");
  EXPECT_EQ(*store.Verify("10.0.0.7:22", "ssh-ed25519", "NEW"), Verdict::kAdded);
  EXPECT_EQ(*store.Verify("10.0.0.9:22", "ssh-ed25519", "K9"), Verdict::kMatch);
  EXPECT_EQ(ReadFile(file), "10.0.0.9 ssh-ed25519 K9\n10.0.0.7 ssh-ed25519 NEW\n");
  // A new store over the file (a restart) knows both.
  KnownHostsStore again(file);
  EXPECT_EQ(*again.Verify("10.0.0.7:22", "ssh-ed25519", "NEW"), Verdict::kMatch);
  EXPECT_EQ(*again.Verify("10.0.0.7:22", "ssh-ed25519", "K7"), Verdict::kMismatch);
}

TEST(KnownHostsStoreTest, UnwritableFileFailsFirstContactAndMemoryStoreWorks) {
  TempDir tmp;
  KnownHostsStore store(tmp / "missing-dir/known_hosts");
  auto v = store.Verify("10.0.0.5:22", "ssh-ed25519", "K");
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().Message().find("missing-dir/known_hosts"), std::string::npos);

  KnownHostsStore memory("");
  EXPECT_EQ(*memory.Verify("10.0.0.5:22", "ssh-ed25519", "K"), Verdict::kAdded);
  EXPECT_EQ(*memory.Verify("10.0.0.5:22", "ssh-ed25519", "K"), Verdict::kMatch);
  EXPECT_EQ(*memory.Verify("10.0.0.5:22", "ssh-ed25519", "L"), Verdict::kMismatch);
}

}  // namespace
}  // namespace korven
