#include "engine/scan/readers.hpp"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <system_error>

namespace kw_engine::scan {

Readers::Readers(std::size_t threads) {
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    throw;
  }
}

Readers::~Readers() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

Readers* Readers::get() {
  static Readers* pool = []() -> Readers* {
    // One reader per core: reading and hashing many files at once is what makes a walk as fast as the disk.
    const unsigned parallelism = std::thread::hardware_concurrency();
    if (parallelism == 0) return nullptr;
    try {
      return new Readers(parallelism);  // lives as long as the process
    } catch (const std::system_error&) {
      return nullptr;
    }
  }();
  return pool;
}

void Readers::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool Readers::run_one() {
  std::function<void()> job;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    job = std::move(queue_.front());
    queue_.pop_front();
  }
  job();
  return true;
}

void Readers::work() {
  ::pthread_setname_np(::pthread_self(), "kw-readers");
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

void Readers::run(std::size_t n, const std::function<void(std::size_t)>& job) {
  // The count is shared with the jobs: the last one may still be notifying when this call returns.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(n);
  for (std::size_t i = 0; i < n; ++i)
    submit([&job, remaining, i] {
      job(i);
      if (remaining->fetch_sub(1, std::memory_order_acq_rel) == 1) remaining->notify_all();
    });
  while (remaining->load(std::memory_order_acquire) != 0 && run_one()) {
  }
  for (std::size_t left; (left = remaining->load(std::memory_order_acquire)) != 0;) remaining->wait(left);
}

}  // namespace kw_engine::scan
