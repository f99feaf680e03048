/*
 * Plays the desktop in memory: calls are recorded in members or answered from the script, under
 * one mutex, so code under test may call from several threads. Posted tasks and message box
 * answers share one queue and run only when a test calls run_posted(). Answers must therefore be
 * scripted before the call that asks for them.
 */
#include "apps/desktop/shell/app/fake_desktop.hpp"

namespace kw_shell {

void FakeDesktop::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(task));
}

void FakeDesktop::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), payload});
}

void FakeDesktop::exit(int status) {
  std::lock_guard lock(mutex_);
  // The first status stays: exit(101) followed by exit(0) leaves 101.
  if (!exit_) exit_ = status;
}

bool FakeDesktop::has_window() {
  std::lock_guard lock(mutex_);
  return window_;
}

bool FakeDesktop::create_window(std::string_view title, bool visible) {
  std::lock_guard lock(mutex_);
  if (refuse_) return false;
  window_ = true;
  visible_ = visible;
  title_ = title;
  return true;
}

void FakeDesktop::show_window() {
  std::lock_guard lock(mutex_);
  if (window_) visible_ = true;
}

bool FakeDesktop::hide_window() {
  std::lock_guard lock(mutex_);
  if (!window_) return false;
  visible_ = false;
  return true;
}

void FakeDesktop::set_window_title(std::string_view title) {
  std::lock_guard lock(mutex_);
  title_ = title;
}

void FakeDesktop::confirm(const Confirm& box, std::function<void(bool)> answered) {
  bool ok;
  {
    std::lock_guard lock(mutex_);
    confirms_.push_back(box);
    // The answer is fixed when the box is requested, so a later answer_confirm() does not change a
    // reply already queued.
    ok = confirm_answer_;
    posted_.push_back([answered = std::move(answered), ok] { answered(ok); });
  }
}

std::optional<std::filesystem::path> FakeDesktop::pick_folder() {
  std::lock_guard lock(mutex_);
  if (folders_.empty()) return std::nullopt;
  // Nothing is used up: the same first folder answers later picks too, until answer_folders()
  // replaces the list.
  return folders_.front();
}

std::vector<std::filesystem::path> FakeDesktop::pick_folders() {
  std::lock_guard lock(mutex_);
  return folders_;
}

std::size_t FakeDesktop::run_posted() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return n;
      // Taken off the queue under the lock but run without it, since a task may call post() or
      // another method here. A task that posts one more makes the count 2.
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
    ++n;
  }
}

std::vector<FakeDesktop::Event> FakeDesktop::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::optional<int> FakeDesktop::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_;
}
bool FakeDesktop::window_visible() const {
  std::lock_guard lock(mutex_);
  return window_ && visible_;
}
std::string FakeDesktop::window_title() const {
  std::lock_guard lock(mutex_);
  return title_;
}
std::vector<Confirm> FakeDesktop::confirms() const {
  std::lock_guard lock(mutex_);
  return confirms_;
}
void FakeDesktop::answer_confirm(bool ok) {
  std::lock_guard lock(mutex_);
  confirm_answer_ = ok;
}
void FakeDesktop::answer_folders(std::vector<std::filesystem::path> folders) {
  std::lock_guard lock(mutex_);
  folders_ = std::move(folders);
}
void FakeDesktop::refuse_window(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

}  // namespace kw_shell
