// Container and image management against a fake core: a command runner that
// records every call and keeps a tiny docker state, so the exact command
// texts, their order and the decisions in between are checked.
#include "orbSDK.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "dockerImage.h"
#include "prov_test_util.h"
#include "test_util.h"

namespace korven {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::ReadTar;
using testing::Sha256Hex;
using testing::TempDir;

// The configuration of the genuine image of `ref`: the fake core keeps it,
// so a test sees which image a core loaded.
std::string GenuineConfig(const std::string& ref) {
  // The reference is part of the text, so comparing a core's stored configuration with this string
  // tells the downloaded image from another one tagged with the same reference.
  return nlohmann::json{{"architecture", "arm64"}, {"image", ref}}.dump();
}

// Writes the genuine archive of `ref` in the layout the download writes.
void WriteImageArchive(const std::string& path, const std::string& ref) {
  // The layer's text holds the reference as well; the test that alters a single layer byte finds
  // its place by searching for that text.
  testing::WriteTarFiles(path,
                         testing::ImageArchiveFiles({ref}, GenuineConfig(ref), {"layer of " + ref}));
}

// One fake core per address: records calls and answers the docker commands
// the way docker would for its small state.
class FakeCores : public CommandRunner {
 public:
  // kind is "cmd" for a command and the transfer type for an upload. text is then the full command
  // with its sudo prefix, or "local -> remote"; input is what the command gets on standard input.
  struct Call {
    std::string addr, user, password, kind, text, input;
  };
  // State behind one "ip:22" address. It is created on first use, so an address not seen before
  // behaves as a core without container, images or files.
  struct Core {
    std::string container_id, container_image;  // empty: no container
    std::string container_name = "orb_sdk";
    bool running = false;
    std::set<std::string> images;
    std::map<std::string, std::string> configs;  // reference -> configuration loaded
    std::map<std::string, std::string> files;    // device path -> content
  };

  // Drops the sudo prefix and compares the rest with literal prefixes and suffixes; the first
  // match answers and updates the core. A command that matches nothing ends with status 127, so a
  // changed command text in the SDK shows up as a failure here. The lock is held throughout, so
  // commands from several threads are applied one at a time.
  Result<std::string> PasswordAuth(const std::string& username, const std::string& password,
                                   const std::string& serverAddr, const std::string& command,
                                   const std::string& input) override {
    std::lock_guard lock(mu_);
    // Recorded before the checks below, so refused and failing commands are counted too.
    calls_.push_back({serverAddr, username, password, "cmd", command, input});
    if (!command.starts_with(CMD_PRE)) return Error("failed to run command: not via sudo");
    const std::string cmd = command.substr(CMD_PRE.size());
    // Scripted failures are looked up by the whole command without its prefix and returned before
    // the state changes: a failed "docker load" leaves the core's images as they were.
    if (auto it = fail_.find(cmd); it != fail_.end()) return Error(it->second);
    Core& core = cores_[serverAddr];
    // Cuts out what lies between prefix and suffix: "docker stop c0ffee1" with the prefix "docker
    // stop " gives "c0ffee1". The lengths are not checked, so is() has to match the same pair
    // first.
    auto arg = [&](const std::string& prefix, const std::string& suffix = "") {
      return cmd.substr(prefix.size(), cmd.size() - prefix.size() - suffix.size());
    };
    auto is = [&](const std::string& prefix, const std::string& suffix = "") {
      return cmd.starts_with(prefix) && cmd.ends_with(suffix);
    };
    if (is("docker ps -aqf name=", " 2>/dev/null")) {
      if (!ps_answer_.empty()) return ps_answer_;
      // A substring match, as with docker's name filter: asking for "orb_sdk" also finds a
      // container named "my_orb_sdk". No match is an empty answer and not an error.
      bool match = !core.container_id.empty() &&
                   core.container_name.find(arg("docker ps -aqf name=", " 2>/dev/null")) !=
                       std::string::npos;
      return match ? core.container_id + "\n" : std::string();
    }
    if (is("docker inspect -f '{{.Config.Image}}' ", " 2>/dev/null")) {
      return core.container_image + "\n";
    }
    // The identifier is a fixed text; only whether the output is empty tells the caller if the
    // image is present.
    if (is("docker image ls -aqf  \"reference=", "\" 2>/dev/null")) {
      return core.images.count(arg("docker image ls -aqf  \"reference=", "\" 2>/dev/null"))
                 ? std::string("0123456789ab\n")
                 : std::string();
    }
    // Reads the reference from the manifest inside the uploaded archive, not from the file name,
    // so the core's images show what was really delivered.
    if (is("docker load -i ")) {
      auto f = core.files.find(arg("docker load -i "));
      if (f == core.files.end())
        return Error("failed to run command: Process exited with status 1");
      std::string tmp = scratch_ + "/load.tar";
      testing::WriteFile(tmp, f->second);
      auto entries = ReadTar(tmp);
      // Data that yields no entries, or whose last entry is not manifest.json, fails as docker
      // would with a broken archive.
      if (entries.empty() || entries.back().name != "manifest.json") {
        return Error("failed to run command: Process exited with status 1");
      }
      auto manifest = nlohmann::json::parse(entries.back().content)[0];
      std::string ref = manifest["RepoTags"][0];
      core.images.insert(ref);
      // The configuration is kept next to the reference, so a test can tell two images apart that
      // carry the same tag.
      for (const auto& e : entries) {
        if (e.name == manifest["Config"]) core.configs[ref] = e.content;
      }
      return "Loaded image: " + ref + "\n";
    }
    if (is("rm -rf ")) {
      core.files.erase(arg("rm -rf "));
      return std::string();
    }
    if (is("docker run -d --name ")) {
      // The counter is shared by all cores of this fake, so an identifier is not handed out twice;
      // the first container is c0ffee1.
      core.container_id = "c0ffee" + std::to_string(++counter_);
      core.container_image = cmd.substr(cmd.rfind(' ') + 1);
      // Running an image that was not loaded fails with docker's status 125, so a container
      // created before its image does not pass unnoticed.
      if (!core.images.count(core.container_image)) {
        return Error("failed to run command: Process exited with status 125");
      }
      core.running = true;
      return core.container_id + "\n";
    }
    // The fake keeps one container per core and does not compare the identifier for stop, start
    // and rm. The tests check identifiers and order through the recorded texts.
    if (is("docker stop ")) {
      core.running = false;
      return arg("docker stop ") + "\n";
    }
    if (is("docker start ")) {
      core.running = true;
      return arg("docker start ") + "\n";
    }
    if (is("docker rm ")) {
      core.container_id.clear();
      core.container_image.clear();
      return arg("docker rm ") + "\n";
    }
    if (is("docker image rm ")) {
      core.images.erase(arg("docker image rm "));
      return "Untagged: " + arg("docker image rm ") + "\n";
    }
    return Error("failed to run command: Process exited with status 127");
  }

