// The menu-bar item as a panel meets it: a StatusNotifierWatcher (python-dbusmock) on a private session bus
// takes the item in, and its menu is read back over dbusmenu (GetLayout) while a backup runs, while it is paused
// and while the application finishes; an entry chosen over the bus reaches the agent. On a bus without a
// watcher the item is missing.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "apps/desktop/shell/app/fake_desktop.hpp"
#include "apps/desktop/shell/background/agent.hpp"
#include "apps/desktop/shell/background/preferences.hpp"
#include "apps/desktop/shell/background/tests/fakes.hpp"
#include "apps/desktop/shell/background/tray.hpp"
#include "apps/desktop/texts/texts.hpp"
#include "tests/support/peer.hpp"

namespace tray = background::tray;
namespace js = kw_base::json;
using kw_backup::Task;

namespace {

// Forwards the agent's status line and refreshes to the real item.
class TrayHost : public background::Host {
 public:
  // The runtime that holds this host is itself managed by the app, so the host keeps a plain
  // reference back to it.
  explicit TrayHost(kw_shell::App& app) : app_(app) {}
  void emit(std::string_view event, const js::Value& payload) override { app_.desktop().emit(event, payload); }
  void status(const background::Settings& s, std::string_view key, std::string_view suffix) override {
    tray::status(app_, s, key, suffix);
  }
  void exit(int status) override { app_.desktop().exit(status); }

 private:
  kw_shell::App& app_;
};

// An application with its runtime on one of the peer's session buses: bus_key selects the bus with
// a watcher or the bare one. The environment has to be set before GTK starts and before the first
// bus connection, since both take their addresses from it.
struct Desk {
  explicit Desk(const char* bus_key) {
    setenv("DISPLAY", kw_test_support::peer_value("tray-bus", "DISPLAY").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", kw_test_support::peer_value("tray-bus", bus_key).c_str(), 1);
    setenv("XDG_RUNTIME_DIR", kw_test_support::scratch("tray-runtime").c_str(), 1);
    // gtk_init_check reports a missing display instead of ending the process. A constructor cannot
    // use ASSERT, so the result is kept for the test to assert.
    ok = gtk_init_check(nullptr, nullptr);
    background::Settings s;
    // The expected menu lines below are the texts of language 2.
    s.language = 2;
    auto rt = std::make_shared<background::Runtime>(
        kw_test_support::scratch("tray-data"), s,
        background::Services{.host = std::make_shared<TrayHost>(app),
                             .system = std::make_shared<background_test::FakeSystem>(),
                             .credentials = {}, .runner = {}, .clock = {}, .steady = {}});
    app.manage(rt);
  }
  background::Runtime& rt() { return background::runtime(app); }
  // What the main loop would do: the posted work, then whatever GLib has pending (dbusmenu's layout updates).
  void settle() {
    // There is no single event to wait for: posted work can queue GLib events and those can post
    // work again, while replies come from other processes. 200 rounds with a pause of 1 ms each
    // give them at least 0.2 s.
    for (int i = 0; i < 200; ++i) {
      desktop->run_posted();
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      g_usleep(1000);
    }
  }

  // Declared before app, which is constructed from it.
  std::shared_ptr<kw_shell::FakeDesktop> desktop = std::make_shared<kw_shell::FakeDesktop>();
  kw_shell::App app{desktop, {"kelpwick"}};
  bool ok = false;
};

// Returns a reply that the caller must unref, or null after recording a test failure. A null
// reply_type accepts a reply of any type; a floating args is consumed by the call.
GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
               const GVariantType* reply_type) {
  // Asynchronous, with the main loop turning: the item answers from this very process.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  struct Wait {
    GVariant* reply = nullptr;
    bool done = false;
    std::string error;
  } wait;
  // The callback writes into `wait` on this stack frame. That holds because the function does not
  // return before `done` is set, and the 5000 ms timeout makes the callback come even if nobody
  // answers.
  g_dbus_connection_call(
      bus, dest, path, iface, method, args, reply_type, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GError* error = nullptr;
        w->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error) {
          w->error = error->message;
          g_error_free(error);
        }
        w->done = true;
      },
      &wait);
  while (!wait.done) g_main_context_iteration(nullptr, TRUE);
  g_object_unref(bus);
  // ADD_FAILURE lets the test go on, so callers have to check for null themselves.
  if (!wait.reply) ADD_FAILURE() << method << ": " << wait.error;
  return wait.reply;
}

