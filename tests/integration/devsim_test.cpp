// korven-devsim against real clients: OpenSSH's ssh and sftp, curl, and
// plain UDP sockets.
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "Util.h"
#include "child_process.h"

namespace korven {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kDevsim = KORVEN_BUILD_DIR "/tools/devsim/korven-devsim";
// The simulator is started with it, the askpass script hands it to ssh and sftp, and `sudo -S`
// reads it from standard input. The askpass script and one remote `echo` use it without escaping,
// so it must stay free of quotes and shell characters.
constexpr const char* kPassword = "Dev-s1m-pw";
// The same reference goes into the archive's manifest and the `docker run` line, and is expected
// back from `docker load` and `docker inspect`, so these must change together.
constexpr const char* kRef = "reg.example.com/orb/sdk:orb_1.2";
// Non-default ports: a host may run its own services on 22, 80 and 81 on
// every address, which would shadow the fleet's.
constexpr int kSshPort = 22022;
constexpr int kBoardPort = 28080;
// Not passed to the simulator on its command line: it appears in the `-p` mapping of `RunLine` and
// in the URLs the tests ask.
constexpr int kSdkPort = 28181;

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so each
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// An image archive in the layout "docker load" reads, built by hand.
void WriteImageArchive(const std::string& path, const std::string& ref, bool with_layer) {
  // The layer is plain text, not a real tar; the archive only needs its digest and name to agree.
  // Deriving it from `ref` gives the same digests for the same reference.
  std::string layer = "layer bytes of " + ref;
  std::string config = R"({"architecture":"arm64","rootfs":{"type":"layers","diff_ids":["sha256:)" +
                       Sha256Hex(layer) + R"("]}})";
  // The config is named after its own digest, so its text, including the layer's digest, has to be
  // final before this line.
  std::string config_name = Sha256Hex(config) + ".json";
  std::string layer_name = Sha256Hex(layer) + "/layer.tar";
  std::string manifest = R"([{"Config":")" + config_name + R"(","RepoTags":[")" + ref +
                         R"("],"Layers":[")" + layer_name + R"("]}])";
  std::vector<std::pair<std::string, std::string>> files = {{config_name, config}};
  // The manifest names the layer either way. Leaving out only the file gives an archive that is
  // well formed but refers to something it does not hold.
  if (with_layer) files.push_back({layer_name, layer});
  files.push_back({"manifest.json", manifest});
  struct archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  // A last block size of 1 keeps libarchive from padding the end of the file to a full block.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open_filename(a, path.c_str());
  for (const auto& [name, content] : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    // In a tar the size stands in the header, ahead of the data, so it must be set before the
    // header is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the end-of-archive marker and flushes the file; only then can another program
  // read it whole.
  archive_write_close(a);
  archive_write_free(a);
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a shell line left behind. A status of -1 means the shell could not be run at all, which no
// real exit status equals, so checks for 0, 1, 7 or 255 fail on it.
struct Outcome {
  int status = -1;
  std::string output;
};

// Runs a shell line; standard output and error together.
Outcome Sh(const std::string& line) {
  auto r = RunProgram({"/bin/sh", "-c", line}, true);
  if (!r.ok()) return {};
  return {r->exit_status, r->output};
}

// One simulator process with its files in `dir`. The summary file doubles as the ready signal:
// construct, call `WaitReady`, and only then read `Summary` or use the control API. Its state
// directory outlives the object, so a second instance in the same `dir` starts from what the first
// one kept.
class Devsim {
 public:
  Devsim(const std::string& dir, const std::string& net) : dir_(dir), net_(net) {
    control_ = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
    // A summary left by an earlier instance in the same directory would make `WaitReady` report
    // success before the new process is up.
    fs::remove(dir + "/summary.json");
    proc_ =
        std::make_unique<testing::ChildProcess>(std::vector<std::string>{kDevsim,
                                                                         "--clusters",
                                                                         "1",
                                                                         "--cores",
                                                                         "2",
                                                                         "--singles",
                                                                         "1",
                                                                         "--instances",
                                                                         "3",
                                                                         "--net",
                                                                         net,
                                                                         "--password",
                                                                         kPassword,
                                                                         "--ssh-port",
                                                                         std::to_string(kSshPort),
                                                                         "--board-port",
                                                                         std::to_string(kBoardPort),
                                                                         "--control",
                                                                         control_,
                                                                         "--state",
                                                                         dir + "/state",
                                                                         "--summary-file",
                                                                         dir + "/summary.json"},
                                                dir, "devsim");
  }
  // SIGTERM lets the simulator end by itself. If it is still running after 5 seconds, the
  // destructor of `proc_` kills it, so the ports are not held by a leftover process.
  ~Devsim() {
    proc_->Signal(SIGTERM);
    proc_->WaitFor(std::chrono::seconds(5));
  }

  // The wait also ends when the process exits, so a start that fails on taken ports returns at
  // once instead of after 20 seconds. The second `running()` check then turns that case into
  // false.
  bool WaitReady() {
    return testing::WaitUntil(
               [&] { return fs::exists(dir_ + "/summary.json") || !proc_->running(); },
               std::chrono::seconds(20)) &&
           proc_->running();
  }
  json Summary() const {
    std::ifstream in(dir_ + "/summary.json");
    // With exceptions switched off, text that is not JSON gives a discarded value instead of a
    // throw.
    return json::parse(in, nullptr, false);
  }
  // GET (or another method) on the control API.
  json Control(const std::string& path, const std::string& method = "GET",
               const std::string& body = "") const {
    // The body is quoted because JSON is full of double quotes the shell would remove. `-m 5`
    // bounds the call, so a hung simulator cannot block the test.
    Outcome r = Sh("curl -s -m 5 -X " + method + (body.empty() ? "" : " -d " + Quote(body)) +
                   " http://" + control_ + path);
    return json::parse(r.output, nullptr, false);
  }
  const std::string& net() const { return net_; }

 private:
  std::string dir_, net_, control_;
  std::unique_ptr<testing::ChildProcess> proc_;
};

// All tests share one simulator, so what a test changes on a device stays for the next. They keep
// apart by device: provisioning uses the first core, SFTP and datagrams the second, passwords the
// single board. A fault switched on must be switched off again, and a new test should not disturb
// a device whose log another one checks exactly.
class DevsimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/korven-devsim-it-XXXXXX";
    // `mkdtemp` writes the unique name over the X's, which is why `tmpl` is a writable array and
    // not a pointer to a literal.
    dir_ = ::mkdtemp(tmpl);
    // OpenSSH clients take the password from this program.
    std::string askpass = dir_ + "/askpass.sh";
    // The temporary stream is destroyed at the end of the statement, so the script is complete and
    // closed before ssh runs it.
    std::ofstream(askpass) << "#!/bin/sh\necho '" << kPassword << "'\n";
    fs::permissions(askpass, fs::perms::owner_all);
    ::setenv("SSH_ASKPASS", askpass.c_str(), 1);
    ::setenv("SSH_ASKPASS_REQUIRE", "force", 1);
    // A network of its own, so parallel runs do not meet; another test may
    // hold this one's ports already (the simulator then exits at once), so
    // a few others are tried.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      // Deleting the failed instance first ends its process before the next attempt reuses the
      // directory. On the first attempt the pointer is null and nothing happens.
      delete sim_;
      // The second number of the address lies between 100 and 249. Process 1000 tries 127.200
      // first (1000 % 150 = 100), then 127.213, and so on in steps of 13 that wrap around.
      net_ = "127." + std::to_string(100 + (::getpid() + 13 * attempt) % 150);
      sim_ = new Devsim(dir_, net_);
      ready_ = sim_->WaitReady();
    }
  }
  static void TearDownTestSuite() {
    // The simulator goes first, since its output, state and summary live in the directory removed
    // below.
    delete sim_;
    sim_ = nullptr;
    fs::remove_all(dir_);
  }
  void SetUp() override {
    // The start is checked here and not in the suite set-up, so each test fails with a pointer to
    // the simulator's error output instead of reading a missing summary.
    ASSERT_TRUE(ready_) << "korven-devsim did not start; see " << dir_ << "/devsim.err";
    json s = sim_->Summary();
    // The indexes below rely on the fleet `Devsim` asks for: one cluster with two cores, and one
    // single board.
    cluster_ = s["clusters"][0]["ip"];
    core_ = s["clusters"][0]["cores"][0]["ip"];
    core2_ = s["clusters"][0]["cores"][1]["ip"];
    single_ = s["singles"][0]["ip"];
  }

  // Host keys are neither checked nor stored, since loopback addresses come back with other keys
  // in later runs. One password prompt makes a refused login end at once. LogLevel=ERROR keeps
  // ssh's notices out of the output, which several tests compare exactly. sftp spells the port
  // option `-P`, so `Sftp` has its own list.
  static std::string SshOptions() {
    return "-p " + std::to_string(kSshPort) +
           " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
           " -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1"
           " -o ConnectTimeout=10 -o LogLevel=ERROR";
  }
  // `command` on `host` through ssh, with `input` on its standard input.
  static Outcome Ssh(const std::string& host, const std::string& command,
                     const std::string& input = std::string(kPassword) + "\n") {
    // `printf %s` passes the input on unchanged, backslashes included. The pipeline's status is
    // that of its last command: the remote command's own status, 255 when ssh itself fails, or 124
    // when the 30 seconds run out.
    return Sh("printf %s " + Quote(input) + " | timeout 30 ssh " + SshOptions() + " user@" + host +
              " " + Quote(command));
  }
  // Without batch mode a failing command does not end the session or change the exit status.
  // Refused operations therefore have to be recognised by the printed text, not by `status`.
  static Outcome Sftp(const std::string& host, const std::string& batch) {
    // Batch mode (-b) forbids password logins: the commands come on stdin.
    return Sh("printf %s " + Quote(batch) + " | timeout 30 sftp -P " + std::to_string(kSshPort) +
              " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
              " -o PreferredAuthentications=password -o LogLevel=ERROR user@" +
              host);
  }
  // The arguments go through the shell, so callers quote what needs it. The status is curl's own:
  // 0 for a completed transfer whatever the HTTP code, 7 when no connection could be made.
  static Outcome Curl(const std::string& args) { return Sh("curl -s -m 5 " + args); }

  // The `docker run` line for a core's SDK, publishing the container's port 5000 on `kSdkPort`.
  // `ip` only goes into a label; which device runs the line is decided by the host given to `Ssh`.
  static std::string RunLine(const std::string& ip) {
    return std::string(
               "docker run -d --name orb_sdk --restart always --privileged --network "
               "bridge -v /mmc/data/sdk_backup:/usr/local/orb_sdk/backup -p ") +
           std::to_string(kSdkPort) +
           ":5000  -p 20000-20050:20000-20050/tcp -p 20000-20050:20000-20050/udp -l "
           "orb_plugin_id=1000  -l orb_plugin_name=orb -l orb_plugin_url=http://" +
           ip + ":81/docs -l orb_plugin_ver=1.2 " + kRef;
  }

  static inline std::string dir_, net_;
  static inline Devsim* sim_ = nullptr;
  static inline bool ready_ = false;
  std::string cluster_, core_, core2_, single_;
};

