// The session manager's questions as a GNOME session asks them (python-dbusmock on a private bus): a client that
// refuses to end the session gives its reason, one that agrees says so, and the end itself reaches the process.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/session/client.hpp"
#include "tests/support/peer.hpp"

namespace {

GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.gnome.SessionManager", path.c_str(), iface, method, args,
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!r) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return r;
}

// The answers the client gave, as "true|" or "false|reason", in order.
std::vector<std::string> answers(const std::string& client) {
  std::vector<std::string> out;
  GVariant* r = call(client, "org.freedesktop.DBus.Mock", "GetCalls", nullptr);
  if (!r) return out;
  GVariant* list = g_variant_get_child_value(r, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    guint64 when = 0;
    const gchar* method = nullptr;
    GVariant* args = nullptr;
    g_variant_get_child(list, i, "(t&s@av)", &when, &method, &args);
    if (std::string(method) == "EndSessionResponse" && g_variant_n_children(args) == 2) {
      GVariant* ok = g_variant_get_variant(g_variant_get_child_value(args, 0));
      GVariant* why = g_variant_get_variant(g_variant_get_child_value(args, 1));
      out.push_back(std::string(g_variant_get_boolean(ok) ? "true" : "false") + "|" + g_variant_get_string(why, nullptr));
    }
    g_variant_unref(args);
  }
  g_variant_unref(list);
  g_variant_unref(r);
  return out;
}

void ask(const std::string& client, const char* signal) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&b, "v", g_variant_new_uint32(0));  // flags
  GVariant* r = call(client, "org.freedesktop.DBus.Mock", "EmitSignal",
                     g_variant_new("(sssav)", "org.gnome.SessionManager.ClientPrivate", signal, "u", &b));
  if (r) g_variant_unref(r);
}

// Turns the main loop until `n` answers were given (the manager waits for them without a limit either).
std::vector<std::string> until(const std::string& client, std::size_t n) {
  for (;;) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    auto a = answers(client);
    if (a.size() >= n) return a;
    g_main_context_iteration(nullptr, TRUE);
  }
}

}  // namespace

TEST(Session, QueryThenEnd) {
  setenv("DBUS_SESSION_BUS_ADDRESS", kw_test_support::peer_value("session-bus", "DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
  const std::string expected = kw_test_support::peer_value("session-bus", "CLIENT");
  bool busy = true;
  int ended = 0;
  auto client = kw_platform::session::Client::connect(
      "app.kelpwick.desktop",
      {.query = [&]() -> std::optional<std::string> {
         if (busy) return std::string("Backing up");
         return std::nullopt;
       },
       .end = [&] { ++ended; }});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->path(), expected);
  const auto before = answers(expected).size();
  ask(expected, "QueryEndSession");
  EXPECT_EQ(until(expected, before + 1).back(), "false|Backing up");
  busy = false;
  ask(expected, "QueryEndSession");
  EXPECT_EQ(until(expected, before + 2).back(), "true|");
  EXPECT_EQ(ended, 0);
  ask(expected, "EndSession");
  EXPECT_EQ(until(expected, before + 3).back(), "true|");
  EXPECT_EQ(ended, 1);
}