// The item is exported by this very process, so its bus address is the unique name of the shared
// session connection. The name is copied before the connection is released, as the returned
// pointer belongs to it.
std::string own_name() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::string name = g_dbus_connection_get_unique_name(bus);
  g_object_unref(bus);
  return name;
}

// The object path the item registered with the watcher (the mock keeps its calls).
std::string registered_item() {
  // GetCalls answers with one array of (time, method, arguments), which is child 0 of the reply.
  GVariant* calls = call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock",
                         "GetCalls", nullptr, nullptr);
  std::string item;
  if (!calls) return item;
  GVariant* list = g_variant_get_child_value(calls, 0);
  // The loop does not stop at a match, so with several registrations the last one counts. The
  // result stays empty if there was none.
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    GVariant* entry = g_variant_get_child_value(list, i);
    const gchar* method = nullptr;
    GVariant* args = nullptr;
    guint64 when = 0;
    // "&s" borrows the method name from `entry`, which must therefore outlive its use; "@av" hands
    // out a new reference to the arguments, released below.
    g_variant_get(entry, "(t&s@av)", &when, &method, &args);
    if (std::string(method) == "RegisterStatusNotifierItem" && g_variant_n_children(args) == 1) {
      // An element of an "av" array is a variant holding the value, so it is unwrapped once more
      // before the string is read.
      GVariant* boxed = g_variant_get_child_value(args, 0);
      GVariant* value = g_variant_get_variant(boxed);
      item = g_variant_get_string(value, nullptr);
      g_variant_unref(value);
      g_variant_unref(boxed);
    }
    g_variant_unref(args);
    g_variant_unref(entry);
  }
  g_variant_unref(list);
  g_variant_unref(calls);
  return item;
}

// Reads a property of the item through the standard Properties interface and takes it out of the
// "(v)" reply. The caller owns the result; null means that call() has already recorded the
// failure.
GVariant* property(const std::string& path, const char* iface, const char* name) {
  GVariant* r = call(own_name().c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)"));
  if (!r) return nullptr;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

// One node of the menu tree. The id is what a dbusmenu Event call names to choose the entry.
struct Entry {
  int id;
  std::string label;  // "-" for a separator
  bool enabled;
  std::vector<Entry> children;
};

// Turns a layout node (id, properties, children) into an Entry and recurses into the children,
// each boxed in a variant. dbusmenu leaves out properties that have their default value, hence
// `enabled` starts as TRUE and a missing type means an ordinary entry.
Entry parse(GVariant* node) {
  Entry e;
  GVariant* props = nullptr;
  GVariant* kids = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &e.id, &props, &kids);
  const gchar* label = nullptr;
  const gchar* type = nullptr;
  gboolean enabled = TRUE;
  g_variant_lookup(props, "label", "&s", &label);
  g_variant_lookup(props, "type", "&s", &type);
  g_variant_lookup(props, "enabled", "b", &enabled);
  // Copies the text while `props` is still held: label and type only point into it.
  e.label = type && std::string(type) == "separator" ? "-" : (label ? label : "");
  e.enabled = enabled;
  for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
    GVariant* boxed = g_variant_get_child_value(kids, i);
    GVariant* child = g_variant_get_variant(boxed);
    e.children.push_back(parse(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(kids);
  return e;
}

// A snapshot of the menu as read over the bus; it does not follow later refreshes. The path is
// kept so that an event can be sent to the same menu object.
struct Menu {
  std::string path;
  Entry root;
  // "label" or "label (off)"; a submenu as "label [a] [b]".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& c : root.children) {
      if (c.label == "-") {
        out.push_back("-");
        continue;
      }
      // The mark for a disabled entry comes before its children, and a child's own enabled state
      // is not shown.
      std::string l = c.label + (c.enabled ? "" : " (off)");
      for (const auto& s : c.children) l += " [" + s.label + "]";
      out.push_back(l);
    }
    return out;
  }
  // Searches the top level and one level of submenus, where the pause lengths are. The first match
  // wins, and -1 means no such entry.
  int id_of(const std::string& label) const {
    for (const auto& c : root.children) {
      if (c.label == label) return c.id;
      for (const auto& s : c.children)
        if (s.label == label) return s.id;
    }
    return -1;
  }
};

