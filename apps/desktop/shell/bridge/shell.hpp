#pragma once
// The desktop on Linux: GTK3 and WebKitGTK on the main thread. It serves the page files from the application's
// own scheme, locks every navigation to that origin, carries the page's calls to the dispatcher and delivers
// answers, channel messages and events back through the web view, in order, on the main loop.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apps/desktop/shell/app/app.hpp"
#include "apps/desktop/shell/dispatch/dispatch.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;
typedef struct _GMenuModel GMenuModel;
typedef struct _GActionGroup GActionGroup;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitJavascriptResult WebKitJavascriptResult;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace kw_shell::bridge {

struct Options {
  // Let WebKitWebDriver drive the window (tests ask for it with "--automation").
  bool automation = false;
  // Context menu and the web inspector: debug builds only.
  bool developer = false;
  // Where the web view keeps the page's local storage; the view's caches go below `cache_folder`.
  std::filesystem::path storage_folder;
  std::filesystem::path cache_folder;
};

class Shell : public Desktop {
 public:
  // GTK must be initialised. Registers the application's scheme.
  explicit Shell(Options options);
  ~Shell() override;

  // Connects the page's calls to `dispatcher`; both must outlive the event loop.
  void attach(App& app, dispatch::Dispatcher& dispatcher);
  // Runs the event loop until exit(); the status given to exit().
  int run();

  void post(std::function<void()> task) override;
  void emit(std::string_view event, const Json& payload) override;
  void exit(int status) override;
  bool has_window() override;
  bool create_window(std::string_view title, bool visible) override;
  void show_window() override;
  bool hide_window() override;
  void set_window_title(std::string_view title) override;
  void confirm(const Confirm& box, std::function<void(bool)> answered) override;
  std::optional<std::filesystem::path> pick_folder() override;
  std::vector<std::filesystem::path> pick_folders() override;

  // The application menu's "app" actions and their keys (the menu items' "accel" attributes) on the main
  // window, now and on every window created later; `owner` keeps what the actions call alive. Only enabled
  // "app" actions get a key: the editing keys stay with the page. Main thread.
  void set_menu(GMenuModel* model, GActionGroup* actions, std::shared_ptr<void> owner);

  // A script for the page document of `generation`: queued behind everything posted before it and dropped when
  // that document is gone. Any thread.
  void deliver(std::string script, std::uint64_t generation);
  // Keeps a large answer for the page to fetch once from the application's origin; the path to fetch, or none.
  // Any thread.
  std::optional<std::string> stash(std::string json, std::uint64_t generation);

 private:
  static int drain(void* self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, void* self);
  static void on_scheme(WebKitURISchemeRequest* request, void* self);
  static int on_delete(GtkWidget*, void* event, void* self);
  static void on_destroy(GtkWidget*, void* self);
  void message(const std::string& text);
  std::vector<std::filesystem::path> pick(bool multiple);
  void flush_scripts();
  void release(std::size_t bytes);
  void window_gone();
  void apply_menu();
  void new_document();
  std::optional<std::string> take_stashed(std::string_view path);

  Options options_;
  App* app_ = nullptr;
  dispatch::Dispatcher* dispatcher_ = nullptr;
  std::thread::id main_;

  std::mutex queue_mutex_;
  std::condition_variable room_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  std::size_t queued_bytes_ = 0;  // scripts delivered and not yet run by the page (or dropped)
  std::uint64_t next_turn_ = 0, serving_ = 0;  // workers waiting for room, in order

  // Main thread only.
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GActionGroup* menu_actions_ = nullptr;
  std::vector<std::pair<std::string, std::string>> menu_keys_;  // accelerator, action name without "app."
  std::shared_ptr<void> menu_owner_;
  GtkAccelGroup* menu_accels_ = nullptr;  // the one on window_
  std::string scripts_;  // delivered and waiting for the batch in flight, evaluated together
  std::size_t scripts_bytes_ = 0;
  bool evaluating_ = false;  // a batch is running in the page
  std::uint64_t batch_ = 0;  // the batch in flight
  int exit_status_ = 0;
  bool running_ = false, exiting_ = false;

  // The page document now shown; answers and messages for an earlier one are dropped. Any thread reads it.
  std::atomic<std::uint64_t> generation_{0};

  struct Stashed {
    std::uint64_t generation;
    std::string json;
  };
  std::mutex stash_mutex_;
  std::unordered_map<std::string, Stashed> stashed_;  // by path
};

}  // namespace kw_shell::bridge
