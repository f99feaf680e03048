#include "engine/scan/readers.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>

namespace kw_engine::scan {

Readers::Readers(std::size_t threads) {
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    stop();
    throw;
  }
}

Readers::~Readers() { stop(); }

void Readers::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  signal_.fetch_add(1, std::memory_order_seq_cst);
  signal_.notify_all();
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
  // A reader about to sleep either sees this job when it looks at the queue again, or the moved signal.
  signal_.fetch_add(1, std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst) != 0) signal_.notify_one();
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

namespace {

// Readers run at a lower CPU and I/O priority than the rest of the machine: on an idle machine they get every
// core anyway, and while the user works a background walk gives way instead of taking every core. As batch
// threads they never take the core of a thread that woke them (the walk hands them work in small runs).
constexpr int kNiceStep = 10;
constexpr int kIoprioClassBestEffort = 2, kIoprioLowest = 7, kIoprioClassShift = 13;

void give_way() {
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  const sched_param batch{};
  (void)::sched_setscheduler(tid, SCHED_BATCH, &batch);
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), std::min(nice + kNiceStep, 19));
  (void)::syscall(SYS_ioprio_set, 1 /* IOPRIO_WHO_PROCESS: this thread */, tid,
                  (kIoprioClassBestEffort << kIoprioClassShift) | kIoprioLowest);
}

}  // namespace

void Readers::work() {
  ::pthread_setname_np(::pthread_self(), "kw-readers");
  give_way();
  for (;;) {
    std::function<void()> job;
    const std::uint32_t seen = signal_.load(std::memory_order_seq_cst);
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      if (!queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (job) {
      job();
      continue;
    }
    sleeping_.fetch_add(1, std::memory_order_seq_cst);
    bool idle;
    {
      std::lock_guard lock(mutex_);
      idle = queue_.empty() && !stop_;
    }
    if (idle) signal_.wait(seen, std::memory_order_seq_cst);
    sleeping_.fetch_sub(1, std::memory_order_seq_cst);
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
