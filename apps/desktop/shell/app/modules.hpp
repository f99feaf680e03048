#pragma once
// The one place where the application's modules are composed: their managed state, their commands, their
// set-up once the data folder exists, and what a later launch asks of the running one.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/desktop/shell/app/app.hpp"
#include "apps/desktop/shell/dispatch/dispatch.hpp"

namespace kw_shell::modules {

// The managed state registered at start, in order: chosen_source, inspection_cancelled, the organizer's.
void manage(App& app);
// Every module's commands.
void register_commands(dispatch::Table& table);
// The agent's handler of run events.
void install_event_handler(App& app);
// After the data folder exists: smart folders, then the agent, which creates the window.
std::expected<void, std::string> setup(App& app, const std::filesystem::path& data_folder);
// The event loop has ended: what must not outlive the process (the placeholder mounts) ends now.
void quit(App& app);
// A later launch handed its arguments over (listener thread).
void second_launch(App& app, const std::vector<std::string>& args);

}  // namespace kw_shell::modules
