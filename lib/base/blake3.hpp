#pragma once
// BLAKE3 digests: the 32-byte hash of a whole content, written as 64 lowercase hexadecimal digits.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace kw_base::blake3 {

using Digest = std::array<std::uint8_t, 32>;

// The read size for hashing files: larger reads push the buffer out of L2 and halve the hasher's speed.
inline constexpr std::size_t kReadChunk = 64 * 1024;

class Hasher {
 public:
  Hasher();
  Hasher(const Hasher&);
  Hasher& operator=(const Hasher&);
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything so far; the hasher stays usable.
  Digest finalize() const;
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest hash(std::span<const std::uint8_t> bytes);
Digest hash(std::string_view bytes);

// The digest and length of what an open file holds, read from its start in kReadChunk pieces with pread, so
// the descriptor's offset stays where it was. Only a read of nothing is the end: short reads of network and
// FUSE file systems are not.
struct Content {
  Digest digest{};
  std::uint64_t size = 0;
};
std::expected<Content, std::error_code> hash_fd(int fd);

// Digest of a local file, read in kReadChunk pieces until end of file.
std::expected<Digest, std::error_code> hash_file(const std::filesystem::path& path);

std::string to_hex(const Digest& d);
// Accepts exactly 64 lowercase hexadecimal digits.
std::expected<Digest, bool> from_hex(std::string_view hex);

// Constant-time comparison: the time does not depend on where two digests differ.
bool equal(const Digest& a, const Digest& b);

}  // namespace kw_base::blake3
