/*
 * Hosts the page in a WebKitGTK view and carries work from worker threads to the GTK main thread.
 * Tasks go through `post` into a queue that `drain` empties; scripts go through `deliver`, gather
 * in `scripts_` and are sent by `flush_scripts` one batch at a time, with `queued_bytes_` holding
 * workers back. A generation number, raised by `new_document`, ties scripts and stashed answers to
 * the document they were made for. The constructor sets up context and bridge, `attach` joins the
 * application, `create_window` loads the page and `run` loops until `exit`.
 */
#include "apps/desktop/shell/bridge/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "apps/desktop/shell/app/config.hpp"
#include "apps/desktop/shell/bridge/icon.hpp"
#include "apps/desktop/shell/bridge/script.hpp"
#include "base/random.hpp"

namespace kw_shell::bridge {

namespace {

// The trailing slash ends the host part: without it, an address whose host only begins with the
// same text would pass `ours`.
const std::string& origin_prefix() {
  static const std::string p = std::string(config::kOrigin) + "/";
  return p;
}

bool ours(const char* uri) { return uri && std::string_view(uri).starts_with(origin_prefix()); }

// Every navigation of every frame stays inside the application's origin: a link, a dropped file, a script
// assigning location or a form never leaves it, and no new window ever opens.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      auto* request = webkit_navigation_action_get_request(action);
      if (ours(webkit_uri_request_get_uri(request))) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
      if (ours(webkit_uri_response_get_uri(response))) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page reaches notifications, dialogs and the rest of the desktop only through the application's commands:
// every permission the engine would ask about (notifications, location, camera, ...) is refused.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// `developer` is a flag carried as a pointer: `create_window` passes non-null only when the option
// is on.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer developer) {
  return developer ? FALSE : TRUE;  // TRUE: handled, no menu (no reload, no inspector)
}


// Loads the start page again in a new web process. Its commit runs `new_document`, which drops
// what was meant for the lost page and clears `evaluating_`.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  webkit_web_view_load_uri(view, (origin_prefix() + std::string(config::kMainWindow.page)).c_str());
}

// Scripts queued for the page but not yet run there. A worker that would pass this waits, in turn: a command
// streaming faster than the page takes its messages must neither grow the queue without bound nor keep other
// commands' answers waiting for long behind it.
constexpr std::size_t kQueuedScriptBytes = 1 << 20;

}  // namespace

// `main_` is the constructing thread, and `deliver` and `pick` tell workers apart by it, so the
// shell must be constructed on the thread that runs the GTK loop.
Shell::Shell(Options options) : options_(std::move(options)), main_(std::this_thread::get_id()) {
  auto* data = webkit_website_data_manager_new("base-data-directory", options_.storage_folder.c_str(),
                                               "base-cache-directory", options_.cache_folder.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(config::kScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  content_ = webkit_user_content_manager_new();
  // Null lists mean no address filter on the script; `on_decide_policy` keeps other origins out of
  // the view.
  auto* script = webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so that no message arrives unheard. The name after
  // `::` must match the registered one.
  g_signal_connect(content_, "script-message-received::kelpwick", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler(content_, "kelpwick");

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       auto* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, std::string(config::kPackage).c_str());
                       webkit_application_info_set_version(info, 0, 1, 0);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                                          auto* shell = static_cast<Shell*>(s);
                                          if (!shell->view_) shell->create_window(config::kProductName, true);
                                          return shell->view_;
                                        }),
                                        self);
                     }),
                     this);
  }

  // GLib runs this from the main loop, not inside the signal handler, so it may lock and allocate.
  // The application can prevent the exit; before `attach` nothing does.
  auto on_signal = +[](gpointer self) -> gboolean {
    auto* shell = static_cast<Shell*>(self);
    RunEvent event{RunEvent::Kind::ExitRequested, "", false};
    if (shell->app_) shell->app_->handle(event);
    if (!event.prevent) shell->exit(0);
    // The source stays, as a prevented signal may be followed by another.
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);
}

Shell::~Shell() {
  // The window goes first: its destroy signal runs `window_gone`, which releases the accelerator
  // group and clears `window_` and `view_`.
  if (window_) gtk_widget_destroy(window_);
  if (menu_actions_) g_object_unref(menu_actions_);
  if (content_) g_object_unref(content_);
  if (context_) g_object_unref(context_);
}

void Shell::attach(App& app, dispatch::Dispatcher& dispatcher) {
  app_ = &app;
  dispatcher_ = &dispatcher;
}

int Shell::run() {
  running_ = true;
  // An exit carried out before the loop starts had no loop to quit, so the loop is skipped and the
  // stored status returned.
  if (!exiting_) gtk_main();
  running_ = false;
  return exit_status_;
}

// ---- The main-thread queue ----

