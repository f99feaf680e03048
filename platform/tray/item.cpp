/*
 * Publishes a menu in the desktop panel through libayatana-appindicator. Item::create writes the
 * icon as a PNG, builds the GTK widgets with fill and hands both to the indicator; the setters
 * later find a widget by its id in the map that fill left. Menu callbacks point at the handler
 * inside State, so State has to stay at one heap address while the widgets live.
 */
#include "platform/tray/item.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <map>

namespace kw_platform::tray {

namespace fs = std::filesystem;

bool watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // The bus daemon answers for the name, so an absent watcher gives a plain false; an error or
  // 2000 ms without a reply counts as absent too.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

struct Item::State {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // Borrowed pointers: the menus own the widgets. Submenu entries share this map, so with a
  // duplicate id the row filled last gets the updates.
  std::map<std::string, GtkWidget*, std::less<>> entries;
  Chosen chosen;
  // The body runs before the members are destroyed, so chosen still exists while the widgets are
  // released.
  ~State() {
    if (indicator) g_object_unref(indicator);
    if (menu) g_object_unref(menu);
  }
};

namespace {

struct Activation {
  Item::Chosen* chosen;
  std::string id;
};

void fill(GtkWidget* menu, const std::vector<Row>& rows, std::map<std::string, GtkWidget*, std::less<>>& entries,
          Item::Chosen* chosen) {
  for (const auto& row : rows) {
    GtkWidget* w = nullptr;
    if (row.id.empty()) {
      w = gtk_separator_menu_item_new();
    } else {
      w = gtk_menu_item_new_with_label(row.label.c_str());
      gtk_widget_set_sensitive(w, row.enabled);
      entries[row.id] = w;
      // A row with a submenu gets no activate handler, so opening it reports nothing.
      if (!row.submenu.empty()) {
        GtkWidget* sub = gtk_menu_new();
        fill(sub, row.submenu, entries, chosen);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      } else {
        auto* a = new Activation{chosen, row.id};
        // The closure owns the Activation and deletes it when the handler goes away with its
        // widget. An empty Chosen is skipped, since calling it would throw through GTK's C code.
        g_signal_connect_data(
            w, "activate",
            G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* act = static_cast<Activation*>(data);
              if (*act->chosen) (*act->chosen)(act->id);
            }),
            a, +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
      }
    }
    gtk_widget_show(w);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
}

bool write_png(const Image& icon, const fs::path& file) {
  // The pixbuf gets a bare pointer without a length, so the size must match exactly: 16 by 16
  // pixels need 1024 bytes.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
    return false;
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                           icon.width * 4, nullptr, nullptr);
  if (!pb) return false;
  const bool ok = gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return ok;
}

}  // namespace

Item::Item(std::unique_ptr<State> state) : state_(std::move(state)) {}
Item::~Item() = default;

std::unique_ptr<Item> Item::create(std::string_view id, const Image& icon, const fs::path& icon_folder,
                                   const std::vector<Row>& rows, Chosen chosen) {
  // One file name per process: a panel caches icons by name, and another instance's file is not ours to replace.
  const std::string name = std::string(id) + "-" + std::to_string(::getpid());
  if (!write_png(icon, icon_folder / (name + ".png"))) return nullptr;
  auto state = std::make_unique<State>();
  state->chosen = std::move(chosen);
  state->menu = gtk_menu_new();
  // Turns the new menu's floating reference into one that ~State drops, on the early return below
  // too.
  g_object_ref_sink(state->menu);
  fill(state->menu, rows, state->entries, &state->chosen);
  // The name goes without its extension: id "demo" in process 412 means demo-412 for demo-412.png.
  // A new indicator starts passive, so it stays hidden until set_visible(true).
  state->indicator = app_indicator_new_with_path(std::string(id).c_str(), name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_folder.c_str());
  if (!state->indicator) return nullptr;
  app_indicator_set_menu(state->indicator, GTK_MENU(state->menu));
  return std::unique_ptr<Item>(new Item(std::move(state)));
}

bool Item::set_label(std::string_view id, std::string_view label) {
  auto it = state_->entries.find(id);
  if (it == state_->entries.end()) return false;
  gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), std::string(label).c_str());
  return true;
}

bool Item::set_enabled(std::string_view id, bool enabled) {
  auto it = state_->entries.find(id);
  if (it == state_->entries.end()) return false;
  gtk_widget_set_sensitive(it->second, enabled);
  return true;
}

void Item::set_title(std::string_view title) { app_indicator_set_title(state_->indicator, std::string(title).c_str()); }

bool Item::set_visible(bool visible) {
  app_indicator_set_status(state_->indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return true;
}

}  // namespace kw_platform::tray
