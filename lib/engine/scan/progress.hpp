#pragma once
// The counters of one scan and the progress carrier that lets its caller watch and cancel it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include "engine/error.hpp"

namespace kw_engine::scan {

struct Counters {
  std::uint64_t added = 0;      // entries written that had no row
  std::uint64_t changed = 0;    // entries whose stored digest differed
  std::uint64_t unchanged = 0;  // entries whose stored digest was the same
  std::uint64_t missing = 0;    // entries left unseen
  std::uint64_t bytes = 0;      // sizes of every file digested
  std::uint64_t skipped = 0;    // rows of `skipped` at the end of the scan
};

// Receives (entries handled, bytes digested); false asks the scan to stop.
using ProgressCallback = std::function<bool(std::uint64_t entries, std::uint64_t bytes)>;

struct ScanProgress {
  ProgressCallback callback;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  // Time spent in statements on the index (for measurements; no effect on the scan).
  std::chrono::nanoseconds database{0};

  // Calls the callback with the current counters: false when the scan must stop.
  bool report() const { return !callback || callback(entries, bytes); }
  // report() as a step of a scan: a refusal becomes ScanError::Cancelled.
  std::expected<void, ScanError> checkpoint() const {
    if (!report()) return std::unexpected(ScanError::cancelled());
    return {};
  }
};

// Adds the time of its own lifetime to a progress's database time.
class DatabaseTimer {
 public:
  explicit DatabaseTimer(ScanProgress& p) : p_(p), start_(std::chrono::steady_clock::now()) {}
  ~DatabaseTimer() { p_.database += std::chrono::steady_clock::now() - start_; }
  DatabaseTimer(const DatabaseTimer&) = delete;
  DatabaseTimer& operator=(const DatabaseTimer&) = delete;

 private:
  ScanProgress& p_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kw_engine::scan
