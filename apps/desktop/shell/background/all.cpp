// The back-up-all entry of the menu-bar item: every task in turn on one worker.
#include <thread>

#include "apps/desktop/shell/background/job.hpp"
#include "apps/desktop/shell/background/run.hpp"

namespace background {

namespace {

void back_up_each(Runtime& rt) {
  auto ws = kw_backup::Workspace::open(rt.folder);
  if (!ws) return;
  auto tasks = ws->tasks();
  if (!tasks) return;
  for (const auto& task : *tasks) {
    // "busy": its latest run has not finished; "review": it waits for the user to confirm deletions.
    if (task.error == "busy" || task.error == "review") continue;
    auto job = Job::start(rt);
    if (!job) return;  // the application is finishing: the remaining tasks are left
    (void)run(rt, *ws, task.id, kw_backup::Trigger{kw_backup::Trigger::Manual{}});
  }
}

}  // namespace

void backup_all(Runtime& rt) {
  {
    std::lock_guard lock(rt.activity->mutex);
    auto& a = *rt.activity;
    if (a.all_running || a.finishing) return;
    a.all_running = true;
  }
  std::lock_guard lock(rt.all_worker.mutex);
  // A worker that is still joinable has cleared its flag and is at most telling the page it ended.
  if (rt.all_worker.value.joinable()) rt.all_worker.value.join();
  rt.all_worker.value = std::thread([&rt] {
    back_up_each(rt);
    {
      std::lock_guard lock(rt.activity->mutex);
      rt.activity->all_running = false;
    }
    changed(rt);
  });
}

}  // namespace background
