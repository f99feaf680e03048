#pragma once
// The local file system and the clock, as the scan, the cleanup's source checks, the task lock and the change
// journal reach them. Each call is the system call it is named after, with its error as a value; the code above
// never calls those directly, so a test can hand in another Env (short reads, failing calls, a reader held
// back, a process stopped at a chosen call) and production code carries no hooks for it.
//
// An Env is shared by every thread of a scan: implementations are safe to call concurrently.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace kw_base {

class Env {
 public:
  virtual ~Env() = default;

  // statx(2) of `path` (not following a final link unless `follow`), or of an open descriptor.
  virtual std::expected<struct statx, std::error_code> stat(const char* path, bool follow, unsigned mask) = 0;
  virtual std::expected<struct statx, std::error_code> stat(int fd, unsigned mask) = 0;
  // open(2); O_CLOEXEC is always added. The descriptor belongs to the caller.
  virtual std::expected<int, std::error_code> open(const char* path, int flags, mode_t mode = 0) = 0;
  // The same for `name` inside the folder open as `dir` (statx(2) and openat(2) relative to it): no lookup of
  // the folder's own path, which a walk would otherwise repeat for every file in it.
  virtual std::expected<struct statx, std::error_code> stat_at(int dir, const char* name, bool follow,
                                                               unsigned mask) = 0;
  virtual std::expected<int, std::error_code> open_at(int dir, const char* name, int flags, mode_t mode = 0) = 0;
  // read(2) from the current offset: the bytes read, 0 at the end. EINTR is returned, for the caller to retry.
  virtual std::expected<std::size_t, std::error_code> read(int fd, std::span<std::uint8_t> out) = 0;
  // The entries of an open folder (fdopendir(3), which takes the descriptor over), one at a time (readdir(3):
  // null at the end, and then errno says whether the listing failed), and the end of the listing (closedir(3)).
  virtual std::expected<DIR*, std::error_code> list(int fd) = 0;
  virtual const dirent* next(DIR* dir) = 0;
  virtual void close(DIR* dir) = 0;
  // An exclusive flock(2) without waiting; EWOULDBLOCK when another open file description holds it.
  virtual std::expected<void, std::error_code> lock(int fd) = 0;
  virtual std::chrono::system_clock::time_point now() = 0;

  // The system's own, for the whole process.
  static Env& real();
};

}  // namespace kw_base