  // Records the upload, then copies the local file into the core's files. The lock is released
  // while the file is read and the transfer time passes, so uploads from several threads can run
  // side by side; the content appears on the device only at the end.
  Error FileTransferWithPasswordAuth(const std::string& username, const std::string& password,
                                     const std::string& serverAddr, const std::string& local,
                                     const std::string& remote, const std::string& type) override {
    // Called before the lock is taken, because the hook may start another install that comes back
    // into this fake. With the mutex already held, that call would block forever.
    if (before_upload_) before_upload_(serverAddr);
    std::unique_lock lock(mu_);
    calls_.push_back({serverAddr, username, password, type, local + " -> " + remote, ""});
    if (fail_upload_) return Error("failed to dial: ssh: unable to authenticate");
    if (!std::filesystem::exists(local)) return Error("failed to open local file: missing");
    // Another install's archive still waiting for its load and clean-up.
    if (cores_[serverAddr].files.count(remote)) ++overlaps_;
    lock.unlock();
    std::string content = ReadFile(local);
    std::this_thread::sleep_for(upload_time_);
    lock.lock();
    cores_[serverAddr].files[remote] = content;
    return Error();
  }

  // The lock covers the lookup only. The reference stays valid when other cores are added, since
  // map nodes do not move, but its fields must be touched only while no install is running.
  Core& core(const std::string& ip) {
    std::lock_guard lock(mu_);
    return cores_[ip + ":22"];
  }
  // Returns a copy, so callers can walk the list without holding the lock.
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls' texts without the sudo prefix, uploads as "upload L -> R".
  std::vector<std::string> Texts(const std::string& ip = "") {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (!ip.empty() && c.addr != ip + ":22") continue;
      // The min keeps substr from throwing when a recorded text is shorter than the prefix; such a
      // text comes out empty.
      out.push_back(c.kind == "cmd" ? c.text.substr(std::min(c.text.size(), CMD_PRE.size()))
                                    : c.kind + " " + c.text);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // This setter and the other ones without a lock must be called before the threads that use the
  // fake are started.
  void Fail(const std::string& cmd, const std::string& error) { fail_[cmd] = error; }
  void FailUpload() { fail_upload_ = true; }
  // A non-empty answer replaces the container query's result for every core; an empty one goes
  // back to answering from the state.
  void PsAnswer(std::string a) { ps_answer_ = std::move(a); }
  // Runs before every upload, outside the fake's lock, with the address.
  void BeforeUpload(std::function<void(const std::string&)> f) { before_upload_ = std::move(f); }
  void UploadTime(std::chrono::milliseconds t) { upload_time_ = t; }
  int Overlaps() {
    std::lock_guard lock(mu_);
    return overlaps_;
  }
  void SetScratch(std::string s) { scratch_ = std::move(s); }

 private:
  // Guards the recorded calls, the cores, the counter and the overlap count, which are changed
  // from several threads.
  std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, Core> cores_;
  std::map<std::string, std::string> fail_;
  bool fail_upload_ = false;
  std::string ps_answer_, scratch_;
  int counter_ = 0;
  // Uploads that found the remote path still occupied, meaning an earlier archive had not yet been
  // removed.
  int overlaps_ = 0;
  std::function<void(const std::string&)> before_upload_;
  std::chrono::milliseconds upload_time_{0};
};

// A TCP listener standing in for the SDK's port; counts the probes.
class PortProbe {
 public:
  // Binds to port 0 on the loopback interface, so the kernel picks a free port, and reads the
  // number back with getsockname. Connections complete in the listen queue without an accept, so
  // the SDK's probe succeeds although no thread is serving the socket.
  PortProbe() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PortProbe() { Close(); }
  // Resetting fd_ makes a second call harmless, which matters because the destructor closes again
  // after a test has done so. Once closed, probes of the port are refused.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Takes the waiting connections off the queue and returns their number, stopping after 50 ms
  // without a new one. Counting consumes them, so a call whose result is dropped serves to reset
  // the count.
  int Accepted() {
    int n = 0;
    pollfd p{fd_, POLLIN, 0};
    while (fd_ >= 0 && ::poll(&p, 1, 50) > 0) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      ::close(c);
      ++n;
    }
    return n;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback address, so that the SDK's port probe reaches the PortProbe of this process while its
// commands go to the fake.
constexpr const char* kIp = "127.0.0.1";
// Contains a blank, a quote, a semicolon and a dollar sign, characters a shell would interpret if
// the password were ever pasted into a command line.
constexpr const char* kPassword = "pa ss'w;$d";

// The staged archive's name, worked out here rather than asked of the code.
std::string Staged(const std::string& ref, const std::string& tag) {
  // The tag alone would not be unique, as two repositories can share it. Twelve hex digits of the
  // SHA-256 of the whole reference keep the names apart, giving "orb_sdk_1.0.0-" plus the digits
  // plus ".tar".
  return tag + "-" + Sha256Hex(ref).substr(0, 12) + ".tar";
}

// The names in `dir`, sorted; empty when it does not exist.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code the iterator of a missing directory is simply at its end instead of
  // throwing. The names are sorted afterwards because directory order is unspecified.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Holds one OrbSDK with its directories, fake cores, port listener and locks. The members' order
// matters: sdk_ comes last because its initialiser calls Options(), which reads the paths and the
// listener's port, and it is destroyed first for the same reason. It is also constructed before
// SetUp creates the directories.
class OrbSDKTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(share_);
    std::filesystem::create_directories(cache_);
    cores_.SetScratch(tmp_.path());
  }

