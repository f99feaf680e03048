#pragma once
// READERS: the process-wide pool that examines and digests source files in parallel. Built once on first use;
// absent when the machine's parallelism is unknown or its threads cannot be started.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kw_engine::scan {

class Readers {
 public:
  explicit Readers(std::size_t threads);
  ~Readers();
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // The process's pool, or null when there is none.
  static Readers* get();

  // Queues one job; jobs start in the order they were queued. A job must not throw.
  void submit(std::function<void()> job);
  // Runs job(0) .. job(n-1) on the pool (the calling thread helps) and returns when all have finished.
  void run(std::size_t n, const std::function<void(std::size_t)>& job);
  std::size_t size() const { return threads_.size(); }

 private:
  void work();
  void stop();
  bool run_one();  // takes and runs one queued job on the calling thread; false when none was queued

  // The queue is held only to push or take a job. Idle readers sleep on `signal_` (a futex, no lock of its own):
  // a reader runs below the process's priority and may lose its core at any moment, and a condition variable's
  // internal lock held by such a reader would stall the walk's own thread in every submit.
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::atomic<std::uint32_t> signal_{0};
  std::atomic<std::size_t> sleeping_{0};
  std::vector<std::thread> threads_;
};

}  // namespace kw_engine::scan
