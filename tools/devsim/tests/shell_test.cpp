// The device shell and simulated docker, driven with the command lines the
// management server sends.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>

#include "docker_shell.h"

namespace korven::devsim {
namespace {

namespace fs = std::filesystem;

// Stands in for an SSH session: standard input is a queue of prepared lines, and device paths map
// below a temporary directory.
class TestHost : public ShellHost {
 public:
  // An empty queue reads as the end of input at once, so a command that wants more input than the
  // test gave cannot hang.
  std::optional<std::string> ReadStdinLine() override {
    if (stdin_.empty()) return std::nullopt;
    std::string line = stdin_.front();
    stdin_.pop_front();
    return line;
  }
  std::string User() const override { return "user"; }
  std::string Password() const override { return "s3cret"; }
  std::optional<std::string> MapPath(const std::string& p) const override {
    // A relative path is taken from the home directory: "a.tar" becomes root + "/home/user/a.tar".
    // Anything outside the home, such as "/etc/hosts", gives nullopt, and so does any path
    // containing "..", even inside a file name.
    std::string full = p.starts_with("/") ? p : "/home/user/" + p;
    if (!full.starts_with("/home/user/") || full.find("..") != std::string::npos) {
      return std::nullopt;
    }
    return root + full;
  }
  bool LoadFails() const override { return load_fails; }

  void SetStdin(std::deque<std::string> lines) { stdin_ = std::move(lines); }
  bool load_fails = false;
  std::string root;  // local directory standing for the device's "/"

 private:
  std::deque<std::string> stdin_;
};

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    static const char* kHex = "0123456789abcdef";
    // The high four bits come first, so the byte 0xa7 is written as "a7".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string Gzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer in place of its
  // own format.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The whole input is compressed by one deflate call, so the buffer must hold the largest
  // possible result from the start; it is cut to the bytes really written afterwards.
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void WriteTar(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& files) {
  struct archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  // Stops libarchive from padding the last block, so the file ends where the archive does.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open_filename(a, path.c_str());
  for (const auto& [name, content] : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    // The size is part of the ustar header, so it has to be set before the header is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// An archive in the layout the server writes: config, layers, manifest.json.
struct ImageSpec {
  std::string ref = "reg.example.com/orb/sdk:orb_1.2";
  std::string layer = "layer content";
  bool gzip_layer = false;
  // A value given here goes into the config unchecked, which is how a test makes the layer
  // disagree with it.
  std::string diff_id;  // empty: the correct one
  bool drop_layer = false;
  bool drop_manifest = false;
};

// Builds the archive and returns the SHA-256 of its config, which the tests expect as the image
// id. Changing the layer changes the diff id in the config and so the image id too.
std::string WriteImage(const std::string& path, const ImageSpec& spec) {
  // The diff id is the digest of the uncompressed layer, while the layer's path below uses the
  // digest of the stored bytes. The two differ for a gzip layer, so a loader has to unpack the
  // layer before comparing.
  std::string diff = spec.diff_id.empty() ? "sha256:" + Sha256Hex(spec.layer) : spec.diff_id;
  std::string config =
      R"({"architecture":"arm64","rootfs":{"type":"layers","diff_ids":[")" + diff + R"("]}})";
  std::string blob = spec.gzip_layer ? Gzip(spec.layer) : spec.layer;
  std::string config_name = Sha256Hex(config) + ".json";
  std::string layer_name = Sha256Hex(blob) + "/layer.tar";
  std::vector<std::pair<std::string, std::string>> files = {{config_name, config}};
  // The manifest still names a dropped layer, so the load fails on the missing file and not on an
  // empty layer list.
  if (!spec.drop_layer) files.push_back({layer_name, blob});
  if (!spec.drop_manifest) {
    files.push_back({"manifest.json", R"([{"Config":")" + config_name + R"(","RepoTags":[")" +
                                          spec.ref + R"("],"Layers":[")" + layer_name + R"("]}])"});
  }
  WriteTar(path, files);
  return Sha256Hex(config);
}

// Gives each test an empty docker state and a home directory on disk, where the tests place the
// archives that docker load reads.
class DockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/devsim-shell-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ + "/home/user");
    host_.root = root_;
    docker_.seed = "10.0.0.7";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs `command` as the server does: the password on standard input.
  ShellResult Sudo(const std::string& command) {
    // Replaces whatever input was left, so each call starts with exactly one password line. The
    // empty prompt set by -p '' keeps the output down to what the command itself prints.
    host_.SetStdin({"s3cret"});
    return RunShell(docker_, host_, "sudo -S -p '' " + command);
  }
  std::string Home(const std::string& name) { return root_ + "/home/user/" + name; }

  std::string root_;
  TestHost host_;
  DockerState docker_;
};

