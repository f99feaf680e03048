#pragma once
// User notifications through the desktop's notification daemon. They are shown from a thread of their own, in
// the order asked for: the daemon's answer can take long (a hung daemon, a slow desktop), and the run or the
// scheduler pass that asked must never wait for it, nor the application's exit.
#include <memory>
#include <string>
#include <string_view>

namespace kw_platform::notify {

class Notifier {
 public:
  explicit Notifier(std::string application);
  // Drops what is still queued; a notification being shown finishes on its own thread, which then ends.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues one notification; false when it is dropped because the daemon has not kept up with the last ones.
  bool show(std::string_view title, std::string_view body);

  static constexpr std::size_t kQueue = 8;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive this object
};

}  // namespace kw_platform::notify
