#pragma once
// The one place where the application's modules are composed. A module takes part by providing, in its folder
// under apps/desktop/shell, the headers below (found at build time; a module not yet written is left out) and
// its library under one of the names kw_shell_start links when they exist (app/CMakeLists.txt):
//
//   commands/commands.hpp    kw_shell::commands::register_commands(kw_shell::dispatch::Table&)
//   background/commands.hpp  background::register_commands(kw_shell::dispatch::Table&)
//   background/setup.hpp     background::setup(kw_shell::App&, const std::filesystem::path& data_folder)
//                              -> std::expected<void, E>   (E: a string, or has .message / .message() / .code())
//                            background::open(kw_shell::App&, std::string_view page)
//                            background::event(kw_shell::App&, kw_shell::RunEvent&)
//   organizer/commands.hpp   organizer::register_commands(kw_shell::dispatch::Table&)
//                            organizer::of(kw_shell::App&)   (registers the organizer's state on first use)
//   smart/commands.hpp       smart::register_commands(kw_shell::dispatch::Table&)
//   smart/setup.hpp          smart::setup(kw_shell::App&, std::filesystem::path data_folder)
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
// The agent's handler of run events, when the agent is part of the build.
void install_event_handler(App& app);
// After the data folder exists: smart folders, then the agent. Without the agent the window is created here.
std::expected<void, std::string> setup(App& app, const std::filesystem::path& data_folder);
// A later launch handed its arguments over (listener thread).
void second_launch(App& app, const std::vector<std::string>& args);

}  // namespace kw_shell::modules
