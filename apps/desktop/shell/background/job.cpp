#include "apps/desktop/shell/background/job.hpp"

namespace background {

namespace {

std::shared_ptr<Activity> activity_of(kw_shell::App& app) {
  if (auto a = app.state<Activity>()) return a;
  app.manage(std::make_shared<Activity>());  // a racing registration wins; read back whichever stayed
  return app.state<Activity>();
}

}  // namespace

std::expected<Job, kw_backup::Error> Job::start(kw_shell::App& app) {
  auto activity = activity_of(app);
  std::lock_guard lock(activity->mutex);
  if (activity->finishing) return std::unexpected(kw_backup::Error(kw_backup::Error::Kind::Busy));
  ++activity->active;
  return Job(app, std::move(activity));
}

Job::Job(Job&& other) noexcept : app_(other.app_), activity_(std::move(other.activity_)) {}

Job::~Job() {
  if (!activity_) return;
  bool last;
  {
    std::lock_guard lock(activity_->mutex);
    last = --activity_->active == 0 && activity_->finishing;
  }
  if (last) app_->desktop().exit(0);  // outside the lock: the exit request may call back into the agent
}

}  // namespace background
