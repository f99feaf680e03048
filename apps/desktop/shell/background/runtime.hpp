#pragma once
// The agent's process-wide state: the data folder, the settings, the run-control and job record, the page the
// window should open on and the flag that says the power conditions hold a due task back. Four mutexes guard
// them; no path holds two at once, and events, menu changes, notifications and the exit request are made only
// after the deciding lock was released.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "apps/desktop/shell/background/host.hpp"
#include "apps/desktop/shell/background/settings.hpp"
#include "backup/run.hpp"

namespace kw_backup {
class Workspace;
}

namespace background {

// The control of a run that the page can pause, resume or cancel.
enum class Action { Pause, Resume, Cancel };
// "pause", "resume" or "cancel"; nothing for any other text.
std::optional<Action> action(std::string_view text);

// The run-control and job record, with its lock. The application's state holds it from the first job guard on;
// the runtime shares the same record.
struct Activity {
  std::mutex mutex;
  std::unordered_map<std::int64_t, Action> controls;  // runs that can be controlled right now
  std::uint64_t active = 0;                           // live job guards
  bool finishing = false;                             // quit once the current work ends; never reset
  bool asking = false;                                // the quit question is on screen
  bool all_running = false;                           // the back-up-all worker runs
};

template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value{};
};

// A sleeping thread's wake-up: a wake that arrives while nobody sleeps is kept, several collapse into one.
class Park {
 public:
  enum class Woke { Token, Timeout, Closed };
  void wake();
  // Until woken, or until `limit` has passed (no limit: until woken).
  Woke sleep(std::optional<std::chrono::milliseconds> limit);
  // Ends every sleep now and later.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool token_ = false;
  bool closed_ = false;
};

// Starts a run of the workspace's run control; replaced in tests by a script of reports and results.
using Runner = std::function<kw_backup::Result<kw_backup::Progress>(
    kw_backup::Workspace&, std::string_view task, const kw_backup::Trigger&, const kw_backup::CredentialLoader&,
    const kw_backup::ProgressHook&)>;

// Everything the agent reaches outside itself.
struct Services {
  std::shared_ptr<Host> host;
  std::shared_ptr<System> system;
  kw_backup::CredentialLoader credentials;
  Runner runner;                                                // empty: Workspace::run_controlled
  std::function<std::int64_t()> clock;                          // empty: the system clock, whole seconds
  std::function<std::chrono::steady_clock::time_point()> steady;  // empty: the monotonic clock
};

struct Runtime {
  Runtime(std::filesystem::path folder, Settings settings, Services services,
          std::shared_ptr<Activity> activity = std::make_shared<Activity>());
  ~Runtime();  // waits for the back-up-all worker
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const std::filesystem::path folder;
  Guarded<Settings> settings;
  const std::shared_ptr<Activity> activity;
  std::condition_variable wakeup;  // paired with activity->mutex: paused runs wait on it
  Guarded<std::string> page;
  Guarded<bool> waiting;
  Park scheduler;
  const Services services;
  Guarded<std::thread> all_worker;  // the last back-up-all worker; taken alone, never with the four above

  Host& host() const { return *services.host; }
  System& system() const { return *services.system; }
  std::int64_t now() const;
  std::chrono::steady_clock::time_point steady() const;
};

// The current time in whole seconds since 1970.
std::int64_t now();

// A copy of the current settings; it does not follow later changes.
Settings settings(Runtime& rt);
// Tells the page that tasks or schedules changed, then wakes the scheduler.
void changed(Runtime& rt);
// Shortens the scheduler's sleep.
void wake(Runtime& rt);
bool finishing(Runtime& rt);
// Enters the finishing state and lets paused runs go on; the number of jobs still active.
std::uint64_t finish(Runtime& rt);

}  // namespace background
