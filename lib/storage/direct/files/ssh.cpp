/*
 * Opens one SSH connection to a storage server and runs file and folder operations on it.
 * Sftp::open connects, proves the host key, logs in and starts two SFTP sessions: libssh2's own
 * for listings, folder creation and file kinds, and the raw one on channel two for removals and
 * renames. The public operations start with lock_session(), because both sessions share one SSH
 * session that only one thread may use at a time. A background thread keeps an idle connection
 * alive under the same mutex, and the destructor stops it before taking anything down.
 */
#include "storage/direct/files/ssh.hpp"

#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "base/encoding.hpp"

namespace kw_storage::direct::files {
namespace {

using Clock = std::chrono::steady_clock;

// libssh2_init must not run concurrently; the initialisation of a static local happens once, and
// other threads wait for it.
void library_init() {
  static const int once = libssh2_init(0);
  (void)once;
}

// A TCP connection to the first address of host:port that answers before the limit runs out.
int connect_tcp(const std::string& host, std::uint16_t port, Clock::duration limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return -1;
  // One deadline covers all addresses, counted from after the name lookup. With a limit of 10 s, a
  // first address that fails after 4 s leaves 6 s for the next, and one that never answers leaves
  // nothing.
  const auto deadline = Clock::now() + limit;
  int result = -1;
  for (auto* a = list; a && result < 0; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and poll can limit the wait.
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      // A socket also becomes writable when its connection attempt fails; only SO_ERROR tells the
      // two apart.
      if (left > 0 && poll(&p, 1, static_cast<int>(left)) == 1 &&
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        rc = 0;
      }
    }
    if (rc == 0) {
      int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      // A silent peer is given up after about 30 + 3 × 10 = 60 seconds: the first probe goes out
      // after 30 idle seconds, and three unanswered ones end the connection.
      int on = 1, idle = 30, interval = 10, count = 3;
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      result = fd;
    } else {
      close(fd);
    }
    if (Clock::now() >= deadline) break;
  }
  freeaddrinfo(list);
  return result;
}

// Closes a remote file or folder handle when the operation ends, whatever happened.
struct HandleGuard {
  LIBSSH2_SFTP_HANDLE* h;
  ~HandleGuard() {
    if (h) libssh2_sftp_close_handle(h);
  }
};

// Must be asked right after the failed call, as the next SFTP call replaces the last error. The
// status is looked at only when rc says that the server itself answered with one.
bool missing(LIBSSH2_SFTP* sftp, int rc) {
  return rc == LIBSSH2_ERROR_SFTP_PROTOCOL && libssh2_sftp_last_error(sftp) == LIBSSH2_FX_NO_SUCH_FILE;
}

}  // namespace

// Gives the form OpenSSH prints, without padding: 32 bytes make 44 base64 characters, the last of
// them "=", so 43 remain after the prefix.
std::string fingerprint_text(std::span<const std::uint8_t, 32> sha256) {
  auto b64 = kw_base::encoding::base64(sha256);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return fmt::format("SHA256:{}", b64);
}

// Compares the text exactly, so a configured fingerprint that still has its "=" does not match.
bool host_key_matches(std::span<const std::uint8_t, 32> sha256, std::string_view configured) {
  return fingerprint_text(sha256) == configured;
}

// Splits at the first bar: "bob|SHA256:abc" gives the login "bob" and the fingerprint
// "SHA256:abc". Only the prefix is checked here; a fingerprint of the wrong length fails later,
// when it is compared with the host key.
std::optional<SftpUser> split_sftp_user(std::string_view user) {
  auto bar = user.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto fp = user.substr(bar + 1);
  if (fp.size() < 7 || !fp.starts_with("SHA256:")) return std::nullopt;
  return SftpUser{std::string(user.substr(0, bar)), std::string(fp)};
}

