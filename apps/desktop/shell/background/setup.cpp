/*
 * Brings the agent up inside the application. The order matters: settings are read first because
 * the menus, the window and the runtime all need them, the runtime is registered before anything
 * is built on it, and the scheduler thread starts last. Any failure on the way returns a message
 * and leaves the later steps undone. The host class passes the agent's calls on to the desktop or
 * to the plugged-in extensions.
 */
#include "apps/desktop/shell/background/setup.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "apps/desktop/shell/background/agent.hpp"
#include "apps/desktop/shell/background/job.hpp"
#include "apps/desktop/shell/background/linux.hpp"
#include "apps/desktop/shell/background/scheduler.hpp"
#include "base/files.hpp"
#include "platform/secrets/credentials.hpp"
#include "apps/desktop/shell/smart/release.hpp"

namespace background {

namespace fs = std::filesystem;

namespace {

// The desktop as the agent sees it: the shell's window and page, and what the extensions plugged in.
class AppHost : public Host {
 public:
  AppHost(kw_shell::App& app, Extensions ext) : app_(app), ext_(std::move(ext)) {}
  void emit(std::string_view event, const kw_base::json::Value& payload) override { app_.desktop().emit(event, payload); }
  void status(const Settings& s, std::string_view key, std::string_view suffix) override {
    // Calling an empty std::function throws, so an extension that was left out is tested for and
    // the call does nothing.
    if (ext_.status) ext_.status(s, key, suffix);
  }
  void refresh(const std::vector<kw_backup::Task>& tasks, const Settings& s, bool waiting) override {
    if (ext_.refresh) ext_.refresh(tasks, s, waiting);
  }
  bool automatic(kw_backup::Workspace& ws, std::string_view task) override {
    if (ext_.automatic) return ext_.automatic(ws, task);
    return smart::automatic(app_, ws, task);  // smart folders release after a good run
  }
  void exit(int status) override { app_.desktop().exit(status); }

 private:
  kw_shell::App& app_;
  const Extensions ext_;
};

// Only a file that does not exist gives the defaults. One that is present but cannot be opened or
// parsed fails the start, so that a later save does not overwrite the user's settings with
// defaults.
std::expected<Settings, std::string> read_settings(const fs::path& folder) {
  const fs::path file = folder / Settings::kFile;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // The link itself is examined, not its target: a dangling link counts as present and gives the
    // error, not the defaults.
    const auto st = fs::symlink_status(file, ec);
    if (st.type() == fs::file_type::not_found) return Settings{};
    return std::unexpected(file.string() + ": cannot be read");
  }
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::unexpected(file.string() + ": cannot be read");
  auto s = Settings::read(bytes.str());
  if (!s) return std::unexpected(file.string() + ": " + s.error().message);
  return *s;
}

}  // namespace

std::expected<void, std::string> setup(kw_shell::App& app, const fs::path& folder, Extensions ext) {
  auto settings = read_settings(folder);
  if (!settings) return std::unexpected(settings.error());
  if (auto w = kw_base::files::write_atomic(folder / "scheduler-owner", std::to_string(::getpid()),
                                            kw_base::files::Replace::Allow, 0644);
      !w) {
    return std::unexpected("scheduler-owner: " + w.error().message());
  }
  const auto& args = app.args();
  // Both conditions are needed: a login start with silent off still opens the window, and so does
  // a start by hand with silent on.
  const bool hidden = settings->silent && std::find(args.begin(), args.end(), "--login") != args.end();

  Services services;
  services.system = ext.system ? ext.system : std::make_shared<LinuxSystem>();
  services.credentials = ext.credentials ? ext.credentials : kw_backup::CredentialLoader(kw_platform::credentials::load);
  // Copied out before ext is moved into the host below; afterwards its members can no longer be
  // relied on.
  auto menubar = ext.menubar;
  auto tray = ext.tray;
  services.host = std::make_shared<AppHost>(app, std::move(ext));
  auto rt = std::make_shared<Runtime>(folder, *settings, std::move(services), activity_of(app));
  // Refused before the menus and the window, so a second set-up does not build them twice.
  if (!app.manage(rt)) return std::unexpected(std::string("the agent was already set up"));

  if (menubar) {
    if (auto m = menubar(app, *settings); !m) return std::unexpected(m.error());
  }
  if (tray) tray(app, *settings);
  // Hidden: no window at all (there is no dock icon to switch off on this desktop).
  if (!hidden && !app.desktop().create_window(settings->text("productName"), true)) {
    return std::unexpected(std::string("the main window could not be created"));
  }
  // The scheduler's constructor starts its first pass at once, and that pass already refreshes the
  // menu through the host, so the menus and the window must be in place by now.
  app.manage(std::make_shared<Scheduler>(rt));
  return {};
}

}  // namespace background
