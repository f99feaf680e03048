/*
 * Creates the pipeline tables of an index, checks which task and target it belongs to, and raises
 * an old index step by step. The version lives in SQLite's user_version, which each schema script
 * here sets as its last statement. check_binding lets binding_version refuse a foreign or unknown
 * index before anything is written, then runs migrate_names and cleanup::migrate as far as the
 * version found requires.
 */
#include "backup/pipeline/tables.hpp"

#include "protocol/names.hpp"
#include "protocol/paths.hpp"

namespace kw_backup::pipeline {

namespace sql = kw_base::sqlite;

namespace {

constexpr const char* kVersion1 = R"(CREATE TABLE binding (id TEXT PRIMARY KEY, target TEXT);
CREATE TABLE versions (
  path TEXT, number INTEGER, digest BLOB, size INTEGER, mode INTEGER,
  timestamp INTEGER, operation TEXT UNIQUE,
  PRIMARY KEY (path, number DESC)
) WITHOUT ROWID;
CREATE VIEW latest AS SELECT * FROM versions AS entry
  WHERE number = (SELECT max(number) FROM versions WHERE path = entry.path);
CREATE TABLE pending (
  path TEXT PRIMARY KEY, operation TEXT UNIQUE, digest BLOB, size INTEGER, mode INTEGER,
  state TEXT DEFAULT 'queued', timestamp INTEGER
) WITHOUT ROWID;
CREATE INDEX by_state ON pending(state, path);
PRAGMA user_version = 1;)";

// SQLite rolls user_version back with the transaction, so when filling the table fails and the
// caller rolls back, the index is still at version 1 and has no `names`.
constexpr const char* kNames = R"(CREATE TABLE names (folded TEXT PRIMARY KEY, path TEXT NOT NULL) WITHOUT ROWID;
PRAGMA user_version = 2;)";

}  // namespace

Result<void> initialize(sql::Connection& db, std::string_view task, std::string_view target) {
  if (auto r = db.exec(kVersion1); !r) return fail(r.error());
  if (auto r = db.run("INSERT INTO binding VALUES (?1, ?2)", task, target); !r) return fail(r.error());
  return {};
}

Result<std::int32_t> binding_version(sql::Connection& db, const Task& task) {
  auto version = db.user_version();
  if (!version) return fail(version.error());
  if (*version < kFirstVersion || *version > kLastVersion) return fail(Error::Kind::Database);
  auto bound = db.scalar("SELECT EXISTS(SELECT 1 FROM binding WHERE id = ?1 AND target = ?2)", task.id,
                        task.target);
  if (!bound) return fail(bound.error());
  if (bound->value_or(0) == 0) return fail(Error::Kind::Database);
  return static_cast<std::int32_t>(*version);
}

Result<void> migrate_names(sql::Connection& db) {
  if (auto r = db.exec(kNames); !r) return fail(r.error());
  // A path has one row per version number; without DISTINCT its second version would hit its own
  // name below and be refused as a collision.
  auto paths = db.prepare("SELECT DISTINCT path FROM versions");
  if (!paths) return fail(paths.error());
  return sql::each_row(*paths, [&](const sql::Stmt& row) -> Result<void> {
    std::string path = kw_protocol::portable(row.text(0));
    if (!kw_protocol::valid_relative(path)) return fail(Error::path(path));
    if (auto r = db.run("INSERT OR IGNORE INTO names VALUES (?1, ?2)", kw_protocol::fold(path), path); !r)
      return fail(r.error());
    // OR IGNORE turns a folded name that is already taken into zero changed rows instead of an SQL
    // error, so the collision can be reported with its path.
    if (db.changes() == 0) return fail(Error::path(path));
    return {};
  });
}

Result<std::string> source_identity(sql::Connection& db) {
  auto q = db.prepare("SELECT identity FROM source");
  if (!q) return fail(q.error());
  auto row = q->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(Error::Kind::Database);
  return q->text(0);
}

Result<void> check_binding(sql::Connection& db, const Task& task) {
  auto version = binding_version(db, task);
  if (!version) return fail(version.error());
  if (*version == 1) {
    auto tx = sql::Transaction::begin(db, sql::Begin::Deferred);
    if (!tx) return fail(tx.error());
    if (auto r = migrate_names(db); !r) return r;
    if (auto r = tx->commit(); !r) return fail(r.error());
  }
  // `version` still holds the value read at the start: an index found at 1 has just been committed
  // at 2 and comes through here as well, while one at 3 to 6 is left alone.
  if (*version < 3) return cleanup::migrate(db);
  return {};
}

}  // namespace kw_backup::pipeline