Result<std::unique_ptr<Sftp>> Sftp::open(const Address& address, std::string_view folder, const SftpUser& user,
                                         const std::string& password) {
  library_init();
  // Owned from the start, so that each early return below runs the destructor, which tests which
  // parts exist before it releases them.
  std::unique_ptr<Sftp> s(new Sftp());
  s->fingerprint_ = user.fingerprint;
  s->socket_ = connect_tcp(address.host, address.port, kSshConnectLimit);
  if (s->socket_ < 0) return std::unexpected(TransferError::remote());
  s->session_ = libssh2_session_init();
  if (!s->session_) return std::unexpected(TransferError::remote());
  libssh2_session_set_blocking(s->session_, 1);
  // Limits every blocking libssh2 call on this session, including the reads and writes of channel
  // two.
  libssh2_session_set_timeout(s->session_, std::chrono::milliseconds(kSshReplyLimit).count());
  if (libssh2_session_handshake(s->session_, s->socket_) != 0) return std::unexpected(TransferError::remote());

  // The host key is proven before a single credential leaves this machine.
  const char* hash = libssh2_hostkey_hash(s->session_, LIBSSH2_HOSTKEY_HASH_SHA256);
  if (!hash) return std::unexpected(TransferError::remote());
  if (!host_key_matches(std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(hash), 32),
                        s->fingerprint_)) {
    return std::unexpected(TransferError::remote());
  }

  int rc = libssh2_userauth_password_ex(s->session_, user.login.data(), static_cast<unsigned>(user.login.size()),
                                        password.data(), static_cast<unsigned>(password.size()), nullptr);
  // Only a rejected or expired password is reported as connect(); other login failures count as
  // trouble with the server.
  if (rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED || rc == LIBSSH2_ERROR_PASSWORD_EXPIRED) {
    return std::unexpected(TransferError::connect());
  }
  if (rc != 0) return std::unexpected(TransferError::remote());

  s->sftp_ = libssh2_sftp_init(s->session_);
  if (!s->sftp_) return std::unexpected(TransferError::remote());

  s->channel_two_ = libssh2_channel_open_session(s->session_);
  if (!s->channel_two_ || libssh2_channel_subsystem(s->channel_two_, "sftp") != 0) {
    return std::unexpected(TransferError::remote());
  }
  s->raw_ = std::make_unique<raw::RawSftp>(s->channel_two_);
  auto extensions = s->raw_->start();
  if (!extensions) return std::unexpected(TransferError::remote());
  // Replacing renames depend on this extension, so a server without it is turned down now and not
  // in the middle of an operation.
  bool rename_ok = false;
  for (const auto& e : *extensions) rename_ok = rename_ok || e == raw::kPosixRename;
  if (!rename_ok) return std::unexpected(TransferError::unsupported());

  auto real = s->raw_->realpath(fmt::format("/{}", folder));
  if (!real) return std::unexpected(TransferError::remote());
  // Kept without a trailing slash because server_path() adds one. If the folder is the server's
  // root, root_ is empty.
  s->root_ = raw::strip_trailing_slashes(std::move(*real));

  libssh2_keepalive_config(s->session_, 1, static_cast<unsigned>(kSshKeepAlive.count()));
  // Started last, when all the thread uses is in place. The plain pointer stays good because
  // moving the unique_ptr does not move the object, and the destructor joins the thread.
  s->keep_alive_ = std::thread([p = s.get()] { p->keep_alive_loop(); });
  return s;
}

