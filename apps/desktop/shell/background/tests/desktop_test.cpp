// The agent on the Linux desktop services it meets, on a private bus: the login manager's idle inhibitor held
// for exactly the length of a run, and the notification daemon told of a failed run but not of a good one.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "apps/desktop/shell/background/linux.hpp"
#include "apps/desktop/shell/background/run.hpp"
#include "apps/desktop/shell/background/tests/fakes.hpp"
#include "apps/desktop/shell/background/tests/script.hpp"
#include "apps/desktop/texts/texts.hpp"
#include "tests/support/peer.hpp"

using namespace background_test;
using kw_backup::Phase;

namespace {

// Points this process at the private bus before anything connects.
void use_private_bus() {
  for (const char* key : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"}) {
    setenv(key, kw_test_support::peer_value("desktop-bus", key).c_str(), 1);
  }
}

GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return nullptr;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, dest, path, iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return reply;
}

// Each inhibitor as "what|who|why|mode".
std::vector<std::string> inhibitors() {
  GVariant* r = call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                     "ListInhibitors", nullptr);
  std::vector<std::string> out;
  if (!r) return out;
  GVariantIter* it = nullptr;
  g_variant_get(r, "(a(ssssuu))", &it);
  const gchar *what, *who, *why, *mode;
  guint32 uid, pid;
  while (g_variant_iter_next(it, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid)) {
    out.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
  }
  g_variant_iter_free(it);
  g_variant_unref(r);
  return out;
}

// The summary and body of every Notify the daemon received, as "summary|body".
std::vector<std::string> notified() {
  GVariant* r = call("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
                     "GetCalls", nullptr);
  std::vector<std::string> out;
  if (!r) return out;
  GVariantIter* it = nullptr;
  g_variant_get(r, "(a(tsav))", &it);
  guint64 when;
  const gchar* method;
  GVariantIter* args;
  while (g_variant_iter_next(it, "(t&sav)", &when, &method, &args)) {
    std::vector<std::string> texts;
    GVariant* v;
    while (g_variant_iter_next(args, "v", &v)) {
      if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) texts.emplace_back(g_variant_get_string(v, nullptr));
      g_variant_unref(v);
    }
    g_variant_iter_free(args);
    // Notify(app_name, replaces_id, app_icon, summary, body, ...): strings 0, 1, 2, 3 are name, icon, summary, body.
    if (std::string(method) == "Notify" && texts.size() >= 4) out.push_back(texts[2] + "|" + texts[3]);
  }
  g_variant_iter_free(it);
  g_variant_unref(r);
  return out;
}

// Waits, within a generous bound, for something another process does in its own time.
template <class F>
bool eventually(F&& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

struct Desktop {
  explicit Desktop(background::Settings s) : cat("desktop"), task(cat.task("Docs", std::nullopt)) {
    s.language = 2;
    rt = std::make_unique<background::Runtime>(
        cat.data, s,
        background::Services{.host = host, .system = std::make_shared<background::LinuxSystem>(),
                             .credentials = {}, .runner = script.runner(), .clock = {}, .steady = {}});
  }
  kw_backup::Result<kw_backup::Progress> run() {
    auto ws = cat.open();
    return background::run(*rt, ws, task, kw_backup::Trigger{});
  }
  Catalog cat;
  std::string task;
  Script script;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::unique_ptr<background::Runtime> rt;
};

}  // namespace

TEST(Desktop, IdleInhibitorHeldForTheRunOnly) {
  use_private_bus();
  ASSERT_TRUE(inhibitors().empty());
  std::vector<std::string> during;
  Desktop d({});
  d.script.steps = {{report(Phase::Scan)}};
  background::Runner inner = d.script.runner();
  // Looks at the login manager from inside the run.
  d.rt = std::make_unique<background::Runtime>(
      d.cat.data, background::Settings{},
      background::Services{.host = d.host, .system = std::make_shared<background::LinuxSystem>(), .credentials = {},
                           .runner = [&](auto& ws, auto task, auto& trigger, auto& creds, auto& hook) {
                             during = inhibitors();
                             return inner(ws, task, trigger, creds, hook);
                           },
                           .clock = {}, .steady = {}});
  ASSERT_TRUE(d.run());
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0], std::string("idle|") + std::string(kw_texts::label(0, "productName")) + "|" +
                           std::string(kw_texts::label(0, "runningNow")) + "|block");
  EXPECT_TRUE(eventually([] { return inhibitors().empty(); }));

  // With keep-awake off nothing is asked of the login manager.
  d.rt->settings.value.keepAwake = false;
  ASSERT_TRUE(d.run());
  EXPECT_TRUE(during.empty());
}

TEST(Desktop, FailedRunNotifiesGoodRunDoesNotByDefault) {
  use_private_bus();
  ASSERT_TRUE(call("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
                   "ClearCalls", nullptr));
  Desktop d({});
  d.script.steps = {{report(Phase::Scan)}, {report(Phase::Finalizing)}};
  ASSERT_TRUE(d.run());
  d.script.end = kw_backup::Error(kw_backup::Error::Kind::Database);
  ASSERT_FALSE(d.run());
  // Notifications leave in order: had the good run notified, its note would come first.
  ASSERT_TRUE(eventually([] { return !notified().empty(); }));
  EXPECT_EQ(notified(), std::vector<std::string>{std::string(kw_texts::label(2, "productName")) + "|" +
                                                 std::string(kw_texts::label(2, "notifyFailure"))});
}
