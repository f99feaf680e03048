#pragma once
// The pipeline's tables in a task's index database: the binding to its task and target, the stored versions,
// the pending operations and the names that occupy the target; and the index's version chain.
//
//   none  scan tables (scan engine, at task creation)
//   1     binding, versions, latest, pending        initialize
//   2     names, filled from versions               check_binding
//   3     cleanup columns and removals              cleanup::migrate, called by check_binding
//   4     organized                                 the duplicate organizer
//   5, 6  smart-folder tables                       smart folders
//
// A run raises an index to 3 and accepts anything from 3 to 6 afterwards.
#include <cstdint>
#include <string>
#include <string_view>

#include "backup/error.hpp"
#include "backup/records/records.hpp"
#include "base/sqlite.hpp"

namespace kw_backup::pipeline {

inline constexpr std::int32_t kFirstVersion = 1;
inline constexpr std::int32_t kLastVersion = 6;

// Creates the pipeline tables of a new index (version 1) and its binding row. Runs right after the scan engine
// created the scan tables.
Result<void> initialize(kw_base::sqlite::Connection& db, std::string_view task, std::string_view target);

// The index version after checking that it is one this program knows (1 to 6) and that the index is bound to
// this task and this target; "database" otherwise. Changes nothing.
Result<std::int32_t> binding_version(kw_base::sqlite::Connection& db, const Task& task);

// binding_version, then the forward steps a run needs (to version 3), each in its own transaction.
Result<void> check_binding(kw_base::sqlite::Connection& db, const Task& task);

// Version 1 to 2: creates `names` from the stored paths. "path" with the first stored path that the SMB name
// rule refuses or that folds to the name of an earlier one. Runs inside the caller's transaction.
Result<void> migrate_names(kw_base::sqlite::Connection& db);

// The identity of the source folder the scan recorded in the index; no row is a damaged index.
Result<std::string> source_identity(kw_base::sqlite::Connection& db);

}  // namespace kw_backup::pipeline

namespace kw_backup::cleanup {

// Version 2 to 3: the review flag, missing-file tracking, archived and removed versions, the current-copy view
// and the table of announced removals. Its own transaction; on failure the index stays at version 2.
Result<void> migrate(kw_base::sqlite::Connection& db);

}  // namespace kw_backup::cleanup
