#include <fcntl.h>

#include "backup/workspace.hpp"

namespace kw_backup {

Result<Lock> lock(const std::filesystem::path& path, kw_base::Env& env) {
  auto fd = env.open(path.c_str(), O_WRONLY | O_CREAT, 0666);
  if (!fd) return fail(fd.error());
  kw_base::Fd file(*fd);
  // flock, not fcntl locks: the lock belongs to this open file description, so a second open in the same
  // process is refused too, and it ends with the handle (or the process).
  for (;;) {
    auto locked = env.lock(file.get());
    if (locked) return Lock(std::move(file));
    if (locked.error() == std::errc::interrupted) continue;
    if (locked.error() == std::errc::operation_would_block) return fail(Error::Kind::Busy);
    return fail(locked.error());
  }
}

}  // namespace kw_backup
