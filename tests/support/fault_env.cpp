/*
 * Wraps the system's Env so that a test can fail, delay or shorten the calls made through it. Most
 * calls first pass through check(), which hands the rule a path; an error from the rule returns at
 * once and the system is not reached. Descriptors carry no path, so the two open calls record one
 * in opened_, which later descriptor calls look up. The mutex guards that map and the flag that
 * holds reads back.
 */
#include "tests/support/fault_env.hpp"

#include <algorithm>

namespace kw_test_support {

namespace {

kw_base::Env& system_env() { return kw_base::Env::real(); }

}  // namespace

std::shared_ptr<void> FaultEnv::hold_reads() {
  {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // The pointer is null, yet a shared_ptr still runs its deleter when the last copy goes. The
  // deleter uses this object, so the guard must not outlive it.
  return std::shared_ptr<void>(nullptr, [this](void*) {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  });
}

std::optional<std::error_code> FaultEnv::check(Call call, int fd) {
  if (!rule_) return std::nullopt;
  std::string path;
  {
    std::lock_guard lock(mutex_);
    if (auto it = opened_.find(fd); it != opened_.end()) path = it->second;
  }
  // Called with the mutex released, so a rule may block or call back into this Env without
  // deadlock.
  return rule_(call, path);
}

std::expected<struct statx, std::error_code> FaultEnv::stat(const char* path, bool follow, unsigned mask) {
  if (auto e = check(Call::Stat, path)) return std::unexpected(*e);
  return system_env().stat(path, follow, mask);
}

std::expected<struct statx, std::error_code> FaultEnv::stat(int fd, unsigned mask) {
  if (auto e = check(Call::Stat, fd)) return std::unexpected(*e);
  return system_env().stat(fd, mask);
}

std::expected<int, std::error_code> FaultEnv::open(const char* path, int flags, mode_t mode) {
  if (auto e = check(Call::Open, path)) return std::unexpected(*e);
  auto fd = system_env().open(path, flags, mode);
  if (fd) {
    std::lock_guard lock(mutex_);
    // Assigning replaces an older entry, so a reused descriptor number names its newest path.
    opened_[*fd] = path;
  }
  return fd;
}

std::string FaultEnv::path_in(int dir, std::string_view name) {
  std::string path;
  {
    std::lock_guard lock(mutex_);
    if (auto it = opened_.find(dir); it != opened_.end()) path = it->second;
  }
  // With a folder opened as "/a", "b" gives "/a/b"; with "/", it gives "/b". An unrecorded
  // descriptor leaves the bare name.
  if (name == ".") return path;
  if (!path.empty() && path.back() != '/') path += '/';
  return path.append(name);
}

std::expected<struct statx, std::error_code> FaultEnv::stat_at(int dir, const char* name, bool follow,
                                                                unsigned mask) {
  if (auto e = check(Call::Stat, path_in(dir, name))) return std::unexpected(*e);
  return system_env().stat_at(dir, name, follow, mask);
}

std::expected<int, std::error_code> FaultEnv::open_at(int dir, const char* name, int flags, mode_t mode) {
  std::string path = path_in(dir, name);
  if (auto e = check(Call::Open, path)) return std::unexpected(*e);
  auto fd = system_env().open_at(dir, name, flags, mode);
  if (fd) {
    std::lock_guard lock(mutex_);
    opened_[*fd] = std::move(path);
  }
  return fd;
}

std::expected<std::size_t, std::error_code> FaultEnv::read(int fd, std::span<std::uint8_t> out) {
  {
    std::unique_lock lock(mutex_);
    // Waiting comes before the rule, which thus sees a held read only once it is released.
    released_.wait(lock, [&] { return !held_; });
  }
  if (auto e = check(Call::Read, fd)) return std::unexpected(*e);
  // Loaded once, so a concurrent change cannot slip between test and use. A cap of 4 cuts a
  // 10-byte buffer to 4; a cap of 100 leaves 10.
  if (const std::size_t cap = cap_; cap != 0) out = out.first(std::min(cap, out.size()));
  return system_env().read(fd, out);
}

std::expected<DIR*, std::error_code> FaultEnv::list(int fd) {
  if (auto e = check(Call::List, fd)) return std::unexpected(*e);
  return system_env().list(fd);
}

const dirent* FaultEnv::next(DIR* dir) { return system_env().next(dir); }

void FaultEnv::close(DIR* dir) { system_env().close(dir); }

std::expected<void, std::error_code> FaultEnv::lock(int fd) {
  if (auto e = check(Call::Lock, fd)) return std::unexpected(*e);
  return system_env().lock(fd);
}

std::chrono::system_clock::time_point FaultEnv::now() {
  (void)check(Call::Now, {});
  return system_env().now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                  std::chrono::nanoseconds(ahead_.load()));
}

}  // namespace kw_test_support
