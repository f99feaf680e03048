#pragma once
// User notifications through the desktop's notification daemon. They are shown from a thread of their own, in
// the order asked for: the daemon's answer can take long (a hung daemon, a slow desktop), and the run or the
// scheduler pass that asked must never wait for it.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kw_platform::notify {

class Notifier {
 public:
  explicit Notifier(std::string application);
  ~Notifier();  // shows what is queued, then ends its thread
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues one notification; false when it is dropped because the daemon has not kept up with the last ones.
  bool show(std::string_view title, std::string_view body);

  static constexpr std::size_t kQueue = 8;

 private:
  struct Note {
    std::string title, body;
  };
  void work();

  std::string application_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Note> queue_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace kw_platform::notify