void Shell::post(std::function<void()> task) {
  std::lock_guard lock(queue_mutex_);
  queue_.push_back(std::move(task));
  // One idle source serves the whole queue: later tasks join the drain already scheduled.
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
  }
}

int Shell::drain(void* self) {
  auto* shell = static_cast<Shell*>(self);
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(shell->queue_mutex_);
    // The queue is swapped out so that tasks run unlocked and may post again. Clearing
    // `scheduled_` under the same lock makes such a post schedule a new drain.
    tasks.swap(shell->queue_);
    shell->scheduled_ = false;
  }
  for (auto& t : tasks) t();
  // Runs after all the tasks, so scripts delivered by several of them leave as one batch.
  shell->flush_scripts();
  return G_SOURCE_REMOVE;
}

void Shell::deliver(std::string script, std::uint64_t generation) {
  const std::size_t size = script.size();
  {
    std::unique_lock lock(queue_mutex_);
    // Only workers wait (the main thread drains the queue), first come first served; a script alone larger
    // than the bound still goes once the queue is empty.
    if (std::this_thread::get_id() != main_) {
      // A ticket keeps the order of arrival, so a large script is not overtaken again and again by
      // small ones.
      const std::uint64_t turn = next_turn_++;
      room_.wait(lock, [&] {
        // The bound is 1,048,576 bytes: with 900,000 queued, a script of 200,000 makes 1,100,000
        // and waits; once 800,000 are left it makes 1,000,000 and goes.
        return turn == serving_ && (queued_bytes_ == 0 || queued_bytes_ + size <= kQueuedScriptBytes);
      });
      ++serving_;
    }
    queued_bytes_ += size;
  }
  // All are woken, since only the holder of the next turn can go on and a single wake-up might
  // reach another.
  room_.notify_all();
  post([this, script = std::move(script), generation, size] {
    // Checked when the task runs, as the document may have changed while it was queued. A dropped
    // script gives its bytes back, or workers would wait for room that never comes.
    if (!view_ || generation != generation_.load()) {
      release(size);
      return;
    }
    scripts_ += script;
    scripts_ += ";\n";
    scripts_bytes_ += size;
  });
}

// Each size added in `deliver` must come back here once, whether its script ran or was dropped.
// This takes `queue_mutex_`, so the caller must not hold it.
void Shell::release(std::size_t bytes) {
  {
    std::lock_guard lock(queue_mutex_);
    queued_bytes_ -= bytes;
  }
  room_.notify_all();
}

// One batch in flight at a time: the next is sent when the page has run the last, so a flood of messages is
// held back here (and its workers wait) instead of piling up in the web process.
void Shell::flush_scripts() {
  if (scripts_.empty() || evaluating_) return;
  std::string batch;
  batch.swap(scripts_);
  const std::size_t bytes = std::exchange(scripts_bytes_, 0);
  if (!view_ || !ours(webkit_web_view_get_uri(view_))) {
    release(bytes);
    return;
  }
  evaluating_ = true;
  struct Batch {
    Shell* shell;
    std::uint64_t id;
    std::size_t bytes;
  };
  webkit_web_view_evaluate_javascript(
      view_, batch.data(), static_cast<gssize>(batch.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Batch> b(static_cast<Batch*>(data));
        GError* error = nullptr;
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) g_object_unref(v);
        if (error) g_error_free(error);  // the document went away meanwhile: nothing left to tell
        // Released even for a batch of an old document: its bytes left `scripts_bytes_` when it
        // was sent, so `new_document` did not count them.
        b->shell->release(b->bytes);
        // Going on would clear `evaluating_` while a newer batch may be in flight.
        if (b->id != b->shell->batch_) return;  // a batch of a document that is gone
        b->shell->evaluating_ = false;
        b->shell->flush_scripts();
      },
      new Batch{this, ++batch_, bytes});
}

void Shell::emit(std::string_view event, const Json& payload) {
  // Bound to the document current at the call: if another commits before the script is queued for
  // sending, the event is dropped.
  deliver(fmt::format("window.__kwNative&&__kwNative.event({},{})", kw_base::json::dump(Json(std::string(event))),
                      kw_base::json::dump(payload)),
          generation_.load());
}

void Shell::exit(int status) {
  post([this, status] {
    if (exiting_) return;
    exiting_ = true;
    exit_status_ = status;
    if (running_) gtk_main_quit();
  });
}

// ---- The window ----

bool Shell::has_window() { return window_ != nullptr; }

