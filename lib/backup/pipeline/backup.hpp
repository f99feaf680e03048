#pragma once
// The upload step of one run: the task's folders on the target, the leftovers of an interrupted run (removals
// of an unfinished cleanup batch, operations past "queued"), the queue rebuilt from the scan, the stored copies
// of changed entries that need no upload verified, the queued operations published and flushed batch by batch,
// and the scanned entries marked clean. Every step is safe to repeat: a run that stops anywhere leaves the index
// and the target in a state the next run resumes from.
#include <cstdint>
#include <functional>
#include <vector>

#include "backup/error.hpp"
#include "backup/pipeline/pending.hpp"
#include "backup/pipeline/report.hpp"
#include "backup/records/records.hpp"
#include "base/sqlite.hpp"
#include "storage/share/share.hpp"

namespace kw_backup::pipeline {

// Files of at most this size go to a device server in the batched pre-pass of each batch.
inline constexpr std::uint64_t kSmallFile = 65536;

// Resolves the removals an interrupted cleanup batch announced (the cleanup's reconcile): the cleanup lies above
// the pipeline, so the run hands it in.
using ResolveRemovals = std::function<Result<void>()>;

// Runs on the run's thread with the share open and the phase "checking"; a refusal of the hook ends it at once.
// `resolve_removals` runs once the task's folders are verified, before the pipeline's own leftovers are resumed.
Result<void> backup(kw_base::sqlite::Connection& db, const Task& task, kw_storage::Share& share, Progress& progress,
                    const Hook& hook, const ResolveRemovals& resolve_removals);

// The task's folders: verified (never created) once the task has stored anything, so a target that lost them
// fails before anything is written; created in order at the first run.
Result<void> layout(kw_base::sqlite::Connection& db, const Task& task, kw_storage::Share& share);

// Finishes the operations an interrupted run left past "queued": published ones are verified and flushed,
// staging ones reset (or, on a device server with the source unchanged, re-queued keeping their stage),
// intent ones published when their move had happened and reset otherwise.
Result<void> reconcile(kw_base::sqlite::Connection& db, const Task& task, kw_storage::Share& share, Reporter& reporter);

// One small file's content for the device server's batch, proved to be what the entry describes.
Result<std::vector<std::uint8_t>> read_small(kw_base::sqlite::Connection& db, const Task& task, const Entry& entry);

}  // namespace kw_backup::pipeline
