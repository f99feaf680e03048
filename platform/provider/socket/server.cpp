/*
 * Accepts connections on a Unix socket and answers one request on each. `start` makes sure no one
 * else is serving, binds the path and builds the Server, whose thread waits on both the listener
 * and a wake pipe. Each accepted connection goes to `serve` through the `spawn` option or on a
 * detached thread. Destruction stops the accepting thread but does not wait for requests in
 * progress.
 */
#include "platform/provider/socket/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/unix_socket.hpp"

namespace kw_platform::provider::socket {

namespace us = kw_base::unix_socket;

bool Connection::write(std::string_view bytes) { return us::send_all(fd_, bytes); }

// With a null offset sendfile advances the file's own position, so sending starts wherever `file`
// stands and each round continues after a partial one. 0 means the end of the file.
bool Connection::send_file(int file) {
  for (;;) {
    ssize_t n = ::sendfile(fd_, file, nullptr, 1 << 20);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
  }
}

// Owns the connection, so every early return closes it without a byte, which the client reads as a
// failed request.
void serve(kw_base::Fd connection, const Answer& answer, const Options& options) {
  const int fd = connection.get();
  if (!us::same_user(fd)) return;
  if (!us::set_timeouts(fd, options.read_timeout, options.write_timeout)) return;
  // The request ends where the peer shuts down its side; a peer that never does times out. Bytes past the cap
  // are never read, so an oversized request is cut and fails to parse.
  std::string request;
  char buf[kMaxRequest];
  while (request.size() < kMaxRequest) {
    ssize_t n = ::recv(fd, buf, kMaxRequest - request.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  auto parsed = parse_request(request);
  if (!parsed) return;
  // Only borrows the descriptor, which closes when `serve` returns; the answer must finish with it
  // before then.
  Connection c(fd);
  answer(*parsed, c);
}

Server::Server(kw_base::Fd listener, Answer answer, Options options)
    : listener_(std::move(listener)), answer_(std::make_shared<const Answer>(std::move(answer))),
      options_(std::move(options)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    wake_[0].reset(fds[0]);
    wake_[1].reset(fds[1]);
  }
  // Started last, because `loop` uses the listener and the pipe at once.
  thread_ = std::thread([this] { loop(); });
}

Server::~Server() {
  char c = 0;
  if (wake_[1]) {
    // The value of the byte does not matter: `loop` returns as soon as the pipe is readable.
    [[maybe_unused]] auto n = ::write(wake_[1].get(), &c, 1);
  }
  if (thread_.joinable()) thread_.join();
}

void Server::loop() {
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_[0].get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before accepting, so waiting clients cannot delay the stop.
    if (p[1].revents) return;
    kw_base::Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) continue;
    // Shares the answer and copies the options instead of using `this`, so the work can outlive
    // the Server. The shared_ptr keeps the closure copyable although it owns a connection.
    auto work = [answer = answer_, options = options_, fd = std::make_shared<kw_base::Fd>(std::move(peer))] {
      serve(std::move(*fd), *answer, options);
    };
    if (options_.spawn) {
      options_.spawn(std::move(work));
    } else {
      std::thread(std::move(work)).detach();
    }
  }
}

Server::Start Server::start(const std::filesystem::path& path, Answer answer, Options options) {
  auto addr = us::address_of(path);
  if (!addr) return {Started::Failed, nullptr};
  const auto* sa = reinterpret_cast<const sockaddr*>(&*addr);
  {
    kw_base::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return {Started::Failed, nullptr};
    // Must come before the unlink below, which would otherwise take the path from a live server.
    if (::connect(probe.get(), sa, sizeof *addr) == 0) return {Started::Elsewhere, nullptr};
  }
  // A socket file nobody answers on is a leftover of an earlier process; anything else there is not ours.
  struct stat st{};
  // A file of another type stays in place, and bind then fails.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  kw_base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.get(), sa, sizeof *addr) != 0) return {Started::Failed, nullptr};
  // The mode is set before listening, so no client can connect while the socket file still has its
  // default permissions.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 64) != 0) return {Started::Failed, nullptr};
  return {Started::Serving, std::unique_ptr<Server>(new Server(std::move(fd), std::move(answer), std::move(options)))};
}

}  // namespace kw_platform::provider::socket
