/*
 * Implements the locked operations on the state that the scheduler thread, the runs and the page
 * share. Each function holds its mutex only for the flag or copy it needs and notifies after
 * releasing it, so a woken thread does not block on that lock. Time is read through the runtime,
 * where a clock supplied in the services replaces the real one.
 */
#include "apps/desktop/shell/background/runtime.hpp"

#include <ctime>
#include <utility>

#include "backup/workspace.hpp"

namespace background {

std::optional<Action> action(std::string_view text) {
  if (text == "pause") return Action::Pause;
  if (text == "resume") return Action::Resume;
  if (text == "cancel") return Action::Cancel;
  return std::nullopt;
}

void Park::wake() {
  {
    std::lock_guard lock(mutex_);
    token_ = true;
  }
  cv_.notify_all();
}

Park::Woke Park::sleep(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mutex_);
  auto woken = [&] { return token_ || closed_; };
  if (limit) {
    cv_.wait_for(lock, *limit, woken);
  } else {
    cv_.wait(lock, woken);
  }
  // Closed is tested before the token, so a close wins over a wake that is still pending.
  if (closed_) return Woke::Closed;
  // Taking the token clears it: three wakes during one pass make the next sleep return Token at
  // once, and the sleep after that waits again.
  return std::exchange(token_, false) ? Woke::Token : Woke::Timeout;
}

void Park::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

namespace {
Services complete(Services s) {
  if (!s.runner) {
    s.runner = [](kw_backup::Workspace& ws, std::string_view task, const kw_backup::Trigger& trigger,
                  const kw_backup::CredentialLoader& credentials, const kw_backup::ProgressHook& hook) {
      return ws.run_controlled(task, trigger, credentials, hook);
    };
  }
  return s;
}
}  // namespace

Runtime::Runtime(std::filesystem::path f, Settings s, Services services, std::shared_ptr<Activity> a)
    : folder(std::move(f)), activity(std::move(a)), services(complete(std::move(services))) {
  settings.value = std::move(s);
}

Runtime::~Runtime() {
  std::lock_guard lock(all_worker.mutex);
  // Destroying a joinable thread would terminate the process. The lock stays held during the join,
  // so the worker must never take it.
  if (all_worker.value.joinable()) all_worker.value.join();
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t Runtime::now() const { return services.clock ? services.clock() : background::now(); }

std::chrono::steady_clock::time_point Runtime::steady() const {
  return services.steady ? services.steady() : std::chrono::steady_clock::now();
}

Settings settings(Runtime& rt) {
  std::lock_guard lock(rt.settings.mutex);
  return rt.settings.value;
}

void wake(Runtime& rt) { rt.scheduler.wake(); }

void changed(Runtime& rt) {
  rt.host().emit("schedule-changed", nullptr);
  wake(rt);
}

bool finishing(Runtime& rt) {
  std::lock_guard lock(rt.activity->mutex);
  return rt.activity->finishing;
}

std::uint64_t finish(Runtime& rt) {
  std::uint64_t active = 0;
  {
    // Paused runs wait with this mutex, so setting the flag under it keeps a run from testing the
    // old value and then missing the notification below.
    std::lock_guard lock(rt.activity->mutex);
    rt.activity->finishing = true;
    active = rt.activity->active;
  }
  rt.wakeup.notify_all();
  return active;
}

}  // namespace background
