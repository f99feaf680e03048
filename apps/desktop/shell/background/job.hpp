#pragma once
// The job guard: counts the work that touches the workspace so that quitting can wait for it. This is the
// smallest form that the shell's execution needs; the agent's runtime takes it over (the quit procedure, the
// exit when the last guard ends while finishing).
#include <expected>
#include <memory>
#include <mutex>

#include "apps/desktop/shell/app/app.hpp"
#include "backup/error.hpp"

namespace background {

// The part of the agent's activity record the guard uses.
struct Activity {
  std::mutex mutex;
  unsigned active = 0;     // guards alive
  bool finishing = false;  // quit confirmed: new jobs are refused
};

class Job {
 public:
  // Refused with "busy" once the application is finishing.
  static std::expected<Job, kw_backup::Error> start(kw_shell::App& app);
  Job(Job&& other) noexcept;
  Job& operator=(Job&&) = delete;
  Job(const Job&) = delete;
  ~Job();

 private:
  Job(kw_shell::App& app, std::shared_ptr<Activity> activity) : app_(&app), activity_(std::move(activity)) {}
  kw_shell::App* app_;
  std::shared_ptr<Activity> activity_;
};

}  // namespace background
