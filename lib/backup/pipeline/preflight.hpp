#pragma once
// The name checks before an upload: changed entries whose names cannot be stored, that would collide on a
// case-insensitive target, or that turned from file into folder (or back) are recorded as skipped, so the
// upload leaves them and everything below them out of this run.
#include <functional>

#include "backup/error.hpp"
#include "base/sqlite.hpp"

namespace kw_backup::pipeline {

// Called before each step of the checks (the run's progress report); an error (a cancelled run) ends the checks
// with that error and nothing recorded.
using ProgressCheck = std::function<Result<void>()>;

// Problem codes recorded in `skipped`.
inline constexpr std::string_view kInvalidName = "invalidName";
inline constexpr std::string_view kPathConflict = "pathConflict";
inline constexpr std::string_view kTypeConflict = "typeConflict";

Result<void> preflight(kw_base::sqlite::Connection& db, const ProgressCheck& report);

}  // namespace kw_backup::pipeline
