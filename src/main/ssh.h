// Remote commands and file transfer on devices over SSH with password login.
//
// Every call opens its own connection, does one job and closes everything
// before it returns; nothing is pooled. The only shared state is the
// known-hosts store, which pins the host key a device showed on first contact.
// All functions and classes here may be used from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "error.h"

namespace korven {

// Host keys of devices, one set per address, persisted in OpenSSH's
// known_hosts line format ("[host]:port type base64", or "host type base64"
// for port 22) so an operator can inspect the file and drop the entry of a
// reinstalled device with `ssh-keygen -R '[host]:port' -f FILE` or an editor.
// The file is re-read whenever it changed on disk, so such an edit takes
// effect without a restart. Thread-safe.
class KnownHostsStore {
 public:
  enum class Verdict { kMatch, kAdded, kMismatch };

  // `file` empty: the store lives in memory only.
  explicit KnownHostsStore(std::string file);

  // Checks the key a device presented for `serverAddr` ("host:port"). A first
  // key for the address is recorded (and appended to the file); later keys
  // must equal a recorded one. Fails only when the file cannot be written.
  Result<Verdict> Verify(const std::string& serverAddr, const std::string& key_type,
                         const std::string& key_base64);

  const std::string& file() const { return file_; }

 private:
  struct Key {
    std::string type, base64;
  };
  void ReloadIfChangedLocked();

  const std::string file_;
  std::mutex mu_;
  std::map<std::string, std::vector<Key>> keys_;  // by host pattern
  // Identity of the file as last read, to notice edits by the operator.
  bool loaded_ = false;
  ino_t ino_ = 0;
  off_t size_ = 0;
  int64_t mtime_ns_ = -1;
};

// The two device operations. Tests and the provisioning code depend on this
// interface so that a fake or a simulated device can stand in for SSH.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs `command` in the account's shell and returns standard output and
  // standard error together in arrival order. `input` is written to the
  // command's standard input, which is then closed. A non-zero exit status or
  // a signal is an error and the output is dropped.
  virtual Result<std::string> PasswordAuth(const std::string& username, const std::string& password,
                                           const std::string& serverAddr,
                                           const std::string& command,
                                           const std::string& input) = 0;

  // `transType` "upload" copies localFilePath to remoteFilePath, "download"
  // the other way; any other value copies nothing. Files are streamed.
  virtual Error FileTransferWithPasswordAuth(const std::string& username,
                                             const std::string& password,
                                             const std::string& serverAddr,
                                             const std::string& localFilePath,
                                             const std::string& remoteFilePath,
                                             const std::string& transType) = 0;
};

// CommandRunner over libssh. Connecting (TCP, key exchange, login) is bounded
// by `connect_timeout`; a running command has no time limit (loading an image
// archive takes minutes), but TCP keep-alives notice a device that vanished.
class SshRunner : public CommandRunner {
 public:
  explicit SshRunner(KnownHostsStore& known_hosts,
                     std::chrono::seconds connect_timeout = std::chrono::seconds(15));

  Result<std::string> PasswordAuth(const std::string& username, const std::string& password,
                                   const std::string& serverAddr, const std::string& command,
                                   const std::string& input) override;
  Error FileTransferWithPasswordAuth(const std::string& username, const std::string& password,
                                     const std::string& serverAddr,
                                     const std::string& localFilePath,
                                     const std::string& remoteFilePath,
                                     const std::string& transType) override;

 private:
  KnownHostsStore& known_hosts_;
  const std::chrono::seconds connect_timeout_;
};

}  // namespace korven
