#include "engine/scan/readers.hpp"

#include <algorithm>
#include <system_error>

namespace kw_engine::scan {
namespace {
constexpr unsigned kMaxReaders = 4;
}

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
    const unsigned parallelism = std::thread::hardware_concurrency();
    if (parallelism == 0) return nullptr;
    try {
      return new Readers(std::min(parallelism, kMaxReaders));  // lives as long as the process
    } catch (const std::system_error&) {
      return nullptr;
    }
  }();
  return pool;
}

bool Readers::take_and_run(std::unique_lock<std::mutex>& lock) {
  if (!job_ || next_ >= count_) return false;
  const auto* job = job_;
  const std::size_t i = next_++;
  ++running_;
  lock.unlock();
  (*job)(i);
  lock.lock();
  if (--running_ == 0 && next_ >= count_) done_.notify_all();
  return true;
}

void Readers::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || (job_ && next_ < count_); });
    if (stop_) return;
    take_and_run(lock);
  }
}

void Readers::run(std::size_t n, const std::function<void(std::size_t)>& job) {
  std::lock_guard serial(callers_);
  std::unique_lock lock(mutex_);
  job_ = &job;
  next_ = 0;
  count_ = n;
  wake_.notify_all();
  while (take_and_run(lock)) {
  }
  done_.wait(lock, [&] { return next_ >= count_ && running_ == 0; });
  job_ = nullptr;
}

}  // namespace kw_engine::scan
