/*
 * Takes one batch of published operations out of the queue and into the versions table. flush
 * reads the rows once and uses that same list for the permissions, the manifest and the
 * transaction in record, so the three agree on numbers and paths.
 */
#include "backup/pipeline/flush.hpp"

#include "backup/pipeline/manifest.hpp"
#include "backup/pipeline/pending.hpp"
#include "protocol/names.hpp"

namespace kw_backup::pipeline {

namespace sql = kw_base::sqlite;

namespace {

constexpr const char* kArchive = R"(UPDATE versions SET archived = 1 WHERE path =
  (SELECT path FROM pending WHERE operation = ?1) AND number = ?2)";

// A change of mode alone meets the existing (path, number) row and updates only its mode.
constexpr const char* kRecord = R"(INSERT INTO versions(path, number, digest, size, mode, timestamp, operation)
  SELECT path, ?2, digest, size, mode, timestamp, operation FROM pending WHERE operation = ?1
  ON CONFLICT(path, number) DO UPDATE SET mode = excluded.mode)";

Result<void> record(sql::Connection& db, const std::vector<Entry>& rows) {
  auto tx = sql::Transaction::begin(db, sql::Begin::Deferred);
  if (!tx) return fail(tx.error());
  for (const auto& e : rows) {
    const auto number = static_cast<std::int64_t>(e.number);
    if (auto r = db.run("INSERT OR IGNORE INTO names VALUES (?1, ?2)", kw_protocol::fold(e.path), e.path); !r)
      return fail(r.error());
    if (e.history) {
      // A history path exists only when new content replaces a current version, and number is then
      // that version's number plus one: storing 5 archives 4. Archiving comes before the insert
      // because current_copy allows one live row per path.
      if (auto r = db.run(kArchive, e.operation, number - 1); !r) return fail(r.error());
    }
    if (auto r = db.run(kRecord, e.operation, number); !r) return fail(r.error());
    // Comes last for the row, since kArchive and kRecord both read the path from pending.
    if (auto r = db.run("DELETE FROM pending WHERE operation = ?1", e.operation); !r) return fail(r.error());
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return {};
}

}  // namespace

Result<void> flush(sql::Connection& db, const Task& task, kw_storage::Share& share, Reporter& reporter) {
  auto rows = batch(db, task, kPublished);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return {};

  for (const auto& e : *rows) {
    // A folder has no digest to hand over, so its mode goes into the manifest and the index only.
    if (!e.digest || !e.mode) continue;
    if (auto r = share.permissions(e.current, *e.digest, *e.mode); !r) return fail(r.error());
  }

  auto text = manifest_text(Manifest{.format = 1, .binding = task.id, .entries = *rows});
  if (!text) return fail(text.error());

  Progress& p = reporter.progress();
  p.phase = Phase::Manifest;
  p.manifest_batch = rows->size();
  if (auto r = reporter.report(); !r) return r;
  if (auto r = write_manifest(share, task, *text); !r) return r;
  p.manifested += p.manifest_batch;
  p.manifest_batch = 0;
  if (auto r = reporter.report(); !r) return r;

  if (auto r = record(db, *rows); !r) return r;

  // Counted after the commit, so a failed flush adds nothing. Folders and changes of mode alone
  // are left out.
  for (const auto& e : *rows) {
    if (!e.content_changed()) continue;
    p.files += 1;
    p.bytes += e.size;
  }
  return {};
}

}  // namespace kw_backup::pipeline
