/*
 * Turns run events and page commands into closing, quitting and reopening the main window. A close
 * request, or the page's answer to it, goes through `window_action`, which may call `quit`; with
 * jobs active, `quit` asks and calls itself again with `force` after a yes. The flags `finishing`
 * and `asking` and the job count are read and set under the activity mutex. A page wanted before a
 * window exists waits in `rt.page` until `initial_page` takes it.
 */
#include "apps/desktop/shell/background/window.hpp"

#include "apps/desktop/shell/background/agent.hpp"

namespace background {

namespace {

// The label of the quit-when-finished state on the menu-bar status line, after the event to the page.
void announce_finishing(Runtime& rt) {
  rt.host().emit("finishing", nullptr);
  rt.host().status(settings(rt), "finishExit", "");
}

void open_now(kw_shell::App& app, const std::string& page) {
  auto rt = find_runtime(app);
  if (!rt) return;
  auto& desktop = app.desktop();
  // The activation policy has no counterpart here: a Linux desktop shows no dock icon to switch.
  if (desktop.has_window()) {
    desktop.show_window();
    if (!page.empty()) rt->host().emit("navigate", kw_base::json::Value(page));
    return;
  }
  {
    // The page is stored before the window is made, so that it is there when the new document asks
    // `initial_page`. An empty `page` overwrites one left over from before.
    std::lock_guard lock(rt->page.mutex);
    rt->page.value = page;
  }
  const Settings s = settings(*rt);
  if (!desktop.create_window(s.text("productName"), true)) rt->host().status(s, "statusReadFailed", "");
}

}  // namespace

void event(kw_shell::App& app, kw_shell::RunEvent& e) {
  auto rt = find_runtime(app);
  if (!rt) return;
  switch (e.kind) {
    case kw_shell::RunEvent::Kind::CloseRequested: {
      // Set before the mode is looked at, so an unknown `closeMode` or a failed hide still leaves
      // the window open.
      e.prevent = true;
      const Settings s = settings(*rt);
      if (s.closeMode == "ask") {
        rt->host().emit("close-request", nullptr);
      } else {
        (void)window_action(app, s.closeMode);
      }
      return;
    }
    case kw_shell::RunEvent::Kind::ExitRequested: {
      bool busy = false;
      {
        std::lock_guard lock(rt->activity->mutex);
        // Count and flag share one lock hold, so both rest on the same state. The block ends
        // before `quit`, which locks the same mutex.
        busy = rt->activity->active != 0;
        if (!busy) rt->activity->finishing = true;
      }
      if (busy) {
        e.prevent = true;
        // If the last job ended since the check, `quit` finds 0 active and exits by itself,
        // although this event was prevented.
        quit(app, false);
      }
      return;
    }
  }
}

void quit(kw_shell::App& app, bool force) {
  Runtime& rt = runtime(app);
  auto& a = *rt.activity;
  std::optional<std::uint64_t> remaining;  // set: finishing now, with this many jobs still active
  {
    std::lock_guard lock(a.mutex);
    if (a.finishing || a.asking) return;  // absorbed: already quitting, or the question is on screen
    if (force || a.active == 0) {
      a.finishing = true;
      remaining = a.active;
    } else {
      a.asking = true;
    }
  }
  if (remaining) {
    rt.wakeup.notify_all();  // paused runs go on to their end
    if (*remaining == 0) {
      app.desktop().exit(0);
    } else {
      announce_finishing(rt);
    }
    return;
  }
  const Settings s = settings(rt);
  app.desktop().confirm({.title = s.text("productName"),
                         .message = s.text("finishHint"),
                         .ok = s.text("finishExit"),
                         .cancel = s.text("cancelAction")},
                        [&app](bool ok) {
                          Runtime& rt = runtime(app);
                          {
                            std::lock_guard lock(rt.activity->mutex);
                            // Cleared before `quit` is called again, which would otherwise return
                            // at its `asking` check. With 2 jobs still active, a yes sets
                            // `finishing`, `remaining` is 2 and the page is told; had both ended
                            // meanwhile, it would be 0 and the exit immediate.
                            rt.activity->asking = false;
                          }
                          if (ok) quit(app, true);
                        });
}

void open(kw_shell::App& app, std::string_view page) {
  // The view may point at text that is gone by the time the task runs, so the task owns a copy.
  app.desktop().post([&app, page = std::string(page)] { open_now(app, page); });
}

std::string initial_page(kw_shell::App& app) {
  Runtime& rt = runtime(app);
  std::lock_guard lock(rt.page.mutex);
  return std::exchange(rt.page.value, std::string());
}

std::expected<void, std::string_view> window_action(kw_shell::App& app, std::string_view action) {
  if (action == "exitApp") {
    quit(app, false);
    return {};
  }
  if (action == "stay") {
    auto& desktop = app.desktop();
    if (desktop.has_window() && !desktop.hide_window()) return std::unexpected("preferencesFailed");
    return {};
  }
  return std::unexpected("invalid");
}

void register_window_commands(kw_shell::dispatch::Table& table) {
  using kw_shell::dispatch::Context;
  using kw_shell::dispatch::Mode;
  using kw_shell::dispatch::Outcome;
  table.add("initial_page", Mode::Inline, [](Context& c) -> Outcome { return kw_base::json::Value(initial_page(c.app)); });
  table.add("window_action", Mode::Inline, [](Context& c) -> Outcome {
    auto action = c.args.text("action");
    if (!action) return std::unexpected(action.error());
    auto done = window_action(c.app, *action);
    if (!done) return kw_shell::dispatch::fail(done.error());
    return kw_base::json::Value(nullptr);
  });
}

}  // namespace background
