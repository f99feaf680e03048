/*
 * Reads and changes the user's preferences and keeps the rest of the application in step with
 * them. A change is tried on a copy of the settings under their mutex, saved to disk and then
 * moved into memory; the login item goes through the platform's autostart instead. After either
 * kind of change the page is told, the scheduler is woken and the menu-bar item is refreshed if a
 * job is active. Errors travel as short keys, which the registered commands turn into failed
 * outcomes.
 */
#include "apps/desktop/shell/background/preferences.hpp"

#include <array>
#include <map>

#include "apps/desktop/shell/app/config.hpp"
#include "apps/desktop/shell/background/agent.hpp"
#include "apps/desktop/shell/background/tray.hpp"
#include "backup/schedule/schedule.hpp"
#include "platform/autostart/autostart.hpp"

namespace background {

namespace js = kw_base::json;
namespace autostart = kw_platform::autostart;

namespace {

constexpr std::string_view kLoginArgument = "--login";

std::expected<void, std::string_view> set_login(bool on) {
  const std::string_view name = kw_shell::config::kProductName;
  if (!on) {
    if (!autostart::disable(name)) return std::unexpected("preferencesFailed");
    return {};
  }
  auto program = autostart::self();
  if (!program || !autostart::enable(name, *program, kLoginArgument)) return std::unexpected("preferencesFailed");
  return {};
}

// Applies one key to `s`; false when the key or the value does not fit.
bool apply(Settings& s, std::string_view key, const js::Value& v, std::int64_t now) {
  // Eight flags share one type check through member pointers: "silent" with true sets s.silent,
  // while "silent" with 1 is refused.
  static constexpr std::array<std::pair<std::string_view, bool Settings::*>, 8> kFlags{{
      {"showTray", &Settings::showTray},
      {"silent", &Settings::silent},
      {"chargingOnly", &Settings::chargingOnly},
      {"batterySafe", &Settings::batterySafe},
      {"keepAwake", &Settings::keepAwake},
      {"notifyFailure", &Settings::notifyFailure},
      {"notifySuccess", &Settings::notifySuccess},
      {"notifyStale", &Settings::notifyStale},
  }};
  for (const auto& [name, field] : kFlags) {
    if (key != name) continue;
    if (!v.is_boolean()) return false;
    s.*field = v.get<bool>();
    return true;
  }
  if (key == "closeMode") {
    if (!v.is_string()) return false;
    const auto& mode = v.get_ref<const std::string&>();
    if (mode != "ask" && mode != "stay" && mode != "exitApp") return false;
    s.closeMode = mode;
    return true;
  }
  if (key == "language") {
    auto n = js::as_u64(v);  // an integer literal: 2.0 and "2" are not
    // The accepted range is 0 to 5, so 5 is stored and 6 is refused.
    if (!n || *n > 5) return false;
    s.language = *n;
    return true;
  }
  if (key == "pause") {
    if (!v.is_string()) return false;
    auto until = pause_until(v.get_ref<const std::string&>(), now);
    if (!until) return false;
    s.pauseUntil = *until;
    return true;
  }
  return false;
}

// The menu-bar item shows what the scheduler would show after the change; with no job active the scheduler's
// own pass (woken above) refreshes it.
void refresh_tray(kw_shell::App& app, Runtime& rt) {
  {
    std::lock_guard lock(rt.activity->mutex);
    if (rt.activity->active == 0) return;
  }
  // The task holds `rt` by reference, which works because the application keeps the runtime for
  // the life of the process. Opening the workspace and listing the tasks happen in here, so the
  // inline command does not wait for them.
  app.spawn_blocking([&rt] {
    auto ws = kw_backup::Workspace::open(rt.folder);
    if (!ws) return;
    auto tasks = ws->tasks();
    if (!tasks) return;
    bool waiting = false;
    {
      std::lock_guard lock(rt.waiting.mutex);
      waiting = rt.waiting.value;
    }
    rt.host().refresh(*tasks, settings(rt), waiting);
  });
}

}  // namespace

// Times are in seconds on the same clock as `now`: with now = 1000000, "oneHour" gives 1003600 and
// "twoHours" gives 1007200. Two results are not times: 0 ends a pause and -1 stands for one
// without an end.
std::optional<std::int64_t> pause_until(std::string_view choice, std::int64_t now) {
  if (choice == "resume") return 0;
  if (choice == "oneHour") return now + 3600;
  if (choice == "twoHours") return now + 7200;
  if (choice == "eightHours") return now + 28800;
  if (choice == "indefinite") return -1;
  if (choice == "tomorrow") {
    namespace sch = kw_backup::schedule;
    auto midnight = sch::Schedule{sch::Daily{"00:00"}}.next(now, now, false);
    // next() can fail or find no time at all, hence the two tests before the double dereference.
    if (!midnight || !*midnight) return std::nullopt;
    return **midnight;
  }
  return std::nullopt;
}

std::expected<js::Value, std::string_view> preferences(kw_shell::App& app) {
  Runtime& rt = runtime(app);
  std::map<std::string, js::Value> members;  // written in the byte order of the names
  try {
    const js::Value fields = settings(rt).json();
    for (const auto& [k, v] : fields.items()) members.emplace(k, v);
  } catch (...) {
    return std::unexpected("preferencesFailed");
  }
  auto login = autostart::enabled(kw_shell::config::kProductName);
  members["login"] = login ? js::Value(*login) : js::Value(nullptr);
  members["trayMissing"] = app.state<tray::Items>() == nullptr;
  {
    std::lock_guard lock(rt.waiting.mutex);
    members["waiting"] = rt.waiting.value;
  }
  members["finishing"] = finishing(rt);
  js::Value answer = js::Value::object();
  for (auto& [k, v] : members) answer[k] = std::move(v);
  return answer;
}

std::expected<void, std::string_view> set_preference(kw_shell::App& app, std::string_view key, const js::Value& value) {
  Runtime& rt = runtime(app);
  if (key == "login") {
    if (!value.is_boolean()) return std::unexpected("invalid");
    // A failure returns before the event and the wake-up below, so no change is announced that did
    // not happen.
    if (auto done = set_login(value.get<bool>()); !done) return done;
  } else {
    {
      // The lock is held from the copy to the final move, so two changes cannot start from the
      // same old settings and lose one of them. Checking and saving work on the copy: if either
      // fails, memory keeps its former value.
      std::lock_guard lock(rt.settings.mutex);
      Settings copy = rt.settings.value;
      if (!apply(copy, key, value, rt.now())) return std::unexpected("invalid");
      if (auto saved = copy.save(rt.folder); !saved) return std::unexpected(saved.error());
      rt.settings.value = std::move(copy);
    }
    if (key == "language") {
      // A new language also has to reach texts already on screen, the window title and the menu. A
      // failed menu rebuild is ignored, as the setting is already saved by then.
      const Settings s = settings(rt);
      if (app.desktop().has_window()) app.desktop().set_window_title(s.text("productName"));
      if (auto menu = app.state<MenuBuilder>(); menu && menu->install) (void)menu->install(app, s);
    }
  }
  rt.host().emit("preferences-changed", nullptr);
  wake(rt);
  refresh_tray(app, rt);
  return {};
}

void register_preference_commands(kw_shell::dispatch::Table& table) {
  using kw_shell::dispatch::Context;
  using kw_shell::dispatch::Mode;
  using kw_shell::dispatch::Outcome;
  table.add("preferences", Mode::Inline, [](Context& c) -> Outcome {
    auto answer = preferences(c.app);
    if (!answer) return kw_shell::dispatch::fail(answer.error());
    return std::move(*answer);
  });
  table.add("set_preference", Mode::Inline, [](Context& c) -> Outcome {
    auto key = c.args.text("key");
    if (!key) return std::unexpected(key.error());
    auto value = c.args.value("value");
    if (!value) return std::unexpected(value.error());
    auto done = set_preference(c.app, *key, *value);
    if (!done) return kw_shell::dispatch::fail(done.error());
    return kw_base::json::Value(nullptr);
  });
}

}  // namespace background
