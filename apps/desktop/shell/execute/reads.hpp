#pragma once
// The read commands: overview, history, versions and issues.
#include <functional>
#include <string_view>

#include "apps/desktop/shell/dispatch/dispatch.hpp"
#include "backup/workspace.hpp"

namespace kw_shell::reads {

// The smart-storage state of a task as the task list shows it.
enum class StorageMode { Off, Manual, Automatic, Unknown };
std::string_view name(StorageMode mode);

// Reads the task's smart-storage policy: none (off), or whether its automatic release is on. Any failure is the
// task's "unknown" and never fails the overview.
kw_backup::Result<std::optional<bool>> smart_automatic(kw_backup::Workspace& ws, const kw_backup::Task& task);

// {"tasks": [Task fields + storage_mode], "targets": [...], "runs": [first page]}, keys in that order.
kw_backup::Result<Json> overview(kw_backup::Workspace& ws);

void register_commands(dispatch::Table& table);

}  // namespace kw_shell::reads
