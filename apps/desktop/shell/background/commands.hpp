#pragma once
// The agent's commands in the dispatcher's table, all inline on the main thread: `control_backup`,
// `initial_page`, `window_action`, `preferences` and `set_preference`.
#include "apps/desktop/shell/dispatch/dispatch.hpp"

namespace background {

void register_commands(kw_shell::dispatch::Table& table);

}  // namespace background
