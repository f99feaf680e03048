#pragma once
// The menu-bar item on Linux: a StatusNotifierItem (ayatana-appindicator3) with a menu that the panel reads over
// dbusmenu. Panels show it only while a StatusNotifierWatcher is on the session bus. Everything here runs on the
// GTK main thread, with GTK initialised.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kw_platform::tray {

// Whether a StatusNotifierWatcher owns its name on the session bus (any thread). Without one no panel would
// ever show the item.
bool watcher_present();

// An RGBA image, rows top to bottom, four bytes a pixel.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// One row of the menu: an entry (with an id, a label and whether it can be chosen), a separator, or a submenu
// of entries.
struct Row {
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
  std::vector<Row> submenu;
  static Row separator() { return {}; }
};

class Item {
 public:
  using Chosen = std::function<void(const std::string& id)>;

  // The item `id` with `icon` (written as a PNG into `icon_folder`, a folder of this user), the rows and the
  // handler of chosen entries. Nothing when the toolkit could not build it.
  static std::unique_ptr<Item> create(std::string_view id, const Image& icon, const std::filesystem::path& icon_folder,
                                      const std::vector<Row>& rows, Chosen chosen);
  ~Item();
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  // False for an id that is not an entry (or a submenu) of the menu.
  bool set_label(std::string_view id, std::string_view label);
  bool set_enabled(std::string_view id, bool enabled);
  // The item's title, which panels show as its tooltip.
  void set_title(std::string_view title);
  // Shown in the panel, or kept off it (the item stays registered).
  bool set_visible(bool visible);

 private:
  struct State;
  explicit Item(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kw_platform::tray