  // Can be called again to build a second OrbSDK over the same directories, as after a restart.
  OrbSdkOptions Options() {
    OrbSdkOptions o;
    o.user = "user";
    o.password = kPassword;
    o.share_root = share_;
    o.cache_root = cache_;
    o.container_name = "orb_sdk";
    o.sdk_port = std::to_string(probe_.port());
    // Read through the callback each time, so a test changes the wanted image by assigning wanted_
    // without building a new SDK.
    o.sdk_image = [this] { return wanted_; };
    return o;
  }
  // Writes an archive for the reference it is asked for.
  ImageDownloader Downloader() {
    return [this](const std::string& image, const std::string& out, ImageDownload*) {
      ++downloads_;
      WriteImageArchive(out, image);
      return Error();
    };
  }

  // The expected command including its double blanks, since the texts are compared exactly. For
  // the tag orb_sdk_1.0.0, name is "orb_sdk" and ver is "1.0.0". The image reference comes last,
  // where the fake looks for it.
  std::string RunLine(const std::string& ref, const std::string& name, const std::string& ver,
                      const std::string& ip = kIp) {
    return "docker run -d --name orb_sdk --restart always --privileged --network bridge -v "
           "/mmc/data/sdk_backup:/usr/local/orb_sdk/backup -p " +
           std::to_string(probe_.port()) +
           ":5000  -p 20000-20050:20000-20050/tcp -p 20000-20050:20000-20050/udp -l "
           "orb_plugin_id=1000  -l orb_plugin_name=" +
           name + " -l orb_plugin_url=http://" + ip + ":81/docs -l orb_plugin_ver=" + ver + " " +
           ref;
  }
  // The four steps for an image the core does not have yet: query, upload, load, removal. The
  // local name carries the digest but the device path only the tag, so two references with the
  // same tag meet at one path on the device.
  std::vector<std::string> InstallTexts(const std::string& ref, const std::string& tag) {
    return {"docker image ls -aqf  \"reference=" + ref + "\" 2>/dev/null",
            "upload " + store_ + Staged(ref, tag) + " -> /home/user/" + tag + ".tar",
            "docker load -i /home/user/" + tag + ".tar", "rm -rf /home/user/" + tag + ".tar"};
  }

  static constexpr const char* kSdk = "127.0.0.1:5000/korven/orb_sdk:orb_sdk_1.0.0";
  static constexpr const char* kSdkNew = "127.0.0.1:5000/korven/orb_sdk:orb_sdk_1.1.0";
  // Another repository with the same tag as kSdk.
  static constexpr const char* kOther = "127.0.0.1:5000/other/orb_sdk:orb_sdk_1.0.0";

