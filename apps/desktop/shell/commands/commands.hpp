#pragma once
// The target, source, task and backup commands in the dispatcher's table.
#include "apps/desktop/shell/dispatch/dispatch.hpp"

namespace kw_shell::commands {

// browse_target, add_target, retest, choose_source, inspect_source, cancel_inspection, source_permissions,
// add_task, preview_retention, update_task, relocate, backup.
void register_commands(dispatch::Table& table);

}  // namespace kw_shell::commands
