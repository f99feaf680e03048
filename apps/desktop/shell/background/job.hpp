#pragma once
// The guard of one job that works on the workspace (a command on the catalog, a backup, a duplicate scan, a
// trash request). Quitting waits for the guards alive; once the application is finishing no new guard is
// handed out, and the last one to end asks the application to exit.
#include <expected>
#include <functional>
#include <memory>

#include "apps/desktop/shell/app/app.hpp"
#include "apps/desktop/shell/background/runtime.hpp"
#include "backup/error.hpp"

namespace background {

class Job {
 public:
  // Refused with "busy" once the application is finishing.
  static std::expected<Job, kw_backup::Error> start(kw_shell::App& app);
  static std::expected<Job, kw_backup::Error> start(Runtime& rt);

  Job(Job&& other) noexcept = default;
  Job& operator=(Job&&) = delete;
  Job(const Job&) = delete;
  ~Job();

 private:
  Job(std::shared_ptr<Activity> activity, std::function<void()> exit)
      : activity_(std::move(activity)), exit_(std::move(exit)) {}
  static std::expected<Job, kw_backup::Error> take(std::shared_ptr<Activity> activity, std::function<void()> exit);

  std::shared_ptr<Activity> activity_;
  std::function<void()> exit_;
};

// The application's activity record, registered on first use; the agent's set-up shares it with its runtime.
std::shared_ptr<Activity> activity_of(kw_shell::App& app);

}  // namespace background
