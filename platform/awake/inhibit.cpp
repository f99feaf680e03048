/*
 * Asks the login manager over the system bus for an idle lock and returns the descriptor that
 * holds it. The bus connection lives just for this one call: it is opened, used and closed before
 * the answer is unpacked, because the lock hangs on the descriptor and not on the connection.
 */
#include "platform/awake/inhibit.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <memory>

namespace kw_platform::awake {

namespace {

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// Takes over the error and frees it, so the message is copied out first.
std::string take(GError* e) {
  std::string m = e ? e->message : "unknown failure";
  if (e) g_error_free(e);
  return m;
}

}  // namespace

std::expected<Inhibitor, std::string> inhibit(std::string_view who, std::string_view why,
                                              std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  // A connection of our own: the shared one would end the process when the bus goes away.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) return std::unexpected(take(error));
  Ref<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  g_free(address);
  if (!bus) return std::unexpected(take(error));

  // The views need not end in a null character, which the "s" format requires, hence the copies.
  const std::string w(who), y(why);
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", w.c_str(), y.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(timeout.count()), nullptr, &fds, nullptr, &error);
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (!reply) return std::unexpected(take(error));
  Ref<GUnixFDList> list(fds);
  gint32 handle = -1;
  // The "h" value is an index into the descriptor list, not a descriptor itself.
  g_variant_get(reply, "(h)", &handle);
  g_variant_unref(reply);
  if (!list) return std::unexpected(std::string("no descriptor in the answer"));
  // This returns a duplicate that the caller owns. The list closes its own copy when it goes,
  // leaving the Inhibitor's as the one that keeps the lock.
  const int fd = g_unix_fd_list_get(list.get(), handle, &error);
  if (fd < 0) return std::unexpected(take(error));
  return Inhibitor(kw_base::Fd(fd));
}

}  // namespace kw_platform::awake
