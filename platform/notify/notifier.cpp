#include "platform/notify/notifier.hpp"

#include <libnotify/notify.h>

namespace kw_platform::notify {

Notifier::Notifier(std::string application) : application_(std::move(application)) {
  thread_ = std::thread([this] { work(); });
}

Notifier::~Notifier() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool Notifier::show(std::string_view title, std::string_view body) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kQueue) return false;
    queue_.push_back({std::string(title), std::string(body)});
  }
  cv_.notify_all();
  return true;
}

void Notifier::work() {
  // libnotify keeps process-wide state that is not safe across threads: only this thread touches it.
  bool ready = false;
  for (;;) {
    Note note;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) break;
      note = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!ready) ready = notify_init(application_.c_str());
    if (!ready) continue;
    NotifyNotification* n = notify_notification_new(note.title.c_str(), note.body.c_str(), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error) && error) g_error_free(error);
    g_object_unref(n);
  }
  if (ready) notify_uninit();
}

}  // namespace kw_platform::notify
