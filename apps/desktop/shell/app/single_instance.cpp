/*
 * Decides whether this launch becomes the running instance or passes its arguments to one. claim()
 * takes a file lock, tries hand_over(), and binds the socket itself only when nobody listens. The
 * resulting Listener accepts connections on one thread, rebuilds the arguments, runs the callback
 * and then sends a one-byte acknowledgement, which hand_over() waits for. Launches are served one
 * after another, so a slow callback delays the next one.
 */
#include "apps/desktop/shell/app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/unix_socket.hpp"

namespace kw_shell {

namespace {

using kw_base::unix_socket::address_of;
using kw_base::unix_socket::same_user;
using kw_base::unix_socket::send_all;


// A hand-over: the working folder and every argument, each ended by a NUL byte (arguments need not be UTF-8).
constexpr std::size_t kMaxMessage = 1 << 20;
// Ten seconds, used on both sides: for the acknowledgement, and anew for each chunk the listener
// waits for.
constexpr int kAnswerWaitMs = 10000;
constexpr char kAck = 'k';

// Folder "/tmp" with arguments "a" and "" gives /tmp NUL a NUL NUL, 8 bytes; the closing NULs keep
// empty arguments apart.
std::string message_of(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  std::string m = cwd.string();
  m.push_back('\0');
  for (const auto& a : args) {
    m += a;
    m.push_back('\0');
  }
  return m;
}

// Only NoListener lets claim() take the socket over; Failed ends the launch, as an instance may
// still be there.
enum class Handed { Yes, NoListener, Failed };

// Connects to a running instance and hands the launch over.
Handed hand_over(const sockaddr_un& addr, const std::string& message, std::string& why) {
  kw_base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    why = std::strerror(errno);
    return Handed::Failed;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // ENOENT means there is no socket file, ECONNREFUSED that the file is there but nobody listens
    // on it.
    if (errno == ECONNREFUSED || errno == ENOENT) return Handed::NoListener;
    why = fmt::format("cannot reach the running instance: {}", std::strerror(errno));
    return Handed::Failed;
  }
  if (!same_user(fd.get())) {
    why = "the instance socket belongs to another user";
    return Handed::Failed;
  }
  // Closing the sending side gives the listener the end of stream it needs to count the message as
  // complete, while the acknowledgement can still come back.
  if (!send_all(fd.get(), message) || ::shutdown(fd.get(), SHUT_WR) != 0) {
    why = "the running instance closed the connection";
    return Handed::Failed;
  }
  pollfd p{fd.get(), POLLIN, 0};
  char ack = 0;
  // This wait includes the other instance's callback, which runs before it acknowledges.
  if (::poll(&p, 1, kAnswerWaitMs) != 1 || ::recv(fd.get(), &ack, 1, 0) != 1 || ack != kAck) {
    why = "the running instance did not answer";
    return Handed::Failed;
  }
  return Handed::Yes;
}

}  // namespace

Listener::Listener(kw_base::Fd socket, std::filesystem::path path) : socket_(std::move(socket)), path_(std::move(path)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    wake_[0].reset(fds[0]);
    wake_[1].reset(fds[1]);
  }
}

Listener::~Listener() {
  if (wake_[1]) {
    char c = 0;
    // The byte ends the endless poll in loop(). The join must come before the members go, since
    // the thread uses the sockets, and it waits for a callback in progress.
    [[maybe_unused]] auto n = ::write(wake_[1].get(), &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  ::unlink(path_.c_str());
}

void Listener::serve(Callback callback) {
  // Call serve() once: assigning to a std::thread that is still joinable terminates the process.
  thread_ = std::thread([this, cb = std::move(callback)] { loop(cb); });
}

void Listener::loop(Callback callback) {
  for (;;) {
    pollfd p[2] = {{socket_.get(), POLLIN, 0}, {wake_[0].get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before accepting, so a stop request wins over connections still in the backlog.
    if (p[1].revents) return;
    kw_base::Fd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) continue;
    if (!same_user(peer.get())) continue;  // only this user's own launches are heard
    std::string message;
    char buf[4096];
    bool complete = false;
    // A message that grows past 1048576 bytes leaves the loop with complete still false and is
    // dropped without an acknowledgement, so its sender reports a failure.
    while (message.size() <= kMaxMessage) {
      pollfd q{peer.get(), POLLIN, 0};
      if (::poll(&q, 1, kAnswerWaitMs) != 1) break;
      ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        complete = true;
        break;
      }
      message.append(buf, static_cast<std::size_t>(n));
    }
    // The final NUL is required here because the split below relies on it: each find() then has a
    // hit, and end is never npos.
    if (!complete || message.empty() || message.back() != '\0') continue;
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < message.size();) {
      std::size_t end = message.find('\0', at);
      parts.emplace_back(message, at, end - at);
      at = end + 1;
    }
    // The working folder was written first, so it comes off the front and the program path becomes
    // the first argument.
    std::filesystem::path cwd = parts.front();
    parts.erase(parts.begin());
    // Answered after the callback: whatever it started is under way before the second launch ends.
    callback(std::move(parts), std::move(cwd));
    send_all(peer.get(), std::string_view(&kAck, 1));
  }
}

std::expected<Claim, std::string> claim(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                        const std::filesystem::path& cwd) {
  const auto path = folder / "instance.sock";
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  // Launches claim one at a time: without this, one launch could remove the socket another has just bound but
  // not yet put into listening, and two instances would run.
  kw_base::Fd gate(::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // The lock is taken before the hand-over and still held at listen(), as gate lives until claim()
  // returns. Other launches block here meanwhile.
  if (!gate || ::flock(gate.get(), LOCK_EX) != 0)
    return std::unexpected(fmt::format("cannot lock {}: {}", (folder / "instance.lock").string(), std::strerror(errno)));
  std::string why;
  switch (hand_over(*addr, message_of(args, cwd), why)) {
    case Handed::Yes: return Claim{};
    case Handed::Failed: return std::unexpected(why);
    case Handed::NoListener: break;
  }
  ::unlink(path.c_str());  // left by an instance that died; nobody listens on it
  kw_base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  // From listen() on, launches can connect and queue, up to the backlog, before serve() has
  // started the thread.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd.get(), 16) != 0)
    return std::unexpected(fmt::format("cannot listen on {}: {}", path.string(), std::strerror(errno)));
  return Claim{std::make_unique<Listener>(std::move(fd), path)};
}

}  // namespace kw_shell
