// A real OpenSSH sshd on a loopback port for client tests: its own
// configuration and host key in a temporary directory, password login for a
// throwaway local account that the setup creates when it is missing.
#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "Util.h"
#include "child_process.h"
#include "test_util.h"

namespace korven::testing {

inline constexpr const char* kSshUser = "korvenssh";
// The account exists only for these tests and only this sshd lets it in.
inline constexpr const char* kSshPassword = "Pw-for-t3sts";


inline bool RunOk(const std::vector<std::string>& argv, std::string* output = nullptr) {
  auto r = RunProgram(argv, true);
  if (output && r.ok()) *output = r->output;
  return r.ok() && r->exit_status == 0;
}

// Creates the test account when missing and (re)sets its password. Returns an
// empty text on success, else what went wrong.
inline std::string EnsureSshAccount() {
  // Test processes run in parallel: useradd may lose a race to another one,
  // and chpasswd may find /etc/shadow locked for a moment.
  std::string out;
  if (::getpwnam(kSshUser) == nullptr &&
      !RunOk({"/usr/sbin/useradd", "--create-home", "--shell", "/bin/sh", kSshUser}, &out) &&
      ::getpwnam(kSshUser) == nullptr) {
    return "useradd failed: " + out;
  }
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (RunOk({"/bin/sh", "-c",
               std::string("echo '") + kSshUser + ":" + kSshPassword + "' | /usr/sbin/chpasswd"},
              &out)) {
      return "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "chpasswd failed: " + out;
}

class SshdPeer {
 public:
  // Generates a host key in `dir` unless one is there already.
  explicit SshdPeer(std::string dir, int port = 0)
      : dir_(std::move(dir)), port_(port ? port : FreeLoopbackPort()) {}

  std::string Start() {
    if (geteuid() != 0) return "sshd tests need root";
    if (std::string e = EnsureSshAccount(); !e.empty()) return e;
    std::filesystem::create_directories("/run/sshd");
    std::string key = dir_ + "/host_ed25519";
    if (!std::filesystem::exists(key)) {
      std::string out;
      if (!RunOk({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}, &out)) {
        return "ssh-keygen failed: " + out;
      }
    }
    const std::string config = dir_ + "/sshd_config";
    WriteFile(config,
              "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + key +
                  "\nPidFile " + dir_ +
                  "/sshd.pid\nPasswordAuthentication yes\nKbdInteractiveAuthentication "
                  "no\nPubkeyAuthentication no\nUsePAM no\nPermitRootLogin no\nAllowUsers " +
                  kSshUser +
                  "\nStrictModes no\nSubsystem sftp /usr/lib/openssh/sftp-server\n"
                  "MaxStartups 100\nMaxSessions 100\n");
    sshd_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-f", config, "-E", dir_ + "/sshd.log"},
        dir_, "sshd");
    bool up = WaitUntil(
        [&] {
          auto c = DialTcp("127.0.0.1", std::to_string(port_), std::chrono::milliseconds(200));
          if (c.ok()) ::close(*c);
          return c.ok() || !sshd_->running();
        },
        std::chrono::seconds(10));
    if (!up || !sshd_->running())
      return "sshd did not start: " + ChildProcess::Slurp(dir_ + "/sshd.log");
    return "";
  }
  void Stop() { sshd_.reset(); }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<ChildProcess> sshd_;
};

}  // namespace korven::testing
