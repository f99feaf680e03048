#pragma once
// The organizer's state for the whole process: the session (chosen folders, the last report and its
// generation, the last review and its ticket) behind a mutex that is only ever tried, and the control word of
// a running scan outside it.
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "apps/desktop/shell/organizer/scan/scan.hpp"
#include "backup/error.hpp"

namespace organizer {

struct Review {
  std::uint64_t ticket = 0;
  std::vector<std::uint64_t> ids;  // in the order received
};

struct Session {
  std::optional<scan::Report> report;
  std::optional<Review> reviewed;
  std::set<std::filesystem::path> chosen;  // canonical; only grows
  std::uint64_t generation = 0;
  std::uint64_t tickets = 0;

  // Accepts a selection of the current report: a new ticket. "previewChanged" for another generation or no
  // report; "invalid" for a selection the report does not allow.
  kw_backup::Result<std::uint64_t> review(std::uint64_t generation, const std::vector<std::uint64_t>& ids);
};

class Organizer {
 public:
  // The session while a command holds it. An exception leaving while it is held marks the session broken for
  // good: the state may be half changed, so every later command answers "busy".
  class Held {
   public:
    Held(Held&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)),
                              exceptions_(o.exceptions_) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->broken_.store(true);
    }
    Session& operator*() const { return owner_->session_; }
    Session* operator->() const { return &owner_->session_; }

   private:
    friend class Organizer;
    Held(Organizer* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Organizer* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // The session, or "busy" when another command holds it or it is broken; never waits.
  kw_backup::Result<Held> session();

  // 0 run, 1 pause, 2 cancel (scan::kRun, kPause, kCancel).
  std::atomic<std::uint8_t> control{scan::kRun};

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  Session session_;
};

}  // namespace organizer