TEST_F(DockerTest, SudoAndShellForms) {
  struct Case {
    std::string line;
    std::deque<std::string> input;
    int status;
    std::string combined;  // exact
  };
  // Each line starts from an empty docker state, so a successful ps prints nothing and the
  // expected text shows sudo's part alone. One wrong password followed by the end of input counts
  // one attempt; three wrong ones give "Sorry" only twice, because the third ends it. In the piped
  // case, standard error goes to the pipe before standard output is discarded, and echo ignores
  // its input, so just "piped" remains. "false && echo no" skips the echo and leaves status 1.
  const Case cases[] = {
      {"sudo -S -p '' docker ps -aqf name=orb_sdk", {"s3cret"}, 0, ""},
      {"sudo -S docker ps -aqf name=orb_sdk", {"s3cret"}, 0, "[sudo] password for user: "},
      {"sudo -S docker ps -aqf name=orb_sdk 2>/dev/null", {"s3cret"}, 0, ""},
      {"echo s3cret|sudo -S docker ps -aqf name=orb_sdk 2>/dev/null", {}, 0, ""},
      {"sudo -S -p '' docker ps -q",
       {"wrong"},
       1,
       "Sorry, try again.\nsudo: 1 incorrect password attempt\n"},
      {"sudo -S -p '' docker ps -q",
       {"a", "b", "c"},
       1,
       "Sorry, try again.\nSorry, try again.\nsudo: 3 incorrect password attempts\n"},
      {"sudo -S -p '' docker ps -q", {"wrong", "s3cret"}, 0, "Sorry, try again.\n"},
      {"sudo -S -p '' docker ps -q",
       {},
       1,
       "sudo: no password was provided\nsudo: a password is required\n"},
      {"sudo -S -p '' docker ps -q 2>/dev/null", {"wrong"}, 1, ""},
      {"sudo docker ps",
       {"s3cret"},
       1,
       "sudo: a terminal is required to read the password; either use the -S option to read "
       "from standard input or configure an askpass helper\nsudo: a password is required\n"},
      {"docker ps -q 2>&1 >/dev/null | echo piped", {}, 0, "piped\n"},
      {"frobnicate --now", {}, 127, "bash: line 1: frobnicate: command not found\n"},
      {"echo 'open", {}, 2, "bash: -c: line 1: unexpected EOF while looking for matching `''\n"},
      {"false || echo yes; false && echo no", {}, 1, "yes\n"},
      {"echo $HOME \"$USER\" '$HOME'", {}, 0, "/home/user user $HOME\n"},
      {"rm -rf /home/user/absent.tar", {}, 0, ""},
      {"rm /home/user/absent.tar",
       {},
       1,
       "rm: cannot remove '/home/user/absent.tar': No such file or directory\n"},
      {"sudo -S -p '' docker frob",
       {"s3cret"},
       1,
       "docker: 'frob' is not a docker command.\nSee 'docker --help'\n"},
      {"sudo -S -p '' docker ps --bogus",
       {"s3cret"},
       125,
       "unknown flag: --bogus\nSee 'docker ps --help'.\n"},
  };
  for (const auto& c : cases) {
    // Set for each case, so lines that an earlier command did not read cannot answer a later
    // prompt.
    host_.SetStdin(c.input);
    ShellResult r = RunShell(docker_, host_, c.line);
    EXPECT_EQ(r.status, c.status) << c.line;
    EXPECT_EQ(r.Combined(), c.combined) << c.line;
  }
  // Output of a command without sudo rights stays out of docker.
  host_.SetStdin({});
  ShellResult r = RunShell(docker_, host_, "docker ps");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.Stderr().starts_with("permission denied while trying to connect"));
}

