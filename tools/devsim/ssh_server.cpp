/*
 * Serves one simulated device's SSH connection from an already accepted socket. Serve counts the
 * session and starts a detached thread; Session then accepts through the device's cached bind,
 * exchanges keys, checks the password and loops over channel messages. The first exec, shell or
 * sftp request it serves ends that loop, followed by a short linger. Commands go through RunShell
 * with a ChannelHost as standard input, and file operations through SftpSession. Binds and the
 * session count are shared between threads, each under its own mutex. Detached threads keep using
 * the server and its fleet, so Drain belongs before their destruction.
 */
#include "ssh_server.h"

#define WITH_SERVER
#include <dirent.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <libssh/sftp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace korven::devsim {
namespace fs = std::filesystem;

namespace {

// Both timeouts are long because libssh reads SSH_OPTIONS_TIMEOUT through a pointer to long;
// another type would make it read the wrong bytes.
constexpr long kSessionTimeoutSeconds = 120;
constexpr long kLingerSeconds = 5;
constexpr int kStdinWaitMs = 30000;
constexpr int kMaxAuthAttempts = 6;
// Caps the buffer that one read request can make the server allocate, since the client chooses the
// length.
constexpr uint32_t kMaxRead = 64 * 1024;

// The session's standard input, read line by line as sudo and the
// interactive shell need it.
class ChannelHost : public ShellHost {
 public:
  ChannelHost(Fleet& fleet, Device& device, ssh_channel channel)
      : fleet_(fleet), device_(device), channel_(channel) {}

  // Returns a buffered line first and touches the channel only when no newline is left. For input
  // "a\nb" followed by the end of input, it returns "a", then the unterminated "b", then nullopt.
  // A trailing part without a newline is thus still delivered once.
  std::optional<std::string> ReadStdinLine() override {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (eof_) {
        if (buf_.empty()) return std::nullopt;
        std::string line = std::move(buf_);
        buf_.clear();
        return line;
      }
      char tmp[4096];
      // One read may bring several lines or part of one, so the surplus stays in buf_ for later
      // calls. A ChannelHost must therefore live as long as its input is being consumed. Once eof_
      // is set, later calls return at once instead of waiting another 30 seconds.
      int n = ssh_channel_read_timeout(channel_, tmp, sizeof tmp, 0, kStdinWaitMs);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
      } else {
        // End of input, a closed channel, or a client that never sends:
        // all read as the end of input.
        eof_ = true;
      }
    }
  }
  std::string User() const override { return fleet_.options().user; }
  std::string Password() const override { return fleet_.options().password; }
  std::optional<std::string> MapPath(const std::string& path) const override {
    return fleet_.MapDevicePath(device_, path);
  }
  bool LoadFails() const override { return device_.GetFaults().load_fail; }

 private:
  Fleet& fleet_;
  Device& device_;
  ssh_channel channel_;
  std::string buf_;
  bool eof_ = false;
};

// Sends the chunks in their recorded order, so that standard output and error keep their sequence.
// libssh may accept only part of a buffer: of 5000 bytes it might take 3000, and the loop then
// offers the remaining 2000. An error drops this chunk and all after it.
void WriteOutput(ssh_channel channel, const ShellResult& result) {
  for (const auto& chunk : result.output) {
    const char* p = chunk.text.data();
    uint32_t left = static_cast<uint32_t>(chunk.text.size());
    while (left > 0) {
      int n = chunk.is_stderr ? ssh_channel_write_stderr(channel, p, left)
                              : ssh_channel_write(channel, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<uint32_t>(n);
    }
  }
}

// Folds errno values into the few SFTP status codes; a value not listed becomes the general
// failure, and the strerror text sent beside it carries the detail.
uint32_t StatusFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return SSH_FX_NO_SUCH_FILE;
    case EACCES:
    case EPERM:
      return SSH_FX_PERMISSION_DENIED;
    case EEXIST:
      return SSH_FX_FILE_ALREADY_EXISTS;
    default:
      return SSH_FX_FAILURE;
  }
}

