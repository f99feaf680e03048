#pragma once
// What the cleanup's own files share and tests reach: the source checks of a run and the points at which a
// test may stop the process in the middle of a removal.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/cleanup/cleanup.hpp"

namespace kw_backup::cleanup {

// The first column of every row of a statement, as text; the statement is done when this returns.
Result<std::vector<std::string>> texts(kw_base::sqlite::Result<kw_base::sqlite::Stmt> q);

// The stored identity of the source folder ("SELECT identity FROM source").
Result<std::string> source_identity(kw_base::sqlite::Connection& db);

// The whole source folder before a cleanup: an unchanged, listable plain folder at its canonical path, with every
// mount inside it still in place.
Result<void> check_root(kw_base::sqlite::Connection& db, const Task& task, std::string_view identity);

namespace testing {

// The two moments at which an interrupted removal needs the next run's reconciliation.
enum class Point {
  Announced,  // the removal (with its whole batch) is committed in `removals`; its file is about to be deleted
  Deleted,    // the file is deleted; the batch is not yet committed
};

// Called at both points of every removal. Crash tests kill their child process from here; nothing else sets it.
using StopHook = std::function<void(Point, const Removal&)>;
void set_stop_hook(StopHook hook);

}  // namespace testing

}  // namespace kw_backup::cleanup