// The provisioning sequence of a core, with the server's exact command lines.
TEST_F(DockerTest, SdkContainerLifecycle) {
  const std::string ref = "reg.example.com/orb/sdk:orb_1.2";
  // The doubled spaces are part of the line under test: the shell must split on runs of blanks and
  // pass no empty arguments.
  const std::string run_line =
      "docker run -d --name orb_sdk --restart always --privileged --network bridge -v "
      "/mmc/data/sdk_backup:/usr/local/orb_sdk/backup -p 81:5000  -p "
      "20000-20050:20000-20050/tcp -p 20000-20050:20000-20050/udp -l orb_plugin_id=1000  -l "
      "orb_plugin_name=orb -l orb_plugin_url=http://10.0.0.7:81/docs -l orb_plugin_ver=1.2 " +
      ref;

  EXPECT_EQ(Sudo("docker ps -aqf name=orb_sdk 2>/dev/null").Combined(), "");
  EXPECT_EQ(Sudo("docker image ls -aqf  \"reference=" + ref + "\" 2>/dev/null").Combined(), "");

  // Run before the image is loaded. Status 125 is what docker run returns for its own failure, as
  // opposed to a status from the container.
  ShellResult missing = Sudo(run_line);
  EXPECT_EQ(missing.status, 125);
  EXPECT_TRUE(missing.Stderr().starts_with("Unable to find image '" + ref + "' locally\n"));

  // The empty spec takes every default: an uncompressed layer, a correct diff id and the same
  // reference as run_line.
  std::string image_id = WriteImage(Home("orb_1.2.tar"), {});
  ShellResult load = Sudo("docker load -i /home/user/orb_1.2.tar");
  EXPECT_EQ(load.status, 0) << load.Combined();
  EXPECT_EQ(load.Combined(), "Loaded image: " + ref + "\n");
  EXPECT_EQ(Sudo("rm -rf /home/user/orb_1.2.tar").status, 0);
  EXPECT_FALSE(fs::exists(Home("orb_1.2.tar")));
  // With -q the list shows the first 12 digits of the image id, while WriteImage returned all 64.
  EXPECT_EQ(Sudo("docker image ls -aqf  \"reference=" + ref + "\" 2>/dev/null").Combined(),
            image_id.substr(0, 12) + "\n");
  // A reference with another tag is another image.
  EXPECT_EQ(Sudo("docker image ls -aqf \"reference=reg.example.com/orb/sdk:orb_1.3\"").Combined(),
            "");

  ShellResult run = Sudo(run_line);
  ASSERT_EQ(run.status, 0) << run.Combined();
  // A detached run prints the full id. The commands below use its first 12 digits, which docker
  // must accept in place of the whole.
  ASSERT_TRUE(std::regex_match(run.Combined(), std::regex("[0-9a-f]{64}\n")));
  std::string id = run.Combined().substr(0, 64);
  ASSERT_EQ(docker_.containers.size(), 1u);
  // A reference into the vector, valid only until the steps below remove the container; it is not
  // used after them.
  const Container& c = docker_.containers[0];
  EXPECT_TRUE(c.running);
  EXPECT_TRUE(c.privileged);
  EXPECT_EQ(c.restart, "always");
  EXPECT_EQ(c.network, "bridge");
  EXPECT_EQ(c.labels,
            (std::map<std::string, std::string>{{"orb_plugin_id", "1000"},
                                                {"orb_plugin_name", "orb"},
                                                {"orb_plugin_url", "http://10.0.0.7:81/docs"},
                                                {"orb_plugin_ver", "1.2"}}));
  // Each -p option is one entry, in the order given: 81 to 5000, then the tcp range and the udp
  // range. A range stays a single entry with its last port, so the count is 3 and not over a
  // hundred.
  ASSERT_EQ(c.ports.size(), 3u);
  EXPECT_EQ(c.ports[0].host_port, 81);
  EXPECT_EQ(c.ports[0].container_port, 5000);
  EXPECT_EQ(c.ports[2].proto, "udp");
  EXPECT_EQ(c.ports[2].host_port_last, 20050);

  EXPECT_EQ(Sudo("docker ps -aqf name=orb_sdk 2>/dev/null").Combined(), id.substr(0, 12) + "\n");
  EXPECT_EQ(
      Sudo("docker inspect -f '{{.Config.Image}}' " + id.substr(0, 12) + " 2>/dev/null").Combined(),
      ref + "\n");

  struct Step {
    std::string command;
    int status;
    std::string combined;  // exact, "*" prefix: only the start is compared
  };
  // The order is the test. The name is taken while the container exists, its image cannot be
  // removed, and a running container must be stopped first. Start and stop echo the argument they
  // were given, be it name or id. Once the container is gone the image can go, and removing it a
  // second time fails.
  const Step steps[] = {
      {run_line, 125,
       "*docker: Error response from daemon: Conflict. The container name \"/orb_sdk\""},
      {"docker image rm " + ref, 1,
       "*Error response from daemon: conflict: unable to remove repository reference"},
      {"docker rm orb_sdk", 1,
       "*Error response from daemon: You cannot remove a running container"},
      {"docker stop " + id.substr(0, 12), 0, id.substr(0, 12) + "\n"},
      {"docker start orb_sdk", 0, "orb_sdk\n"},
      {"docker stop " + id.substr(0, 12), 0, id.substr(0, 12) + "\n"},
      {"docker stop nosuch", 1, "Error response from daemon: No such container: nosuch\n"},
      {"docker inspect -f '{{.Config.Image}}' nosuch", 1, "Error: No such object: nosuch\n"},
      {"docker rm " + id.substr(0, 12), 0, id.substr(0, 12) + "\n"},
      {"docker image rm " + ref, 0, "Untagged: " + ref + "\nDeleted: sha256:" + image_id + "\n"},
      {"docker image rm " + ref, 1, "Error response from daemon: No such image: " + ref + "\n"},
  };
  for (const auto& s : steps) {
    ShellResult r = Sudo(s.command);
    EXPECT_EQ(r.status, s.status) << s.command;
    // The star marks a message compared only at its start, because the rest varies or does not
    // matter here; it is cut off before comparing.
    if (s.combined.starts_with("*")) {
      EXPECT_TRUE(r.Combined().starts_with(s.combined.substr(1))) << s.command << "\n"
                                                                  << r.Combined();
    } else {
      EXPECT_EQ(r.Combined(), s.combined) << s.command;
    }
  }
  // Failed steps must have left nothing behind, such as a second container from the refused run.
  EXPECT_TRUE(docker_.containers.empty());
  EXPECT_TRUE(docker_.images.empty());
}