// Follows the item's Menu property to the menu object and fetches its whole layout. If a call
// fails, the Menu comes back without entries, so lines() is empty.
Menu read_menu(const std::string& item) {
  Menu m;
  GVariant* path = property(item, "org.kde.StatusNotifierItem", "Menu");
  if (!path) return m;
  m.path = g_variant_get_string(path, nullptr);
  g_variant_unref(path);
  // Parent 0 is the root, depth -1 means all levels, and the empty name list asks for all
  // properties.
  GVariant* r = call(own_name().c_str(), m.path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr);
  if (!r) return m;
  guint revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
  m.root = parse(layout);
  g_variant_unref(layout);
  g_variant_unref(r);
  return m;
}

// A task in which only the error and the next run vary; the retention is fixed. The error "busy"
// is what makes the menu show a running backup.
Task task(std::optional<std::string> error, std::optional<std::int64_t> next = {}) {
  Task t{.retention = {kw_engine::retention::OnDelete::keep(), kw_engine::retention::OnChange::All}};
  t.error = std::move(error);
  t.next_at = next;
  return t;
}

// front() on an empty vector is undefined, so a menu that could not be read gives an empty line
// and a failed comparison instead.
std::string status_line(const std::vector<std::string>& lines) { return lines.empty() ? "" : lines.front(); }

}  // namespace