  TempDir tmp_;
  const std::string share_ = tmp_ / "share/";
  const std::string cache_ = tmp_ / "cache/";
  const std::string store_ = cache_ + "images/";
  PortProbe probe_;
  std::string wanted_ = kSdk;
  FakeCores cores_;
  // Passed to further OrbSDK instances in some tests, so that they take turns with sdk_ on the
  // same locks.
  EventMutexManager locks_;
  // Atomic because the downloader may run on the threads of the concurrent tests.
  std::atomic<int> downloads_{0};
  OrbSDK sdk_{Options(), cores_, locks_, Downloader()};
};

TEST(OrbSDKChecksTest, ImageReferences) {
  struct Case {
    const char* ref;
    bool ok;
  } cases[] = {
      {"127.0.0.1:5000/korven/orb_sdk:orb_sdk_1.0.0", true},
      {"registry.example.com/a/b-c_d.e", true},
      {"host/app:Tag_1.2-rc", true},
      {"app:1.2", false},            // no registry host
      {"/app:1.2", false},           // empty host
      {"ho st/app:1", false},        // blank in host
      {"host:50a/app:1", false},     // port not numeric
      {"host/App:1", false},         // upper case in repository
      {"host/app:1 2", false},       // blank in tag
      {"host/app:1;reboot", false},  // ";" in tag
      {"host/app:1/2", false},       // "/" in tag
      {"host/app:.1", false},        // tag begins with "."
      {"host/app:-1", false},        // tag begins with "-"
      {"host/app:", false},          // empty tag
      {"host/app:1$(id)", false},
      {"host/app`id`:1", false},
      {"host/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidImageReference(c.ref), c.ok) << c.ref;
  // The longest tag accepted has 128 characters; 129 is the first length refused.
  EXPECT_TRUE(ValidImageReference("h/a:" + std::string(128, 'x')));
  EXPECT_FALSE(ValidImageReference("h/a:" + std::string(129, 'x')));
}

TEST(OrbSDKChecksTest, AddressesAndTagParts) {
  for (const char* ip : {"10.0.0.5", "127.20.0.1", "255.255.255.255", "0.0.0.0"}) {
    EXPECT_TRUE(ValidIPv4(ip)) << ip;
  }
  // The form is strict: surrounding blanks, missing or extra parts and leading zeros are refused.
  // Some address parsers read "010" as octal 8, so accepting it could name a different host.
  for (const char* ip : {"", "10.0.0", "10.0.0.256", "10.0.0.5 ", "10.0.0.5;x", "a.b.c.d",
                         "10..0.5", "010.0.0.5", "::1", "10.0.0.5.6"}) {
    EXPECT_FALSE(ValidIPv4(ip)) << ip;
  }
  // The tag is split at its last underscore: "orb_sdk_1.0.0" gives "orb_sdk" and "1.0.0", not
  // "orb" and the rest. Without an underscore the whole tag serves as both parts, and a trailing
  // one leaves the version empty.
  struct Case {
    const char *tag, *name, *version;
  } cases[] = {{"orb_sdk_1.0.0", "orb_sdk", "1.0.0"},
               {"sdk_2", "sdk", "2"},
               {"1.2", "1.2", "1.2"},
               {"a_", "a", ""}};
  for (const auto& c : cases) {
    auto [name, version] = SplitSdkTag(c.tag);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(version, c.version);
  }
}

// Three checks of one core in sequence, each building on the state left by the one before: a full
// install, a run that finds nothing to do, and a run that only has to start the container.
TEST_F(OrbSDKTest, NoContainerToRunningSdkThenTwoQueriesAndAProbe) {
  LogCapture log;
  Error e = sdk_.Check_core_env(kIp);
  ASSERT_FALSE(e) << e.Message();
  std::vector<std::string> want = {"docker ps -aqf name=orb_sdk 2>/dev/null"};
  for (auto& t : InstallTexts(kSdk, "orb_sdk_1.0.0")) want.push_back(t);
  want.push_back(RunLine(kSdk, "orb_sdk", "1.0.0"));
  // Compares the whole sequence, so an extra, missing or reordered command fails the test.
  EXPECT_EQ(cores_.Texts(), want);
  EXPECT_EQ(downloads_, 1);
  EXPECT_TRUE(cores_.core(kIp).running);
  EXPECT_TRUE(cores_.core(kIp).files.empty());  // the device archive was removed
  // The archive is kept for later installs together with its record. The archive sorts first
  // because its name is a prefix of the record's name.
  EXPECT_EQ(Listing(store_), (std::vector<std::string>{Staged(kSdk, "orb_sdk_1.0.0"),
                                                       Staged(kSdk, "orb_sdk_1.0.0") + ".record"}));
  EXPECT_TRUE(std::filesystem::is_empty(share_));

  // Every command goes through sudo with the password on standard input only.
  for (const auto& c : cores_.calls()) {
    EXPECT_EQ(c.addr, std::string(kIp) + ":22");
    EXPECT_EQ(c.user, "user");
    EXPECT_EQ(c.password, kPassword);
    EXPECT_EQ(c.text.find(kPassword), std::string::npos);
    if (c.kind == "cmd") {
      EXPECT_EQ(c.input, std::string(kPassword) + "\n");
    }
  }
  const std::string text = log.Text();
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  // The log shows the docker command without the sudo prefix it is run with.
  EXPECT_EQ(text.find("sudo"), std::string::npos);
  EXPECT_NE(text.find("IP:[127.0.0.1] 执行命令:docker ps -aqf name=orb_sdk 2>/dev/null"),
            std::string::npos);
  EXPECT_NE(text.find("IP:[127.0.0.1]  执行命令:docker load -i /home/user/orb_sdk_1.0.0.tar"),
            std::string::npos);
  EXPECT_NE(text.find("IP:[127.0.0.1]  容器 orb_sdk 不存在"), std::string::npos);
  EXPECT_NE(text.find("IP:[127.0.0.1]  容器创建成功:c0ffee1\n "), std::string::npos);
  // Discards connections left from the first run, so that the count below covers the second run
  // alone.
  probe_.Accepted();

  // Second run: the container runs the wanted tag and its port answers.
  cores_.Clear();
  ASSERT_FALSE(sdk_.Check_core_env(kIp));
  EXPECT_EQ(cores_.Texts(), (std::vector<std::string>{
                                "docker ps -aqf name=orb_sdk 2>/dev/null",
                                "docker inspect -f '{{.Config.Image}}' c0ffee1 2>/dev/null"}));
  EXPECT_EQ(probe_.Accepted(), 1);
  EXPECT_EQ(downloads_, 1);

  // The SDK's port is closed: the container is started by name.
  probe_.Close();
  cores_.Clear();
  ASSERT_FALSE(sdk_.Check_core_env(kIp));
  // The two queries are followed by a single start, three calls in all: a silent port leads
  // neither to a new install nor to a new container.
  EXPECT_EQ(cores_.Texts().back(), "docker start orb_sdk");
  EXPECT_EQ(cores_.Texts().size(), 3u);
}

TEST_F(OrbSDKTest, OtherTagIsReplacedInOrder) {
  // Installs the old version first; its container is the c0ffee1 expected below.
  ASSERT_FALSE(sdk_.Check_core_env(kIp));
  // The wanted image changes; a downgrade would be handled the same way.
  wanted_ = kSdkNew;
  cores_.Clear();
  LogCapture log;
  Error e = sdk_.Check_core_env(kIp);
  ASSERT_FALSE(e) << e.Message();
  // The old parts go from the outside in: docker refuses to remove a running container, and an
  // image that a container still uses. Only then does the usual install follow.
  std::vector<std::string> want = {"docker ps -aqf name=orb_sdk 2>/dev/null",
                                   "docker inspect -f '{{.Config.Image}}' c0ffee1 2>/dev/null",
                                   "docker stop c0ffee1", "docker rm c0ffee1",
                                   std::string("docker image rm ") + kSdk};
  for (auto& t : InstallTexts(kSdkNew, "orb_sdk_1.1.0")) want.push_back(t);
  want.push_back(RunLine(kSdkNew, "orb_sdk", "1.1.0"));
  EXPECT_EQ(cores_.Texts(), want);
  EXPECT_NE(log.Text().find(
                "IP:[127.0.0.1]  SDK当前安装版本orb_sdk_1.0.0 最新版本orb_sdk_1.1.0 准备更新"),
            std::string::npos);
  EXPECT_NE(log.Text().find("IP:[127.0.0.1]  执行命令:docker stop c0ffee1"), std::string::npos);
  // The new reference has its own archive name, so the stored archive of the old version is not
  // reused for it.
  EXPECT_EQ(downloads_, 2);
}

TEST_F(OrbSDKTest, FailuresStopTheRunWithTheOperatorMessages) {
  // A null last_text leaves the last call unchecked. step is the name Check_core_env reports
  // through its second argument, separate from the message.
  struct Case {
    const char* what;
    std::function<void(FakeCores&, std::atomic<bool>& fail_download)> arrange;
    const char* message;
    const char* last_text;  // the last call that was made
    const char* step;       // the step reported as failed
  } cases[] = {
      {"download fails", [](FakeCores&, std::atomic<bool>& f) { f = true; },
       "下载镜像失败，请检查网络！",
       "docker image ls -aqf  \"reference=127.0.0.1:5000/korven/orb_sdk:orb_sdk_1.0.0\" "
       "2>/dev/null",
       "image download"},
      {"upload fails", [](FakeCores& c, std::atomic<bool>&) { c.FailUpload(); },
       "分发镜像失败，请将设备用户密码配置正确！", nullptr, "image install"},
      // The device archive is removed even after a failed load, and the
      // container is not created from a missing image.
      {"load fails",
       [](FakeCores& c, std::atomic<bool>&) {
         c.Fail("docker load -i /home/user/orb_sdk_1.0.0.tar",
                "failed to run command: Process exited with status 1");
       },
       "镜像安装失败:failed to run command: Process exited with status 1",
       "rm -rf /home/user/orb_sdk_1.0.0.tar", "image install"},
      {"container query fails",
       [](FakeCores& c, std::atomic<bool>&) {
         // A dial error is reported as step "SSH", while the same query failing with an exit
         // status, in the next case, is reported as "environment": there the connection worked and
         // the command did not.
         c.Fail("docker ps -aqf name=orb_sdk 2>/dev/null",
                "failed to dial: dial tcp 127.0.0.1:22: connect: connection refused");
       },
       "failed to dial: dial tcp 127.0.0.1:22: connect: connection refused",
       "docker ps -aqf name=orb_sdk 2>/dev/null", "SSH"},
      {"container query fails on the device",
       [](FakeCores& c, std::atomic<bool>&) {
         c.Fail("docker ps -aqf name=orb_sdk 2>/dev/null",
                "failed to run command: Process exited with status 127");
       },
       "failed to run command: Process exited with status 127",
       "docker ps -aqf name=orb_sdk 2>/dev/null", "environment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own fake, locks and SDK, so a scripted failure does not carry over to the
    // next one. The image store on disk is shared between them.
    FakeCores cores;
    cores.SetScratch(tmp_.path());
    EventMutexManager locks;
    std::atomic<bool> fail_download{false};
    OrbSDK sdk(Options(), cores, locks,
               [&](const std::string& image, const std::string& out, ImageDownload*) {
      if (fail_download) {
        // Leaves a half-written file behind, as an aborted download would, so the check at the end
        // of the loop can show that it is cleared away.
        testing::WriteFile(out, "partial");
        return Error("failed to fetch manifest: failed to fetch manifest with status code: 404");
      }
      WriteImageArchive(out, image);
      return Error();
    });
    // An earlier case may have left its archive in the store, and reusing that would skip the
    // download. Removing a file that does not exist is no error.
    std::filesystem::remove(store_ + Staged(kSdk, "orb_sdk_1.0.0"));
    c.arrange(cores, fail_download);
    std::string step;
    Error e = sdk.Check_core_env(kIp, &step);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), c.message);
    EXPECT_EQ(step, c.step);
    auto texts = cores.Texts();
    if (c.last_text) {
      EXPECT_EQ(texts.back(), c.last_text);
    }
    // Whatever step failed, no container may have been created.
    for (const auto& t : texts) EXPECT_FALSE(t.starts_with("docker run")) << t;
    for (const auto& f : Listing(store_)) {
      EXPECT_FALSE(f.ends_with(".part")) << f;  // no partial download left
    }
  }
}

// An archive is installed only when it is the one korven staged: an upload
// into the share root under the archive's name, a file put into the store by
// hand, a changed layer are all refused (with a Warning saying why) and the
// image is downloaded again; a good staged archive is reused without one.
TEST_F(OrbSDKTest, OnlyArchivesMatchingTheirRecordAreInstalled) {
  const std::string name = Staged(kSdk, "orb_sdk_1.0.0");
  // Builds a well-formed archive with the right reference but another configuration and layer. A
  // core would load it without complaint, so only the stored configuration shows which image was
  // used.
  auto planted = [&](const std::string& path) {
    testing::WriteTarFiles(path,
                           testing::ImageArchiveFiles({kSdk}, R"({"planted":true})", {"rootkit"}));
  };
  // Uploaded into the share root by any account, named like the archive and
  // tagged with the reference: never used.
  planted(share_ + name);
  LogCapture log;
  ASSERT_FALSE(sdk_.Install_image("127.0.0.1", kSdk));
  EXPECT_EQ(downloads_, 1);
  EXPECT_EQ(cores_.core("127.0.0.1").configs[kSdk], GenuineConfig(kSdk));
  EXPECT_NE(log.Text().find("IP:[127.0.0.1]  共享目录中的 " + share_ + name +
                            " 不是本机暂存的镜像归档，不予使用"),
            std::string::npos)
      << log.Text();

  // Staged and recorded: reused without a download, also by a new instance
  // (a restart) that knows nothing of it yet.
  log.Clear();
  // A different core each time, because a core that already has the image would stop at the query
  // and not touch the store.
  ASSERT_FALSE(sdk_.Install_image("127.0.0.2", kSdk));
  OrbSDK restarted(Options(), cores_, locks_, Downloader());
  ASSERT_FALSE(restarted.Install_image("127.0.0.3", kSdk));
  EXPECT_EQ(downloads_, 1);
  EXPECT_EQ(cores_.core("127.0.0.2").configs[kSdk], GenuineConfig(kSdk));
  EXPECT_EQ(cores_.core("127.0.0.3").configs[kSdk], GenuineConfig(kSdk));
  EXPECT_NE(log.Text().find("IP:[127.0.0.2]  镜像文件存在本地，不需要下载，直接分发安装"),
            std::string::npos);
  EXPECT_EQ(log.Text().find("Warning"), std::string::npos) << log.Text();

  // reason is the part of the Warning that names what did not match.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string reason;
  } cases[] = {
      {"a layer changed, same size",
       [&] {
         // Offset 3 in "layer of" is the "e", so the text becomes "layXr of". The file keeps its
         // length, and only the digest of the layer can reveal the change.
         std::string bytes = testing::ReadFile(store_ + name);
         const std::string layer = "layer of " + std::string(kSdk);
         bytes[bytes.find(layer) + 3] = 'X';
         testing::WriteFile(store_ + name, bytes);
       },
       "/layer.tar\" holds sha256:"},
      {"replaced by hand, no record",
       [&] {
         planted(store_ + name);
         std::filesystem::remove(store_ + name + ".record");
       },
       "there is no record of it"},
      {"replaced by hand, record kept", [&] { planted(store_ + name); }, "entry 1 is \""},
  };
  // Incremented before use, so the cases run on cores ending in 11, 12 and 13, which do not have
  // the image yet.
  int ip = 10;
  // Each case damages the archive that the one before caused to be downloaded again, so all of
  // them start from a good archive and record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = downloads_;
    c.arrange();
    log.Clear();
    const std::string core = "127.0.0." + std::to_string(++ip);
    Error e = sdk_.Install_image(core, kSdk);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(downloads_, before + 1);
    EXPECT_EQ(cores_.core(core).configs[kSdk], GenuineConfig(kSdk));
    const std::string text = log.Text();
    const std::string warning = "IP:[" + core + "]  镜像文件 " + store_ + name +
                                " 未通过校验，不予使用，重新下载: ";
    EXPECT_NE(text.find(warning), std::string::npos) << text;
    // Searching from the warning's position makes sure the reason belongs to this warning and does
    // not merely occur earlier in the log.
    EXPECT_NE(text.find(c.reason, text.find(warning)), std::string::npos) << text;
  }