// Several containers match the name filter: the server pastes both ids into
// the next command, whose second line is no command at all.
TEST_F(DockerTest, SeveralMatchingContainersBreakTheImageQuery) {
  // Puts the image into the state directly, as no archive is needed for this test.
  docker_.AddImage(std::string(64, 'a'), {"reg.example.com/orb/sdk:orb_1.2"}, 1);
  ASSERT_EQ(Sudo("docker run -d --name orb_sdk reg.example.com/orb/sdk:orb_1.2").status, 0);
  ASSERT_EQ(Sudo("docker run -d --name orb_sdk_old reg.example.com/orb/sdk:orb_1.2").status, 0);
  // The name filter matches part of a name, so "orb_sdk" also finds "orb_sdk_old" and two ids come
  // back, one on each line.
  std::string ids = Sudo("docker ps -aqf name=orb_sdk 2>/dev/null").Combined();
  ASSERT_TRUE(std::regex_match(ids, std::regex("[0-9a-f]{12}\n[0-9a-f]{12}\n")));
  // Drops only the final newline. The one between the ids stays and splits the next command in
  // two: inspect runs with the first id, and the second id is then run as a command of its own.
  ids.pop_back();
  ShellResult r = Sudo("docker inspect -f '{{.Config.Image}}' " + ids + " 2>/dev/null");
  // Status 127 comes from the second line. Its "command not found" message goes to /dev/null, as
  // the redirection belongs to that line, so only the image name from the first line is left in
  // the output.
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.Combined(), "reg.example.com/orb/sdk:orb_1.2\n");
  // A second container publishing the same host port cannot start.
  EXPECT_EQ(Sudo("docker run -d --name first -p 81:5000 reg.example.com/orb/sdk:orb_1.2").status,
            0);
  ShellResult clash =
      Sudo("docker run -d --name second -p 81:5000 reg.example.com/orb/sdk:orb_1.2");
  // The name "second" is free and the image exists, so only the host port 81, already held by
  // "first", can cause this failure.
  EXPECT_EQ(clash.status, 125);
  EXPECT_NE(clash.Stderr().find("port is already allocated"), std::string::npos);
}

