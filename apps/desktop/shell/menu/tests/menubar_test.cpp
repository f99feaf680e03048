// The application menu as a panel or the window reads it: submenu titles, item labels in the chosen language,
// separators as sections, each item's action, and only actions with a handler enabled.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "apps/desktop/shell/app/fake_desktop.hpp"
#include "apps/desktop/shell/menu/menubar.hpp"
#include "apps/desktop/texts/texts.hpp"

namespace {

// Reads a string attribute of item i, or an empty string if the item lacks it. GLib hands over an
// allocated copy, which is freed once its text is in s.
std::string attr(GMenuModel* m, int i, const char* name) {
  gchar* v = nullptr;
  if (!g_menu_model_get_item_attribute(m, i, name, "s", &v)) return {};
  std::string s = v;
  g_free(v);
  return s;
}

// "Title: label>action | label>action / ..." with " / " between sections.
std::vector<std::string> outline(GMenuModel* bar) {
  std::vector<std::string> out;
  for (int i = 0; i < g_menu_model_get_n_items(bar); ++i) {
    std::string line = attr(bar, i, G_MENU_ATTRIBUTE_LABEL) + ":";
    // Returns a new reference or null. The loops test for null before use, and each reference is
    // dropped after its loop.
    GMenuModel* sub = g_menu_model_get_item_link(bar, i, G_MENU_LINK_SUBMENU);
    for (int s = 0; sub && s < g_menu_model_get_n_items(sub); ++s) {
      GMenuModel* section = g_menu_model_get_item_link(sub, s, G_MENU_LINK_SECTION);
      // Written before each section but the first, so a submenu with two sections has one
      // separator.
      if (s) line += " /";
      for (int k = 0; section && k < g_menu_model_get_n_items(section); ++k) {
        line += " " + attr(section, k, G_MENU_ATTRIBUTE_LABEL) + ">" + attr(section, k, G_MENU_ATTRIBUTE_ACTION);
      }
      if (section) g_object_unref(section);
    }
    if (sub) g_object_unref(sub);
    out.push_back(line);
  }
  return out;
}

}  // namespace

// Compares the full outline for language 2, which fixes the order, the grouping and the action of
// each item. No handlers are given, since labels and actions in the model do not depend on them.
TEST(Menubar, StandardSubmenusInTheChosenLanguage) {
  menubar::Menu menu(2, {});
  EXPECT_EQ(outline(G_MENU_MODEL(menu.model())),
            (std::vector<std::string>{
                "Kelpwick: About Kelpwick>win.about / Services>app.services / Hide Kelpwick>app.hide "
                "Hide Others>app.hide-others / Quit Kelpwick>app.quit",
                "File: Close Window>app.close",
                "Edit: Undo>win.undo Redo>win.redo / Cut>win.cut Copy>win.copy Paste>win.paste Select All>win.select-all",
                "View: Toggle Full Screen>win.fullscreen",
                "Window: Minimize>win.minimize Zoom>win.zoom / Close Window>app.close",
                "Help:",
            }));
  menubar::Menu japanese(3, {});
  const auto lines = outline(G_MENU_MODEL(japanese.model()));
  // The expected text is built from the label table, so this checks that the menu uses language 3,
  // not how the translation is worded.
  EXPECT_EQ(lines[1], std::string(kw_texts::label(3, "menuFile")) + ": " +
                          std::string(kw_texts::label(3, "menuClose")) + ">app.close");
}

// Two of the five actions get handlers that count their calls. The other names have no entry in
// the map and must be disabled, though their items remain in the menu.
TEST(Menubar, ItemsActThroughTheirHandlersAndTheRestAreDisabled) {
  int quits = 0, closes = 0;
  menubar::Menu menu(2, {{"quit", [&] { ++quits; }}, {"close", [&] { ++closes; }}});
  GActionGroup* group = G_ACTION_GROUP(menu.actions());
  for (auto [name, enabled] : {std::pair{"quit", true}, {"close", true}, {"hide", false}, {"services", false}}) {
    EXPECT_EQ(static_cast<bool>(g_action_group_get_action_enabled(group, name)), enabled) << name;
  }
  g_action_group_activate_action(group, "close", nullptr);
  g_action_group_activate_action(group, "close", nullptr);
  g_action_group_activate_action(group, "quit", nullptr);
  g_action_group_activate_action(group, "hide", nullptr);  // disabled: nothing
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(quits, 1);
}

// The first install finds no slot and creates it, with no callback to call yet. The callback is
// set afterwards, so the second install is the one that reaches it and shown ends with one entry.
TEST(Menubar, InstallReplacesTheMenuAndShowsEachNewOne) {
  kw_shell::App app(std::make_shared<kw_shell::FakeDesktop>(), {"kelpwick"});
  std::vector<std::string> shown;
  ASSERT_TRUE(menubar::install(app, 2, {}));
  auto slot = app.state<menubar::Installed>();
  ASSERT_TRUE(slot && slot->menu);
  slot->present = [&](const std::shared_ptr<menubar::Menu>& m) { shown.push_back(outline(G_MENU_MODEL(m->model()))[1]); };
  ASSERT_TRUE(menubar::install(app, 0, {}));
  ASSERT_EQ(shown.size(), 1u);
  // Cuts the line at its first colon, which leaves the submenu title to compare with the label for
  // language 0.
  EXPECT_EQ(shown[0].substr(0, shown[0].find(':')), kw_texts::label(0, "menuFile"));
}
