#include "apps/desktop/shell/app/start.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "apps/desktop/shell/app/config.hpp"
#include "apps/desktop/shell/app/folders.hpp"
#include "apps/desktop/shell/app/modules.hpp"
#include "apps/desktop/shell/app/single_instance.hpp"
#include "apps/desktop/shell/bridge/shell.hpp"
#include "apps/desktop/shell/menu/menubar.hpp"

namespace kw_shell {

namespace {

constexpr int kStartFailed = 101;

int startup_failed(std::string_view why) {
  fmt::print(stderr, "Kelpwick startup failed: {}\n", why);
  return kStartFailed;
}

std::filesystem::path cache_folder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  std::filesystem::path base = xdg && *xdg && xdg[0] == '/' ? std::filesystem::path(xdg) : std::filesystem::path();
  if (base.empty()) {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home ? home : "/tmp") / ".cache";
  }
  return base / std::string(config::kIdentifier);
}

}  // namespace

int start(int argc, char** argv, const std::function<void(dispatch::Table&)>& more) {
  std::vector<std::string> args(argv, argv + argc);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);

  // A second launch hands its arguments to the running instance and ends here.
  auto runtime = runtime_folder();
  if (!runtime) return startup_failed(runtime.error());
  auto claim = kw_shell::claim(*runtime, args, cwd);
  if (!claim) return startup_failed(claim.error());
  if (!claim->listener) return 0;

  if (!gtk_init_check(&argc, &argv)) return startup_failed("cannot open the display");

  bridge::Options options;
  options.automation = std::find(args.begin(), args.end(), "--automation") != args.end();
#ifndef NDEBUG
  options.developer = true;
#endif
  auto folder = resolve_data_folder();
  if (folder) options.storage_folder = *folder / "webview";
  options.cache_folder = cache_folder() / "webview";

  auto shell = std::make_shared<bridge::Shell>(std::move(options));
  auto app = std::make_unique<App>(shell, args);
  modules::manage(*app);
  // The window carries the application menu's actions and keys (Ctrl+Q, Ctrl+W...), the menu in every language.
  auto menu = std::make_shared<menubar::Installed>();
  menu->present = [&shell = *shell](const std::shared_ptr<menubar::Menu>& m) {
    shell.set_menu(G_MENU_MODEL(m->model()), G_ACTION_GROUP(m->actions()), m);
  };
  app->manage(menu);
  dispatch::Table table;
  modules::register_commands(table);
  if (more) more(table);
  auto dispatcher = std::make_unique<dispatch::Dispatcher>(*app, std::move(table));
  shell->attach(*app, *dispatcher);
  modules::install_event_handler(*app);
  claim->listener->serve([&app = *app](std::vector<std::string> later, std::filesystem::path) {
    modules::second_launch(app, later);
  });

  // The set-up hook: first thing the event loop runs.
  shell->post([&app = *app, &shell = *shell, folder] {
    if (!folder) {
      fmt::print(stderr, "Kelpwick could not find its data folder: {}\n", folder.error());
      shell.exit(kStartFailed);
      return;
    }
    if (auto made = create_private_folder(*folder); !made) {
      fmt::print(stderr, "Kelpwick could not create its data folder {}: {}\n", folder->string(), made.error().message());
      shell.exit(kStartFailed);
      return;
    }
    app.set_data_folder(*folder);
    if (auto ready = modules::setup(app, *folder); !ready) {
      fmt::print(stderr, "Kelpwick could not start: {}\n", ready.error());
      shell.exit(kStartFailed);
    }
  });

  const int status = shell->run();
  modules::quit(*app);
  // Workers may still hold a run or a scan: end the process without waiting for them or unwinding state they
  // use. Every write they make is transactional or goes through a temporary file.
  std::fflush(stdout);
  std::fflush(stderr);
  claim->listener.reset();  // removes the socket file so the next launch starts at once
  ::_exit(status);
}

}  // namespace kw_shell