TEST_F(DockerTest, LoadReadsTheArchive) {
  struct Case {
    std::string name;
    // Writes the archive under the path it is given, so each case controls exactly how its file is
    // damaged.
    std::function<void(const std::string&)> make;
    int status;
    std::string output;  // substring of the combined output
  };
  const Case cases[] = {
      {"valid", [](const std::string& p) { WriteImage(p, {}); }, 0,
       "Loaded image: reg.example.com/orb/sdk:orb_1.2\n"},
      {"gzip layer",
       [](const std::string& p) {
         ImageSpec s;
         // Must load like the plain layer: the diff id is still that of the uncompressed content.
         s.gzip_layer = true;
         WriteImage(p, s);
       },
       0, "Loaded image: reg.example.com/orb/sdk:orb_1.2\n"},
      {"no manifest",
       [](const std::string& p) {
         ImageSpec s;
         s.drop_manifest = true;
         WriteImage(p, s);
       },
       1, "repositories: no such file or directory"},
      {"layer missing",
       [](const std::string& p) {
         ImageSpec s;
         s.drop_layer = true;
         WriteImage(p, s);
       },
       1, "/layer.tar: no such file or directory"},
      {"layer differs from its diff id",
       [](const std::string& p) {
         ImageSpec s;
         // Has the form of a digest but does not match the layer, so the load must fail on the
         // comparison and not on the format.
         s.diff_id = "sha256:" + std::string(64, '0');
         WriteImage(p, s);
       },
       1, "invalid diffID for layer 0"},
      {"truncated",
       [](const std::string& p) {
         ImageSpec s;
         // The layer is large so that the cut at 30000 bytes falls inside its data. The config and
         // the two headers before it fill only about 1500 bytes, so they stay readable.
         s.layer = std::string(100000, 'x');
         WriteImage(p, s);
         fs::resize_file(p, 30000);
       },
       1, "unexpected EOF"},
      {"not a tar", [](const std::string& p) { std::ofstream(p) << std::string(2048, 'z'); }, 1,
       "invalid tar header"},
  };
  for (const auto& c : cases) {
    // A fresh state for each case makes the image count below exact: one after a successful load,
    // none after a failed one. A partly read archive must not leave an image behind.
    docker_ = DockerState{};
    c.make(Home("img.tar"));
    ShellResult r = Sudo("docker load -i /home/user/img.tar");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.Combined();
    EXPECT_NE(r.Combined().find(c.output), std::string::npos) << c.name << ": " << r.Combined();
    EXPECT_EQ(docker_.images.size(), c.status == 0 ? 1u : 0u) << c.name;
  }

  ShellResult absent = Sudo("docker load -i /home/user/none.tar");
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.Combined(), "open /home/user/none.tar: no such file or directory\n");

  // The switch makes a good archive fail.
  WriteImage(Home("img.tar"), {});
  // The archive is the same as in the valid case, so the failure can come only from the switch.
  host_.load_fails = true;
  EXPECT_EQ(Sudo("docker load -i /home/user/img.tar").status, 1);
  // Switched off again, because the loads below have to succeed.
  host_.load_fails = false;

  // Loading another image under a known tag moves the tag.
  docker_ = DockerState{};
  // Both archives carry the default reference but hold different layers, so their image ids differ
  // and the second load has to take the tag from the first.
  std::string first = WriteImage(Home("a.tar"), {});
  ASSERT_EQ(Sudo("docker load -i /home/user/a.tar").status, 0);
  ImageSpec other;
  other.layer = "other layer";
  WriteImage(Home("b.tar"), other);
  ShellResult moved = Sudo("docker load -i /home/user/b.tar");
  EXPECT_EQ(moved.status, 0);
  EXPECT_NE(moved.Combined().find("renaming the old one with ID sha256:" + first),
            std::string::npos)
      << moved.Combined();
  // The first image loses its tag but is not deleted.
  EXPECT_EQ(docker_.images.size(), 2u);
}

}  // namespace
}  // namespace korven::devsim
