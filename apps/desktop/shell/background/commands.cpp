/*
 * Adds the agent's commands to the dispatch table; control_backup is unpacked and answered here,
 * the window and preference commands are added by their own register functions.
 */
#include "apps/desktop/shell/background/commands.hpp"

#include "apps/desktop/shell/background/agent.hpp"
#include "apps/desktop/shell/background/preferences.hpp"
#include "apps/desktop/shell/background/window.hpp"

namespace background {

void register_commands(kw_shell::dispatch::Table& table) {
  using kw_shell::dispatch::Context;
  // The value name() gives back for a match is cast straight to Action, so this order and the
  // enum's values must change together.
  static constexpr std::string_view kActions[] = {"pause", "resume", "cancel"};
  table.add("control_backup", kw_shell::dispatch::Mode::Inline, [](Context& c) -> kw_shell::dispatch::Outcome {
    auto run = c.args.i64("run");
    if (!run) return std::unexpected(run.error());
    auto action = c.args.name("action", kActions);
    if (!action) return std::unexpected(action.error());
    auto done = control_backup(c.app, *run, static_cast<Action>(*action));
    if (!done) return kw_shell::dispatch::fail(done.error());
    return kw_shell::dispatch::Json(nullptr);
  });
  register_window_commands(table);
  register_preference_commands(table);
}

}  // namespace background
