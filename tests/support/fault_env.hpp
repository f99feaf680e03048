#pragma once
// An Env for tests: every call goes to the system's after the test's rule has seen it, and the rule may fail it
// or act at that very moment (a crash test kills its child there). Reads can be cut short, as network and FUSE
// file systems deliver them, or held back altogether, so that a reader falls behind.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "base/env.hpp"

namespace kw_test_support {

class FaultEnv final : public kw_base::Env {
 public:
  enum class Call { Stat, Open, Read, List, Lock, Now };
  // Sees each call with the path it names before it is made (a call on a descriptor names the path the
  // descriptor was opened with through this Env, else ""); an error it returns is the call's outcome instead
  // (now() has none). Called from any thread the code under test uses.
  using Rule = std::function<std::optional<std::error_code>(Call call, std::string_view path)>;

  explicit FaultEnv(Rule rule = {}) : rule_(std::move(rule)) {}

  // Every read delivers at most `bytes` (0: what was asked for).
  void cap_reads(std::size_t bytes) { cap_ = bytes; }
  // While the returned guard lives, every read waits before it reaches the system.
  std::shared_ptr<void> hold_reads();
  // now() answers the system's time plus `ahead` (as if the code ran that much later than it does).
  void shift_clock(std::chrono::nanoseconds ahead) { ahead_ = ahead.count(); }

  std::expected<struct statx, std::error_code> stat(const char* path, bool follow, unsigned mask) override;
  std::expected<struct statx, std::error_code> stat(int fd, unsigned mask) override;
  std::expected<int, std::error_code> open(const char* path, int flags, mode_t mode) override;
  // The rule sees the path the folder was opened with joined with the name ("." names the folder itself).
  std::expected<struct statx, std::error_code> stat_at(int dir, const char* name, bool follow, unsigned mask) override;
  std::expected<int, std::error_code> open_at(int dir, const char* name, int flags, mode_t mode) override;
  std::expected<std::size_t, std::error_code> read(int fd, std::span<std::uint8_t> out) override;
  std::expected<DIR*, std::error_code> list(int fd) override;
  const dirent* next(DIR* dir) override;
  void close(DIR* dir) override;
  std::expected<void, std::error_code> lock(int fd) override;
  std::chrono::system_clock::time_point now() override;

 private:
  std::optional<std::error_code> check(Call call, std::string_view path) const {
    return rule_ ? rule_(call, path) : std::nullopt;
  }
  std::optional<std::error_code> check(Call call, int fd);
  std::string path_in(int dir, std::string_view name);

  Rule rule_;
  std::atomic<std::size_t> cap_{0};
  std::atomic<std::int64_t> ahead_{0};
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::unordered_map<int, std::string> opened_;  // descriptor -> path, for the rule
};

}  // namespace kw_test_support
