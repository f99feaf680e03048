/*
 * Wraps the BLAKE3 C library in a copyable hasher and builds the one-shot, descriptor and file
 * hashes on it. Data passes through update in pieces and finalize reads the digest out; hash_file
 * opens the path and leaves the reading to hash_fd. The hexadecimal conversions rest on the
 * encoding helpers.
 */
#include "base/blake3.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/encoding.hpp"

namespace kw_base::blake3 {

struct Hasher::State {
  blake3_hasher h;
};

Hasher::Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->h); }
// Copies the hasher's state itself, not the pointer, so two hashers can share a prefix and then go
// on separately.
Hasher::Hasher(const Hasher& o) : state_(std::make_unique<State>(*o.state_)) {}
Hasher& Hasher::operator=(const Hasher& o) {
  if (this != &o) *state_ = *o.state_;
  return *this;
}
// Moving leaves the source without a state: it may then only be destroyed or move-assigned.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::update(std::span<const std::uint8_t> bytes) {
  // An empty span may have a null data pointer, so it never reaches the C library.
  if (!bytes.empty()) blake3_hasher_update(&state_->h, bytes.data(), bytes.size());
}
void Hasher::update(std::string_view bytes) {
  if (!bytes.empty()) blake3_hasher_update(&state_->h, bytes.data(), bytes.size());
}
Digest Hasher::finalize() const {
  Digest d{};
  blake3_hasher_finalize(&state_->h, d.data(), d.size());
  return d;
}
void Hasher::reset() { blake3_hasher_init(&state_->h); }

Digest hash(std::span<const std::uint8_t> bytes) {
  Hasher h;
  h.update(bytes);
  return h.finalize();
}
Digest hash(std::string_view bytes) {
  Hasher h;
  h.update(bytes);
  return h.finalize();
}

std::expected<Content, std::error_code> hash_fd(int fd) {
  std::vector<std::uint8_t> buf(kReadChunk);
  Hasher h;
  std::uint64_t offset = 0;
  for (;;) {
    // The offset advances by what was really read and ends as the size: 100000 bytes arrive, at
    // best, as 65536, 34464 and then 0.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) return Content{h.finalize(), offset};
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
  }
}

std::expected<Digest, std::error_code> hash_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // The descriptor is closed before the result is looked at, so a read error does not leak it.
  auto content = hash_fd(fd);
  ::close(fd);
  if (!content) return std::unexpected(content.error());
  return content->digest;
}

std::string to_hex(const Digest& d) { return encoding::hex(d); }

std::expected<Digest, bool> from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::unexpected(false);
  for (char c : hex) {
    // unhex would take capitals too; refusing them here leaves each digest a single written form.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::unexpected(false);
  }
  auto bytes = encoding::unhex(hex);
  if (!bytes || bytes->size() != 32) return std::unexpected(false);
  Digest d{};
  std::copy(bytes->begin(), bytes->end(), d.begin());
  return d;
}

bool equal(const Digest& a, const Digest& b) {
  volatile std::uint8_t diff = 0;
  // There is no early exit, and volatile keeps the compiler from adding one. A single differing
  // bit leaves diff non-zero.
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace kw_base::blake3
