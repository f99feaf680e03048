/*
 * Opens a TCP connection and moves length-prefixed frames over it. connect() tries the resolved
 * addresses in turn on non-blocking sockets under one deadline, then switches the winner to
 * blocking mode with kernel time-outs, which send() and receive() rely on. A Socket owns its
 * descriptor, and moving hands it over. A failed send or receive can leave part of a frame on the
 * stream and does not close the socket, so the caller must not go on framing after one.
 */
#include "platform/smb2/src/transport.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <vector>

namespace kw_platform::smb2 {
namespace {

Error err(ErrorKind k, std::string d) { return Error{k, 0, std::move(d)}; }

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A negative time-out would make poll wait forever, so a passed deadline becomes 0, a check
  // without waiting.
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test, self-assignment would close the descriptor it is meant to keep.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() { close(); }

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close() harmless; the number may by then belong to another open file.
  fd_ = -1;
}

Result<Socket> Socket::connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit,
                               std::chrono::milliseconds io_limit) {
  // Shared by all addresses, and the time spent in the name lookup counts against it.
  auto deadline = Clock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return std::unexpected(err(ErrorKind::Connect, fmt::format("{}: {}", host, gai_strerror(rc))));
  std::string last = "no address";
  for (addrinfo* a = list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    // From here s owns fd, so each continue or return below closes it unless s is moved out.
    Socket s(fd);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = std::strerror(errno);
        continue;
      }
      auto w = s.wait(POLLOUT, deadline);
      if (!w) {
        // The deadline is shared, so once it has run out the remaining addresses are not tried.
        freeaddrinfo(list);
        return std::unexpected(err(ErrorKind::Timeout, fmt::format("connect to {}:{}", host, port)));
      }
      int so = 0;
      socklen_t len = sizeof so;
      // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded. If
      // getsockopt itself fails, so is still 0 and errno holds the reason.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0 || so != 0) {
        last = std::strerror(so ? so : errno);
        continue;
      }
    }
    // From here the socket blocks, with the I/O limit as the kernel's send and receive time-outs: large frames
    // then move in few system calls (MSG_WAITALL) instead of one wake-up per segment.
    int one = 1;
    // Small requests go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // 2500 ms becomes 2 s and 500000 µs.
    timeval tv{static_cast<time_t>(io_limit.count() / 1000), static_cast<suseconds_t>((io_limit.count() % 1000) * 1000)};
    // The kernel reads an all-zero timeval as no time-out at all, so a zero limit is raised to 1
    // ms.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // The time-outs above take effect only on a blocking socket; otherwise recv would return
    // EAGAIN immediately.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    freeaddrinfo(list);
    return s;
  }
  freeaddrinfo(list);
  return std::unexpected(err(ErrorKind::Connect, fmt::format("{}:{}: {}", host, port, last)));
}

Result<void> Socket::wait(short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd_, events, 0};
    // Recomputed on each pass, so interrupting signals do not extend the wait.
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc > 0) return {};
    if (rc == 0) return std::unexpected(err(ErrorKind::Timeout, "no answer in time"));
    if (errno != EINTR) return std::unexpected(err(ErrorKind::Closed, std::strerror(errno)));
  }
}

Result<void> Socket::send(std::span<const iovec> parts) {
  if (fd_ < 0) return std::unexpected(err(ErrorKind::Closed, "connection closed"));
  std::size_t total = 0;
  for (auto& p : parts) total += p.iov_len;
  // The prefix has three length bytes; the first byte stays 0, and receive() insists on that. A
  // total of 70000 (0x11170) is sent as 00 01 11 70.
  if (total > 0xFFFFFF) return std::unexpected(err(ErrorKind::Invalid, "message too large"));
  std::uint8_t prefix[4] = {0, static_cast<std::uint8_t>(total >> 16), static_cast<std::uint8_t>(total >> 8),
                            static_cast<std::uint8_t>(total)};
  // A copy of the list, because partial sends change its entries; the buffers behind them still
  // belong to the caller.
  std::vector<iovec> v;
  v.reserve(parts.size() + 1);
  v.push_back({prefix, 4});
  v.insert(v.end(), parts.begin(), parts.end());
  std::size_t idx = 0;
  while (idx < v.size()) {
    msghdr mh{};
    mh.msg_iov = v.data() + idx;
    mh.msg_iovlen = v.size() - idx;
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    ssize_t n = ::sendmsg(fd_, &mh, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On this blocking socket it means the send time-out ran out.
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return std::unexpected(err(ErrorKind::Timeout, "the server takes no data"));
      return std::unexpected(err(ErrorKind::Closed, fmt::format("send: {}", std::strerror(errno))));
    }
    // Skips finished parts, then trims the one cut short. With lengths 4, 64 and 100 and n = 70,
    // idx becomes 2 and the last part resumes at byte 2 with 98 to go. Empty parts are skipped
    // too, so the loop ends.
    auto left = static_cast<std::size_t>(n);
    while (idx < v.size() && left >= v[idx].iov_len) left -= v[idx++].iov_len;
    if (idx < v.size()) {
      v[idx].iov_base = static_cast<std::uint8_t*>(v[idx].iov_base) + left;
      v[idx].iov_len -= left;
    }
  }
  return {};
}

Result<void> Socket::read_exact(std::uint8_t* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    // MSG_WAITALL can still return early, for example on a signal, hence the loop. The time-out
    // applies to each call, not to the whole read.
    ssize_t r = ::recv(fd_, p + done, n - done, MSG_WAITALL);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    // At least one byte was asked for, so 0 can only mean the peer closed its side.
    if (r == 0) return std::unexpected(err(ErrorKind::Closed, "the server closed the connection"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(err(ErrorKind::Timeout, "no answer in time"));
    return std::unexpected(err(ErrorKind::Closed, fmt::format("receive: {}", std::strerror(errno))));
  }
  return {};
}

Result<void> Socket::receive(wire::Frame& frame) {
  if (fd_ < 0) return std::unexpected(err(ErrorKind::Closed, "connection closed"));
  std::uint8_t prefix[4];
  if (auto r = read_exact(prefix, 4); !r) return r;
  if (prefix[0] != 0) return std::unexpected(err(ErrorKind::Malformed, "bad frame header"));
  std::size_t len = (std::size_t{prefix[1]} << 16) | (std::size_t{prefix[2]} << 8) | prefix[3];
  // At most 0xFFFFFF bytes. Frame's allocator leaves new bytes uninitialised, so the contents must
  // not be used if the read below fails.
  frame.resize(len);
  return read_exact(frame.data(), len);
}

}  // namespace kw_platform::smb2
