#pragma once
// Pending upload operations: one row of `pending` per changed path, walking through the states
// "queued" -> "staging" -> "intent" -> "published" until the flush of its batch turns it into a version.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/error.hpp"
#include "backup/records/records.hpp"
#include "base/blake3.hpp"
#include "base/sqlite.hpp"

namespace kw_backup::pipeline {

inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kStaging = "staging";
inline constexpr std::string_view kIntent = "intent";
inline constexpr std::string_view kPublished = "published";

// Rows read and flushed together: one manifest and one index transaction per batch.
inline constexpr std::size_t kBatchSize = 64;

using Digest = kw_base::blake3::Digest;

// One pending operation as a batch reads it (also one entry of an upload manifest).
struct Entry {
  std::string operation;
  std::string path;
  std::uint64_t number = 0;  // the version this operation stores
  std::uint64_t size = 0;
  std::optional<std::uint32_t> mode;
  std::int64_t timestamp = 0;  // 0 until the row reaches "intent" or "published"
  std::optional<Digest> digest;    // absent for a folder
  std::optional<Digest> previous;  // the current version's digest, absent without one or for a folder
  std::string current;             // target path of the current copy
  std::optional<std::string> history;  // where the replaced current copy is archived, when content changed

  // Whether the new content differs from the current version's (folder over folder is no change). Constant
  // time in the digests.
  bool content_changed() const;
};

// Rebuilds the queue from the scan: drops rows that no longer match their entry, adds a queued row for every
// dirty entry that differs from its current version. Returns the number of pending rows. A dirty entry that
// turned from file into folder or back fails with the storage error "conflict" and changes nothing.
// A digest column of the index: NULL (nullopt) or exactly 32 bytes; anything else is a damaged index (Database).
Result<std::optional<Digest>> digest_column(const kw_base::sqlite::Stmt& row, int col);
// The digest column of a stored file, which always has one: NULL is a damaged index too.
Result<Digest> file_digest_column(const kw_base::sqlite::Stmt& row, int col);

Result<std::uint64_t> enqueue(kw_base::sqlite::Connection& db);

// Up to kBatchSize rows in `state`, in path order, with their version numbers and target paths.
Result<std::vector<Entry>> batch(kw_base::sqlite::Connection& db, const Task& task, std::string_view state);

// Moves an operation to `state`. Entering "intent" or "published" fixes the timestamp once; any other state
// clears it. An unknown operation id changes nothing.
Result<void> phase(kw_base::sqlite::Connection& db, std::string_view operation, std::string_view state);

// Moves every operation of a batch that uploads content to "staging", in one synced commit: the state has to be
// durable before the target changes, and a row an interruption leaves there is reset by the next run whether
// its stage was written or not, so one commit serves the whole batch instead of one per file.
Result<void> begin_uploads(kw_base::sqlite::Connection& db, const std::vector<Entry>& rows);

// Moves the operations a batch prepared to "intent", in one synced commit: each is durable before its own move
// changes the target, and a row an interruption leaves there is settled by the next run whether its move
// happened or not.
Result<void> begin_moves(kw_base::sqlite::Connection& db, const std::vector<const Entry*>& rows);

// Runs `write` in one transaction whose commit does not wait for the disk where the index keeps a write-ahead
// log: for what no change on the target depends on. The log is written in order, so the next synced commit
// carries it there.
Result<void> commit_unsynced(kw_base::sqlite::Connection& db, const std::function<Result<void>()>& write);

// Moves the operations whose moves a batch made to "published", in one commit. Like each single "published"
// (phase), it need not wait for the disk in the write-ahead log: a row an interruption leaves in "intent" is
// verified and completed by the next run.
Result<void> end_moves(kw_base::sqlite::Connection& db, const std::vector<std::string>& operations);

// After reading or checking the entry's local file failed: a changed file ("changed") or an I/O error of the
// source (its skip code) is recorded as skipped and its queued row dropped; any other error is returned as it
// is and nothing is recorded.
Result<void> skip_local(kw_base::sqlite::Connection& db, const Entry& entry, const Error& error);

// A path this run cannot back up because of what the target holds or refuses for it alone (its stored copy
// differs from the index, the path cannot be stored): recorded as skipped with `code`, its queued row dropped.
// The entry stays dirty, so the next run tries it again.
Result<void> skip_target(kw_base::sqlite::Connection& db, std::string_view path, std::string_view code);

}  // namespace kw_backup::pipeline
