/*
 * Builds the application menu as a GMenu model and an action group, and puts it in the
 * application's shared slot. The constructor turns a fixed table of titles and sections into
 * submenus, then creates the "app" actions and ties them to the given handlers. The "win" actions
 * are only named here, since the window supplies them. A language change means another call of
 * install, which builds a whole new Menu and hands it to the window's present callback if one is
 * set.
 */
#include "apps/desktop/shell/menu/menubar.hpp"

#include <gio/gio.h>

#include <vector>

#include "apps/desktop/texts/texts.hpp"

namespace menubar {

namespace {

struct Item {
  const char* label;
  const char* action;  // with its prefix
  const char* accel;   // nullptr: none
};

using Section = std::vector<Item>;

// Returns a new GMenu that the caller must unref. Each inner list becomes an unlabelled section,
// which menus show as a group set off by separators; an empty list of sections gives an empty
// submenu.
GMenu* submenu(std::uint64_t language, const std::vector<Section>& sections) {
  GMenu* menu = g_menu_new();
  for (const auto& section : sections) {
    GMenu* part = g_menu_new();
    for (const auto& item : section) {
      GMenuItem* mi = g_menu_item_new(std::string(kw_texts::label(language, item.label)).c_str(), item.action);
      if (item.accel) g_menu_item_set_attribute(mi, "accel", "s", item.accel);
      g_menu_append_item(part, mi);
      // The menu took over the item's attributes when it was appended, so this reference is no
      // longer needed. Sections and submenus are instead kept alive by the reference their parent
      // holds.
      g_object_unref(mi);
    }
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(part));
    g_object_unref(part);
  }
  return menu;
}

}  // namespace

Menu::Menu(std::uint64_t language, const Handlers& handlers)
    : model_(g_menu_new()), actions_(g_simple_action_group_new()), handlers_(handlers) {
  const Item close{"menuClose", "app.close", "<Control>w"};
  const std::vector<std::pair<const char*, std::vector<Section>>> menus = {
      {"productName",
       {{{"menuAbout", "win.about", nullptr}},
        {{"menuServices", "app.services", nullptr}},
        {{"menuHide", "app.hide", "<Control>h"}, {"menuHideOthers", "app.hide-others", nullptr}},
        {{"menuQuit", "app.quit", "<Control>q"}}}},
      {"menuFile", {{close}}},
      {"menuEdit",
       {{{"menuUndo", "win.undo", "<Control>z"}, {"menuRedo", "win.redo", "<Control><Shift>z"}},
        {{"menuCut", "win.cut", "<Control>x"},
         {"menuCopy", "win.copy", "<Control>c"},
         {"menuPaste", "win.paste", "<Control>v"},
         {"menuSelectAll", "win.select-all", "<Control>a"}}}},
      {"menuView", {{{"menuFullscreen", "win.fullscreen", "F11"}}}},
      {"menuWindow", {{{"menuMinimize", "win.minimize", "<Control>m"}, {"menuZoom", "win.zoom", nullptr}}, {close}}},
      {"menuHelp", {}},
  };
  for (const auto& [title, sections] : menus) {
    GMenu* sub = submenu(language, sections);
    g_menu_append_submenu(model_, std::string(kw_texts::label(language, title)).c_str(), G_MENU_MODEL(sub));
    g_object_unref(sub);
  }
  // These names are the "app." actions of the table without their prefix. An item added there
  // under "app." needs its name here too, or it has no action behind it.
  for (const char* name : {"services", "hide", "hide-others", "quit", "close"}) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    // Looks in the member copy, not in the parameter, because the signal below keeps a pointer to
    // the function it finds.
    auto it = handlers_.find(name);
    if (it == handlers_.end() || !it->second) {
      g_simple_action_set_enabled(action, FALSE);
    } else {
      // The user data points into handlers_. Map nodes stay where they are and handlers_ is not
      // changed after construction, so the pointer holds for as long as this Menu lives.
      g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer fn) {
                         (*static_cast<std::function<void()>*>(fn))();
                       }),
                       &it->second);
    }
    g_action_map_add_action(G_ACTION_MAP(actions_), G_ACTION(action));
    g_object_unref(action);
  }
}

Menu::~Menu() {
  g_object_unref(model_);
  g_object_unref(actions_);
}

std::expected<void, std::string> install(kw_shell::App& app, std::uint64_t language, const Handlers& handlers) {
  auto menu = std::make_shared<Menu>(language, handlers);
  if (!app.state<Installed>()) app.manage(std::make_shared<Installed>());
  auto slot = app.state<Installed>();
  if (!slot) return std::unexpected(std::string("the application menu has no place to go"));
  std::function<void(const std::shared_ptr<Menu>&)> present;
  {
    std::lock_guard lock(slot->mutex);
    slot->menu = menu;
    // Copied under the lock and called after it, so the callback may lock the slot itself without
    // a deadlock.
    present = slot->present;
  }
  if (present) present(menu);
  return {};
}

}  // namespace menubar
