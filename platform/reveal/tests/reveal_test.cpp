// The file manager on a private session bus (a recording FileManager1 owned by the test, since no file manager
// runs here) and the xdg-open fallback (a recording script first on PATH).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/reveal/reveal.hpp"
#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
namespace reveal = kw_platform::reveal;

namespace {

// A dbus-daemon of this test process, stopped by its pid.
class Bus : public ::testing::Environment {
 public:
  // Runs once before the tests. The daemon prints its address on the pipe, and the environment
  // variable then leads both the code under test and FileManager to this bus. It has to be set
  // before the first use of the session bus, because GIO shares one connection per process.
  void SetUp() override {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end by now, so if the daemon cannot start, the child's exit
    // ends the read and the address stays empty instead of the test hanging.
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override {
    // The guard matters: kill with -1 would signal all processes this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};
// Registered during static initialisation, before the tests run. The framework takes ownership, so
// nothing here deletes it.
[[maybe_unused]] auto* const bus = ::testing::AddGlobalTestEnvironment(new Bus);

constexpr const char* kIntrospection = R"(<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
<method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";

// Owns org.freedesktop.FileManager1 on its own connection and thread, and records each call as "Method uri".
class FileManager {
 public:
  // Returns only once the name request has been answered, so a test can call the file manager
  // straight after construction.
  FileManager() {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&] {
      context_ = g_main_context_new();
      // GIO delivers an object's calls to the context that was the thread's default at
      // registration, so call() runs on this thread, inside the loop below.
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      GError* err = nullptr;
      // A private connection, not the shared one the code under test uses, so it can be closed at
      // the end without disturbing that one.
      connection_ = g_dbus_connection_new_for_address_sync(
          g_getenv("DBUS_SESSION_BUS_ADDRESS"),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&FileManager::call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
      if (r) g_variant_unref(r);
      {
        std::lock_guard l(m);
        ready = true;
      }
      cv.notify_one();
      g_main_loop_run(loop_);
      // Closing the connection makes the bus drop the name, which lets a later test find no file
      // manager and take the fallback.
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    std::unique_lock l(m);
    // The predicate covers a thread that finished its set-up before this wait began.
    cv.wait(l, [&] { return ready; });
  }
  ~FileManager() {
    // The quit is queued on the loop's own context. Calling g_main_loop_quit directly could come
    // before g_main_loop_run, which would then run on with nothing to stop it.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    // call() uses the mutex and the list, so the thread must end before the members are destroyed.
    thread_.join();
  }
  // Returns a copy taken under the lock, since the loop's thread may still be adding.
  std::vector<std::string> calls() {
    std::lock_guard l(mutex_);
    return calls_;
  }

 private:
  // Static because the vtable holds plain function pointers; the object comes back through the
  // user data given at registration.
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // The "&s" strings point into params and are not freed here, while the iterator is owned and
    // is.
    g_variant_get(params, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    auto* fm = static_cast<FileManager*>(self);
    while (g_variant_iter_next(uris, "&s", &uri)) {
      std::lock_guard l(fm->mutex_);
      fm->calls_.push_back(std::string(method) + " " + uri);
    }
    g_variant_iter_free(uris);
    // An empty reply still counts as an answer. Without one the caller would wait for its time-out
    // and then start xdg-open.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A script named xdg-open first on PATH that writes its arguments, one per line, and exits with `status`.
struct XdgOpen {
  fs::path dir, log;
  // Initialised before the constructor's body changes PATH, so the destructor can put the old
  // value back.
  std::string saved_path = g_getenv("PATH") ? g_getenv("PATH") : "";
  explicit XdgOpen(const fs::path& root, int status = 0) : dir(root / "bin"), log(root / "xdg-open.log") {
    fs::create_directories(dir);
    // The redirection truncates the log, so it holds the arguments of the last run only.
    std::ofstream(dir / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >'" << log.native()
                                    << "'\nexit " << status << "\n";
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", (dir.native() + ":" + saved_path).c_str(), 1);
  }
  ~XdgOpen() { ::setenv("PATH", saved_path.c_str(), 1); }
  // Without a log the result is empty, which is how a test sees that the script was not run.
  std::string arguments() const {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(Reveal, FileManagerGetsTheItemAsAFileUri) {
  fs::path root = kw_test_support::scratch("reveal-dbus");
  fs::create_directories(root / "a b");
  std::ofstream(root / "a b" / "100%.txt") << "x";
  XdgOpen xdg(root);
  FileManager fm;
  ASSERT_TRUE(reveal::show(root / "a b" / "100%.txt"));
  ASSERT_TRUE(reveal::open(root / "a b"));
  gchar* file = g_filename_to_uri((root / "a b" / "100%.txt").c_str(), nullptr, nullptr);
  gchar* folder = g_filename_to_uri((root / "a b").c_str(), nullptr, nullptr);
  EXPECT_EQ(fm.calls(),
            (std::vector<std::string>{std::string("ShowItems ") + file, std::string("ShowFolders ") + folder}));
  // The expected URIs come from the same GLib function as the code's own, so this checks the
  // escaping separately: a space is %20 and a percent sign %25.
  EXPECT_NE(std::string(file).find("a%20b/100%25.txt"), std::string::npos);
  g_free(file);
  g_free(folder);
  EXPECT_EQ(xdg.arguments(), "") << "the fallback must not run when the file manager answered";
}

TEST(Reveal, WithoutFileManagerXdgOpenGetsTheFolderAsOneArgument) {
  fs::path root = kw_test_support::scratch("reveal-xdg");
  // A name with a command substitution, quotes, a semicolon and spaces. Split into words it would
  // fill several lines of the log; passed whole it fills one.
  fs::path odd = root / "$(touch pwned) 'q' ; x";
  fs::create_directories(odd);
  std::ofstream(odd / "f.txt") << "x";
  XdgOpen xdg(root);
  ASSERT_TRUE(reveal::show(odd / "f.txt"));
  EXPECT_EQ(xdg.arguments(), odd.native() + "\n");
  ASSERT_TRUE(reveal::open(odd));
  EXPECT_EQ(xdg.arguments(), odd.native() + "\n");
  // Had a shell expanded the name, touch would have left this file behind.
  EXPECT_FALSE(fs::exists(root / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(Reveal, FailuresAreReported) {
  fs::path root = kw_test_support::scratch("reveal-fail");
  {
    // The script runs but exits with 3, so the failure comes from its status and not from starting
    // it. The block's end restores PATH.
    XdgOpen failing(root, 3);
    EXPECT_FALSE(reveal::show(root / "f.txt"));
  }
  EXPECT_FALSE(reveal::show("relative/f.txt"));
  EXPECT_FALSE(reveal::open("relative"));
  // Copied into a string, because setenv may invalidate the pointer. With PATH naming a folder
  // that does not exist, xdg-open cannot be found at all.
  std::string saved = g_getenv("PATH");
  ::setenv("PATH", (root / "nothing-here").c_str(), 1);
  EXPECT_FALSE(reveal::open(root));
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
