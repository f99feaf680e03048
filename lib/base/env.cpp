/*
 * Forwards each Env call to one Linux system call or C library function and, where the call can
 * fail, turns the failure into a std::error_code value. System has no fields, so threads calling
 * it at once share no state of its own. Nothing is retried, and descriptors and folder handles are
 * left to the caller to close.
 */
#include "base/env.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace kw_base {
namespace {

// Reads errno, so it has to run straight after the failed call, before another call can overwrite
// it.
std::error_code last_error() { return {errno, std::generic_category()}; }

class System final : public Env {
 public:
  std::expected<struct statx, std::error_code> stat(const char* path, bool follow, unsigned mask) override {
    struct statx sx{};
    if (::statx(AT_FDCWD, path, follow ? 0 : AT_SYMLINK_NOFOLLOW, mask, &sx) != 0)
      return std::unexpected(last_error());
    return sx;
  }
  std::expected<struct statx, std::error_code> stat(int fd, unsigned mask) override {
    struct statx sx{};
    // The empty name with AT_EMPTY_PATH makes statx describe the open descriptor itself.
    if (::statx(fd, "", AT_EMPTY_PATH, mask, &sx) != 0) return std::unexpected(last_error());
    return sx;
  }
  std::expected<int, std::error_code> open(const char* path, int flags, mode_t mode) override {
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(last_error());
    return fd;
  }
  std::expected<struct statx, std::error_code> stat_at(int dir, const char* name, bool follow,
                                                       unsigned mask) override {
    struct statx sx{};
    if (::statx(dir, name, follow ? 0 : AT_SYMLINK_NOFOLLOW, mask, &sx) != 0) return std::unexpected(last_error());
    return sx;
  }
  std::expected<int, std::error_code> open_at(int dir, const char* name, int flags, mode_t mode) override {
    const int fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(last_error());
    return fd;
  }
  std::expected<std::size_t, std::error_code> read(int fd, std::span<std::uint8_t> out) override {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n < 0) return std::unexpected(last_error());
    // A short read is a success: asking for 4096 bytes and getting 100 returns 100.
    return static_cast<std::size_t>(n);
  }
  std::expected<DIR*, std::error_code> list(int fd) override {
    // On failure the descriptor still belongs to the caller; on success closedir closes it.
    DIR* d = ::fdopendir(fd);
    if (!d) return std::unexpected(last_error());
    return d;
  }
  // readdir leaves errno untouched at the end of the listing, so a caller sets it to 0 beforehand
  // to tell the end from a failure.
  const dirent* next(DIR* dir) override { return ::readdir(dir); }
  void close(DIR* dir) override { ::closedir(dir); }
  std::expected<void, std::error_code> lock(int fd) override {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::unexpected(last_error());
    return {};
  }
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
};

}  // namespace

Env& Env::real() {
  // Never destroyed: threads that live as long as the process (the journal's watcher) still call it during exit.
  static System* system = new System;
  return *system;
}

}  // namespace kw_base
