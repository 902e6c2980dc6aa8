// Remote commands and SFTP against a real OpenSSH sshd on loopback.
#include "ssh.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "sshd_peer.h"
#include "test_util.h"

namespace korven {
namespace {

using testing::kSshPassword;
using testing::kSshUser;
using testing::ReadFile;
using testing::SshdPeer;
using testing::TempDir;
using testing::WriteFile;

// Gives each test its own sshd, known-hosts file and runner inside a fresh temporary directory, so
// no host key learned in one test is known in another.
class SshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd_ = std::make_unique<SshdPeer>(tmp_.path());
    std::string err = sshd_->Start();
    // A host where sshd cannot be started skips the tests instead of failing them; the test body
    // does not run, so the null store_ and runner_ are not touched.
    if (!err.empty()) GTEST_SKIP() << err;
    store_ = std::make_unique<KnownHostsStore>(tmp_ / "known_hosts");
    runner_ = std::make_unique<SshRunner>(*store_, std::chrono::seconds(5));
    // A directory the account may write to.
    files_ = tmp_ / "files";
    std::filesystem::create_directories(files_);
    // The login account must exist on the host, because its user and group IDs are needed to hand
    // over the directory.
    struct passwd* pw = ::getpwnam(kSshUser);
    ASSERT_NE(pw, nullptr);
    // Remote commands and SFTP run as the login account, not as the test process, so that account
    // must own the directory it creates files in.
    ASSERT_EQ(::chown(files_.c_str(), pw->pw_uid, pw->pw_gid), 0);
    ::chmod(tmp_.path().c_str(), 0755);
  }

  // Runs a command with the correct credentials through the shared runner; tests of bad logins
  // call the runner directly.
  Result<std::string> Run(const std::string& command, const std::string& input = "") {
    return runner_->PasswordAuth(kSshUser, kSshPassword, sshd_->Addr(), command, input);
  }
  // The local path comes first in both directions, so for "download" it is the destination. A
  // returned Error that tests true means failure.
  Error Transfer(const std::string& local, const std::string& remote, const std::string& type) {
    return runner_->FileTransferWithPasswordAuth(kSshUser, kSshPassword, sshd_->Addr(), local,
                                                 remote, type);
  }

  // Declared first and therefore destroyed last: the directory outlives the server, store and
  // runner that use files in it.
  TempDir tmp_;
  std::unique_ptr<SshdPeer> sshd_;
  std::unique_ptr<KnownHostsStore> store_;
  std::unique_ptr<SshRunner> runner_;
  std::string files_;
};

TEST_F(SshTest, CommandsReturnCombinedOutputOrFail) {
  // One row per command. A row with an expected output must succeed with exactly that text; a row
  // with a null output must fail with exactly the given message.
  struct Case {
    const char* command;
    const char* input;
    const char* output;  // nullptr: the call fails
    const char* error;
  } cases[] = {
      // Arrival order across standard output and standard error.
      {"echo a; sleep 0.3; echo b >&2; sleep 0.3; echo c", "", "a\nb\nc\n", nullptr},
      {"true", "", "", nullptr},
      {"printf x", "", "x", nullptr},
      {"echo hi", "", "hi\n", nullptr},
      {"echo lost; exit 1", "", nullptr, "failed to run command: Process exited with status 1"},
      {"kill -TERM $$", "", nullptr, "failed to run command: Process exited with signal TERM"},
      // Standard input is delivered and then closed.
      {"read x; echo got:$x", "secret'\"$x;\n", "got:secret'\"$x;\n", nullptr},
      {"cat; echo end", "two\nlines\n", "two\nlines\nend\n", nullptr},
      {"cat", "", "", nullptr},
  };
  for (const auto& c : cases) {
    // Adds the command to any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.command);
    auto r = Run(c.command, c.input);
    if (c.output) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.output);
    } else {
      ASSERT_FALSE(r.ok());
      // Compared in full, so output printed before the failure, such as "lost", must not appear in
      // the error.
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST_F(SshTest, LargeOutputArrivesWhole) {
  // The doubled backslash reaches the remote shell as '\0', so tr turns three million NUL bytes
  // into 'x'; echo then adds a newline, for 3000001 bytes in all.
  auto r = Run("head -c 3000000 /dev/zero | tr '\\0' 'x'; echo");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->size(), 3000001u);
  // The first byte that is not 'x' must be the final newline at index 3000000, which rules out
  // foreign bytes in the middle that the size check alone would miss.
  EXPECT_EQ(r->find_first_not_of('x'), 3000000u);
}

