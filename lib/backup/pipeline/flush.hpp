#pragma once
// Flushing a batch: the published operations of the task become version rows. The permission bits go to the
// target first, then the batch's manifest, and only then, in one transaction, the versions, the replaced
// versions' archived flag, the stored names and the removal of the pending rows. An interruption before the
// commit leaves the rows "published"; the next flush builds the same manifest text, finds it stored and
// completes the transaction.
#include "backup/error.hpp"
#include "backup/pipeline/report.hpp"
#include "backup/records/records.hpp"
#include "base/sqlite.hpp"
#include "storage/share/share.hpp"

namespace kw_backup::pipeline {

// At most one batch (kBatchSize rows). No published rows: nothing is written anywhere.
Result<void> flush(kw_base::sqlite::Connection& db, const Task& task, kw_storage::Share& share, Reporter& reporter);

}  // namespace kw_backup::pipeline
