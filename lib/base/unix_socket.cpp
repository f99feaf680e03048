/*
 * Helpers for local stream sockets: one builds the address, the others check the peer, send data
 * and set time-outs on a descriptor the caller owns. None of them closes that descriptor, and
 * failures come back as return values.
 */
#include "base/unix_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kw_base::unix_socket {

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // A path of exactly the array's size is refused too, because the terminating NUL copied below
  // needs one byte.
  if (s.size() >= sizeof addr.sun_path) return std::unexpected(fmt::format("socket path too long: {}", s));
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // An expired send time-out also ends here, and part of the data may already have gone out.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {
bool set_one(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  // 1500 ms becomes 1 s and 500000 µs.
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}
}  // namespace

bool set_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write) {
  return set_one(fd, SO_RCVTIMEO, read) && set_one(fd, SO_SNDTIMEO, write);
}

}  // namespace kw_base::unix_socket
