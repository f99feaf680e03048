/*
 * Relays each accepted client over its own connection to the upstream port, with one acceptor
 * thread and two pump threads per connection, one for each direction. Client bytes are counted in
 * sent_ as they are read, and the read that reaches cut_at_ shuts every open link. mutex_ guards
 * the lists of links and threads, counting_ the taking and counting of client bytes; code that
 * holds both takes mutex_ first.
 */
#include "tests/storage/proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kw_storage_test {

struct Proxy::Link {
  int client = -1;
  int server = -1;
  ~Link() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  // Shuts down without closing: pumps waiting on these sockets wake up, while the descriptors stay
  // reserved until the last shared_ptr to the link is gone, so no pump can touch a reused number.
  void shut() const {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }
};

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection into
// an error instead of a SIGPIPE that would end the test process.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

Proxy::Proxy(std::uint16_t upstream) : upstream_(upstream) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the system pick a free port, which getsockname writes back into the same address.
  auto a = loopback(0);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("proxy: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

Proxy::~Proxy() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  // The acceptor has been joined, so no link can be added after this cut.
  cut_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  // Joined without mutex_, which a pump may still need for cut_all.
  for (auto& t : threads) t.join();
}

std::uint64_t Proxy::sent() const {
  std::lock_guard links(mutex_);
  std::lock_guard counting(counting_);
  std::uint64_t total = sent_.load();
  for (const auto& l : links_) {
    int waiting = 0;
    if (::ioctl(l->client, FIONREAD, &waiting) == 0 && waiting > 0) total += static_cast<std::uint64_t>(waiting);
  }
  return total;
}

// Client bytes not yet read count towards n: with 1000 counted, cut_after(100) sets the mark at
// 1100.
void Proxy::cut_after(std::uint64_t n) { cut_at_ = static_cast<std::int64_t>(sent_.load() + n); }

void Proxy::cut_all() {
  std::lock_guard lock(mutex_);
  for (auto& l : links_) l->shut();
  links_.clear();
}

void Proxy::accept_loop() {
  while (!stopping_) {
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (stopping_) return;
      continue;
    }
    auto link = std::make_shared<Link>();
    link->client = c;
    link->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = loopback(upstream_);
    // Leaving here drops the only reference to the link, which closes both sockets.
    if (link->server < 0 || ::connect(link->server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    int one = 1;
    ::setsockopt(link->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(link->server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    links_.push_back(link);
    threads_.emplace_back([this, link] { pump(link, true); });
    threads_.emplace_back([this, link] { pump(link, false); });
  }
}

void Proxy::pump(std::shared_ptr<Link> link, bool upward) {
  const int from = upward ? link->client : link->server;
  const int to = upward ? link->server : link->client;
  char buf[16384];
  for (;;) {
    ssize_t n = 0;
    std::size_t pass = 0;
    bool cut = false;
    if (upward) {
      // Waited for outside the lock, taken and counted inside it: `sent` sees every byte either counted here or
      // still waiting in the socket.
      pollfd p{from, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      std::lock_guard counting(counting_);
      n = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      pass = static_cast<std::size_t>(n);
      const std::int64_t at = cut_at_.load();
      const auto before = static_cast<std::int64_t>(sent_.fetch_add(pass));
      // With the mark at 1100, 1000 counted before and 300 just read, 100 bytes are passed on. If
      // the count was already past the mark, nothing is.
      if (at >= 0 && before + n >= at) {
        pass = static_cast<std::size_t>(std::max<std::int64_t>(0, at - before));
        cut = true;
      }
    } else {
      n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      pass = static_cast<std::size_t>(n);
    }
    if (pass > 0 && !write_all(to, buf, pass)) break;
    if (cut) {
      std::int64_t expected = cut_at_.load();
      // Several pumps can reach the same mark; only the one that resets it counts the cut.
      if (expected >= 0 && cut_at_.compare_exchange_strong(expected, -1)) ++cuts_;
      cut_all();
      break;
    }
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace kw_storage_test
