#pragma once
// What a duplicate scan shares with the command that runs it: the control word (run, pause, cancel), whether
// the application is finishing, and the progress sink with its throttle. Several reader threads of one scan
// call check() at once; the counters are atomics and one message is delivered at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "backup/error.hpp"
#include "base/json.hpp"

namespace organizer::scan {

// Values of the control word.
inline constexpr std::uint8_t kRun = 0, kPause = 1, kCancel = 2;

// The record sent on the progress channel.
struct Progress {
  std::uint64_t count = 0;    // distinct paths listed
  std::uint64_t skipped = 0;  // entries left out because they could not be examined or a rule excludes them
  bool verifying = false;     // the walk has ended
  std::uint64_t checked = 0;  // candidates of repeated sizes sampled
  kw_base::json::Value json() const;
  bool operator==(const Progress&) const = default;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  // Delivers one progress message; false when it could not be delivered (the page is gone).
  using Sink = std::function<bool(const Progress&)>;

  Context(const std::atomic<std::uint8_t>& control, std::function<bool()> finishing, Sink sink,
          Clock::time_point last_message = Clock::now());
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The live counters.
  std::atomic<std::uint64_t> count{0}, skipped{0}, checked{0};
  std::atomic<bool> verifying{false};
  Progress progress() const;

  // The pause, progress and cancel point: waits while paused (a pause while the application is finishing is a
  // cancel), sends the progress when 120 ms have passed since the last message, and ends with "cancelled"
  // when cancel was asked for or a message could not be delivered.
  kw_backup::Result<void> check();

 private:
  const std::atomic<std::uint8_t>& control_;
  std::function<bool()> finishing_;
  Sink sink_;
  std::atomic<Clock::rep> last_;  // time of the last message, as ticks of Clock
  std::mutex deliver_;
  std::atomic<bool> undelivered_{false};  // a message could not be delivered: every reader stops
};

}  // namespace organizer::scan