// Reports a fixed owner and group of 1000, so the account that runs the simulator does not show
// through. Clearing the structure first leaves the fields not named in flags at zero.
void FillAttrs(const struct stat& st, sftp_attributes_struct* a) {
  std::memset(a, 0, sizeof *a);
  a->flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS |
             SSH_FILEXFER_ATTR_ACMODTIME;
  a->size = static_cast<uint64_t>(st.st_size);
  a->uid = 1000;
  a->gid = 1000;
  a->permissions = st.st_mode;
  a->atime = static_cast<uint32_t>(st.st_atime);
  a->mtime = static_cast<uint32_t>(st.st_mtime);
}

// Makes up the attributes of a directory without asking the local file system: mode 0755, size 0
// and times at the epoch, as the stat structure starts zeroed.
void DirAttrs(sftp_attributes_struct* a) {
  struct stat st {};
  st.st_mode = S_IFDIR | 0755;
  FillAttrs(st, a);
}

// State behind one SFTP handle. libssh keeps the raw pointer as the handle's value, while files_
// owns the object; fd is -1 for a directory, which is listed by its local path instead.
struct OpenFile {
  int fd = -1;
  bool is_dir = false;
  // Set by the first ReadDir, which sends the whole listing; the next call answers with the end of
  // file.
  bool listed = false;
  bool wrote = false;
  // Sums the bytes read and written through this handle, for the log entry made on Close.
  uint64_t bytes = 0;
  std::string device_path;
  std::string local;
};

// SFTP below the home directory; everything else is refused. One member
// function per operation, found by its message type in a table.
class SftpSession {
 public:
  SftpSession(Fleet& fleet, Device& device, sftp_session sftp)
      : fleet_(fleet), device_(device), sftp_(sftp) {}
  // Closes the descriptors of handles the client left open. These get no log entry, because only
  // Close records a transfer.
  ~SftpSession() {
    for (auto& f : files_) {
      if (f->fd >= 0) ::close(f->fd);
    }
  }

  // Handles messages one at a time until libssh returns none. Handlers reply but do not free the
  // message; it is freed here after each.
  void Serve() {
    while (sftp_client_message msg = sftp_get_client_message(sftp_)) {
      Handle(msg);
      sftp_client_message_free(msg);
    }
  }

 private:
  using Handler = void (SftpSession::*)(sftp_client_message msg);
  struct Operation {
    uint8_t type;
    Handler handle;
  };

  // Looks the type up in the table and calls the member function. LSTAT shares Stat, so links are
  // followed, and both SETSTAT forms share one reply. A type without a row is answered as
  // unsupported, so a new operation needs its row here as well as its function.
  void Handle(sftp_client_message msg) {
    static const Operation kOperations[] = {
        {SSH_FXP_REALPATH, &SftpSession::RealPath}, {SSH_FXP_STAT, &SftpSession::Stat},
        {SSH_FXP_LSTAT, &SftpSession::Stat},        {SSH_FXP_FSTAT, &SftpSession::FStat},
        {SSH_FXP_OPEN, &SftpSession::Open},         {SSH_FXP_OPENDIR, &SftpSession::OpenDir},
        {SSH_FXP_READDIR, &SftpSession::ReadDir},   {SSH_FXP_READ, &SftpSession::Read},
        {SSH_FXP_WRITE, &SftpSession::Write},       {SSH_FXP_CLOSE, &SftpSession::Close},
        {SSH_FXP_SETSTAT, &SftpSession::SetStat},   {SSH_FXP_FSETSTAT, &SftpSession::SetStat},
        {SSH_FXP_REMOVE, &SftpSession::Remove},     {SSH_FXP_RMDIR, &SftpSession::RmDir},
        {SSH_FXP_MKDIR, &SftpSession::MkDir},       {SSH_FXP_RENAME, &SftpSession::Rename},
    };
    uint8_t type = sftp_client_message_get_type(msg);
    for (const auto& op : kOperations) {
      if (op.type == type) return (this->*op.handle)(msg);
    }
    sftp_reply_status(msg, SSH_FX_OP_UNSUPPORTED, "Operation unsupported");
  }

  std::string Path(sftp_client_message msg) const {
    const char* f = sftp_client_message_get_filename(msg);
    return f ? f : "";
  }