TEST_F(SshTest, DialFailures) {
  auto wrong = runner_->PasswordAuth(kSshUser, "not-the-password", sshd_->Addr(), "true", "");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Message().starts_with("failed to dial: ")) << wrong.error().Message();
  EXPECT_NE(wrong.error().Message().find("unable to authenticate"), std::string::npos);

  // A port just found free has no listener, so the connection is refused at TCP level, before any
  // SSH exchange.
  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  auto refused = runner_->PasswordAuth(kSshUser, kSshPassword, closed, "true", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Message().starts_with("failed to dial: dial tcp " + closed))
      << refused.error().Message();

  // An address without a port is reported as a dial failure like the others, not silently given a
  // default port.
  auto no_port = runner_->PasswordAuth(kSshUser, kSshPassword, "127.0.0.1", "true", "");
  ASSERT_FALSE(no_port.ok());
  EXPECT_TRUE(no_port.error().Message().starts_with("failed to dial: "))
      << no_port.error().Message();

  // A peer that accepts TCP but never speaks SSH: the connect time-out ends it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at 0, so the kernel picks a free one on bind and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nobody calls accept: the kernel completes TCP connections from the backlog by itself, so the
  // client connects and then waits for an SSH banner that does not come.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // A separate runner with a one-second limit keeps this case short; the fixture's runner would
  // wait five.
  SshRunner quick(*store_, std::chrono::seconds(1));
  auto silent = quick.PasswordAuth(kSshUser, kSshPassword,
                                   "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "true", "");
  ::close(fd);
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.error().Message().starts_with("failed to dial: ssh: handshake failed"))
      << silent.error().Message();
}

// Every session gives its connection back, after success and after a failed
// login alike; a periodic check of a large fleet would otherwise run out of
// descriptors.
TEST_F(SshTest, SessionsLeaveNoDescriptorOpen) {
  // Counts the entries in /proc/self/fd. The iterator's own descriptor is included, but equally in
  // both counts, so it cancels out in the comparison.
  auto open_fds = [] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++n;
    }
    return n;
  };
  testing::WriteFile(tmp_ / "local.txt", "x");
  // The first contact may open things that stay open, so it happens before the baseline is taken.
  ASSERT_TRUE(Run("true").ok());  // host key pinned, libraries initialised
  const size_t before = open_fds();
  // Each round covers a successful command, a refused login, a successful upload and a failed
  // upload. Repeating it makes a leak of one descriptor per round show up as five.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Run("true").ok());
    ASSERT_FALSE(runner_->PasswordAuth(kSshUser, "wrong", sshd_->Addr(), "true", "").ok());
    ASSERT_FALSE(Transfer(tmp_ / "local.txt", files_ + "/copy.txt", "upload"));
    ASSERT_TRUE(Transfer(tmp_ / "local.txt", "/nonexistent/dir/x", "upload"));
  }
  EXPECT_EQ(open_fds(), before);
}

TEST_F(SshTest, UploadReplacesAndDownloadCopiesBack) {
  // 3 MiB plus 17 bytes, 3145745 in all, is not a multiple of any usual block size, so the last
  // chunk of the transfer is a short one.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The fixed seed produces the same content on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (auto& ch : content) ch = static_cast<char>(rng());
  const std::string local = tmp_ / "local.bin";
  WriteFile(local, content);
  const std::string remote = files_ + "/remote.bin";
  // An existing, longer remote file is replaced, never appended to.
  WriteFile(remote, std::string(5 * 1024 * 1024, 'z'));
  struct passwd* pw = ::getpwnam(kSshUser);
  // The test process created the file, so it has to be given to the login account before that
  // account can overwrite it.
  ASSERT_EQ(::chown(remote.c_str(), pw->pw_uid, pw->pw_gid), 0);

  ASSERT_FALSE(Transfer(local, remote, "upload")) << Transfer(local, remote, "upload").Message();
  // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of the failure message.
  EXPECT_TRUE(ReadFile(remote) == content);

  const std::string back = tmp_ / "back.bin";
  // The local file starts at 6 MiB, longer than the content, so a download that did not truncate
  // it would leave 'y' bytes at the end and fail the comparison.
  WriteFile(back, std::string(6 * 1024 * 1024, 'y'));
  Error e = Transfer(back, remote, "download");
  ASSERT_FALSE(e) << e.Message();
  EXPECT_TRUE(ReadFile(back) == content);
}