TEST_F(DevsimTest, ClusterBoardListsItsCores) {
  json s = sim_->Summary();
  // Compared as an array, so the order counts too: the cluster board, then the single one. Cores
  // are not listed as boards.
  EXPECT_EQ(s["boards"], json::array({cluster_, single_}));
  Outcome r = Curl("http://" + cluster_ + ":" + std::to_string(kBoardPort) + "/coreBoard/info");
  ASSERT_EQ(r.status, 0) << r.output;
  json j = json::parse(r.output, nullptr, false);
  ASSERT_TRUE(j["data"]["list"].is_array()) << r.output;
  ASSERT_EQ(j["data"]["list"].size(), 2u);
  const json& first = j["data"]["list"][0];
  EXPECT_EQ(first["ip"], core_);
  EXPECT_EQ(first["position"], 1);
  EXPECT_EQ(first["powerStatus"], 1);
  EXPECT_TRUE(first["deviceId"].is_string() && !first["deviceId"].get<std::string>().empty());
  EXPECT_TRUE(first["version"].is_string());

  // Switched off, the board refuses connections; switched on, it answers.
  sim_->Control("/faults/" + cluster_, "POST", R"({"board_api_down":true})");
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        // Status 7 tells a closed port from a board that answers with an error, which would still
        // give 0.
        return Curl("http://" + cluster_ + ":" + std::to_string(kBoardPort) + "/coreBoard/info")
                   .status == 7;
      },
      std::chrono::seconds(5)));
  // The board is shared with the other tests, so the switch has to go back; the wait below
  // confirms that it did.
  sim_->Control("/faults/" + cluster_, "POST", R"({"board_api_down":false})");
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        return Curl("http://" + cluster_ + ":" + std::to_string(kBoardPort) + "/coreBoard/info")
                   .status == 0;
      },
      std::chrono::seconds(5)));
}

