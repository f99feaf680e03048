#pragma once
// Publishing one pending operation: re-check the local file, stage it, make sure the target is as the index
// expects, keep the replaced version at its history path, move the staged file into place. The row's state is
// written before each step that changes the target, so an interruption anywhere leaves a row that tells the
// next run how far the operation came.
#include <filesystem>

#include "backup/error.hpp"
#include "backup/pipeline/pending.hpp"
#include "backup/pipeline/report.hpp"
#include "backup/records/records.hpp"
#include "base/sqlite.hpp"
#include "engine/scan/metadata.hpp"
#include "storage/share/share.hpp"

namespace kw_backup::pipeline {

// The local file still is what the entry describes: no link anywhere along its path, a regular file of the
// entry's size (or a folder for an entry without digest), the entry's permission bits. Its metadata, or
// "changed", or the scan's I/O error.
Result<kw_engine::scan::Metadata> validate_local(const std::filesystem::path& source, const Entry& entry);

// Opens the entry's local file for reading; it must be the file `checked` (from validate_local) describes,
// else "changed".
Result<kw_storage::LocalFile> open_local(const std::filesystem::path& source, const Entry& entry,
                                         const kw_engine::scan::Metadata& checked);

// The scan's I/O error of a local file.
Error local_io(std::error_code ec);

// An operation that uploads content is in "staging" already (begin_uploads). `staged`: the whole content is
// already at the operation's staging path (the device server's small-file batch). On failure the row's state
// (queued, staging or intent) tells how far the operation came; a changed local file is "changed", an unreadable
// one the scan's I/O error.
Result<void> publish(kw_base::sqlite::Connection& db, const Task& task, kw_storage::Share& share, const Entry& entry,
                     Reporter& reporter, bool staged);

// A file whose content differs from its current version: its publish stages an upload first.
bool uploads_content(const Entry& entry);

// The steps of `publish` for an operation that uploads content, for a caller that stages many operations before
// it publishes any, or moves many into place after one commit of their "intent": the staging, the checks, and
// the move.

// A stage written and proven, with what its publish needs to prove that the local file did not change in
// between: its metadata checked before the upload, and the file itself, still open.
struct Stage {
  kw_engine::scan::Metadata checked;
  kw_storage::LocalFile file;
};

// Checks the local file and uploads the stage (unless `staged`), recording the read in the index; the row is in
// "staging" already. A source that changed during the upload is "changed". Invalid for an entry without content
// to upload.
Result<Stage> write_stage(kw_base::sqlite::Connection& db, const Task& task, kw_storage::Share& share,
                          const Entry& entry, Reporter& reporter, bool staged);
// The parts of write_stage around its upload, for a caller that uploads many stages at once: the local file
// checked and opened; once the upload is over, its read recorded in the index; then the upload's failure `sent`
// judged (a source that changed during the upload is "changed"). Judging may read the whole file again, so a
// caller that records many reads in one transaction judges after it, with the index free for other writers.
Result<Stage> open_stage(const Task& task, const Entry& entry);
Result<void> record_stage_read(kw_base::sqlite::Connection& db, const Entry& entry, Stage& stage);
Result<void> judge_upload(const Task& task, const Entry& entry, Reporter& reporter,
                          const kw_storage::Result<void>& sent);
// The upload of a stage: the entry's local file, opened by open_stage, up to one byte past its scanned size (so
// a file that grew no longer matches the digest).
kw_storage::Source stage_source(const Entry& entry, Stage& stage);
// Makes sure the target is as the index expects, keeps the replaced version and proves the local file unchanged
// since `stage` was checked: after it, the row may enter "intent". Invalid for an entry without content.
// `looked`: what the destination of a new path was found to hold, when the caller looked at many at once.
Result<void> check_stage(const Task& task, kw_storage::Share& share, const Entry& entry, Reporter& reporter,
                         Stage& stage, const kw_storage::Result<std::optional<Digest>>* looked = nullptr);
// Whether check_stage looks for a new path on the target (nothing must be there yet), not for a version to keep.
bool new_on_target(const Entry& entry);
// For a row in "intent": moves its stage into place and the row to "published".
Result<void> move_into_place(kw_base::sqlite::Connection& db, const Task& task, kw_storage::Share& share,
                             const Entry& entry, Reporter& reporter);

}  // namespace kw_backup::pipeline
