/*
 * Wraps POSIX file calls so that failures come back as std::error_code values instead of
 * exceptions or errno. The static functions open a descriptor and hand it to a LocalFile, which
 * owns it from then on. Reading and writing share the descriptor's single offset, so a file just
 * written must be rewound, or reopened for a separate offset, before it is read back.
 */
#include "storage/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kw_storage {

namespace {
// Call this directly after the failing call, since a further library call may overwrite errno.
std::error_code last() { return {errno, std::generic_category()}; }
}  // namespace

std::expected<LocalFile, std::error_code> LocalFile::open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last());
  return LocalFile(fd);
}

std::expected<LocalFile, std::error_code> LocalFile::create(const std::filesystem::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last());
  return LocalFile(fd);
}

std::expected<LocalFile, std::error_code> LocalFile::temporary(const std::filesystem::path& dir) {
  std::error_code ec;
  auto where = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
  if (ec) return std::unexpected(ec);
  int fd = ::open(where.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  // These codes suggest that O_TMPFILE is not supported; EISDIR comes from kernels that see just
  // an attempt to open a folder for writing. Other errors, such as a missing folder, are reported
  // as they are.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // File systems without O_TMPFILE: a named file unlinked at once behaves the same.
    std::string tmpl = (where / ".kw-tmp-XXXXXX").string();
    // mkostemp replaces the X's in place, so tmpl then holds the real name for unlink.
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(tmpl.c_str());
  }
  if (fd < 0) return std::unexpected(last());
  return LocalFile(fd);
}

std::expected<LocalFile, std::error_code> LocalFile::reopen() const {
  // Opening through /proc creates a new open file description, whereas dup would share the offset.
  // It also works for files that no longer have a name.
  std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0) return std::unexpected(last());
  // The mask keeps the access mode and drops status flags such as O_APPEND.
  int fd = ::open(proc.c_str(), (flags & O_ACCMODE) | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last());
  return LocalFile(fd);
}

std::expected<void, std::error_code> LocalFile::rewind() {
  if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return std::unexpected(last());
  return {};
}

std::expected<std::uint64_t, std::error_code> LocalFile::size() const {
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(last());
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::size_t, std::error_code> LocalFile::read(std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last());
  }
}

std::expected<std::size_t, std::error_code> LocalFile::read_full(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = read(out.subspan(done));
    if (!n) return std::unexpected(n.error());
    // End of file: the count returned is then smaller than out.size(), and that is not an error.
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

std::expected<void, std::error_code> LocalFile::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last());
    }
    // write may accept fewer bytes than offered, so the loop goes on with the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> LocalFile::truncate(std::uint64_t length) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) return std::unexpected(last());
  return {};
}

std::expected<void, std::error_code> LocalFile::sync() {
  if (::fsync(fd_.get()) != 0) return std::unexpected(last());
  return {};
}

}  // namespace kw_storage