// The provisioning path of a core with real clients: query, upload, load,
// clean-up, run; the SDK answers only once its container runs.
TEST_F(DevsimTest, ProvisioningBringsUpTheSdk) {
  const std::string sdk = "http://" + core_ + ":" + std::to_string(kSdkPort);
  EXPECT_EQ(Curl(sdk + "/dc_api/v1/list/" + core_).status, 7);  // connection refused

  Outcome ps = Ssh(core_, "sudo -S -p '' docker ps -aqf name=orb_sdk 2>/dev/null");
  EXPECT_EQ(ps.status, 0);
  // An empty list proves that no container of this name exists, not even a stopped one, because
  // `-a` includes those.
  EXPECT_EQ(ps.output, "");

  // A broken archive (its layer is missing) fails like docker does.
  WriteImageArchive(dir_ + "/broken.tar", kRef, /*with_layer=*/false);
  ASSERT_EQ(Sftp(core_, "put " + dir_ + "/broken.tar /home/user/broken.tar\n").status, 0);
  Outcome bad = Ssh(core_, "sudo -S -p '' docker load -i /home/user/broken.tar");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.output.find("/layer.tar: no such file or directory"), std::string::npos)
      << bad.output;

  WriteImageArchive(dir_ + "/orb_1.2.tar", kRef, /*with_layer=*/true);
  Outcome put = Sftp(core_, "put " + dir_ + "/orb_1.2.tar /home/user/orb_1.2.tar\n");
  ASSERT_EQ(put.status, 0) << put.output;
  Outcome load = Ssh(core_, "sudo -S -p '' docker load -i /home/user/orb_1.2.tar");
  EXPECT_EQ(load.status, 0) << load.output;
  // An exact comparison: any extra line, such as a sudo prompt, would fail it. That is why the
  // commands set an empty prompt with `-p ''`.
  EXPECT_EQ(load.output, std::string("Loaded image: ") + kRef + "\n");
  // Downloads work as well; after the clean-up the file is gone.
  Sftp(core_, "get /home/user/orb_1.2.tar " + dir_ + "/back.tar\n");
  EXPECT_EQ(ReadBytes(dir_ + "/back.tar"), ReadBytes(dir_ + "/orb_1.2.tar"));
  EXPECT_EQ(Ssh(core_, "sudo -S -p '' rm -rf /home/user/orb_1.2.tar").status, 0);
  // With the first copy removed, a file found here after the next `get` could only come from that
  // download.
  fs::remove(dir_ + "/back.tar");
  Outcome gone = Sftp(core_, "get /home/user/orb_1.2.tar " + dir_ + "/back.tar\n");
  EXPECT_FALSE(fs::exists(dir_ + "/back.tar")) << gone.output;
  Outcome image = Ssh(core_, std::string("sudo -S -p '' docker image ls -aqf  \"reference=") +
                                 kRef + "\" 2>/dev/null");
  // `regex_match` must cover the whole output, so this asks for exactly one short image id and
  // nothing else.
  EXPECT_TRUE(std::regex_match(image.output, std::regex("[0-9a-f]{12}\n"))) << image.output;

  // Loading the image alone must not open the SDK's port; only the run below does.
  EXPECT_EQ(Curl(sdk + "/dc_api/v1/list/" + core_).status, 7);
  Outcome run = Ssh(core_, "sudo -S -p '' " + RunLine(core_));
  ASSERT_EQ(run.status, 0) << run.output;
  std::string list_out;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        // Each try stores its answer, so `list_out` ends up with the one that succeeded and can be
        // parsed after the wait.
        Outcome r = Curl(sdk + "/dc_api/v1/list/" + core_);
        list_out = r.output;
        return r.status == 0;
      },
      std::chrono::seconds(5)));
  json list = json::parse(list_out, nullptr, false);
  // Three is the `--instances` value the simulator was started with.
  ASSERT_EQ(list["data"].size(), 3u) << list_out;
  for (const char* key :
       {"id", "name", "ip", "state", "index", "webrtc", "webrtc2", "api_port", "ctr_port", "adb"}) {
    EXPECT_TRUE(list["data"][0].contains(key)) << key;
  }
  EXPECT_EQ(list["data"][0]["state"], "running");

  // `docker run -d` prints the new container's id, and its first 12 characters are docker's short
  // form of it.
  Outcome inspect = Ssh(core_, "sudo -S -p '' docker inspect -f '{{.Config.Image}}' " +
                                   run.output.substr(0, 12) + " 2>/dev/null");
  EXPECT_EQ(inspect.output, std::string(kRef) + "\n");

  // The URL is in single quotes because `?` is special to the shell. In the query %2F stands for a
  // slash and %3A for a colon, so the image is reg.example.com/android:12.
  Outcome create = Curl("-X POST -H 'Content-Type: application/json' -d '{\"k\":1}' '" + sdk +
                        "/dc_api/v1/batch_create/" + core_ +
                        "/2/t/1?image_addr=reg.example.com%2Fandroid%3A12'");
  EXPECT_EQ(json::parse(create.output, nullptr, false)["code"], 200) << create.output;
  list = json::parse(Curl(sdk + "/dc_api/v1/list/" + core_).output, nullptr, false);
  // Two more were asked for on top of the three, making five. The last has index 4 and the name
  // t_5, the requested prefix with its number counted from 1.
  ASSERT_EQ(list["data"].size(), 5u);
  EXPECT_EQ(list["data"][4]["name"], "t_5");

  // Everything that reached the device is in its log, passwords excluded.
  json log = sim_->Control("/requests/" + core_)["requests"];
  bool saw_upload = false, saw_create = false;
  for (const auto& r : log) {
    // The log holds other requests as well, so `|=` keeps a flag set once any entry matches.
    saw_upload |=
        r["kind"] == "sftp" && r["method"] == "upload" && r["target"] == "/home/user/orb_1.2.tar";
    saw_create |= r["kind"] == "sdk" && r["body"] == "{\"k\":1}" &&
                  r["target"].get<std::string>().starts_with("/dc_api/v1/batch_create/");
    // Searching the whole dumped entry covers every field, not just the body.
    EXPECT_EQ(r.dump().find(kPassword), std::string::npos);
  }
  EXPECT_TRUE(saw_upload && saw_create) << log.dump();

  // Stopping the container takes the SDK away again.
  EXPECT_EQ(Ssh(core_, "sudo -S -p '' docker stop orb_sdk").status, 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return Curl(sdk + "/dc_api/v1/list/" + core_).status == 7; },
                                 std::chrono::seconds(5)));
}

