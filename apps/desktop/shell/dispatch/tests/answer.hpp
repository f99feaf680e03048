#pragma once
// A call's answer as a test reads it: "<JSON result>" or "rejected <JSON error>".
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "apps/desktop/shell/dispatch/dispatch.hpp"

namespace kw_shell::dispatch::testing {

class Recorded : public Answer {
 public:
  void resolve(std::string json) override { settle(std::move(json)); }
  void reject(std::string json) override { settle("rejected " + std::move(json)); }
  // Once the call has been answered.
  std::string wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return answer_.has_value(); });
    return *answer_;
  }
  // Without waiting: an inline command has answered before dispatch returns.
  std::string now() {
    std::lock_guard l(m_);
    return answer_.value_or("(no answer)");
  }

 private:
  void settle(std::string answer) {
    std::lock_guard l(m_);
    answer_ = std::move(answer);
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::string> answer_;
};

}  // namespace kw_shell::dispatch::testing
