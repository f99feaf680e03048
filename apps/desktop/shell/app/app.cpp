/*
 * Guards the data folder and the run-event handler with a mutex each, so one thread can set them
 * while others read copies.
 */
#include "apps/desktop/shell/app/app.hpp"

namespace kw_shell {

App::App(std::shared_ptr<Desktop> desktop, std::vector<std::string> args)
    : desktop_(std::move(desktop)), args_(std::move(args)) {}

App::~App() = default;

std::optional<std::filesystem::path> App::data_folder() const {
  std::lock_guard lock(folder_mutex_);
  return folder_;
}

void App::set_data_folder(std::filesystem::path folder) {
  std::lock_guard lock(folder_mutex_);
  folder_ = std::move(folder);
}

void App::set_event_handler(EventHandler handler) {
  std::lock_guard lock(handler_mutex_);
  handler_ = std::move(handler);
}

bool App::handle(RunEvent& event) {
  EventHandler handler;
  {
    std::lock_guard lock(handler_mutex_);
    // Copied so the call runs unlocked: a handler that installs another would otherwise deadlock
    // on handler_mutex_.
    handler = handler_;
  }
  if (!handler) return false;
  handler(*this, event);
  return true;
}

}  // namespace kw_shell
