#pragma once
// The agent's part in the application's start, and the window as the agent opens it.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/shell/app/app.hpp"
#include "apps/desktop/shell/background/host.hpp"
#include "apps/desktop/shell/background/settings.hpp"
#include "apps/desktop/shell/background/window.hpp"  // open and event, which the shell composes
#include "backup/run.hpp"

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
std::expected<void, std::string> setup(kw_shell::App& app, const std::filesystem::path& folder, Extensions extensions);

// The same on the real desktop: the application menu, the menu-bar item from the default window icon, and the
// status line and menu refreshes going to it. GTK must be initialised.
std::expected<void, std::string> setup(kw_shell::App& app, const std::filesystem::path& folder);

}  // namespace background
