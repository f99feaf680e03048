// The agent's set-up on the real desktop: what it plugs in beside the runtime (the application menu, the
// menu-bar item, the session manager's end of the session) and where the default window icon comes from.
#include <gtk/gtk.h>

#include "apps/desktop/shell/app/config.hpp"
#include "apps/desktop/shell/background/agent.hpp"
#include "apps/desktop/shell/background/preferences.hpp"
#include "apps/desktop/shell/background/setup.hpp"
#include "apps/desktop/shell/background/tray.hpp"
#include "apps/desktop/shell/bridge/icon.hpp"
#include "apps/desktop/shell/menu/menubar.hpp"
#include "platform/session/client.hpp"

namespace background {

namespace {

// The menu's Quit is the application asked to end, as a signal asks it; Close Window is the close button.
std::expected<void, std::string> install_menu(kw_shell::App& app, const Settings& s) {
  menubar::Handlers handlers;
  handlers["quit"] = [&app] {
    kw_shell::RunEvent e{kw_shell::RunEvent::Kind::ExitRequested, "", false};
    app.handle(e);
    if (!e.prevent) app.desktop().exit(0);
  };
  handlers["close"] = [&app] {
    kw_shell::RunEvent e{kw_shell::RunEvent::Kind::CloseRequested, "main", false};
    app.handle(e);
  };
  handlers["hide"] = [&app] { app.desktop().hide_window(); };
  return menubar::install(app, s.language, handlers);
}

// The session's end is one more exit request; while jobs are active the session manager is told why the
// session should not end yet (the user may still end it).
struct SessionClient {
  std::unique_ptr<kw_platform::session::Client> client;
};

void listen_to_the_session(kw_shell::App& app) {
  auto client = kw_platform::session::Client::connect(
      kw_shell::config::kIdentifier,
      {.query = [&app]() -> std::optional<std::string> {
         Runtime& rt = runtime(app);
         {
           std::lock_guard lock(rt.activity->mutex);
           if (rt.activity->active == 0) return std::nullopt;
         }
         return settings(rt).text("runningNow");
       },
       .end = [&app] {
         kw_shell::RunEvent e{kw_shell::RunEvent::Kind::ExitRequested, "", false};
         app.handle(e);
         if (!e.prevent) app.desktop().exit(0);
       }});
  if (client) app.manage(std::make_shared<SessionClient>(SessionClient{std::move(client)}));
}

std::optional<kw_platform::tray::Image> image_of(GdkPixbuf* pb) {
  if (!pb || gdk_pixbuf_get_colorspace(pb) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pb) != 8)
    return std::nullopt;
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);  // a copy with four channels
  if (!rgba) return std::nullopt;
  kw_platform::tray::Image image{gdk_pixbuf_get_width(rgba), gdk_pixbuf_get_height(rgba), {}};
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  for (int y = 0; y < image.height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    image.rgba.insert(image.rgba.end(), row, row + image.width * 4);
  }
  g_object_unref(rgba);
  return image;
}

}  // namespace

std::optional<kw_platform::tray::Image> tray::default_icon() {
  if (GList* list = gtk_window_get_default_icon_list()) {
    auto image = image_of(GDK_PIXBUF(list->data));
    g_list_free(list);
    if (image) return image;
  }
  GdkPixbuf* drawn = kw_shell::bridge::window_icon();
  auto image = image_of(drawn);
  if (drawn) g_object_unref(drawn);
  return image;
}

std::expected<void, std::string> setup(kw_shell::App& app, const std::filesystem::path& folder) {
  Extensions e;
  e.menubar = install_menu;
  e.tray = [](kw_shell::App& a, const Settings& s) { tray::install(a, s, tray::default_icon()); };
  e.status = [&app](const Settings& s, std::string_view key, std::string_view suffix) {
    tray::status(app, s, key, suffix);
  };
  e.refresh = [&app](const std::vector<kw_backup::Task>& tasks, const Settings& s, bool waiting) {
    tray::refresh(app, tasks, s, waiting);
  };
  app.manage(std::make_shared<MenuBuilder>(MenuBuilder{install_menu}));
  auto started = setup(app, folder, std::move(e));
  if (started) listen_to_the_session(app);
  return started;
}

}  // namespace background
