/*
 * Raises the index to schema version 3 by running one SQL script in one transaction. Versions gain
 * an archived flag and a removal time, the latest view is rebuilt on both, and removals gets its
 * own table.
 */
#include "backup/pipeline/tables.hpp"

namespace kw_backup::cleanup {

namespace sql = kw_base::sqlite;

namespace {

// Existing versions become history except the highest number of each path, which stays the current copy.
constexpr const char* kVersion3 = R"(ALTER TABLE binding ADD COLUMN review_required INTEGER NOT NULL DEFAULT 0;
ALTER TABLE entries ADD COLUMN missing_since INTEGER;
CREATE INDEX missing_files ON entries(missing_since, path) WHERE seen = 0 AND digest IS NOT NULL;
CREATE TRIGGER reappeared AFTER UPDATE OF seen ON entries
  WHEN NEW.seen = 1 AND OLD.missing_since IS NOT NULL BEGIN
  UPDATE entries SET missing_since = NULL WHERE path = NEW.path;
END;
ALTER TABLE versions ADD COLUMN archived INTEGER NOT NULL DEFAULT 0;
ALTER TABLE versions ADD COLUMN removed_at INTEGER;
UPDATE versions AS entry SET archived = 1 WHERE number <
  (SELECT max(number) FROM versions WHERE path = entry.path);
DROP VIEW latest;
CREATE VIEW latest AS SELECT * FROM versions WHERE archived = 0 AND removed_at IS NULL;
CREATE UNIQUE INDEX current_copy ON versions(path) WHERE archived = 0 AND removed_at IS NULL;
CREATE INDEX history ON versions(path, number DESC) WHERE archived = 1 AND removed_at IS NULL;
CREATE TABLE removals (
  path TEXT, number INTEGER, requested INTEGER NOT NULL,
  PRIMARY KEY(path, number), FOREIGN KEY(path, number) REFERENCES versions(path, number)
) WITHOUT ROWID;
PRAGMA user_version = 3;)";

}  // namespace

// Nothing here looks at user_version first: a second run fails at the first ADD COLUMN because the
// column exists.
Result<void> migrate(sql::Connection& db) {
  auto tx = sql::Transaction::begin(db, sql::Begin::Deferred);
  if (!tx) return fail(tx.error());
  // The order inside the script matters. With versions 1, 2 and 3 of a path, the UPDATE must
  // archive 1 and 2 before the unique index current_copy is built, which would fail on three
  // unarchived rows.
  if (auto r = db.exec(kVersion3); !r) return fail(r.error());
  if (auto r = tx->commit(); !r) return fail(r.error());
  return {};
}

}  // namespace kw_backup::cleanup