  // "/" and "/home" lie above the home directory: visible, not usable.
  bool AboveHome(const std::string& norm) const {
    // With the user "pi", home is "/home/pi". "/" and "/home" count as above it, while "/home/pi"
    // itself does not. The slash added to norm keeps a partial name such as "/ho" from matching.
    std::string home = "/home/" + fleet_.options().user;
    return norm != home && (norm == "/" || home.starts_with(norm + "/"));
  }

  OpenFile* FileOf(sftp_client_message msg) {
    return static_cast<OpenFile*>(sftp_handle(sftp_, msg->handle));
  }

  // The default argument is read at the call, so nothing that may change errno can stand between
  // the failed system call and this reply.
  void ReplyErrno(sftp_client_message msg, int err = errno) {
    sftp_reply_status(msg, StatusFromErrno(err), std::strerror(err));
  }

  // OK when `err` is 0, else the status for that errno value.
  void ReplyOutcome(sftp_client_message msg, int err) {
    if (err != 0) {
      ReplyErrno(msg, err);
    } else {
      sftp_reply_status(msg, SSH_FX_OK, nullptr);
    }
  }

  // The attributes of a stat call that returned `rc`.
  void ReplyStat(sftp_client_message msg, int rc, const struct stat& st) {
    if (rc != 0) return ReplyErrno(msg);
    sftp_attributes_struct a;
    FillAttrs(st, &a);
    sftp_reply_attr(msg, &a);
  }

  void Denied(sftp_client_message msg) {
    sftp_reply_status(msg, SSH_FX_PERMISSION_DENIED, "Permission denied");
  }

  void InvalidHandle(sftp_client_message msg) {
    sftp_reply_status(msg, SSH_FX_INVALID_HANDLE, "invalid handle");
  }

  // Opens a handle on `fd` (-1 for a directory) and answers with it.
  void ReplyHandle(sftp_client_message msg, int fd, const std::string& device_path,
                   const std::string& local) {
    auto file = std::make_unique<OpenFile>();
    file->fd = fd;
    // The sign of fd alone tells files from directories, so a caller passes -1 for a directory and
    // nothing else below zero.
    file->is_dir = fd < 0;
    file->device_path = device_path;
    file->local = local;
    // The handle stores the object's address. That address stays valid when files_ grows, because
    // the vector moves the unique_ptr and not the OpenFile.
    ssh_string handle = sftp_handle_alloc(sftp_, file.get());
    if (!handle) {
      // OpenFile has no destructor that closes its descriptor, so this path must do it before the
      // object goes away.
      if (file->fd >= 0) ::close(file->fd);
      sftp_reply_status(msg, SSH_FX_FAILURE, "too many open files");
      return;
    }
    files_.push_back(std::move(file));
    sftp_reply_handle(msg, handle);
    ssh_string_free(handle);
  }

  // Runs `call` on the local path of the message's path.
  void OnPath(sftp_client_message msg, int (*call)(const char* local)) {
    auto local = fleet_.MapDevicePath(device_, Path(msg));
    if (!local) return Denied(msg);
    int rc = call(local->c_str());
    // errno is consulted only after a failure, because a successful call may leave an old value
    // there.
    ReplyOutcome(msg, rc == 0 ? 0 : errno);
  }

  void RealPath(sftp_client_message msg) {
    sftp_attributes_struct a;
    DirAttrs(&a);
    std::string norm = fleet_.NormaliseDevicePath(Path(msg));
    // Replies with the normalised path even if nothing exists there, always with directory
    // attributes; clients use this to find their starting directory.
    sftp_reply_name(msg, norm.c_str(), &a);
  }

  void Stat(sftp_client_message msg) {
    std::string norm = fleet_.NormaliseDevicePath(Path(msg));
    // A client walking down from "/" stats each parent. These have no usable mapping, so they are
    // answered with made-up directory attributes instead of a refusal.
    if (AboveHome(norm)) {
      sftp_attributes_struct a;
      DirAttrs(&a);
      sftp_reply_attr(msg, &a);
      return;
    }
    auto local = fleet_.MapDevicePath(device_, norm);
    if (!local) return Denied(msg);
    struct stat st;
    // ReplyStat takes st by reference, so it sees what stat filled in, whichever order the
    // arguments are evaluated in.
    ReplyStat(msg, ::stat(local->c_str(), &st), st);
  }

