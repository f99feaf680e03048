#pragma once
// The scan driver: brings a task's index up to date with its source, through the change journal when it can be
// trusted and by a full walk otherwise, and commits everything at once or nothing.
#include <chrono>
#include <expected>
#include <filesystem>

#include "base/env.hpp"
#include "base/sqlite.hpp"
#include "engine/error.hpp"
#include "engine/events/events.hpp"
#include "engine/scan/progress.hpp"

namespace kw_engine::scan {

struct ScanResult {
  Counters counters;
  bool incremental = false;  // the change journal was used instead of a full walk
  std::chrono::nanoseconds database{0};  // time spent in statements on the index, commit included
};

// `full` ignores any stored journal position (a run started with a full rescan).
std::expected<ScanResult, ScanError> discover_with_progress(const std::filesystem::path& root,
                                                            const std::filesystem::path& index, bool full,
                                                            const ProgressCallback& callback);
// The same with another change journal (tests script one) and another environment.
std::expected<ScanResult, ScanError> discover_with_progress(const std::filesystem::path& root,
                                                            const std::filesystem::path& index, bool full,
                                                            const ProgressCallback& callback,
                                                            events::Journal& journal,
                                                            kw_base::Env& env = kw_base::Env::real());

// Walks every path of `changes` (a folder covers what lies below it) and counts what is now missing there.
std::expected<void, ScanError> apply_changes(kw_base::sqlite::Connection& db, const std::filesystem::path& root,
                                             const events::ChangeSet& changes, Counters& counters, bool& replayable,
                                             ScanProgress& progress, kw_base::Env& env = kw_base::Env::real());

// Every volume once mounted inside the source must still be mounted at the same place, reached without links.
std::expected<void, ScanError> check_mounts(kw_base::sqlite::Connection& db, const std::filesystem::path& root,
                                            kw_base::Env& env = kw_base::Env::real());

}  // namespace kw_engine::scan
