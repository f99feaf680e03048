#pragma once
// What the resume of an interrupted run needs: proving that the target holds what a pending row says is
// current, and putting an operation whose upload was cut off back into the queue.
#include <string_view>

#include "backup/error.hpp"
#include "backup/pipeline/pending.hpp"
#include "backup/records/records.hpp"
#include "base/sqlite.hpp"
#include "storage/share/share.hpp"

namespace kw_backup::pipeline {

// A folder entry: its folder exists on the target afterwards (created when missing). A file entry: its current
// path holds exactly the entry's content and, when it names a history path, that path holds the previous
// content. Anything else on the target is "conflict".
Result<void> verify_current(kw_storage::Share& share, const Entry& entry);

// Discards the operation's staging file and its companion (".old"), then sets the row back to "queued". Only
// names under the task's temporary folder are touched. A row in "intent" or "published" is set to "staging"
// before anything is discarded, so an interruption never leaves it claiming a move that did not happen; when a
// discard fails the row stays there and is reset again by the next run.
Result<void> reset_stage(kw_base::sqlite::Connection& db, kw_storage::Share& share, const Task& task,
                         std::string_view operation);

// An operation whose move may or may not have happened ("intent"): published when the target's current copy
// holds the entry's content (a folder: once it exists), otherwise reset and queued again. Returns whether it
// was published. A folder the target cannot make is the error of `Share::dir`, the row unchanged.
Result<bool> settle(kw_base::sqlite::Connection& db, kw_storage::Share& share, const Task& task, const Entry& entry);

}  // namespace kw_backup::pipeline