bool Shell::create_window(std::string_view title, bool visible) {
  // An existing window is kept as it is: `title` and `visible` are not applied to it.
  if (window_) return true;
  const auto& def = config::kMainWindow;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window_) return false;
  auto* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, std::string(title).c_str());
  gtk_window_set_default_size(win, def.width, def.height);
  GdkGeometry hints{};
  hints.min_width = def.min_width;
  hints.min_height = def.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
  }

  // Context, content manager and the automation flag can only be given at construction.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                                       "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  auto* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, options_.developer ? TRUE : FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), nullptr);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), options_.developer ? this : nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     // At commit the new document replaces the old one, so what was meant for the
                     // old one must go now.
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(self)->new_document();
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  // Loaded only after the handlers are connected, so the first navigation and its commit pass
  // through them.
  webkit_web_view_load_uri(view_, (origin_prefix() + std::string(def.page)).c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  apply_menu();
  if (visible) gtk_window_present(win);
  return true;
}

namespace {

// Every item of `model` and its sections and submenus, as (accelerator, action) pairs of the items with both.
void menu_keys(GMenuModel* model, std::vector<std::pair<std::string, std::string>>& out) {
  for (int i = 0, n = g_menu_model_get_n_items(model); i < n; ++i) {
    gchar *action = nullptr, *accel = nullptr;
    if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_ACTION, "s", &action) &&
        g_menu_model_get_item_attribute(model, i, "accel", "s", &accel))
      out.emplace_back(accel, action);
    // Both are freed in either case: an item with an action but no accelerator leaves `accel`
    // null, which `g_free` accepts.
    g_free(action);
    g_free(accel);
    GMenuLinkIter* links = g_menu_model_iterate_item_links(model, i);
    GMenuModel* linked = nullptr;
    // Each step hands over a reference to `linked`, dropped after the recursion into that section
    // or submenu.
    while (g_menu_link_iter_get_next(links, nullptr, &linked)) {
      menu_keys(linked, out);
      g_object_unref(linked);
    }
    g_object_unref(links);
  }
}

// The data of one shortcut's closure. It holds its own reference to `actions`, so it stays valid
// when `set_menu` swaps the group.
struct KeyAction {
  GActionGroup* actions;
  std::string name;
};

}  // namespace

void Shell::set_menu(GMenuModel* model, GActionGroup* actions, std::shared_ptr<void> owner) {
  std::vector<std::pair<std::string, std::string>> keys;
  menu_keys(model, keys);
  // Only "app." actions are kept, since `apply_menu` inserts the group under "app". The group
  // knows them without the prefix: "app.open" becomes "open".
  std::erase_if(keys, [](const auto& k) { return !k.second.starts_with("app."); });
  for (auto& k : keys) k.second.erase(0, 4);
  // The new group is referenced before the old one is released, in case both are the same.
  if (actions) g_object_ref(actions);
  if (menu_actions_) g_object_unref(menu_actions_);
  menu_actions_ = actions;
  menu_keys_ = std::move(keys);
  menu_owner_ = std::move(owner);
  apply_menu();
}

void Shell::apply_menu() {
  if (!window_) return;
  auto* win = GTK_WINDOW(window_);
  if (menu_accels_) {
    gtk_window_remove_accel_group(win, menu_accels_);
    g_object_unref(menu_accels_);
    menu_accels_ = nullptr;
  }
  gtk_widget_insert_action_group(window_, "app", menu_actions_);
  if (!menu_actions_) return;
  menu_accels_ = gtk_accel_group_new();
  for (const auto& [accel, name] : menu_keys_) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accel.c_str(), &key, &mods);
    // `key` is 0 when the text cannot be parsed. Actions disabled now are passed over until the
    // menu is applied again.
    if (!key || !g_action_group_get_action_enabled(menu_actions_, name.c_str())) continue;
    GClosure* closure = g_cclosure_new(
        G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
          auto* k = static_cast<KeyAction*>(data);
          // Checked again at the key press, as the state may have changed; FALSE lets the key go
          // on to other handlers.
          if (!g_action_group_get_action_enabled(k->actions, k->name.c_str())) return FALSE;
          g_action_group_activate_action(k->actions, k->name.c_str(), nullptr);
          return TRUE;
        }),
        new KeyAction{G_ACTION_GROUP(g_object_ref(menu_actions_)), name}, +[](gpointer data, GClosure*) {
          auto* k = static_cast<KeyAction*>(data);
          g_object_unref(k->actions);
          delete k;
        });
    gtk_accel_group_connect(menu_accels_, key, mods, GTK_ACCEL_VISIBLE, closure);
  }
  gtk_window_add_accel_group(win, menu_accels_);
}

int Shell::on_delete(GtkWidget*, void*, void* self) {
  auto* shell = static_cast<Shell*>(self);
  RunEvent event{RunEvent::Kind::CloseRequested, std::string(config::kMainWindow.label), false};
  const bool handled = shell->app_ && shell->app_->handle(event);
  // TRUE stops GTK from destroying the window; FALSE lets it go on to `on_destroy`.
  if (event.prevent) return TRUE;
  if (!handled) shell->exit(0);  // nothing keeps a windowless process useful
  return FALSE;
}

