#pragma once
// The agent as the rest of the application reaches it: set-up during the application's start, and every agent
// operation given the application handle (the runtime is found in the application's managed state).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/shell/app/app.hpp"
#include "apps/desktop/shell/background/run.hpp"
#include "apps/desktop/shell/background/runtime.hpp"
#include "apps/desktop/shell/dispatch/dispatch.hpp"

namespace background {

// What other parts of the application plug into the agent at set-up. Each may be left empty.
struct Extensions {
  // Builds the application menu; a failure fails the start.
  std::function<std::expected<void, std::string>(kw_shell::App&, const Settings&)> menubar;
  // Builds the menu-bar item; its failures are its own.
  std::function<void(kw_shell::App&, const Settings&)> tray;
  // The menu-bar status line and the whole menu-bar menu (any thread; the menu-bar item posts to the main one).
  std::function<void(const Settings&, std::string_view key, std::string_view suffix)> status;
  std::function<void(const std::vector<kw_backup::Task>&, const Settings&, bool waiting)> refresh;
  // Smart release after a good run: true when it raised a storage warning.
  std::function<bool(kw_backup::Workspace&, std::string_view task)> automatic;
  // The machine; empty: the Linux services.
  std::shared_ptr<System> system;
  // Target passwords; empty: the keyring.
  kw_backup::CredentialLoader credentials;
};

// Once, on the main thread, when the event loop is ready and the data folder exists: reads "background.json"
// (missing: the defaults), writes "scheduler-owner", registers the runtime, installs the menus, creates the
// window unless the start is a silent login start, and starts the scheduler thread. The error says what failed.
std::expected<void, std::string> setup(kw_shell::App& app, std::filesystem::path folder, Extensions extensions = {});

// The runtime registered by set-up. Asking before set-up is a programming error (it aborts).
Runtime& runtime(kw_shell::App& app);
// Nothing before set-up.
std::shared_ptr<Runtime> find_runtime(kw_shell::App& app);

Settings settings(kw_shell::App& app);
void changed(kw_shell::App& app);
bool finishing(kw_shell::App& app);

// A run for the `backup` command (with its channel) or any other caller (without); see run.hpp.
kw_backup::Result<kw_backup::Progress> run(kw_shell::App& app, kw_backup::Workspace& ws, std::string_view task,
                                           const kw_backup::Trigger& trigger,
                                           std::shared_ptr<kw_shell::dispatch::Channel> channel = nullptr);
std::expected<void, std::string_view> control_backup(kw_shell::App& app, std::int64_t run, Action action);
void backup_all(kw_shell::App& app);

// The agent's inline commands: `control_backup`.
void register_commands(kw_shell::dispatch::Table& table);

}  // namespace background
