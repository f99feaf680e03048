#pragma once
// READERS: the process-wide pool that examines and digests source files in parallel. Built once on first use;
// absent when the machine's parallelism is unknown or its threads cannot be started.
#include <condition_variable>
#include <cstddef>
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
  bool run_one();  // takes and runs one queued job on the calling thread; false when none was queued

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kw_engine::scan