TEST_F(DevsimTest, PasswordsAreChecked) {
  // sudo reads the password from standard input and refuses a wrong one.
  Outcome wrong_sudo = Ssh(single_, "sudo -S -p '' docker ps -q", "not-it\n");
  // sudo itself ends with 1 here; a failed ssh login would give 255, so the two refusals stay
  // distinguishable.
  EXPECT_EQ(wrong_sudo.status, 1);
  EXPECT_NE(wrong_sudo.output.find("incorrect password attempt"), std::string::npos);
  // unused
  Outcome piped =
      Ssh(single_, std::string("echo ") + kPassword + "|sudo -S docker ps -q 2>/dev/null", "");
  EXPECT_EQ(piped.status, 0) << piped.output;
  EXPECT_EQ(piped.output, "");

  // The device log keeps the command, never the password in it.
  json log = sim_->Control("/requests/" + single_)["requests"];
  // `back()` on an empty array is undefined, hence the fatal check first.
  ASSERT_FALSE(log.empty());
  // The piped command was the last one sent to this board, so its entry is the newest. Another
  // command on the board before the log is read would break this.
  EXPECT_EQ(log.back()["target"], "echo ******|sudo -S docker ps -q 2>/dev/null");
  EXPECT_EQ(log.dump().find(kPassword), std::string::npos);

  // The login itself is refused while the switch is on.
  sim_->Control("/faults/" + single_, "POST", R"({"ssh_refuse_password":true})");
  Outcome refused = Ssh(single_, "true");
  // 255 is ssh's own failure status: the login was refused and `true` never ran.
  EXPECT_EQ(refused.status, 255);
  EXPECT_NE(refused.output.find("Permission denied"), std::string::npos) << refused.output;
  sim_->Control("/faults/" + single_, "POST", R"({"ssh_refuse_password":false})");
  EXPECT_EQ(Ssh(single_, "true").status, 0);
}