  void FStat(sftp_client_message msg) {
    OpenFile* f = FileOf(msg);
    if (!f) return InvalidHandle(msg);
    struct stat st;
    ReplyStat(msg, f->fd >= 0 ? ::fstat(f->fd, &st) : ::stat(f->local.c_str(), &st), st);
  }

  void Open(sftp_client_message msg) {
    std::string norm = fleet_.NormaliseDevicePath(Path(msg));
    auto local = fleet_.MapDevicePath(device_, norm);
    if (!local) return Denied(msg);
    // The SFTP flags are translated one by one into those of open. A request with neither read nor
    // write set opens for reading.
    uint32_t pf = sftp_client_message_get_flags(msg);
    int flags = 0;
    if ((pf & SSH_FXF_READ) && (pf & SSH_FXF_WRITE)) {
      flags = O_RDWR;
    } else if (pf & SSH_FXF_WRITE) {
      flags = O_WRONLY;
    } else {
      flags = O_RDONLY;
    }
    if (pf & SSH_FXF_APPEND) flags |= O_APPEND;
    if (pf & SSH_FXF_CREAT) flags |= O_CREAT;
    if (pf & SSH_FXF_TRUNC) flags |= O_TRUNC;
    if (pf & SSH_FXF_EXCL) flags |= O_EXCL;
    int fd = ::open(local->c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return ReplyErrno(msg);
    // Opening a directory read-only succeeds on POSIX systems, so it must be caught here;
    // otherwise it would become a file handle whose reads fail.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      sftp_reply_status(msg, SSH_FX_FAILURE, "Is a directory");
      return;
    }
    ReplyHandle(msg, fd, norm, *local);
  }

  void OpenDir(sftp_client_message msg) {
    std::string norm = fleet_.NormaliseDevicePath(Path(msg));
    auto local = fleet_.MapDevicePath(device_, norm);
    if (!local) return Denied(msg);
    std::error_code ec;
    if (!fs::is_directory(*local, ec)) {
      sftp_reply_status(msg, SSH_FX_NO_SUCH_FILE, "No such directory");
      return;
    }
    ReplyHandle(msg, -1, norm, *local);
  }

  void ReadDir(sftp_client_message msg) {
    OpenFile* f = FileOf(msg);
    if (!f || !f->is_dir) return InvalidHandle(msg);
    if (f->listed) {
      sftp_reply_status(msg, SSH_FX_EOF, nullptr);
      return;
    }
    // Set before opendir, so a listing that fails is reported once and the next request gets the
    // end of file.
    f->listed = true;
    DIR* dir = ::opendir(f->local.c_str());
    if (!dir) return ReplyErrno(msg);
    while (struct dirent* e = ::readdir(dir)) {
      struct stat st;
      std::string p = f->local + "/" + e->d_name;
      // An entry removed between readdir and lstat is skipped, and the rest of the listing goes
      // on.
      if (::lstat(p.c_str(), &st) != 0) continue;
      sftp_attributes_struct a;
      FillAttrs(st, &a);
      // Only the type letter, size and name in this text come from the entry. Its permissions and
      // date are fixed, while the true mode and times travel in the attributes.
      std::string longname = std::string(S_ISDIR(st.st_mode) ? "d" : "-") +
                             "rw-r--r--    1 1000     1000     " + std::to_string(st.st_size) +
                             " Jan  1 00:00 " + e->d_name;
      sftp_reply_names_add(msg, e->d_name, longname.c_str(), &a);
    }
    ::closedir(dir);
    sftp_reply_names(msg);
  }

  void Read(sftp_client_message msg) {
    OpenFile* f = FileOf(msg);
    if (!f || f->fd < 0) return InvalidHandle(msg);
    // A request for 200000 bytes gets at most 65536. SFTP allows a shorter answer than asked for,
    // and the client requests the rest at the next offset.
    std::string buf(std::min(msg->len, kMaxRead), '\0');
    ssize_t n = ::pread(f->fd, buf.data(), buf.size(), static_cast<off_t>(msg->offset));
    if (n < 0) {
      ReplyErrno(msg);
    } else if (n == 0) {
      sftp_reply_status(msg, SSH_FX_EOF, nullptr);
    } else {
      f->bytes += static_cast<uint64_t>(n);
      sftp_reply_data(msg, buf.data(), static_cast<int>(n));
    }
  }

