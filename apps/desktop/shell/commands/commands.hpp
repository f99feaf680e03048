#pragma once
// The target, source, task and backup commands in the dispatcher's table.
#include "apps/desktop/shell/dispatch/dispatch.hpp"

namespace kw_shell::commands {

// browse_target, add_target, retest, choose_source, inspect_source, source_permissions, add_task,
// preview_retention, update_task, relocate, backup. (cancel_inspection, which only sets the flag that
// inspect_source polls, is the shell's own.)
void register_commands(dispatch::Table& table);

}  // namespace kw_shell::commands