// Each SFTP operation OpenSSH's client uses, in a session of its own and in
// order: the home directory is usable, everything above it is refused.
TEST_F(DevsimTest, SftpServesTheHomeDirectoryOnly) {
  const std::string local = dir_ + "/sftp.txt", back = dir_ + "/sftp-back.txt";
  std::ofstream(local) << "hello\n";
  struct Case {
    std::string batch;
    std::string output;  // part of what the client prints
  };
  // The cases build on each other: the first leaves d/f.txt behind, which makes `rmdir` fail in
  // the second and gives the third a file to fetch, and the last removes both. The 6 in the
  // listing is the length of "hello" with its newline.
  const Case cases[] = {
      {"mkdir d\nput " + local + " d/f.txt\nls -l d\n",
       "-rw-r--r--    1 1000     1000     6 Jan  1 00:00 f.txt"},
      {"rmdir d\n", "remote rmdir \"/home/user/d\": Failure"},  // not empty
      {"chmod 600 d/f.txt\nget d/f.txt " + back + "\n", "Fetching /home/user/d/f.txt to "},
      {"ls /\n", "remote readdir(\"/\"): Permission denied"},
      {"put " + local + " /etc/f.txt\n", "dest open \"/etc/f.txt\": Permission denied"},
      {"get /etc/passwd " + dir_ + "/passwd\n", "File \"/etc/passwd\" not found."},
      {"rm d/f.txt\nrmdir d\nls -a d\n", "Can't ls: \"/home/user/d\" not found"},
  };
  for (const auto& c : cases) {
    Outcome r = Sftp(core2_, c.batch);
    EXPECT_EQ(r.status, 0) << c.batch << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << c.batch << r.output;
  }
  EXPECT_EQ(ReadBytes(back), "hello\n");
  EXPECT_FALSE(fs::exists(dir_ + "/passwd"));
  // Uploads and downloads are in the device log with the bytes they moved.
  json log = sim_->Control("/requests/" + core2_)["requests"];
  std::vector<std::string> moved;
  for (const auto& r : log) {
    if (r["kind"] == "sftp")
      moved.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>() + " " +
                      r["body"].get<std::string>());
  }
  // Just two entries: the refused transfers to and from /etc are absent, and so are the directory
  // commands. This holds only while no other test moves files on the second core.
  EXPECT_EQ(moved, (std::vector<std::string>{"upload /home/user/d/f.txt 6",
                                             "download /home/user/d/f.txt 6"}));
}