  void Write(sftp_client_message msg) {
    OpenFile* f = FileOf(msg);
    if (!f || f->fd < 0 || !msg->data) return InvalidHandle(msg);
    const char* p = static_cast<const char*>(ssh_string_data(msg->data));
    size_t left = ssh_string_len(msg->data);
    off_t off = static_cast<off_t>(msg->offset);
    // pwrite may store less than asked: if 4096 of 10000 bytes are taken, the next round writes
    // 5904 from 4096 further on. An interrupted call is repeated unchanged. Success is reported
    // only when nothing is left.
    while (left > 0) {
      ssize_t n = ::pwrite(f->fd, p, left, off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ReplyErrno(msg);
      }
      p += n;
      off += n;
      left -= static_cast<size_t>(n);
      f->bytes += static_cast<uint64_t>(n);
    }
    f->wrote = true;
    sftp_reply_status(msg, SSH_FX_OK, nullptr);
  }

  void Close(sftp_client_message msg) {
    OpenFile* f = FileOf(msg);
    if (!f) return InvalidHandle(msg);
    int rc = f->fd >= 0 ? ::close(f->fd) : 0;
    // errno is saved now because the logging and erasing below may overwrite it before the reply.
    int err = rc == 0 ? 0 : errno;
    f->fd = -1;
    if (!f->is_dir) {
      // The entry must be made before erase_if, which destroys the object f points to. Directory
      // handles are not logged.
      device_.Record({0, "sftp", f->wrote ? "upload" : "download", f->device_path,
                      std::to_string(f->bytes), rc == 0 ? 0 : 1});
    }
    // libssh has to forget the pointer before the object is freed, or a later message could still
    // resolve the handle to it.
    sftp_handle_remove(sftp_, f);
    std::erase_if(files_, [f](const std::unique_ptr<OpenFile>& x) { return x.get() == f; });
    ReplyOutcome(msg, err);
  }

  // Modes and times of uploads play no part in the simulation.
  void SetStat(sftp_client_message msg) { sftp_reply_status(msg, SSH_FX_OK, nullptr); }

  void Remove(sftp_client_message msg) { OnPath(msg, ::unlink); }
  void RmDir(sftp_client_message msg) { OnPath(msg, ::rmdir); }
  void MkDir(sftp_client_message msg) {
    OnPath(msg, [](const char* local) { return ::mkdir(local, 0755); });
  }

  void Rename(sftp_client_message msg) {
    const char* to = sftp_client_message_get_data(msg);
    auto from_local = fleet_.MapDevicePath(device_, Path(msg));
    // The message's data holds the new name. Both ends must map to a local path, so a file cannot
    // be moved out of the home directory or into it from elsewhere.
    auto to_local = to ? fleet_.MapDevicePath(device_, to) : std::nullopt;
    if (!from_local || !to_local) return Denied(msg);
    int rc = ::rename(from_local->c_str(), to_local->c_str());
    ReplyOutcome(msg, rc == 0 ? 0 : errno);
  }

  Fleet& fleet_;
  Device& device_;
  sftp_session sftp_;
  std::vector<std::unique_ptr<OpenFile>> files_;
};

// The order matters: the exit status is a request on the channel and must go out before the
// channel is closed.
void FinishChannel(ssh_channel channel, int status) {
  ssh_channel_request_send_exit_status(channel, status);
  ssh_channel_send_eof(channel);
  ssh_channel_close(channel);
}

}  // namespace

// One per device address and shared by its connections. mu lets one thread at a time use the bind
// for an accept.
struct SshServer::Bind {
  ssh_bind bind = nullptr;
  std::mutex mu;
  ~Bind() {
    if (bind) ssh_bind_free(bind);
  }
};

SshServer::SshServer(Fleet& fleet, std::function<void(Device&)> on_docker_changed)
    : fleet_(fleet), on_docker_changed_(std::move(on_docker_changed)) {
  // Sets the library up before a session thread can use it.
  ssh_init();
}

SshServer::~SshServer() = default;

