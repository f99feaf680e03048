/*
 * Registers the process with the desktop's session manager over the session bus and turns the
 * manager's signals into calls to the caller's handlers. Connecting obtains an object path from
 * the manager; that path then filters the incoming signals and addresses the answers sent back.
 * The bus reference and the subscription last as long as the object, whose destructor gives both
 * up and unregisters. Signals arrive through the GLib main context, so that loop must run for a
 * handler to be called.
 */
#include "platform/session/client.hpp"

#include <gio/gio.h>

#include <cstdlib>

namespace kw_platform::session {

namespace {
constexpr const char* kManager = "org.gnome.SessionManager";
constexpr const char* kClientInterface = "org.gnome.SessionManager.ClientPrivate";
constexpr int kTimeoutMs = 3000;
}  // namespace

std::unique_ptr<Client> Client::connect(std::string_view app_id, Handlers handlers) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  // The startup id the session gave this process, if it started us.
  const char* startup = std::getenv("DESKTOP_AUTOSTART_ID");
  // The no-auto-start flag keeps the bus from launching a manager just for this call; if none is
  // running, the reply is null and the caller gets no client.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kManager, "/org/gnome/SessionManager", kManager, "RegisterClient",
      g_variant_new("(ss)", std::string(app_id).c_str(), startup ? startup : ""), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr, nullptr);
  if (!reply) {
    g_object_unref(bus);
    return nullptr;
  }
  std::unique_ptr<Client> c(new Client());
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  // The "&o" format borrows the string from the reply, so it is copied before the reply is
  // released.
  c->path_ = path;
  g_variant_unref(reply);
  c->bus_ = bus;
  c->handlers_ = std::move(handlers);
  // The callback holds a raw pointer to the heap object, which stays valid when the unique_ptr is
  // moved.
  c->subscription_ = g_dbus_connection_signal_subscribe(
      bus, kManager, kClientInterface, nullptr, c->path_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      reinterpret_cast<GDBusSignalCallback>(&Client::on_signal), c.get(), nullptr);
  return c;
}

Client::~Client() {
  auto* bus = static_cast<GDBusConnection*>(bus_);
  if (!bus) return;
  // Unsubscribing comes first because the subscription still points at this object.
  g_dbus_connection_signal_unsubscribe(bus, subscription_);
  g_dbus_connection_call(bus, kManager, "/org/gnome/SessionManager", kManager, "UnregisterClient",
                         g_variant_new("(o)", path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
                         nullptr, nullptr);
  // The call above is only queued; flushing sends it even if the process exits right after.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

void Client::respond(bool ok, const std::string& reason) {
  // The sender of our own signals is the session manager's unique name, whichever name it registered under.
  g_dbus_connection_call(static_cast<GDBusConnection*>(bus_), kManager, path_.c_str(), kClientInterface,
                         "EndSessionResponse", g_variant_new("(bs)", ok, reason.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr, nullptr);
}

void Client::on_signal(void*, const char*, const char*, const char*, const char* signal, void*, void* self) {
  auto* c = static_cast<Client*>(self);
  const std::string_view name = signal;
  if (name == "QueryEndSession") {
    // With no query handler the client agrees. A returned "Backing up" sends (false, "Backing
    // up"), nullopt sends (true, ""), and even an empty text counts as a refusal.
    auto refusal = c->handlers_.query ? c->handlers_.query() : std::nullopt;
    c->respond(!refusal, refusal.value_or(""));
  } else if (name == "EndSession") {
    c->respond(true, "");  // answered first: the manager waits for every client before it ends the session
    if (c->handlers_.end) c->handlers_.end();
  } else if (name == "Stop") {
    // Unlike EndSession, this signal gets no response.
    if (c->handlers_.end) c->handlers_.end();
  }
}

}  // namespace kw_platform::session
