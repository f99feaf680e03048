#pragma once
// The application handle that every command and handler receives: the data folder, the managed state (one value
// per type, registered once, shared for the life of the process), the desktop's main thread and the pool of
// blocking workers. It holds no GTK type, so commands and the agent are tested without a display.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "apps/desktop/shell/app/desktop.hpp"
#include "apps/desktop/shell/app/pool.hpp"

namespace kw_shell {

// What the window and the process report to the agent's handler. The handler may set `prevent` to keep the
// window open (CloseRequested) or the event loop running (ExitRequested).
struct RunEvent {
  enum class Kind {
    CloseRequested,  // the close button of a window was pressed
    ExitRequested,   // the process was asked to end (SIGTERM, SIGINT, the session ending)
  };
  Kind kind;
  std::string window;  // label of the window, "main"
  bool prevent = false;
};

class App {
 public:
  // `args`: the command line of this launch, program path first.
  App(std::shared_ptr<Desktop> desktop, std::vector<std::string> args);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The data folder once start-up has resolved and created it; none before (and when it could not be).
  std::optional<std::filesystem::path> data_folder() const;
  void set_data_folder(std::filesystem::path folder);

  const std::vector<std::string>& args() const { return args_; }
  Desktop& desktop() const { return *desktop_; }

  // Registers the managed value of type T. One value per type: a second registration is refused (false) and
  // the first value stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  // The managed value of type T, or nullptr while none is registered.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Runs `work` on a blocking worker; the pool grows whenever every worker is busy (a backup or a duplicate
  // scan holds one for hours).
  void spawn_blocking(std::function<void()> work) { pool_.spawn(std::move(work)); }

  // The handler of run events, installed once at start; without one a close request closes and an exit request
  // exits.
  using EventHandler = std::function<void(App&, RunEvent&)>;
  void set_event_handler(EventHandler handler);
  // False when no handler is installed (the shell then applies the default).
  bool handle(RunEvent& event);

 private:
  std::shared_ptr<Desktop> desktop_;
  std::vector<std::string> args_;
  mutable std::mutex folder_mutex_;
  std::optional<std::filesystem::path> folder_;
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  std::mutex handler_mutex_;
  EventHandler handler_;
  Pool pool_;  // last: joined before the state its workers may use goes away
};

}  // namespace kw_shell
