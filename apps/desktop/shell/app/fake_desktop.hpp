#pragma once
// A Desktop for tests without a display: it records what the application asked for and answers dialogs from a
// script. Posted tasks wait until the test runs them with run_posted(), as the main loop would.
#include <deque>
#include <mutex>
#include <optional>

#include "apps/desktop/shell/app/desktop.hpp"

namespace kw_shell {

class FakeDesktop : public Desktop {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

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

  // Runs the posted tasks (and those they post) on the calling thread; how many ran.
  std::size_t run_posted();

  // Script and record, all under one lock: read them through these copies.
  std::vector<Event> events() const;
  std::optional<int> exit_status() const;
  bool window_visible() const;
  std::string window_title() const;
  std::vector<Confirm> confirms() const;

  void answer_confirm(bool ok);                                   // what the next message boxes answer
  void answer_folders(std::vector<std::filesystem::path> folders);  // what the next picker answers (empty: cancel)
  void refuse_window(bool refuse);                                // create_window fails

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  std::vector<Event> events_;
  std::optional<int> exit_;
  bool window_ = false, visible_ = false, refuse_ = false, confirm_answer_ = false;
  std::string title_;
  std::vector<Confirm> confirms_;
  std::vector<std::filesystem::path> folders_;
};

}  // namespace kw_shell
