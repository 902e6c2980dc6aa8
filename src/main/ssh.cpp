// SSH client on libssh: one connection per call, password login, host keys
// pinned in a known-hosts store.
#include "ssh.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "Util.h"

namespace korven {
namespace {

// One SFTP request per chunk: 64 KiB keeps a loopback upload near 60 MB/s,
// while OpenSSH's sftp-server drops the connection on writes of 256 KiB.
constexpr size_t kTransferChunk = 64 * 1024;

struct HostPort {
  std::string host, port;
};

// Splits at the colon before the port and strips the brackets of an IPv6 host. In "[::1]:22" the
// ']' is at index 4, so the host is "::1" and the port "22". A bare "::1:22" is refused because
// its first and last colon differ. An empty host or port passes through; neither is checked here.
Result<HostPort> SplitHostPort(const std::string& addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos)
      return Error(fmt::format("address {}: missing ']' in address", addr));
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Error(fmt::format("address {}: missing port in address", addr));
    }
    return HostPort{addr.substr(1, close - 1), addr.substr(close + 2)};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    return Error(fmt::format("address {}: missing port in address", addr));
  if (addr.find(':') != colon)
    return Error(fmt::format("address {}: too many colons in address", addr));
  return HostPort{addr.substr(0, colon), addr.substr(colon + 1)};
}

// The known_hosts host field for an address: bare host for port 22.
std::string HostPattern(const HostPort& hp) {
  // "device:22" gives "device" and "device:2222" gives "[device]:2222". The result must match the
  // file's host field exactly, since keys are looked up by this text.
  if (hp.port == "22") return hp.host;
  return fmt::format("[{}]:{}", hp.host, hp.port);
}

// An address that cannot be split serves as its own pattern, so a lookup still has a key. Dial
// turns such an address down before it reaches the store.
std::string HostPattern(const std::string& serverAddr) {
  auto hp = SplitHostPort(serverAddr);
  return hp.ok() ? HostPattern(*hp) : serverAddr;
}

// Joins the SFTP status with the session's own message. Both are the last error libssh stored, so
// call this right after the failing call. With a null `sftp` the code stays 0, which has no case
// below, and only the session's message is used.
std::string SftpErrorText(sftp_session sftp, ssh_session session) {
  int code = sftp ? sftp_get_error(sftp) : 0;
  const char* text = nullptr;
  switch (code) {
    case SSH_FX_EOF:
      text = "end of file";
      break;
    case SSH_FX_NO_SUCH_FILE:
      text = "file does not exist";
      break;
    case SSH_FX_PERMISSION_DENIED:
      text = "permission denied";
      break;
    case SSH_FX_FAILURE:
      text = "failure";
      break;
    case SSH_FX_BAD_MESSAGE:
      text = "bad message";
      break;
    case SSH_FX_NO_CONNECTION:
      text = "no connection";
      break;
    case SSH_FX_CONNECTION_LOST:
      text = "connection lost";
      break;
    case SSH_FX_OP_UNSUPPORTED:
      text = "operation unsupported";
      break;
    case SSH_FX_INVALID_HANDLE:
      text = "invalid handle";
      break;
    case SSH_FX_NO_SUCH_PATH:
      text = "no such path";
      break;
    case SSH_FX_FILE_ALREADY_EXISTS:
      text = "file already exists";
      break;
    case SSH_FX_WRITE_PROTECT:
      text = "write protected";
      break;
    case SSH_FX_NO_MEDIA:
      text = "no media";
      break;
    default:
      break;
  }
  std::string detail = ssh_get_error(session);
  if (text && !detail.empty()) return fmt::format("sftp: {} ({})", text, detail);
  if (text) return fmt::format("sftp: {}", text);
  return detail.empty() ? "sftp: unknown error" : detail;
}

