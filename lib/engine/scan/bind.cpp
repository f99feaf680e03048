/*
 * Opens a task's index database for one source folder and refuses when the two do not belong
 * together. `bind_source` first checks the folder and the index location on disk, and only then
 * opens the database, so none is opened at a refused location. It then creates or upgrades the
 * tables and compares or writes the binding row inside one transaction. Columns are added where
 * they are missing, so an older index ends up with the same ones as a new index.
 */
#include "engine/scan/bind.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "base/encoding.hpp"
#include "engine/scan/metadata.hpp"

namespace kw_engine::scan {
namespace fs = std::filesystem;
namespace {

// Has no effect on tables that exist, so a column added here would not reach an existing index;
// that takes a step in `bind_source`, as for `mode`.
constexpr std::string_view kFirstBatch =
    "CREATE TABLE IF NOT EXISTS source (\n"
    "  root BLOB PRIMARY KEY, identity TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS entries (\n"
    "  path TEXT PRIMARY KEY, digest BLOB, size INTEGER NOT NULL, seen INTEGER NOT NULL,\n"
    "  mode INTEGER\n"
    ") WITHOUT ROWID;";

constexpr std::string_view kSecondBatch =
    "CREATE TABLE IF NOT EXISTS skipped(path TEXT PRIMARY KEY, code TEXT NOT NULL) WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS journal (\n"
    "  volume BLOB PRIMARY KEY, checkpoint INTEGER NOT NULL, full_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS mounts (\n"
    "  path TEXT PRIMARY KEY, identity TEXT NOT NULL\n"
    ");";

std::unexpected<ScanError> db_error(kw_base::sqlite::Error e) { return std::unexpected(ScanError::database(std::move(e))); }

// With no output pointers the call only tests for existence. It also fails when the table itself
// is missing, so `entries` has to be created before the first check.
bool has_column(kw_base::sqlite::Connection& db, const char* column) {
  return sqlite3_table_column_metadata(db.raw(), "main", "entries", column, nullptr, nullptr, nullptr, nullptr,
                                       nullptr) == SQLITE_OK;
}

std::expected<void, ScanError> exec(kw_base::sqlite::Connection& db, std::string_view sql) {
  if (auto r = db.exec(sql); !r) return db_error(r.error());
  return {};
}

}  // namespace

bool within(const fs::path& path, const fs::path& top) {
  // All of `top` has to be used up by the comparison: `/a/b/c` is within `/a/b`, `/a/bc` is not.
  // Nothing is resolved here, so `bind_source` passes canonical paths.
  auto [p, t] = std::mismatch(path.begin(), path.end(), top.begin(), top.end());
  return t == top.end();
}

std::expected<void, ScanError> ensure_activity_columns(kw_base::sqlite::Connection& db) {
  // `observed` is the last of the three columns to be added, so its presence stands for all of
  // them.
  if (has_column(db, "observed")) return {};
  return exec(db,
              "ALTER TABLE entries ADD COLUMN created INTEGER;\n"
              "ALTER TABLE entries ADD COLUMN accessed INTEGER;\n"
              "ALTER TABLE entries ADD COLUMN observed INTEGER;\n"
              "DELETE FROM journal;");
}

std::expected<Bound, ScanError> bind_source(const fs::path& root, const fs::path& index, kw_base::Env& env) {
  auto md = metadata(root, false, env);
  if (!md) return std::unexpected(ScanError::io_error(md.error()));
  // A link to a folder is refused too: the source is the folder itself, never something it points to.
  if (!md->is_dir() || is_dataless(*md)) return std::unexpected(ScanError::unsupported_root(root));
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(ScanError::io_error(ec));

  if (index.empty()) return std::unexpected(ScanError::index(std::make_error_code(std::errc::invalid_argument)));
  fs::path absolute = fs::absolute(index, ec);
  if (ec) return std::unexpected(ScanError::index(ec));
  if (!absolute.has_relative_path()) return std::unexpected(ScanError::index_in_source());
  // The index may not exist yet, but its folder has to: `fs::canonical` fails on a missing path.
  // For source `/s` and index `/s/x/i.db`, the parent `/s/x` lies within `/s` and the index is
  // refused.
  fs::path parent = fs::canonical(absolute.parent_path(), ec);
  if (ec) return std::unexpected(ScanError::index(ec));
  if (within(parent, canonical)) return std::unexpected(ScanError::index_in_source());
  auto existing = metadata(absolute, false, env);
  // A missing file is the normal first use and goes on; other errors end here.
  if (!existing && existing.error() != std::errc::no_such_file_or_directory)
    return std::unexpected(ScanError::index(existing.error()));
  if (existing) {
    // An index that is a link resolving into the source is refused as well.
    fs::path resolved = fs::canonical(absolute, ec);
    if (ec) return std::unexpected(ScanError::index(ec));
    if (within(resolved, canonical)) return std::unexpected(ScanError::index_in_source());
  }
  const std::string id = root_identity(*md);

  auto db = kw_base::sqlite::Connection::open(absolute);
  if (!db) return db_error(db.error());
  // A full walk rewrites every row in one transaction; with SQLite's small default cache the pages would spill to
  // the file long before the commit.
  if (auto r = exec(*db, "PRAGMA cache_size = -65536"); !r) return std::unexpected(r.error());
  // The commit comes after the binding check, so an index bound to another folder is refused
  // before its migration is committed.
  auto tx = kw_base::sqlite::Transaction::begin(*db);
  if (!tx) return db_error(tx.error());
  if (auto r = exec(*db, kFirstBatch); !r) return std::unexpected(r.error());
  if (auto r = exec(*db, kSecondBatch); !r) return std::unexpected(r.error());
  if (!has_column(*db, "mode"))
    if (auto r = exec(*db, "ALTER TABLE entries ADD COLUMN mode INTEGER"); !r) return std::unexpected(r.error());
  // The default of 1 marks existing rows dirty. The index is created together with the column,
  // which is why CREATE INDEX needs no existence check; it holds just the rows with both `dirty`
  // and `seen` at 1.
  if (!has_column(*db, "dirty"))
    if (auto r = exec(*db,
                      "DELETE FROM journal;\n"
                      "ALTER TABLE entries ADD COLUMN dirty INTEGER NOT NULL DEFAULT 1;\n"
                      "CREATE INDEX changed_paths ON entries(path) WHERE dirty = 1 AND seen = 1;");
        !r)
      return std::unexpected(r.error());
  if (!has_column(*db, "modified"))
    if (auto r = exec(*db, "ALTER TABLE entries ADD COLUMN modified INTEGER;\nDELETE FROM journal;"); !r)
      return std::unexpected(r.error());
  if (auto r = ensure_activity_columns(*db); !r) return std::unexpected(r.error());
  // Filled by every digest from now on; rows without one are simply read again, so the journal can stay.
  if (!has_column(*db, "stamp"))
    if (auto r = exec(*db, "ALTER TABLE entries ADD COLUMN stamp TEXT"); !r) return std::unexpected(r.error());

  const std::string& bytes = canonical.native();
  auto root_blob = kw_base::encoding::bytes_of(bytes);
  {
    auto q = db->prepare("SELECT root, identity FROM source");
    if (!q) return db_error(q.error());
    auto row = q->step();
    if (!row) return db_error(row.error());
    if (*row) {
      auto stored = q->blob(0);
      // Path and identity both have to match: the same folder under a new path is refused, and so
      // is a folder of another identity at the old path.
      if (!std::ranges::equal(stored, root_blob) || q->text(1) != id)
        return std::unexpected(ScanError::changed(canonical));
    } else {
      auto ins = db->prepare("INSERT INTO source VALUES (?1, ?2)");
      if (!ins) return db_error(ins.error());
      ins->bind_blob(1, root_blob).bind(2, id);
      if (auto r = ins->run(); !r) return db_error(r.error());
    }
  }
  if (auto r = tx->commit(); !r) return db_error(r.error());
  // `bytes` refers into `canonical`, so the path is moved out only after its last use.
  return Bound{std::move(*db), std::move(canonical), id};
}

}  // namespace kw_engine::scan
