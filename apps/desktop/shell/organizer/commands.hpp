#pragma once
// The organizer's commands: choose_folders, scan_duplicates, control_scan, review_duplicates,
// reveal_duplicate and trash_duplicates, and its slot in the application's managed state.
#include <memory>

#include "apps/desktop/shell/app/app.hpp"
#include "apps/desktop/shell/dispatch/dispatch.hpp"
#include "apps/desktop/shell/organizer/session.hpp"

namespace organizer {

// The process's Organizer, registered on first use (start-up registers it beside the shell's own state).
std::shared_ptr<Organizer> of(kw_shell::App& app);

void register_commands(kw_shell::dispatch::Table& table);

}  // namespace organizer