// Keep-alives detect a device that disappeared during a long command without
// putting a limit on the command itself.
void TuneSocket(int fd) {
  // After 60 s of silence the kernel sends a probe every 10 s and gives up after 6 without an
  // answer, so a vanished peer is noticed after about 60 + 6 * 10 = 120 s.
  int one = 1, idle = 60, interval = 10, count = 6;
  // libssh applies SSH_OPTIONS_NODELAY only to sockets it opens itself; without
  // it every SFTP write waits for the delayed ACK (about 1 MB/s).
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

struct SessionDeleter {
  // The connection handed over with SSH_OPTIONS_FD: libssh never closes a
  // socket it did not open itself, so the session's owner does.
  socket_t fd = SSH_INVALID_SOCKET;
  // The order matters: disconnecting may still send a message over the socket, so the descriptor
  // is closed last.
  void operator()(ssh_session s) const {
    if (ssh_is_connected(s)) ssh_disconnect(s);
    ssh_free(s);
    if (fd != SSH_INVALID_SOCKET) ::close(fd);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;

// Channels and SFTP sessions work through the SSH session. Their owners must be declared after the
// SessionPtr, so that they are destroyed before it.
struct ChannelDeleter {
  void operator()(ssh_channel c) const {
    if (!ssh_channel_is_closed(c)) ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

struct SftpDeleter {
  void operator()(sftp_session s) const { sftp_free(s); }
};
using SftpPtr = std::unique_ptr<sftp_session_struct, SftpDeleter>;

struct SftpFileDeleter {
  // The result of the close is dropped here. Where it matters, as at the end of an upload, the
  // caller closes the file itself.
  void operator()(sftp_file f) const { sftp_close(f); }
};
using SftpFilePtr = std::unique_ptr<sftp_file_struct, SftpFileDeleter>;

// TCP, key exchange, host-key check, password login. Every failure is a dial
// failure for the caller.
Result<SessionPtr> Dial(const std::string& username, const std::string& password,
                        const std::string& serverAddr, KnownHostsStore& known_hosts,
                        std::chrono::seconds timeout) {
  // Gives each failure two texts: the full message with its prefix, and the bare reason as the
  // inner error.
  auto fail = [](const std::string& why) { return Error("failed to dial: " + why, Error(why)); };
  auto hp = SplitHostPort(serverAddr);
  if (!hp.ok()) return fail("dial tcp " + hp.error().Message());
  auto fd = DialTcp(hp->host, hp->port, timeout);
  if (!fd.ok()) return fail(fd.error().Message());
  TuneSocket(*fd);

  ssh_session raw = ssh_new();
  // No owner holds the socket yet, so this path must close it by hand. From the SessionPtr on,
  // every return closes it through the deleter.
  if (!raw) {
    ::close(*fd);
    return fail("ssh: cannot allocate a session");
  }
  SessionPtr session(raw, SessionDeleter{*fd});
  socket_t sock = *fd;
  bool no = false;
  // libssh reads this option through a pointer to long. It gets the full timeout that DialTcp was
  // also given, not what is left of it.
  long seconds = static_cast<long>(timeout.count());
  // Nothing from ~/.ssh or /etc/ssh may change how devices are reached; the
  // store's file (same format) only steers which host-key type is asked for.
  const std::string known_file = known_hosts.file().empty() ? "/dev/null" : known_hosts.file();
  // This has to be set before ssh_connect, which otherwise reads the user's and the system's
  // configuration files.
  ssh_options_set(raw, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(raw, SSH_OPTIONS_KNOWNHOSTS, known_file.c_str());
  ssh_options_set(raw, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(raw, SSH_OPTIONS_HOST, hp->host.c_str());
  ssh_options_set(raw, SSH_OPTIONS_USER, username.c_str());
  ssh_options_set(raw, SSH_OPTIONS_TIMEOUT, &seconds);
  if (ssh_options_set(raw, SSH_OPTIONS_FD, &sock) != SSH_OK) {
    return fail(fmt::format("ssh: {}", ssh_get_error(raw)));
  }
  if (ssh_connect(raw) != SSH_OK) {
    return fail(fmt::format("ssh: handshake failed: {}", ssh_get_error(raw)));
  }

  // The host key is checked between the key exchange and the login, so the password is not sent to
  // a host whose key differs from the recorded one.
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(raw, &key) != SSH_OK) {
    return fail(fmt::format("ssh: handshake failed: no host key: {}", ssh_get_error(raw)));
  }
  // libssh may return null for a type it has no name for, and a std::string must not be built from
  // null.
  std::string key_type =
      ssh_key_type_to_char(ssh_key_type(key)) ? ssh_key_type_to_char(ssh_key_type(key)) : "";
  char* b64 = nullptr;
  int exported = ssh_pki_export_pubkey_base64(key, &b64);
  // The key is freed before the export result is looked at, so the failure path needs no cleanup
  // of its own.
  ssh_key_free(key);
  if (exported != SSH_OK || !b64) {
    return fail("ssh: handshake failed: cannot read the host key");
  }
  std::string key_b64 = b64;
  // The text was allocated by libssh and must go back through its own free function, once the copy
  // is made.
  ssh_string_free_char(b64);
  auto verdict = known_hosts.Verify(serverAddr, key_type, key_b64);
  if (!verdict.ok()) return fail("ssh: handshake failed: " + verdict.error().Message());
  // Only a mismatch stops here. kMatch and kAdded both go on to the login, so a device seen for
  // the first time is accepted.
  if (*verdict == KnownHostsStore::Verdict::kMismatch) {
    return fail(fmt::format(
        "ssh: handshake failed: knownhosts: key mismatch: {} presented a {} host key that differs "
        "from the one recorded for it",
        serverAddr, key_type));
  }

  // The null user name means the one set in the options above. Anything but full success fails,
  // including a server that accepts the password but wants a further method.
  int rc = ssh_userauth_password(raw, nullptr, password.c_str());
  if (rc != SSH_AUTH_SUCCESS) {
    std::string detail = ssh_get_error(raw);
    return fail(
        fmt::format("ssh: handshake failed: ssh: unable to authenticate, attempted methods "
                    "[password], no supported methods remain{}",
                    rc == SSH_AUTH_ERROR && !detail.empty() ? ": " + detail : ""));
  }
  // Ownership of the session, and with it the socket, moves to the caller.
  return session;
}

// What one exec channel reported, filled by libssh's channel callbacks so
// standard output and standard error keep their arrival order.
struct RunState {
  std::string output;
  bool closed = false;
  // Empty until the server reports a status, which keeps "exited with 0" apart from "never said
  // how it ended".
  std::optional<int> exit_status;
  std::string exit_signal;
};

// The unnamed int tells standard error from standard output. Ignoring it puts both into one
// string. The return value is the number of bytes consumed; libssh would keep the rest buffered.
int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
  static_cast<RunState*>(user)->output.append(static_cast<const char*>(data), len);
  return static_cast<int>(len);
}
void OnClose(ssh_session, ssh_channel, void* user) { static_cast<RunState*>(user)->closed = true; }
void OnExitStatus(ssh_session, ssh_channel, int status, void* user) {
  static_cast<RunState*>(user)->exit_status = status;
}
void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* user) {
  // The placeholder keeps the string non-empty, because Exec recognises a signal by that.
  static_cast<RunState*>(user)->exit_signal = signal ? signal : "?";
}

struct EventDeleter {
  void operator()(ssh_event e) const { ssh_event_free(e); }
};

// Runs the command on an open session. Returns the combined output or the
// reason it failed (without the "failed to ..." words).
Result<std::string> Exec(ssh_session session, ssh_channel channel, const std::string& command,
                         const std::string& input) {
  RunState state;
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &state;
  callbacks.channel_data_function = OnData;
  callbacks.channel_close_function = OnClose;
  callbacks.channel_exit_status_function = OnExitStatus;
  callbacks.channel_exit_signal_function = OnExitSignal;
  // Fills in the structure's size, which libssh checks on registration. The callbacks are
  // registered before the command is requested, so that early output and an early exit status
  // reach `state`.
  ssh_callbacks_init(&callbacks);
  if (ssh_set_channel_callbacks(channel, &callbacks) != SSH_OK) {
    return Error(fmt::format("ssh: {}", ssh_get_error(session)));
  }
  if (ssh_channel_request_exec(channel, command.c_str()) != SSH_OK) {
    return Error(fmt::format("ssh: command request failed: {}", ssh_get_error(session)));
  }
  // Sends the input in pieces of at most 32768 bytes and advances by what was accepted. If each
  // piece is taken whole, 70000 bytes go out as 32768, 32768 and 4464. Empty input skips the loop
  // and goes straight to end-of-file.
  for (size_t off = 0; off < input.size();) {
    int n = ssh_channel_write(channel, input.data() + off,
                              static_cast<uint32_t>(std::min<size_t>(input.size() - off, 32768)));
    if (n == SSH_ERROR) return Error(fmt::format("ssh: writing input: {}", ssh_get_error(session)));
    off += static_cast<size_t>(n);
  }
  // Closing standard input lets commands that read it finish.
  ssh_channel_send_eof(channel);

  std::unique_ptr<ssh_event_struct, EventDeleter> event(ssh_event_new());
  if (!event || ssh_event_add_session(event.get(), session) != SSH_OK) {
    return Error("ssh: cannot poll the session");
  }
  // Each poll waits at most 1000 ms and runs the callbacks for whatever arrived. The exit status
  // alone does not end the loop, since output may still follow it; the channel's close does. There
  // is no overall limit, so a silent command goes on until it ends or the connection drops.
  while (!state.closed && !ssh_channel_is_closed(channel)) {
    if (ssh_event_dopoll(event.get(), 1000) == SSH_ERROR || !ssh_is_connected(session)) {
      std::string detail = ssh_get_error(session);
      ssh_event_remove_session(event.get(), session);
      return Error(detail.empty() ? "ssh: connection lost" : "ssh: " + detail);
    }
  }
  // The session outlives the event, which is freed on return, so it is taken out first. The error
  // path above does the same.
  ssh_event_remove_session(event.get(), session);
  // The signal is tested first, because a command killed by one normally reports no exit status
  // and would otherwise get the vaguer message below.
  if (!state.exit_signal.empty()) {
    return Error(fmt::format("Process exited with signal {}", state.exit_signal));
  }
  if (!state.exit_status) {
    return Error("wait: remote command exited without exit status or exit signal");
  }
  if (*state.exit_status != 0) {
    return Error(fmt::format("Process exited with status {}", *state.exit_status));
  }
  // A member of a local is not moved implicitly on return; without std::move the whole output
  // would be copied.
  return std::move(state.output);
}

Error Upload(ssh_session session, sftp_session sftp, const std::string& local,
             const std::string& remote) {
  // The local file is opened before the remote one, so a missing local file leaves the remote file
  // untouched. Once sftp_open has truncated the remote file, a later failure leaves it incomplete.
  ScopedFd in{::open(local.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!in.valid()) {
    std::string why = fmt::format("open {}: {}", local, ErrnoText(errno));
    return Error("failed to open local file: " + why, Error(why));
  }
  SftpFilePtr out(sftp_open(sftp, remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!out) {
    std::string why = SftpErrorText(sftp, session);
    return Error("failed to create remote file: " + why, Error(why));
  }
  std::vector<char> buf(kTransferChunk);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    // A signal interrupted the read before any data came, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string why = fmt::format("read {}: {}", local, ErrnoText(errno));
      return Error("failed to copy file content: " + why, Error(why));
    }
    if (n == 0) break;
    // One write may take less than it was offered. If 65536 bytes were read and 32768 accepted,
    // the next round sends the other 32768 from that offset.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = sftp_write(out.get(), buf.data() + off, static_cast<size_t>(n - off));
      if (w <= 0) {
        std::string why = SftpErrorText(sftp, session);
        return Error("failed to copy file content: " + why, Error(why));
      }
      off += w;
    }
  }
  // The server reports a failed final write only when the handle closes.
  sftp_file f = out.release();
  // The handle was released from its owner first, since sftp_close uses it up and the deleter
  // would otherwise close it a second time.
  if (sftp_close(f) != SSH_NO_ERROR) {
    std::string why = SftpErrorText(sftp, session);
    return Error("failed to copy file content: " + why, Error(why));
  }
  return Error();
}

// Mirrors Upload with the roles swapped. The remote file is opened first, so a missing one does
// not truncate or create the local file. A failure during the copy leaves the local file
// incomplete.
Error Download(ssh_session session, sftp_session sftp, const std::string& local,
               const std::string& remote) {
  SftpFilePtr in(sftp_open(sftp, remote.c_str(), O_RDONLY, 0));
  if (!in) {
    std::string why = SftpErrorText(sftp, session);
    return Error("failed to open remote file: " + why, Error(why));
  }
  ScopedFd out{::open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (!out.valid()) {
    std::string why = fmt::format("open {}: {}", local, ErrnoText(errno));
    return Error("failed to create local file: " + why, Error(why));
  }
  std::vector<char> buf(kTransferChunk);
  for (;;) {
    // Zero means end of file and a negative value an error. A short read is neither; the loop just
    // asks again.
    ssize_t n = sftp_read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      std::string why = SftpErrorText(sftp, session);
      return Error("failed to copy file content: " + why, Error(why));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        std::string why = fmt::format("write {}: {}", local, ErrnoText(errno));
        return Error("failed to copy file content: " + why, Error(why));
      }
      off += w;
    }
  }
  // Some file systems report a failed write only on close, so the descriptor is closed explicitly
  // and its error number checked before success is reported.
  if (int err = out.Close()) {
    std::string why = fmt::format("close {}: {}", local, ErrnoText(err));
    return Error("failed to copy file content: " + why, Error(why));
  }
  return Error();
}

}  // namespace

// ---- KnownHostsStore ----------------------------------------------------

KnownHostsStore::KnownHostsStore(std::string file) : file_(std::move(file)) {}

// Brings `keys_` in line with the file. The caller must hold `mu_`. For a store without a file
// this does nothing, so its keys stay until the process ends.
void KnownHostsStore::ReloadIfChangedLocked() {
  if (file_.empty()) return;
  struct stat st;
  if (::stat(file_.c_str(), &st) != 0) {
    // A removed file forgets every key, as an operator deleting it intends.
    if (loaded_ && ino_ != 0) keys_.clear();
    loaded_ = true;
    // Inode 0 stands for "no file". While the file stays missing, later calls see it and do not
    // clear the map again.
    ino_ = 0;
    size_ = 0;
    mtime_ns_ = -1;
    return;
  }
  // Seconds and nanoseconds go into one number, 5 s and 20 ns becoming 5000000020, so that two
  // edits within the same second can still be told apart.
  int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // An edit in place changes the size or the time; an editor that writes a new file and renames it
  // over the old one changes the inode.
  if (loaded_ && st.st_ino == ino_ && st.st_size == size_ && mtime_ns == mtime_ns_) return;
  std::ifstream in(file_);
  if (!in) return;  // unreadable for now: keep what we know
  // The map is emptied only once the file is open, then rebuilt in full, so that deleted lines
  // lose their effect.
  keys_.clear();
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string hosts, type, b64;
    // Lines with fewer than three fields are skipped. Anything after the key, such as a trailing
    // comment, is ignored.
    if (!(fields >> hosts >> type >> b64)) continue;
    // In the known_hosts format '#' starts a comment, '|' a hashed host name and '@' a marker that
    // shifts the fields. None of them gives a plain host to look up by.
    if (hosts.empty() || hosts[0] == '#' || hosts[0] == '|' || hosts[0] == '@') continue;
    // A line may name several hosts separated by commas.
    size_t start = 0;
    // "a,b" yields "a" from 0 and "b" from 2. With "a," the start reaches 2, the string's size,
    // where substr still validly returns an empty string, which is then skipped.
    while (start <= hosts.size()) {
      size_t comma = hosts.find(',', start);
      std::string host =
          hosts.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      // Keys are collected, not replaced, so a host may have several lines, for instance one for
      // each key type.
      if (!host.empty()) keys_[host].push_back(Key{type, b64});
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  loaded_ = true;
  // These values were taken before the file was read. If it changed in between, they are already
  // out of date and the next call reads it again.
  ino_ = st.st_ino;
  size_ = st.st_size;
  mtime_ns_ = mtime_ns;
}

Result<KnownHostsStore::Verdict> KnownHostsStore::Verify(const std::string& serverAddr,
                                                         const std::string& key_type,
                                                         const std::string& key_base64) {
  const std::string pattern = HostPattern(serverAddr);
  // Held through the lookup, the append and the insertion, so two threads meeting a new device at
  // once cannot both record a first key.
  std::lock_guard lock(mu_);
  ReloadIfChangedLocked();
  auto it = keys_.find(pattern);
  if (it != keys_.end() && !it->second.empty()) {
    // Type and key must both be equal. Once an address has any key, a key of another type is a
    // mismatch too and is not added; the entry has to be removed from the file first.
    for (const auto& k : it->second) {
      if (k.type == key_type && k.base64 == key_base64) return Verdict::kMatch;
    }
    return Verdict::kMismatch;
  }
  // The file is written before the map. If that fails, the key is not remembered, and the next
  // call treats the device as new and tries again.
  if (!file_.empty()) {
    std::string line = fmt::format("{} {} {}\n", pattern, key_type, key_base64);
    ScopedFd fd{::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
    if (!fd.valid()) {
      return Error(fmt::format("knownhosts: open {}: {}", file_, ErrnoText(errno)));
    }
    if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return Error(fmt::format("knownhosts: write {}: {}", file_, ErrnoText(errno)));
    }
    ::fsync(fd.get());
    // Takes the store's own append as already read, so the next call does not reload because of
    // it. Should fstat fail, the next call reads the file anew, which gives the same key without a
    // duplicate.
    struct stat st;
    if (::fstat(fd.get(), &st) == 0) {
      ino_ = st.st_ino;
      size_ = st.st_size;
      mtime_ns_ = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      loaded_ = true;
    }
  }
  keys_[pattern].push_back(Key{key_type, key_base64});
  return Verdict::kAdded;
}

// ---- SshRunner ----------------------------------------------------------

SshRunner::SshRunner(KnownHostsStore& known_hosts, std::chrono::seconds connect_timeout)
    : known_hosts_(known_hosts), connect_timeout_(connect_timeout) {}

Result<std::string> SshRunner::PasswordAuth(const std::string& username,
                                            const std::string& password,
                                            const std::string& serverAddr,
                                            const std::string& command, const std::string& input) {
  auto session = Dial(username, password, serverAddr, known_hosts_, connect_timeout_);
  if (!session.ok()) return session.error();
  ssh_session s = session->get();
  // Declared after the session, so the channel is closed and freed while the connection still
  // exists.
  ChannelPtr channel(ssh_channel_new(s));
  if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK) {
    std::string why = fmt::format("ssh: {}", ssh_get_error(s));
    return Error("failed to create session: " + why, Error(why));
  }
  auto out = Exec(s, channel.get(), command, input);
  // The prefix goes into the outer message, while Exec's own error is kept as the inner one.
  if (!out.ok()) return Error("failed to run command: " + out.error().Message(), out.error());
  return out;
}

Error SshRunner::FileTransferWithPasswordAuth(const std::string& username,
                                              const std::string& password,
                                              const std::string& serverAddr,
                                              const std::string& localFilePath,
                                              const std::string& remoteFilePath,
                                              const std::string& transType) {
  auto session = Dial(username, password, serverAddr, known_hosts_, connect_timeout_);
  if (!session.ok()) return session.error();
  ssh_session s = session->get();
  SftpPtr sftp(sftp_new(s));
  // sftp_init agrees on the protocol version with the server and must succeed before any file is
  // opened.
  if (!sftp || sftp_init(sftp.get()) != SSH_OK) {
    std::string why =
        sftp ? SftpErrorText(sftp.get(), s) : fmt::format("ssh: {}", ssh_get_error(s));
    return Error("failed to create SFTP client: " + why, Error(why));
  }
  if (transType == "upload") return Upload(s, sftp.get(), localFilePath, remoteFilePath);
  if (transType == "download") return Download(s, sftp.get(), localFilePath, remoteFilePath);
  // An unknown `transType` ends as success without a copy. The connection and SFTP setup have
  // already been made by then, so their failures are reported for it as well.
  return Error();
}

}  // namespace korven
