/*
 * Puts a whole file in place under its final name, or reports why it could not. write_atomic
 * finishes and syncs the temporary file before the name changes, since the reverse order could
 * expose incomplete contents after a crash. Failures up to and including the move unlink the
 * temporary file. An error from the closing fsync_dir is different: the new file is then already
 * in place.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/random.hpp"

namespace kw_base::files {

namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }

// write may take fewer bytes than offered: if 4 of 10 are written, the loop goes on with the
// remaining 6. On false, errno still holds the cause.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
}  // namespace

std::expected<void, std::error_code> fsync_dir(const std::filesystem::path& dir) {
  // A bare file name such as "a.json" has an empty parent path, which means the current folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  int rc = ::fsync(fd);
  // Saved before close, which may change errno; used only when fsync failed.
  auto ec = last_error();
  ::close(fd);
  if (rc != 0) return std::unexpected(ec);
  return {};
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                  Replace replace, unsigned mode) {
  auto suffix = random::hex(8);
  if (!suffix) return std::unexpected(suffix.error());
  auto dir = path.parent_path();
  // Built piece by piece: g++ 12 warns falsely (-Wrestrict) on a chain of string concatenations here.
  std::string name = ".";
  // With 8 random bytes, "a.json" becomes ".a.json.", 16 hexadecimal digits and ".tmp".
  name += path.filename().string();
  name += '.';
  name += *suffix;
  name += ".tmp";
  auto tmp = dir / name;
  // O_EXCL fails on a name that already exists, so another writer's temporary file is never
  // overwritten.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    auto ec = last_error();
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  // Linux releases the descriptor even when close reports an error, so it is not closed a second
  // time.
  if (::close(fd) != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  int rc = 0;
  if (replace == Replace::Refuse) {
    rc = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE));
    // Other errors, EEXIST among them, skip the fallback and go to the common failure branch.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // File systems without RENAME_NOREPLACE: a hard link refuses an existing name just the same.
      rc = ::link(tmp.c_str(), path.c_str());
      if (rc == 0) ::unlink(tmp.c_str());
    }
  } else {
    rc = ::rename(tmp.c_str(), path.c_str());
  }
  if (rc != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  return fsync_dir(dir);
}

}  // namespace kw_base::files
