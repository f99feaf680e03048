#pragma once
// Backup runs on behalf of the application: keep-awake, the control of runs started from the page (pause, resume,
// cancel), progress to the page and to the menu-bar status line, and what follows a run (smart release, the
// notification, telling the page and the scheduler).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/shell/background/runtime.hpp"
#include "backup/workspace.hpp"

namespace background {

// Sends one progress message to the page; false when it could not be sent.
using Channel = std::function<bool(const kw_base::json::Value& message)>;

// What the page receives on a run's channel: the progress record and whether the run stopped at a pause.
struct RunProgress {
  const kw_backup::Progress& progress;
  bool paused = false;
  kw_base::json::Value json() const;
  std::string body() const { return kw_base::json::dump(json()); }
};

// Progress is sent at most this often, except when the phase class or one of the two non-zero flags changes.
inline constexpr std::chrono::milliseconds kSendEvery{150};
inline constexpr std::chrono::seconds kStatusEvery{1};

// One run of `task`, blocking the calling thread; its result exactly as run control gave it. Only a run with a
// channel can be controlled from the page. The caller holds a Job.
kw_backup::Result<kw_backup::Progress> run(Runtime& rt, kw_backup::Workspace& ws, std::string_view task,
                                           const kw_backup::Trigger& trigger, const Channel& channel = {});

// The page's pause, resume or cancel of a run: "invalid" when the run cannot be controlled (unknown, past
// "finalizing", started by the scheduler, already cancelled) or the application is finishing.
std::expected<void, std::string_view> control_backup(Runtime& rt, std::int64_t run, Action action);

// The notification a finished run raises under the settings: its label key, or nothing when they keep it quiet.
std::optional<std::string_view> notice_key(const kw_backup::Workspace::Notice& notice, bool storage_warning,
                                           const Settings& settings);

// Every task in turn on one worker, in creation order; returns at once. Ignored while it runs or while finishing.
void backup_all(Runtime& rt);

}  // namespace background
