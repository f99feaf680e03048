#include "apps/desktop/shell/app/pool.hpp"

namespace kw_shell {

Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void Pool::spawn(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
  if (idle_ >= queue_.size()) {
    ready_.notify_one();
    return;
  }
  threads_.emplace_back([this] { loop(); });
}

void Pool::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and nothing left
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      work();
    } catch (...) {
      // The task's own answer path reports faults; the worker must survive whatever escapes it.
    }
    work = nullptr;
    lock.lock();
  }
}

}  // namespace kw_shell
