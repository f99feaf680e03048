#pragma once
// What the application needs of the desktop's main thread, behind one small interface: the GTK window and page
// bridge implement it in the executable, a recording fake implements it in tests that run without a display.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace kw_shell {

using Json = kw_base::json::Value;

// A message box with two buttons.
struct Confirm {
  std::string title;
  std::string message;
  std::string ok;      // label of the button that answers true
  std::string cancel;  // label of the button that answers false
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // ---- Any thread ----
  // Runs `task` later on the main thread; tasks run in the order they were posted, never inline.
  virtual void post(std::function<void()> task) = 0;
  // One event to the page's listeners (the payload is handed over as JSON); dropped while no window shows the
  // page. Events from one thread arrive in the order they were emitted.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Ends the event loop; the process exits with `status`.
  virtual void exit(int status) = 0;

  // ---- Main thread only ----
  virtual bool has_window() = 0;
  // Creates the main window from its definition with `title`; shown and focused unless `visible` is false.
  // False when it could not be created.
  virtual bool create_window(std::string_view title, bool visible) = 0;
  // Un-minimises, shows and focuses the main window; nothing when there is none.
  virtual void show_window() = 0;
  // False when there is no window to hide.
  virtual bool hide_window() = 0;
  virtual void set_window_title(std::string_view title) = 0;
  // Shows a message box over the main window (or alone) and calls `answered` on the main thread.
  virtual void confirm(const Confirm& box, std::function<void(bool ok)> answered) = 0;

  // ---- Worker threads only: block until the user answers; never call them on the main thread ----
  // None when the user cancelled.
  virtual std::optional<std::filesystem::path> pick_folder() = 0;
  // Empty when the user cancelled.
  virtual std::vector<std::filesystem::path> pick_folders() = 0;
};

}  // namespace kw_shell
