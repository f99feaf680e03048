#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "backup/workspace.hpp"

namespace kw_backup {

Result<Lock> lock(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(std::error_code(errno, std::generic_category()));
  // flock, not fcntl locks: the lock belongs to this open file description, so a second open in the same
  // process is refused too, and it ends with the handle (or the process).
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(Error::Kind::Busy);
    return fail(std::error_code(err, std::generic_category()));
  }
  return Lock(fd);
}

}  // namespace kw_backup