void Shell::on_destroy(GtkWidget*, void* self) { static_cast<Shell*>(self)->window_gone(); }

void Shell::window_gone() {
  // GTK is destroying the window and its view, so those pointers are only cleared; the accelerator
  // group has a reference of ours to drop.
  if (menu_accels_) g_object_unref(menu_accels_);
  menu_accels_ = nullptr;
  window_ = nullptr;
  view_ = nullptr;
  new_document();  // nothing more reaches the page that was shown
}

void Shell::new_document() {
  // Calls and channels of the previous document can no longer be answered, nor its large answers fetched.
  const auto now = generation_.fetch_add(1) + 1;
  ++batch_;  // a batch still running in the old document no longer holds the next one back
  evaluating_ = false;
  // Covers only scripts not yet sent; a running batch releases its own bytes on completion.
  release(std::exchange(scripts_bytes_, 0));
  scripts_.clear();
  std::lock_guard lock(stash_mutex_);
  std::erase_if(stashed_, [now](const auto& e) { return e.second.generation < now; });
}

std::optional<std::string> Shell::stash(std::string json, std::uint64_t generation) {
  auto token = kw_base::random::hex(16);
  if (!token) return std::nullopt;
  std::string path = "/.kw-answer/" + *token;
  std::lock_guard lock(stash_mutex_);
  // Compared under the stash lock: either `new_document` has already raised the generation and
  // nothing is stored, or the entry is stored first and the clean-up there, which needs this lock,
  // removes it.
  if (generation != generation_.load()) return std::nullopt;
  stashed_.emplace(path, Stashed{generation, std::move(json)});
  return path;
}

std::optional<std::string> Shell::take_stashed(std::string_view path) {
  std::lock_guard lock(stash_mutex_);
  auto it = stashed_.find(std::string(path));
  if (it == stashed_.end()) return std::nullopt;
  std::string json = std::move(it->second.json);
  stashed_.erase(it);
  return json;
}

void Shell::show_window() {
  if (!window_) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

bool Shell::hide_window() {
  if (!window_) return false;
  gtk_widget_hide(window_);
  return true;
}

void Shell::set_window_title(std::string_view title) {
  if (window_) gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
}

void Shell::confirm(const Confirm& box, std::function<void(bool)> answered) {
  // The "%s" keeps percent signs in the message from being read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL,
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", box.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), box.cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), box.ok.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  // Outlives this call, which returns before the answer; the signal connection owns it and deletes
  // it when it goes.
  auto* keep = new std::function<void(bool)>(std::move(answered));
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer f) {
                          auto* fn = static_cast<std::function<void(bool)>*>(f);
                          // The dialog is gone before the callback runs; the running closure keeps
                          // `fn` alive. Closing the dialog without a button answers false.
                          gtk_widget_destroy(GTK_WIDGET(d));
                          (*fn)(response == GTK_RESPONSE_OK);
                        }),
                        keep, +[](gpointer f, GClosure*) { delete static_cast<std::function<void(bool)>*>(f); },
                        GConnectFlags(0));
  gtk_widget_show(dialog);
}

// ---- Folder pickers: a worker waits while the main thread shows the dialog ----

namespace {

using Picked = std::promise<std::vector<std::filesystem::path>>;

void on_picked(GtkNativeDialog* dialog, gint response, gpointer slot) {
  auto& promise = **static_cast<std::shared_ptr<Picked>*>(slot);
  std::vector<std::filesystem::path> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      // A file without a local path gives null and is left out.
      if (char* path = g_file_get_path(G_FILE(f->data))) {
        picked.emplace_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  // Set on cancel as well, with an empty list, or the worker in `pick` would wait for ever.
  promise.set_value(std::move(picked));
  g_object_unref(dialog);
}

void forget_picked(gpointer slot, GClosure*) { delete static_cast<std::shared_ptr<Picked>*>(slot); }

}  // namespace

std::vector<std::filesystem::path> Shell::pick(bool multiple) {
  if (std::this_thread::get_id() == main_) return {};  // would wait on itself
  // Shared because a `std::function` must be copyable and a promise is not.
  auto answer = std::make_shared<Picked>();
  auto future = answer->get_future();
  post([this, answer, multiple] {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, window_ ? GTK_WINDOW(window_) : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple ? TRUE : FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    g_signal_connect_data(chooser, "response", G_CALLBACK(on_picked), new std::shared_ptr<Picked>(answer), forget_picked,
                          GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  // Blocks the worker until `on_picked` answers, which takes a running main loop.
  return future.get();
}

std::optional<std::filesystem::path> Shell::pick_folder() {
  auto picked = pick(false);
  if (picked.empty()) return std::nullopt;
  return picked.front();
}

std::vector<std::filesystem::path> Shell::pick_folders() { return pick(true); }

}  // namespace kw_shell::bridge
