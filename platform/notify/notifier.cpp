/*
 * Passes notifications from callers to one detached worker thread through a bounded queue.
 * Notifier and worker each hold a reference to the shared state, so the destructor can set the
 * closing flag and return without joining. The mutex guards the queue and that flag, and is
 * released before libnotify is called, so a slow daemon never blocks show().
 */
#include "platform/notify/notifier.hpp"

#include <libnotify/notify.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kw_platform::notify {

struct Notifier::State {
  struct Note {
    std::string title, body;
  };
  std::string application;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Note> queue;
  bool closing = false;
};

namespace {

void work(const std::shared_ptr<Notifier::State>& s) {
  // libnotify keeps process-wide state that is not safe across threads: only this thread touches it.
  bool ready = false;
  for (;;) {
    Notifier::State::Note note;
    {
      std::unique_lock lock(s->mutex);
      s->cv.wait(lock, [&] { return s->closing || !s->queue.empty(); });
      // Tested before the queue is read, so closing wins over waiting notes.
      if (s->closing) break;
      note = std::move(s->queue.front());
      s->queue.pop_front();
    }
    if (!ready) ready = notify_init(s->application.c_str());
    // This note is dropped; the next one tries the initialisation again.
    if (!ready) continue;
    NotifyNotification* n = notify_notification_new(note.title.c_str(), note.body.c_str(), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error) && error) g_error_free(error);
    g_object_unref(n);
  }
  if (ready) notify_uninit();
}

}  // namespace

Notifier::Notifier(std::string application) : state_(std::make_shared<State>()) {
  state_->application = std::move(application);
  std::thread([s = state_] { work(s); }).detach();
}

Notifier::~Notifier() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->cv.notify_all();
}

bool Notifier::show(std::string_view title, std::string_view body) {
  {
    std::lock_guard lock(state_->mutex);
    // The note being shown has already left the queue, so eight more can wait behind it.
    if (state_->queue.size() >= kQueue) return false;
    state_->queue.push_back({std::string(title), std::string(body)});
  }
  state_->cv.notify_all();
  return true;
}

}  // namespace kw_platform::notify