SshServer::Bind* SshServer::BindFor(Device& d, std::string* error) {
  // Held while the key is read or generated, so two first connections to a device cannot each make
  // a key. A failure is not cached, and the next connection tries again. The returned pointer
  // stays valid after unlocking, as entries are not removed while the server lives.
  std::lock_guard lock(binds_mu_);
  auto it = binds_.find(d.ip);
  if (it != binds_.end()) return it->second.get();
  std::string path = fleet_.HostKeyPath(d);
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) {
      *error = "cannot generate a host key";
      return nullptr;
    }
    // The key is written beside its final name, limited to its owner and then renamed. A stop
    // halfway therefore leaves no partial key under the real name, and the old temporary file is
    // removed first.
    std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    if (ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, tmp.c_str()) != SSH_OK ||
        ::chmod(tmp.c_str(), 0600) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
      ssh_key_free(key);
      *error = "cannot write the host key " + path;
      return nullptr;
    }
  }
  auto b = std::make_unique<Bind>();
  b->bind = ssh_bind_new();
  // Keeps libssh from applying the machine's own SSH server configuration to the simulated device.
  bool process_config = false;
  ssh_bind_options_set(b->bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config);
  // The bind owns the key from here on.
  if (ssh_bind_options_set(b->bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    ssh_key_free(key);
    *error = "cannot use the host key " + path;
    return nullptr;
  }
  Bind* raw = b.get();
  binds_[d.ip] = std::move(b);
  return raw;
}

void SshServer::Serve(Device& device, int fd) {
  {
    std::lock_guard lock(sessions_mu_);
    // Counted before the thread exists, so a Drain that follows Serve at once already waits for
    // this session.
    ++sessions_;
  }
  std::thread([this, &device, fd] {
    Session(device, fd);
    // The notification happens under the lock, so a waiting Drain cannot return, and the server be
    // destroyed, while the condition variable is still in use here.
    std::lock_guard lock(sessions_mu_);
    --sessions_;
    sessions_cv_.notify_all();
  }).detach();
}

void SshServer::Drain(int seconds) {
  std::unique_lock lock(sessions_mu_);
  // Also returns when the time is up, with sessions possibly still running; the caller is not told
  // which happened.
  sessions_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return sessions_ == 0; });
}

