#pragma once
// The application menu: the standard submenus (the product, File, Edit, View, Window, Help) titled from the
// label table, as a GMenuModel with one action group. Items whose function belongs to the application (quit,
// close the window, hide it) act through handlers the agent gives; the window's own functions (editing, full
// screen, minimise, zoom, the About panel) are actions the window provides under the prefix "win". An action
// without a handler is disabled, so the menu never offers an item that does nothing.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "apps/desktop/shell/app/app.hpp"

typedef struct _GMenu GMenu;
typedef struct _GSimpleActionGroup GSimpleActionGroup;

namespace menubar {

// Handlers by action name without its prefix: "quit", "close", "hide", "hide-others", "services", "about".
using Handlers = std::map<std::string, std::function<void()>, std::less<>>;

class Menu {
 public:
  Menu(std::uint64_t language, const Handlers& handlers);
  ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  GMenu* model() const { return model_; }
  // The "app" actions of the items.
  GSimpleActionGroup* actions() const { return actions_; }

 private:
  GMenu* model_;
  GSimpleActionGroup* actions_;
  Handlers handlers_;
};

// The application's menu, replaced whole after a language change. `present` is how the window shows it (set by
// the desktop; called on the main thread with each new menu).
struct Installed {
  std::mutex mutex;
  std::shared_ptr<Menu> menu;
  std::function<void(const std::shared_ptr<Menu>&)> present;
};

// Builds the menu in `language` and installs it as the application's menu, replacing any earlier one.
std::expected<void, std::string> install(kw_shell::App& app, std::uint64_t language, const Handlers& handlers);

}  // namespace menubar