  // Another repository with the same tag has an archive of its own.
  ASSERT_FALSE(sdk_.Install_image("127.0.0.2", kOther));
  EXPECT_TRUE(cores_.core("127.0.0.2").images.count(kOther));
  EXPECT_TRUE(std::filesystem::exists(store_ + Staged(kOther, "orb_sdk_1.0.0")));
  // An image already on the core costs one query.
  cores_.Clear();
  ASSERT_FALSE(sdk_.Install_image("127.0.0.2", kOther));
  EXPECT_EQ(cores_.Texts().size(), 1u);
}

// While one install uploads its archive, an install of another reference with
// the same tag stages its own; the first core still gets the image it asked
// for.
TEST_F(OrbSDKTest, SameTagOtherReferenceNeverReplacesAnArchiveInUse) {
  // The hook fires for uploads of the nested install too; the address test and this flag keep it
  // from starting a further one.
  bool once = true;
  Error second;
  cores_.BeforeUpload([&](const std::string& addr) {
    if (addr != std::string(kIp) + ":22" || !once) return;
    once = false;
    // Runs on the same thread in the middle of the first install, after its archive was staged and
    // before the fake reads the file. An install holding a lock that the other core also needs
    // would hang here.
    second = sdk_.Install_image("127.0.0.2", kOther);
  });
  Error first = sdk_.Install_image(kIp, kSdk);
  EXPECT_FALSE(first) << first.Message();
  EXPECT_FALSE(second) << second.Message();
  // The fake takes the reference from the archive it was given, so an archive swapped during the
  // upload would appear here as kOther.
  EXPECT_EQ(cores_.core(kIp).images, (std::set<std::string>{kSdk}));
  EXPECT_EQ(cores_.core("127.0.0.2").images, (std::set<std::string>{kOther}));
  EXPECT_EQ(downloads_, 2);
}

