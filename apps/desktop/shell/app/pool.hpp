#pragma once
// Blocking workers that grow on demand: a task never waits behind another one, because some hold their worker
// for hours. Idle workers are kept and reused.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kw_shell {

class Pool {
 public:
  Pool() = default;
  // Waits for the running tasks; queued tasks still run first.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An exception that escapes `work` is swallowed: the worker lives on.
  void spawn(std::function<void()> work);

 private:
  void loop();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kw_shell
