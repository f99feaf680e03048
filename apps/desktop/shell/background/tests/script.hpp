#pragma once
// Scripted runs of run control: the reports a run makes, in order, a report waiting for the test to let it go
// where the test must act in between, and the run's end.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "apps/desktop/shell/background/run.hpp"

namespace background_test {

inline kw_backup::Progress report(kw_backup::Phase phase, std::int64_t run = 7) {
  kw_backup::Progress p;
  p.run_id = run;
  p.phase = phase;
  return p;
}

class Script {
 public:
  struct Step {
    kw_backup::Progress progress;
    bool gated = false;  // waits for release() before it is reported
  };
  std::vector<Step> steps;
  std::optional<kw_backup::Error> end;  // the run's error; nothing: the last report is the result
  bool deferred = false;

  void release() {
    {
      std::lock_guard lock(mutex_);
      ++permits_;
    }
    cv_.notify_all();
  }

  background::Runner runner() {
    return [this](kw_backup::Workspace&, std::string_view, const kw_backup::Trigger&,
                  const kw_backup::CredentialLoader&,
                  const kw_backup::ProgressHook& hook) -> kw_backup::Result<kw_backup::Progress> {
      kw_backup::Progress last;
      for (const auto& s : steps) {
        if (s.gated) {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [&] { return permits_ > 0; });
          --permits_;
        }
        last = s.progress;
        if (auto r = hook(s.progress); !r) return kw_backup::fail(r.error());
      }
      if (end) return kw_backup::fail(*end);
      last.deferred = deferred;
      return last;
    };
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int permits_ = 0;
};

// The page's end of a run's channel.
class Page {
 public:
  background::Channel channel() {
    return [this](const kw_base::json::Value& message) {
      {
        std::lock_guard lock(mutex_);
        // Through its text, as the page receives it.
        bodies_.push_back(kw_base::json::Value::parse(kw_base::json::dump(message)));
      }
      cv_.notify_all();
      return true;
    };
  }
  // Waits for a message that `match` accepts.
  void wait(const std::function<bool(const kw_base::json::Value&)>& match) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return std::any_of(bodies_.begin(), bodies_.end(), match); });
  }
  std::vector<kw_base::json::Value> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<kw_base::json::Value> bodies_;
};

}  // namespace background_test
