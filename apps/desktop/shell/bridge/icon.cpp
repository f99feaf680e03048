/*
 * Renders the embedded mark through a GdkPixbuf loader and hands the caller its own reference to
 * the result.
 */
#include "apps/desktop/shell/bridge/icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace kw_shell::bridge {

GdkPixbuf* window_icon() {
  static constexpr unsigned char kMark[] = {
#include "icon_svg.inc"
  };
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_set_size(loader, 512, 512);
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, kMark, sizeof kMark, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    // The loader owns `drawn`, so a reference is taken before the loader is released.
    if (GdkPixbuf* drawn = gdk_pixbuf_loader_get_pixbuf(loader)) icon = GDK_PIXBUF(g_object_ref(drawn));
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

}  // namespace kw_shell::bridge
