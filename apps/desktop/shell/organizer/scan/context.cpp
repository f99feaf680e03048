/*
 * Gives the reader threads of a scan one call in which they wait, report and stop. check() first
 * sits out a pause, then sends progress if it is due, and tests for cancel last, so a cancel that
 * arrives during the pause or the sending still ends that same call. The threads share the time of
 * the last message and the failed-delivery flag as atomics.
 */
#include "apps/desktop/shell/organizer/scan/context.hpp"

#include <thread>

namespace organizer::scan {

namespace {
constexpr auto kThrottle = std::chrono::milliseconds(120);
constexpr auto kPausePoll = std::chrono::milliseconds(75);
}  // namespace

kw_base::json::Value Progress::json() const {
  kw_base::json::Value v = kw_base::json::Value::object();
  v["count"] = count;
  v["skipped"] = skipped;
  v["verifying"] = verifying;
  v["checked"] = checked;
  return v;
}

Context::Context(const std::atomic<std::uint8_t>& control, std::function<bool()> finishing, Sink sink,
                 Clock::time_point last_message)
    : control_(control), finishing_(std::move(finishing)), sink_(std::move(sink)),
      last_(last_message.time_since_epoch().count()) {}

Progress Context::progress() const {
  // Four separate loads, so the values may come from slightly different moments while readers are
  // counting.
  return Progress{count.load(), skipped.load(), verifying.load(), checked.load()};
}

kw_backup::Result<void> Context::check() {
  while (control_.load(std::memory_order_acquire) == kPause) {
    if (finishing_ && finishing_()) return kw_backup::fail(kw_backup::Error::Kind::Cancelled);
    std::this_thread::sleep_for(kPausePoll);
  }
  const Clock::rep now = Clock::now().time_since_epoch().count();
  if (now - last_.load(std::memory_order_relaxed) >= Clock::duration(kThrottle).count()) {
    // One reader sends; the others go on without waiting for it.
    std::unique_lock lock(deliver_, std::try_to_lock);
    // Tested again under the lock, because another reader may have sent a message since the first
    // test.
    if (lock && now - last_.load(std::memory_order_relaxed) >= Clock::duration(kThrottle).count()) {
      if (sink_ && !sink_(progress())) undelivered_.store(true);
      // The clock is read anew after the sink returns, so a slow delivery is still followed by the
      // full interval.
      last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
  }
  // The flag is never cleared: after one failed delivery each later check() fails too.
  if (undelivered_.load() || control_.load(std::memory_order_acquire) == kCancel)
    return kw_backup::fail(kw_backup::Error::Kind::Cancelled);
  return {};
}

}  // namespace organizer::scan