TEST_F(DevsimTest, DatagramsAreCounted) {
  json device = sim_->Control("/devices/" + core2_);
  ASSERT_EQ(device["instances"].size(), 3u);
  std::string a = device["instances"][0]["ip"], b = device["instances"][1]["ip"];
  // The first instance's port serves for both, so the counters can tell them apart by address
  // alone.
  int port = device["instances"][0]["ctr_port"];
  // The counters belong to the shared simulator; clearing them makes the total of 3 below exact.
  sim_->Control("/datagrams", "DELETE");

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto send_to = [&](const std::string& ip, const std::string& payload) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  send_to(a, "abc");
  send_to(a, "defgh");
  // The length is given because these are raw bytes, not text.
  send_to(b, std::string("\x01\x02\x03", 3));
  ::close(fd);

  json counters;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        // UDP gives the sender no receipt, so the counters are asked until all three datagrams
        // have arrived.
        counters = sim_->Control("/datagrams");
        return counters["count"] == 3;
      },
      std::chrono::seconds(5)))
      << counters.dump();
  EXPECT_EQ(counters["instances"][a]["count"], 2);
  // Bytes add up over datagrams: 3 for "abc" and 5 for "defgh".
  EXPECT_EQ(counters["instances"][a]["bytes"], 8);
  EXPECT_EQ(counters["instances"][b]["count"], 1);
  // Two hex digits a byte, so 1, 2, 3 read 010203.
  EXPECT_EQ(counters["instances"][b]["last_hex"], "010203");
}

TEST_F(DevsimTest, HostKeySurvivesARestart) {
  // A second fleet of its own so the shared one stays up.
  std::string dir = dir_ + "/restart";
  fs::create_directories(dir);
  // The shared fleet's attempts are shifted by 0, 13, 26, 39 or 52, never by 75, so the two
  // networks always differ. Process 1000 gets 127.125 here against 127.200 there.
  std::string net = "127." + std::to_string(100 + (::getpid() + 75) % 150);
  auto key_of = [&](const std::string& host) {
    return Sh("ssh-keyscan -p " + std::to_string(kSshPort) + " -t ed25519 " + host + " 2>/dev/null")
        .output;
  };
  std::string first, second, host;
  {
    // The inner scope matters: its end stops this simulator and frees its ports before the second
    // one starts on the same network.
    Devsim sim(dir, net);
    ASSERT_TRUE(sim.WaitReady());
    host = sim.Summary()["singles"][0]["ip"];
    first = key_of(host);
  }
  {
    // The same directory means the same state directory, which is where the key can carry over.
    Devsim sim(dir, net);
    ASSERT_TRUE(sim.WaitReady());
    second = key_of(host);
  }
  // Without this, two failed scans with empty output would count as equal keys.
  EXPECT_NE(first.find("ssh-ed25519"), std::string::npos) << first;
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace korven
