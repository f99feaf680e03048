/*
 * Keeps the queue of pending uploads in the index and moves its rows between states. enqueue
 * rebuilds the queue from the scanned entries, batch reads one page of it, and the begin and end
 * functions move groups of rows before and after the target changes. States that announce a change
 * are committed durably first, while "published" may be committed without waiting for the disk.
 */
#include "backup/pipeline/pending.hpp"

#include "backup/pipeline/layout.hpp"
#include "engine/scan/digest.hpp"

namespace kw_backup::pipeline {

namespace sql = kw_base::sqlite;

namespace {

// A NULL digest marks a folder, so the comparison is true when one side is a folder and the other
// a file. CROSS JOIN makes SQLite walk entries first and look up latest by path.
constexpr const char* kTypeConflict = R"(SELECT EXISTS(SELECT 1 FROM entries CROSS JOIN latest USING(path)
  WHERE dirty = 1 AND seen = 1 AND (entries.digest IS NULL) != (latest.digest IS NULL)))";

// A row that still matches its entry keeps its operation id; a row whose entry changed again is replaced, so a
// half-done operation never publishes content the source no longer has.
constexpr const char* kRebuild = R"(DELETE FROM pending WHERE NOT EXISTS (
  SELECT 1 FROM entries WHERE entries.path = pending.path AND seen = 1
  AND entries.digest IS pending.digest AND entries.mode IS pending.mode
);
INSERT OR IGNORE INTO pending(path, operation, digest, size, mode)
  SELECT entries.path, lower(hex(randomblob(16))), entries.digest, entries.size, entries.mode
  FROM entries LEFT JOIN latest USING(path) WHERE dirty = 1 AND seen = 1 AND (
  latest.path IS NULL OR latest.digest IS NOT entries.digest OR latest.mode IS NOT entries.mode
);)";

// The base number is that of the current version, else the highest one the path ever had, else 0.
// A path with versions 1 to 3 but no current copy therefore goes on with 4 and reuses no number.
// LIMIT repeats kBatchSize, so the two have to change together.
constexpr const char* kBatch = R"(SELECT pending.operation, pending.path, pending.digest, pending.size, pending.mode,
  coalesce(pending.timestamp, 0), latest.digest, coalesce(latest.number,
  (SELECT max(number) FROM versions WHERE path = pending.path), 0), latest.path IS NULL
  FROM pending LEFT JOIN latest USING(path)
  WHERE pending.state = ?1 ORDER BY pending.path LIMIT 64)";

// Without an ELSE the CASE gives NULL, which clears the timestamp in the other states. coalesce
// keeps the time set at "intent" when the row reaches "published".
constexpr const char* kPhase = R"(UPDATE pending SET state = ?2, timestamp = CASE WHEN ?2 IN ('intent', 'published')
  THEN coalesce(timestamp, unixepoch()) END WHERE operation = ?1)";

}  // namespace

Result<std::optional<Digest>> digest_column(const sql::Stmt& row, int col) {
  if (row.is_null(col)) return std::optional<Digest>{};
  auto bytes = row.blob(col);
  // Checked before the copy into the fixed array: a longer blob would run past its end, and a
  // shorter one would leave zero bytes that pass for part of a digest.
  if (bytes.size() != Digest{}.size()) return fail(Error::Kind::Database);
  Digest d{};
  std::ranges::copy(bytes, d.begin());
  return std::optional<Digest>{d};
}

Result<Digest> file_digest_column(const sql::Stmt& row, int col) {
  auto d = digest_column(row, col);
  if (!d) return fail(d.error());
  if (!*d) return fail(Error::Kind::Database);
  return **d;
}

// With one digest missing the content counts as changed; with both missing it does not, which also
// holds for a new folder. batch therefore tests for a missing current version separately.
bool Entry::content_changed() const {
  if (digest && previous) return !kw_base::blake3::equal(*digest, *previous);
  return digest.has_value() || previous.has_value();
}

// The conflict check and the rebuild share one transaction, so both judge the same state of
// entries. The count includes rows kept from an earlier run.
Result<std::uint64_t> enqueue(sql::Connection& db) {
  auto tx = sql::Transaction::begin(db, sql::Begin::Deferred);
  if (!tx) return fail(tx.error());
  auto conflict = db.scalar(kTypeConflict);
  if (!conflict) return fail(conflict.error());
  if (conflict->value_or(0) != 0) return fail(kw_storage::TransferError::conflict());
  if (auto r = db.exec(kRebuild); !r) return fail(r.error());
  auto count = db.scalar("SELECT count(*) FROM pending");
  if (!count) return fail(count.error());
  if (auto r = tx->commit(); !r) return fail(r.error());
  return static_cast<std::uint64_t>(count->value_or(0));
}

