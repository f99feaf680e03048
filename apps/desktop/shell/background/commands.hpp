#pragma once
// The agent's commands in the dispatcher's table: `control_backup` (inline, on the main thread).
#include "apps/desktop/shell/dispatch/dispatch.hpp"

namespace background {

void register_commands(kw_shell::dispatch::Table& table);

}  // namespace background
