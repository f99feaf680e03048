#pragma once
// One TCP connection carrying SMB2 over direct TCP (4-byte length prefix), with deadlines on every wait.
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "platform/smb2/client.hpp"
#include "platform/smb2/src/wire.hpp"

namespace kw_platform::smb2 {

using Clock = std::chrono::steady_clock;

class Socket {
 public:
  Socket() = default;
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();

  // connect_limit bounds the TCP connect; io_limit then bounds every wait for the peer to take or give bytes.
  static Result<Socket> connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds connect_limit,
                                std::chrono::milliseconds io_limit);
  // Sends one frame: the length prefix, then the parts in order.
  Result<void> send(std::span<const iovec> parts);
  // Receives one frame (without its length prefix) into frame, reusing its storage.
  Result<void> receive(wire::Frame& frame);
  void close();
  bool open() const { return fd_ >= 0; }

 private:
  explicit Socket(int fd) : fd_(fd) {}
  Result<void> wait(short events, Clock::time_point deadline);
  Result<void> read_exact(std::uint8_t* p, std::size_t n);
  int fd_ = -1;
};

}  // namespace kw_platform::smb2
