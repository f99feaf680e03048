#pragma once
// A TCP relay on 127.0.0.1 in front of one real peer, for what no real peer does on its own: it counts the bytes
// a client sends (so a test can prove that nothing was sent) and it can drop every connection in the middle of
// a transfer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kw_storage_test {

class Proxy {
 public:
  explicit Proxy(std::uint16_t upstream);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  std::uint16_t port() const { return port_; }
  // Bytes sent from clients towards the peer so far, over all connections: those relayed and those that reached
  // the relay and wait to be read, so that what a client wrote before the call is counted however far behind the
  // relaying threads are.
  std::uint64_t sent() const;
  // Once `n` more bytes have gone towards the peer, every open connection is closed on both sides (mid-request:
  // the peer receives only part of it); connections made afterwards are relayed normally again.
  void cut_after(std::uint64_t n);
  // How many times a cut happened.
  int cuts() const { return cuts_.load(); }

 private:
  struct Link;
  void accept_loop();
  void pump(std::shared_ptr<Link> link, bool upward);
  void cut_all();

  int listener_ = -1;
  std::uint16_t upstream_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::int64_t> cut_at_{-1};
  std::atomic<int> cuts_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  // Held while bytes are taken from a client and counted, so that a count never misses bytes in hand.
  mutable std::mutex counting_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kw_storage_test