// Takes one item through its states in turn. Each step changes the shared activity record or the
// task list, refreshes, lets the loop settle and reads the menu back over the bus; a read without
// the settling could still see the previous layout.
TEST(TrayBus, MenuOverDbusDuringARunWhilePausedAndWhileFinishing) {
  Desk d("WATCHED_BUS");
  ASSERT_TRUE(d.ok) << "no display";
  // A copy, handed to each refresh explicitly: changing it does not change the agent's settings,
  // and a change of those does not reach it.
  background::Settings s = background::settings(d.app);
  const auto icon = tray::default_icon();  // the window's own icon: none was set as the toolkit's default
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 512);
  tray::install(d.app, s, icon);
  d.settle();
  ASSERT_TRUE(d.app.state<tray::Items>()) << "the item was not built";
  EXPECT_EQ(js::Value::parse(js::dump(*background::preferences(d.app)))["trayMissing"], false);
  const std::string item = registered_item();
  ASSERT_FALSE(item.empty()) << "the item never registered with the watcher";

  // A backup running.
  tray::refresh(d.app, {task("busy", 4'000'000'000), task({})}, s, false);
  d.settle();
  Menu m = read_menu(item);
  const auto running = m.lines();
  // Separators count as lines, so the indexes used below are 2 for the next run, 4 for open, 5 for
  // run all, 7 for resume and 12 for quit. No task has had a success, hence the dash, and the next
  // run comes from the one task that has a time.
  EXPECT_EQ(running, (std::vector<std::string>{
                         "Backing up (off)", "Last successful backup  \u2014 (off)",
                         "Next scheduled backup  " + tray::date(4'000'000'000) + " (off)", "-", "Open Kelpwick",
                         "Run all backups now (off)",
                         "Pause automatic backups [1 hour] [2 hours] [8 hours] [Until midnight] [Until resumed]",
                         "Resume automatic backups (off)", "-", "View history", "Settings", "-", "Quit completely"}));

  // The run's progress on the status line and in the title (the panel's tooltip).
  d.rt().host().status(s, "runningNow", "  3 / 10");
  d.settle();
  // The suffix brings its own leading spaces and is appended to the text unchanged: "Backing up"
  // and "  3 / 10".
  EXPECT_EQ(status_line(read_menu(item).lines()), "Backing up  3 / 10 (off)");
  GVariant* title = property(item, "org.kde.StatusNotifierItem", "Title");
  ASSERT_TRUE(title);
  EXPECT_EQ(std::string(g_variant_get_string(title, nullptr)), "Kelpwick \u00b7 Backing up  3 / 10");
  g_variant_unref(title);

  // Paused by the user: the run is held; nothing busy any more counts, so back-up-all is offered.
  {
    std::lock_guard lock(d.rt().activity->mutex);
    // A Pause entry for a run is enough for the menu to show it as held; no job has to exist. The
    // record is shared, so it is changed under its mutex.
    d.rt().activity->controls[7] = background::Action::Pause;
  }
  tray::refresh(d.app, {task({}, 4'000'000'000)}, s, false);
  d.settle();
  m = read_menu(item);
  EXPECT_EQ(status_line(m.lines()), "Backup paused (off)");
  EXPECT_EQ(m.lines()[5], "Run all backups now");

  // Finishing: the status line says so even over a running backup, and nothing new may start.
  {
    std::lock_guard lock(d.rt().activity->mutex);
    d.rt().activity->finishing = true;
  }
  tray::refresh(d.app, {task("busy")}, s, false);
  d.settle();
  m = read_menu(item);
  EXPECT_EQ(status_line(m.lines()), "Quit when finished (off)");
  EXPECT_EQ(m.lines()[5], "Run all backups now (off)");

  // An entry chosen in the panel: "Until resumed" pauses automatic backups.
  {
    std::lock_guard lock(d.rt().activity->mutex);
    // Takes back both earlier states, so that the status line checked after the click can come
    // only from the pause of automatic backups.
    d.rt().activity->finishing = false;
    d.rt().activity->controls.clear();
  }
  const int indefinite = m.id_of("Until resumed");
  // Rules out both -1, the label not found, and 0, the root of the menu.
  ASSERT_GT(indefinite, 0);
  // The arguments are the entry's id, the kind of event, its data and a timestamp; the last two
  // are just filled in.
  GVariant* r = call(own_name().c_str(), m.path.c_str(), "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", indefinite, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (r) g_variant_unref(r);
  d.settle();
  EXPECT_EQ(background::settings(d.app).pauseUntil, -1);
  // The old copy dates from before the click and does not have the new pauseUntil.
  s = background::settings(d.app);
  tray::refresh(d.app, {task({}, 4'000'000'000)}, s, false);
  d.settle();
  m = read_menu(item);
  EXPECT_EQ(status_line(m.lines()), "Automatic backups paused (off)");
  // The task still has a next run at 4'000'000'000, but an open-ended pause takes the place of the
  // date.
  EXPECT_EQ(m.lines()[2], "Until resumed (off)");
  EXPECT_EQ(m.lines()[7], "Resume automatic backups");

  // A new language retitles every entry at the next refresh.
  s.language = 3;
  // Only the copy has the new language; the refresh takes its texts from the settings it is given.
  tray::refresh(d.app, {}, s, false);
  d.settle();
  m = read_menu(item);
  EXPECT_EQ(m.lines()[4], std::string(kw_texts::label(3, "openApp")));
  EXPECT_EQ(m.lines()[12], std::string(kw_texts::label(3, "exitApp")));
}

TEST(TrayBus, NoWatcherMeansTheTrayIsMissing) {
  Desk d("BARE_BUS");
  ASSERT_TRUE(d.ok) << "no display";
  // 32 by 32 pixels of four bytes each, 4096 bytes. The content does not matter, as no item gets
  // built from it.
  kw_platform::tray::Image icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 40)};
  tray::install(d.app, background::settings(d.app), icon);
  d.settle();
  // Without a watcher the install leaves no Items state behind, and the preferences report the
  // tray as missing.
  EXPECT_FALSE(d.app.state<tray::Items>());
  EXPECT_EQ((*background::preferences(d.app))["trayMissing"], true);
  // Its writers do nothing without an item.
  tray::refresh(d.app, {task("busy")}, background::settings(d.app), false);
  tray::status(d.app, background::settings(d.app), "runningNow", "");
  d.settle();
}