// The order matters: the thread uses the session, so it is joined first; raw_ goes before the
// channel it points to; channel and SFTP session go before the SSH session; the socket goes last,
// since the disconnect message still travels over it. The flag is set under the mutex so that the
// wake-up cannot fall between the thread's test and its wait.
Sftp::~Sftp() {
  {
    std::lock_guard g(wake_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (keep_alive_.joinable()) keep_alive_.join();
  raw_.reset();
  if (channel_two_) libssh2_channel_free(channel_two_);
  if (sftp_) libssh2_sftp_shutdown(sftp_);
  if (session_) {
    libssh2_session_disconnect(session_, "closing");
    libssh2_session_free(session_);
  }
  if (socket_ >= 0) close(socket_);
}

void Sftp::keep_alive_loop() {
  std::unique_lock w(wake_mutex_);
  while (!stopping_) {
    // Waiting releases wake_mutex_, which lets the destructor set the flag. A wake-up without
    // cause does no harm, as the idle time is checked below.
    wake_.wait_for(w, kSshKeepAlive);
    if (stopping_) break;
    // Only an idle connection needs it; a busy one is talking anyway.
    std::unique_lock s(session_mutex_, std::try_to_lock);
    // The idle time may be read only once the lock is held, since lock_session() writes it under
    // the same mutex. Failing to get the lock means an operation is running.
    if (!s.owns_lock() || Clock::now() - last_used_ < kSshKeepAlive) continue;
    int next = 0;
    libssh2_keepalive_send(session_, &next);
  }
}

// Takes the session mutex, notes the time for the keep-alive thread and compares the host key with
// the fingerprint again. The lock passes to the caller, who must keep it for the whole operation;
// on a mismatch it is released on return.
Result<std::unique_lock<std::mutex>> Sftp::lock_session() {
  std::unique_lock lock(session_mutex_);
  last_used_ = Clock::now();
  const char* hash = libssh2_hostkey_hash(session_, LIBSSH2_HOSTKEY_HASH_SHA256);
  if (!hash || !host_key_matches(std::span<const std::uint8_t, 32>(
                                     reinterpret_cast<const std::uint8_t*>(hash), 32), fingerprint_)) {
    return std::unexpected(TransferError::remote());
  }
  return lock;
}

// With the root "/srv/a", "b/c" becomes "/srv/a/b/c"; with the empty root, "b" becomes "/b".
std::string Sftp::server_path(std::string_view relative) const {
  std::string p = root_;
  p += '/';
  p += relative;
  return p;
}

// The caller must already hold the session lock. Links are not followed, so a link counts as Other
// even when it leads to a file or folder. `size` is written only if the server sent one and
// otherwise keeps its value.
Result<Sftp::Kind> Sftp::kind_of(const std::string& path, std::optional<std::uint64_t>* size) {
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  int rc = libssh2_sftp_stat_ex(sftp_, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_SFTP_LSTAT, &attrs);
  if (missing(sftp_, rc)) return Kind::Missing;
  if (rc != 0) return std::unexpected(TransferError::remote());
  if (size != nullptr && (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE)) *size = attrs.filesize;
  if (!(attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)) return Kind::Other;
  if (LIBSSH2_SFTP_S_ISREG(attrs.permissions)) return Kind::File;
  if (LIBSSH2_SFTP_S_ISDIR(attrs.permissions)) return Kind::Folder;
  return Kind::Other;
}

// Removals and moves go on channel two, behind the closes of the read handles it has queued or in flight (see
// RawSftp::posix_rename).
Result<void> Sftp::remove(std::string_view relative) {
  auto lock = lock_session();
  if (!lock) return std::unexpected(lock.error());
  if (!raw_->remove(server_path(relative))) return std::unexpected(TransferError::remote());
  return {};
}

Result<void> Sftp::rename(std::string_view from, std::string_view to, bool replace) {
  auto lock = lock_session();
  if (!lock) return std::unexpected(lock.error());
  const auto a = server_path(from), b = server_path(to);
  // Version 3 of the protocol has no rename flags: without replacing, the plain rename, which refuses an existing
  // destination.
  if (!(replace ? raw_->posix_rename(a, b) : raw_->rename(a, b))) return std::unexpected(TransferError::remote());
  return {};
}

Result<std::vector<std::string>> Sftp::folders() {
  auto lock = lock_session();
  if (!lock) return std::unexpected(lock.error());
  // An empty root stands for "/", which has to be spelled out here because no name is appended.
  const std::string path = root_.empty() ? "/" : root_;
  // Declared after the lock and therefore destroyed before it, so the handle is closed while the
  // session is still held.
  HandleGuard h{libssh2_sftp_open_ex(sftp_, path.data(), static_cast<unsigned>(path.size()), 0, 0,
                                     LIBSSH2_SFTP_OPENDIR)};
  if (!h.h) return std::unexpected(TransferError::remote());
  std::vector<std::string> names;
  std::vector<char> name(4096);
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    int n = libssh2_sftp_readdir_ex(h.h, name.data(), name.size(), nullptr, 0, &attrs);
    if (n == 0) break;
    // An error part way through drops the names collected so far, so a caller never takes a
    // partial list for the whole.
    if (n < 0) return std::unexpected(TransferError::remote());
    std::string entry(name.data(), static_cast<std::size_t>(n));
    // The listing's own attributes: those of the entry itself, so a link to a folder is not a folder.
    bool folder = (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && LIBSSH2_SFTP_S_ISDIR(attrs.permissions);
    if (folder && entry != "." && entry != "..") names.push_back(std::move(entry));
  }
  return names;
}

// Makes a single level and fails if the name already exists; directory() with `create` is the one
// that accepts an existing folder.
Result<void> Sftp::make_folder(std::string_view relative) {
  auto lock = lock_session();
  if (!lock) return std::unexpected(lock.error());
  const auto path = server_path(relative);
  if (libssh2_sftp_mkdir_ex(sftp_, path.data(), static_cast<unsigned>(path.size()), 0755) != 0) {
    return std::unexpected(TransferError::remote());
  }
  return {};
}

Result<void> Sftp::directory(std::string_view relative, bool create) {
  auto lock = lock_session();
  if (!lock) return std::unexpected(lock.error());
  const auto path = server_path(relative);
  auto kind = kind_of(path);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::Missing && create) {
    if (libssh2_sftp_mkdir_ex(sftp_, path.data(), static_cast<unsigned>(path.size()), 0755) != 0) {
      return std::unexpected(TransferError::remote());
    }
    // Asked again so that the check below judges what is really there after the creation.
    kind = kind_of(path);
    if (!kind) return std::unexpected(kind.error());
  }
  // Reached with Missing too when `create` is false, so an absent folder and a file in its place
  // both give a conflict.
  if (*kind != Kind::Folder) return std::unexpected(TransferError::conflict());
  return {};
}

}  // namespace kw_storage::direct::files
