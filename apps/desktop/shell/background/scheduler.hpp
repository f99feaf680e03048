#pragma once
// The scheduler thread: one pass after another, each ending a timed pause that ran out, checking the power
// conditions, refreshing the menu-bar item and running a due task on this thread, then sleeping as the pass says.
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "apps/desktop/shell/background/runtime.hpp"
#include "backup/error.hpp"

namespace background {

// Seconds until the next pass is due, or nothing: sleep until woken.
using Pass = kw_backup::Result<std::optional<std::int64_t>>;

// One pass; only the scheduler thread calls it.
Pass tick(Runtime& rt);

// Whether the power conditions of the settings hold a due task back now.
bool held_back(System& system, const Settings& s);

// The thread, running passes until this object ends (the application keeps it for its whole life). Anyone
// wakes it through the runtime's `scheduler` token.
class Scheduler {
 public:
  explicit Scheduler(std::shared_ptr<Runtime> rt);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

 private:
  std::shared_ptr<Runtime> rt_;
  std::thread thread_;
};

}  // namespace background
