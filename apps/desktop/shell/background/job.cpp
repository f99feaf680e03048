#include "apps/desktop/shell/background/job.hpp"

namespace background {

std::shared_ptr<Activity> activity_of(kw_shell::App& app) {
  if (auto a = app.state<Activity>()) return a;
  app.manage(std::make_shared<Activity>());  // a racing registration wins; read back whichever stayed
  return app.state<Activity>();
}

std::expected<Job, kw_backup::Error> Job::take(std::shared_ptr<Activity> activity, std::function<void()> exit) {
  {
    std::lock_guard lock(activity->mutex);
    if (activity->finishing) return std::unexpected(kw_backup::Error(kw_backup::Error::Kind::Busy));
    ++activity->active;
  }
  return Job(std::move(activity), std::move(exit));
}

std::expected<Job, kw_backup::Error> Job::start(kw_shell::App& app) {
  return take(activity_of(app), [&app] { app.desktop().exit(0); });
}

std::expected<Job, kw_backup::Error> Job::start(Runtime& rt) {
  return take(rt.activity, [host = rt.services.host] { host->exit(0); });
}

Job::~Job() {
  if (!activity_) return;
  bool last = false;
  {
    std::lock_guard lock(activity_->mutex);
    last = --activity_->active == 0 && activity_->finishing;
  }
  if (last) exit_();  // outside the lock: the exit request may call back into the agent
}

}  // namespace background