// Installs on one core share the device's archive path: they and the
// container's creation take turns, while other cores go on in parallel.
TEST_F(OrbSDKTest, InstallsOnOneCoreTakeTurns) {
  // A transfer that takes time gives installs without mutual exclusion a chance to collide.
  cores_.UploadTime(std::chrono::milliseconds(30));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Threads 0 to 5 share one core and alternate between kOther (even) and kSdk (odd), which use
  // the same device path. Threads 6 and 7 each have a core of their own.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const std::string ip = i < 6 ? kIp : "127.0.0." + std::to_string(i);
      if (!sdk_.Install_image(ip, i % 2 ? kSdk : kOther)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(cores_.Overlaps(), 0);
  EXPECT_EQ(cores_.core(kIp).images, (std::set<std::string>{kSdk, kOther}));
  EXPECT_TRUE(cores_.core(kIp).files.empty());

  // A check that installs waits for a running install of the same core and
  // the other way round; the second check finds the container.
  FakeCores fresh;
  fresh.SetScratch(tmp_.path());
  fresh.UploadTime(std::chrono::milliseconds(30));
  OrbSDK sdk(Options(), fresh, locks_, Downloader());
  std::atomic<int> checks_ok{0};
  std::vector<std::thread> checks;
  for (int i = 0; i < 3; ++i) {
    checks.emplace_back([&] {
      if (!sdk.Check_core_env(kIp)) ++checks_ok;
    });
  }
  for (auto& t : checks) t.join();
  EXPECT_EQ(checks_ok, 3);
  int runs = 0;
  for (const auto& t : fresh.Texts()) runs += t.starts_with("docker run ");
  // Had the checks looked for the container before waiting their turn, several could have found
  // none and each created one.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(fresh.Overlaps(), 0);
}

TEST_F(OrbSDKTest, ConcurrentInstallsDownloadOnce) {
  // peak records the highest number of downloads seen running at the same moment.
  std::atomic<int> active{0}, peak{0};
  OrbSDK slow(Options(), cores_, locks_,
              [&](const std::string& image, const std::string& out, ImageDownload*) {
    int now = ++active;
    peak = std::max(peak.load(), now);
    ++downloads_;
    // Long enough for the other threads to arrive while the first download is still running; a
    // second download would then raise peak to 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    WriteImageArchive(out, image);
    --active;
    return Error();
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 1; i <= 6; ++i) {
    // Every thread installs on a different core, so taking turns per core does not serialise them.
    // The single download has to come from coordination around the archive itself.
    threads.emplace_back([&, i] {
      if (!slow.Install_image("127.0.1." + std::to_string(i), kSdk)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(downloads_, 1);
  EXPECT_EQ(peak, 1);
  for (int i = 1; i <= 6; ++i)
    EXPECT_TRUE(cores_.core("127.0.1." + std::to_string(i)).images.count(kSdk));
}

TEST_F(OrbSDKTest, BadInputsRunNothing) {
  LogCapture log;
  // Each public operation that takes a reference has to check it on its own, since callers may
  // enter through any of them. The last entry is refused for lacking a registry host.
  for (const std::string ref :
       {"127.0.0.1:5000/korven/orb_sdk:1 2", "127.0.0.1:5000/korven/orb_sdk:1;reboot",
        "127.0.0.1:5000/korven/orb_sdk:a/b", "orb_sdk:1.0"}) {
    SCOPED_TRACE(ref);
    const std::string want = "IP:[127.0.0.1]  镜像地址错误[" + ref + "]";
    EXPECT_EQ(sdk_.Install_image(kIp, ref).Message(), want);
    EXPECT_EQ(sdk_.Create_sdk_container(kIp, ref).Message(), want);
    EXPECT_EQ(sdk_.Get_image(kIp, ref).error().Message(), want);
    EXPECT_EQ(sdk_.Remove_image(kIp, ref).Message(), want);
    EXPECT_NE(log.Text().find(want), std::string::npos);
  }
  // Addresses must be IPv4 literals, so a plain host name is refused as well. The container calls
  // below check their identifiers in the same way, the empty one included.
  EXPECT_TRUE(sdk_.Create_sdk_container("10.0.0.5;reboot", kSdk));
  EXPECT_TRUE(sdk_.Create_sdk_container("host.example", kSdk));
  EXPECT_TRUE(sdk_.Stop_container(kIp, "id; reboot"));
  EXPECT_TRUE(sdk_.Start_container(kIp, "$(id)"));
  EXPECT_TRUE(sdk_.Remove_container(kIp, ""));
  // Nothing reached the runner: the inputs were refused before a command text was sent.
  EXPECT_TRUE(cores_.calls().empty());

  // A wanted image that cannot be parsed stops the check after the query.
  wanted_ = "not-a-reference";
  EXPECT_EQ(sdk_.Check_core_env(kIp).Message(), "IP:[127.0.0.1]  镜像地址错误[not-a-reference]");
}

TEST_F(OrbSDKTest, SeveralMatchingContainersAreNoIdentifier) {
  // Two lines of output mean that the name filter matched two containers. Picking one, or pasting
  // both into the next command, could act on the wrong container.
  cores_.PsAnswer("abc123\ndef456\n");
  auto env = sdk_.Get_container_image(kIp, "orb_sdk");
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(cores_.Texts().size(), 1u);  // the inspect line was never built

  // Switches the scripted answer off, so the query is answered from the state set by hand below.
  cores_.PsAnswer("");
  cores_.core(kIp).container_id = "abc123";
  cores_.core(kIp).container_image = "orb_sdk:1.0";  // no registry host
  EXPECT_EQ(sdk_.Check_core_env(kIp).Message(), "IP:[127.0.0.1]  镜像地址错误[orb_sdk:1.0]");
}

TEST_F(OrbSDKTest, StartStopRemoveLogAndReturnFailures) {
  // Keyed by the command without its sudo prefix, the form in which the fake looks failures up.
  cores_.Fail("docker stop abc", "failed to run command: Process exited with status 1");
  LogCapture log;
  Error e = sdk_.Stop_container(kIp, "abc");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "failed to run command: Process exited with status 1");
  EXPECT_NE(log.Text().find("IP:[127.0.0.1]  执行命令失败:failed to run command"),
            std::string::npos);
  // An image may also be named by its "sha256:" identifier here, which is not a valid reference
  // with a registry host.
  EXPECT_FALSE(sdk_.Remove_image(kIp, "sha256:0123456789abcdef"));
  EXPECT_EQ(cores_.Texts().back(), "docker image rm sha256:0123456789abcdef");
  auto present = sdk_.Get_image(kIp, kSdk);
  ASSERT_TRUE(present.ok());
  // An absent image is a successful answer of false; an error is kept for a query that could not
  // be carried out.
  EXPECT_FALSE(*present);
  EXPECT_NE(log.Text().find(std::string("IP:[127.0.0.1]  镜像 ") + kSdk + " 不存在"),
            std::string::npos);
}

}  // namespace
}  // namespace korven