void SshServer::Session(Device& d, int fd) {
  std::string error;
  Bind* b = BindFor(d, &error);
  if (!b) {
    Log(d.ip + ": " + error);
    ::close(fd);
    return;
  }
  ssh_session s = ssh_new();
  {
    // The lock covers the accept and not the key exchange, so a slow client does not hold up
    // others connecting to the same device.
    std::lock_guard lock(b->mu);
    if (ssh_bind_accept_fd(b->bind, s, fd) != SSH_OK) {
      ssh_free(s);
      return;
    }
  }
  long timeout = kSessionTimeoutSeconds;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  if (ssh_handle_key_exchange(s) != SSH_OK) {
    ssh_disconnect(s);
    ssh_free(s);
    return;
  }

  const FleetOptions& o = fleet_.options();
  bool authed = false;
  // Only password messages count towards the six attempts. Others, such as the "none" method
  // clients use to ask what is allowed, are answered with the password method on offer.
  for (int attempts = 0; !authed && attempts < kMaxAuthAttempts;) {
    ssh_message m = ssh_message_get(s);
    if (!m) break;
    if (ssh_message_type(m) == SSH_REQUEST_AUTH &&
        ssh_message_subtype(m) == SSH_AUTH_METHOD_PASSWORD) {
      ++attempts;
      const char* user = ssh_message_auth_user(m);
      const char* password = ssh_message_auth_password(m);
      // libssh may return null for either string, so both are checked before comparing. The fault
      // switch refuses even the right password.
      authed = user && password && o.user == user && o.password == password &&
               !d.GetFaults().ssh_refuse_password;
    }
    if (authed) {
      ssh_message_auth_reply_success(m, 0);
    } else {
      ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
      ssh_message_reply_default(m);
    }
    ssh_message_free(m);
  }
  if (!authed) {
    ssh_disconnect(s);
    ssh_free(s);
    return;
  }
  // Creates the home directory on first login, so that an upload into it finds its parent.
  if (auto home = fleet_.MapDevicePath(d, "/home/" + o.user)) {
    std::error_code ec;
    fs::create_directories(*home, ec);
  }

  ssh_channel channel = nullptr;
  // One command line under the device's docker lock, logged with the
  // password masked; its exit status.
  auto run_line = [&](ChannelHost& host, const std::string& line, const char* how) {
    ShellResult result;
    {
      // The lock is released before the callback and the output. The callback may thus take
      // docker_mu itself, and a client slow to read does not block the device's docker state. The
      // log entry is made before the output is sent, so a client that has its answer finds the
      // command already logged.
      std::lock_guard lock(d.docker_mu);
      result = RunShell(d.docker, host, line);
      d.DockerChanged();
    }
    on_docker_changed_(d);
    d.Record({0, "ssh", how, d.Redact(line, o.password), "", result.status});
    WriteOutput(channel, result);
    return result.status;
  };
  bool done = false;
  while (!done) {
    ssh_message m = ssh_message_get(s);
    if (!m) break;
    int type = ssh_message_type(m);
    int sub = ssh_message_subtype(m);
    // One session channel is accepted per connection; a further open request falls through to the
    // default refusal below.
    if (type == SSH_REQUEST_CHANNEL_OPEN && sub == SSH_CHANNEL_SESSION && !channel) {
      channel = ssh_message_channel_request_open_reply_accept(m);
      ssh_message_free(m);
      continue;
    }
    if (type != SSH_REQUEST_CHANNEL || !channel) {
      ssh_message_reply_default(m);
      ssh_message_free(m);
      continue;
    }
    // Accepted so that ordinary clients carry on, but the terminal and the variables are not used.
    if (sub == SSH_CHANNEL_REQUEST_PTY || sub == SSH_CHANNEL_REQUEST_ENV) {
      ssh_message_channel_request_reply_success(m);
      ssh_message_free(m);
      continue;
    }
    if (sub == SSH_CHANNEL_REQUEST_EXEC) {
      // The command text belongs to the message, so it is copied before the message is freed.
      std::string command =
          ssh_message_channel_request_command(m) ? ssh_message_channel_request_command(m) : "";
      ssh_message_channel_request_reply_success(m);
      ssh_message_free(m);
      // The request has already been accepted, so the client sees a command that is slow to answer
      // and not a slow login.
      if (int slow = d.GetFaults().slow_ms; slow > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(slow));
      }
      ChannelHost host(fleet_, d, channel);
      // run_line is an argument and so finishes first: all output is sent before the exit status
      // and the close.
      FinishChannel(channel, run_line(host, command, "exec"));
      done = true;
      continue;
    }
    if (sub == SSH_CHANNEL_REQUEST_SHELL) {
      // No terminal handling: one command line per input line, like a
      // shell reading a script from its standard input.
      ssh_message_channel_request_reply_success(m);
      ssh_message_free(m);
      // One host serves the whole shell, so a password line that follows a sudo command is taken
      // from the same buffer and is not run as a command. The exit status is that of the last
      // line, or 0 when there was no input.
      ChannelHost host(fleet_, d, channel);
      int status = 0;
      while (auto line = host.ReadStdinLine()) status = run_line(host, *line, "shell");
      FinishChannel(channel, status);
      done = true;
      continue;
    }
    if (sub == SSH_CHANNEL_REQUEST_SUBSYSTEM &&
        std::strcmp(ssh_message_channel_request_subsystem(m), "sftp") == 0) {
      ssh_message_channel_request_reply_success(m);
      ssh_message_free(m);
      sftp_session sftp = sftp_server_new(s, channel);
      if (sftp && sftp_server_init(sftp) == 0) {
        // The temporary lives to the end of this statement, so files left open are closed before
        // the sftp session is freed.
        SftpSession(fleet_, d, sftp).Serve();
      }
      if (sftp) sftp_server_free(sftp);
      FinishChannel(channel, 0);
      done = true;
      continue;
    }
    ssh_message_reply_default(m);
    ssh_message_free(m);
  }

  if (done) {
    // Let the client take everything and leave first.
    long linger = kLingerSeconds;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &linger);
    // Ends when the client disconnects or sends nothing for five seconds; requests arriving
    // meanwhile get the default reply.
    while (ssh_message m = ssh_message_get(s)) {
      ssh_message_reply_default(m);
      ssh_message_free(m);
    }
  }
  if (channel) ssh_channel_free(channel);
  ssh_disconnect(s);
  ssh_free(s);
}

}  // namespace korven::devsim