TEST_F(SshTest, TransferFailuresAndOtherTypes) {
  const std::string local = tmp_ / "l.txt";
  WriteFile(local, "data");
  struct Case {
    // The prefix names the step that failed: each row breaks one side, local or remote, of one
    // direction, and the rest of the message is left open.
    std::string local, remote, type, prefix;
  } cases[] = {
      {tmp_ / "missing.txt", files_ + "/a", "upload", "failed to open local file: "},
      {local, files_ + "/no/such/dir/a", "upload", "failed to create remote file: "},
      {tmp_ / "d.txt", files_ + "/missing", "download", "failed to open remote file: "},
      {tmp_ / "no/such/dir/d.txt", "/etc/hostname", "download", "failed to create local file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.local + " " + c.remote);
    Error e = Transfer(c.local, c.remote, c.type);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Message().starts_with(c.prefix)) << e.Message();
  }
  // Other transfer types log in and touch nothing.
  for (const char* type : {"", "copy", "Upload"}) {
    // Type names are matched exactly, so "Upload" is not an upload. Such a call still reports
    // success.
    EXPECT_FALSE(Transfer(local, files_ + "/untouched", type));
    EXPECT_FALSE(std::filesystem::exists(files_ + "/untouched"));
  }
  // The wrong password with an empty type must fail, which shows that the login takes place even
  // when there is nothing to transfer.
  auto bad = runner_->FileTransferWithPasswordAuth(kSshUser, "wrong", sshd_->Addr(), local,
                                                   files_ + "/x", "");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad.Message().starts_with("failed to dial: "));
}

TEST_F(SshTest, HostKeyIsPinnedPersistedAndRefusedWhenChanged) {
  ASSERT_TRUE(Run("true").ok());
  const std::string line = ReadFile(tmp_ / "known_hosts");
  // The host is written in brackets with its port, the known_hosts form for a port other than 22,
  // so the pin belongs to this address and port together.
  EXPECT_TRUE(line.starts_with("[127.0.0.1]:" + std::to_string(sshd_->port()) + " ssh-ed25519 "))
      << line;

  // A store over the same file (a restarted server) still knows the key.
  KnownHostsStore reloaded(tmp_ / "known_hosts");
  SshRunner after_restart(reloaded, std::chrono::seconds(5));
  ASSERT_TRUE(after_restart.PasswordAuth(kSshUser, kSshPassword, sshd_->Addr(), "true", "").ok());

  // The device is reinstalled: same address, new host key.
  sshd_->Stop();
  // Both halves of the key pair are removed so that the next server start does not come up with
  // the pinned key.
  std::filesystem::remove(tmp_ / "host_ed25519");
  std::filesystem::remove(tmp_ / "host_ed25519.pub");
  // The port has to be the old one: on another port the server would count as an unknown host and
  // its key would be learned instead of refused.
  SshdPeer reinstalled(tmp_.path(), sshd_->port());
  ASSERT_EQ(reinstalled.Start(), "");
  // Both runners have already accepted the old key, each through its own store, and both must now
  // refuse the new one.
  for (SshRunner* r : {runner_.get(), &after_restart}) {
    auto refused = r->PasswordAuth(kSshUser, kSshPassword, reinstalled.Addr(), "echo no", "");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().Message().starts_with("failed to dial: "))
        << refused.error().Message();
    EXPECT_NE(refused.error().Message().find("key mismatch"), std::string::npos);
  }
  // Transfers go through the same host key check, and the missing remote file below shows that
  // nothing was written before the refusal.
  Error upload = Transfer(tmp_ / "known_hosts", files_ + "/k", "upload");
  ASSERT_TRUE(upload);
  EXPECT_FALSE(std::filesystem::exists(files_ + "/k"));

  // The operator removes the stale entry; the next contact learns the new key.
  WriteFile(tmp_ / "known_hosts", "");
  // runner_ still uses the store created in SetUp, so this succeeds only if that store takes
  // notice of the emptied file without being rebuilt.
  auto relearned = Run("echo yes");
  ASSERT_TRUE(relearned.ok()) << relearned.error().Message();
  EXPECT_EQ(*relearned, "yes\n");
}

// Six first contacts race on an empty store: each call must succeed, and the key must still be
// recorded only once.
TEST_F(SshTest, ConcurrentCallsShareTheStore) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the
    // counter is shared by reference and is therefore atomic.
    threads.emplace_back([&, i] {
      auto r = Run("echo " + std::to_string(i));
      // Each thread expects its own number back, so output mixed up between sessions would lower
      // the count.
      if (r.ok() && *r == std::to_string(i) + "\n") ++ok;
    });
  }
  // All threads are joined before the counter and the known-hosts file are read, so both are
  // final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  // One first contact, one line.
  std::string file = ReadFile(tmp_ / "known_hosts");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1);
}

}  // namespace
}  // namespace korven