Result<std::vector<Entry>> batch(sql::Connection& db, const Task& task, std::string_view state) {
  auto q = db.query(kBatch, state);
  if (!q) return fail(q.error());
  return sql::collect(*q, [&](const sql::Stmt& row) -> Result<Entry> {
    Entry e;
    e.operation = row.text(0);
    e.path = row.text(1);
    auto digest = digest_column(row, 2), previous = digest_column(row, 6);
    if (!digest) return fail(digest.error());
    if (!previous) return fail(previous.error());
    e.digest = *digest;
    e.previous = *previous;
    auto size = row.i64(3), base = row.i64(7);
    // A negative value would turn into a huge number in the unsigned casts below, so it is treated
    // as a damaged index.
    if (size < 0 || base < 0) return fail(Error::Kind::Database);
    e.size = static_cast<std::uint64_t>(size);
    if (auto mode = row.opt_i64(4)) {
      if (*mode < 0 || *mode > 0xffffffffLL) return fail(Error::Kind::Database);
      e.mode = static_cast<std::uint32_t>(*mode);
    }
    e.timestamp = row.i64(5);
    bool fresh = row.i64(8) != 0;
    bool changed = e.content_changed();
    // A new path gets 0 + 1 = 1, and new content over version 4 gets 5. A change of mode alone
    // stays at 4, so that flush updates the existing row instead of adding one.
    e.number = static_cast<std::uint64_t>(base) + ((fresh || changed) ? 1 : 0);
    e.current = task.destination + "/" + e.path;
    // `previous` exists only beside a current version, whose number is the base.
    if (e.previous && changed) e.history = history_path(task.id, e.path, static_cast<std::uint64_t>(base));
    return e;
  });
}

namespace {

// Runs `write` with commits that do not wait for the disk where the index keeps a write-ahead log: "published"
// follows the change on the target and no later change depends on it, since an operation found in "intent" is
// verified and completed by the next run. The log is written in order, so the next synced commit (the next
// operation's state, the batch's versions) carries it there. The states before a change stay synced.
template <class F>
Result<void> unsynced(sql::Connection& db, F write) {
  // SQLite does not allow the synchronous level to change inside a transaction, and there the
  // outer commit decides anyway. If the journal mode cannot be read, the commit stays synced.
  const bool lazy = !db.in_transaction() && db.wal().value_or(false);
  if (lazy) {
    if (auto r = db.exec("PRAGMA synchronous = NORMAL"); !r) return fail(r.error());
  }
  // The result is held back so that the level is restored after a failed write too. It goes to
  // FULL whatever it was before, so the connection is expected to run at FULL.
  Result<void> written = write();
  if (lazy) {
    if (auto back = db.exec("PRAGMA synchronous = FULL"); !back) return fail(back.error());
  }
  return written;
}

}  // namespace

Result<void> phase(sql::Connection& db, std::string_view operation, std::string_view state) {
  auto write = [&]() -> Result<void> {
    if (auto r = db.run(kPhase, operation, state); !r) return fail(r.error());
    return {};
  };
  return state == kPublished ? unsynced(db, write) : write();
}

Result<void> begin_uploads(sql::Connection& db, const std::vector<Entry>& rows) {
  auto tx = sql::Transaction::begin(db, sql::Begin::Deferred);
  if (!tx) return fail(tx.error());
  for (const auto& e : rows) {
    // Folders and changes of mode alone upload no content and keep the state they have.
    if (!e.digest || !e.content_changed()) continue;
    if (auto r = phase(db, e.operation, kStaging); !r) return r;
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return {};
}

Result<void> begin_moves(sql::Connection& db, const std::vector<const Entry*>& rows) {
  auto tx = sql::Transaction::begin(db, sql::Begin::Deferred);
  if (!tx) return fail(tx.error());
  for (const auto* e : rows) {
    if (auto r = phase(db, e->operation, kIntent); !r) return r;
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return {};
}

// The transaction has to begin inside unsynced: opened earlier, it would make in_transaction true
// and the commit would be synced after all.
Result<void> commit_unsynced(sql::Connection& db, const std::function<Result<void>()>& write) {
  return unsynced(db, [&]() -> Result<void> {
    auto tx = sql::Transaction::begin(db, sql::Begin::Deferred);
    if (!tx) return fail(tx.error());
    if (auto r = write(); !r) return r;
    if (auto r = tx->commit(); !r) return fail(r.error());
    return {};
  });
}

Result<void> end_moves(sql::Connection& db, const std::vector<std::string>& operations) {
  if (operations.empty()) return {};
  return commit_unsynced(db, [&]() -> Result<void> {
    for (const auto& operation : operations) {
      // Runs the statement directly, since commit_unsynced around it already settles how the
      // commit reaches the disk.
      if (auto r = db.run(kPhase, operation, kPublished); !r) return fail(r.error());
    }
    return {};
  });
}

Result<void> skip_local(sql::Connection& db, const Entry& entry, const Error& error) {
  std::string_view code;
  if (error.is(Error::Kind::Changed)) {
    code = "changed";
  } else if (auto* scan = std::get_if<kw_engine::ScanError>(&error.detail());
             scan && error.is(Error::Kind::Scan) && scan->kind == kw_engine::ScanError::Kind::Io) {
    code = kw_engine::scan::source_code(scan->io);
  } else {
    return fail(error);
  }
  return skip_target(db, entry.path, code);
}

// The skip and the delete commit together, so a skipped path cannot stay queued. Rows past
// "queued" are kept, because their operation may already have touched the target.
Result<void> skip_target(sql::Connection& db, std::string_view path, std::string_view code) {
  auto tx = sql::Transaction::begin(db, sql::Begin::Deferred);
  if (!tx) return fail(tx.error());
  if (auto r = kw_engine::scan::skip(db, path, code); !r) return fail(r.error());
  if (auto r = db.run("DELETE FROM pending WHERE path = ?1 AND state = 'queued'", path); !r) return fail(r.error());
  if (auto r = tx->commit(); !r) return fail(r.error());
  return {};
}

}  // namespace kw_backup::pipeline
