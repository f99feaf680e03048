#include "apps/desktop/shell/background/scheduler.hpp"

#include <algorithm>

#include "apps/desktop/shell/background/job.hpp"
#include "apps/desktop/shell/background/run.hpp"

namespace background {

using kw_backup::Error;

bool held_back(System& system, const Settings& s) {
  std::vector<Battery> list;
  if (!system.batteries(list)) return true;
  for (const auto& b : list) {
    if (!b.readable) return true;
    if (s.chargingOnly) {
      if (b.discharging) return true;
    } else if (s.batterySafe && b.discharging && b.percent <= 20) {
      return true;
    }
  }
  return false;
}

namespace {

void end_pause(Runtime& rt, std::int64_t until) {
  {
    std::lock_guard lock(rt.settings.mutex);
    if (rt.settings.value.pauseUntil == until) {
      rt.settings.value.pauseUntil = 0;
      // A failed save leaves the old value in the file until the next good one; the pause ends in memory.
      (void)rt.settings.value.save(rt.folder);
    }
  }
  rt.host().emit("preferences-changed", nullptr);
}

// The due tasks after `first`, earliest first: tried in turn when the one before is refused as busy, so that a
// task held by a long manual run (perhaps paused without end) does not stop every other schedule.
std::vector<std::string> due_after(const std::vector<kw_backup::Task>& tasks, const std::string& first,
                                   std::int64_t now) {
  std::vector<const kw_backup::Task*> due;
  for (const auto& t : tasks) {
    if (t.id != first && t.next_at && *t.next_at <= now) due.push_back(&t);
  }
  std::stable_sort(due.begin(), due.end(), [](auto* a, auto* b) { return *a->next_at < *b->next_at; });
  std::vector<std::string> ids;
  for (auto* t : due) ids.push_back(t->id);
  return ids;
}

}  // namespace

Pass tick(Runtime& rt) {
  auto ws = kw_backup::Workspace::open(rt.folder);
  if (!ws) return kw_backup::fail(ws.error());
  auto due = ws->next_scheduled();
  if (!due) return kw_backup::fail(due.error());

  const Settings s = settings(rt);
  const std::int64_t now = rt.now();
  const std::int64_t until = s.pauseUntil;
  const bool paused = until == -1 || now < until;
  if (until > 0 && until <= now) end_pause(rt, until);

  const bool blocked = *due && (*due)->at <= now && !paused && (s.chargingOnly || s.batterySafe) &&
                       held_back(rt.system(), s);
  bool flipped = false;
  {
    std::lock_guard lock(rt.waiting.mutex);
    flipped = rt.waiting.value != blocked;
    rt.waiting.value = blocked;
  }
  if (flipped) rt.host().emit("preferences-changed", nullptr);

  auto tasks = ws->tasks();
  if (!tasks) return kw_backup::fail(tasks.error());
  rt.host().refresh(*tasks, s, blocked);

  if (paused) return until > 0 ? std::optional<std::int64_t>(until - now) : std::nullopt;
  if (!*due) return std::nullopt;
  if ((*due)->at > now) return (*due)->at - now;
  if (blocked) return 60;

  auto job = Job::start(rt);
  if (!job) return kw_backup::fail(job.error());
  const Settings fresh = settings(rt);
  const std::int64_t later = rt.now();
  if (fresh.pauseUntil == -1 || fresh.pauseUntil > later) return 5;  // paused since the check above

  std::vector<kw_backup::Workspace::Due> order{**due};
  for (auto& id : due_after(*tasks, (*due)->task, now)) {
    auto t = std::find_if(tasks->begin(), tasks->end(), [&](auto& x) { return x.id == id; });
    order.push_back({id, *t->next_at});
  }
  for (const auto& d : order) {
    auto result = run(rt, *ws, d.task, kw_backup::Trigger{kw_backup::Trigger::Scheduled{d.at}});
    if (result || !result.error().is(Error::Kind::Busy)) break;
  }
  return 5;
}

Scheduler::Scheduler(std::shared_ptr<Runtime> runtime) : rt_(std::move(runtime)) {
  thread_ = std::thread([&rt = *rt_] {
    for (;;) {
      std::optional<std::chrono::milliseconds> limit;
      auto pass = tick(rt);
      if (!pass) {
        // Finishing: the line reads "quit when finished" and must keep saying so.
        if (!finishing(rt)) rt.host().status(settings(rt), "statusReadFailed", "");
        limit = std::chrono::seconds(60);
      } else if (*pass) {
        limit = std::chrono::seconds(std::clamp<std::int64_t>(**pass, 1, 60));
      }
      if (rt.scheduler.sleep(limit) == Park::Woke::Closed) return;
    }
  });
}

Scheduler::~Scheduler() {
  rt_->scheduler.close();
  thread_.join();
}

}  // namespace background
