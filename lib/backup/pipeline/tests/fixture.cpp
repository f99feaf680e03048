/*
 * Builds throwaway index databases for tests at a chosen schema version and fills or queries them.
 * The Index constructor makes a temporary folder with an empty source, binds the scan engine to
 * it, then applies the program's own steps up to version 3 and the schema scripts kept here for 4
 * to 6. entry and version insert rows directly, without a scan or an upload, and count, text and
 * skipped turn query results into plain values for assertions. Setup that fails in the constructor
 * aborts the test program, while a failed insert is reported as a test failure.
 */
#include "fixture.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "backup/pipeline/tables.hpp"
#include "engine/scan/bind.hpp"

namespace kw_test_index {

namespace sql = kw_base::sqlite;

namespace {

constexpr const char* kOrganized = R"(
  CREATE TABLE organized(path TEXT PRIMARY KEY, through INTEGER NOT NULL) WITHOUT ROWID;
  PRAGMA user_version = 4;)";

// Creates `organized` only if it is missing, so this script works on an index at 3 as well as at
// 4. The two triggers log each added or removed item in smart_changes; a removal also stores the
// path, because the item's row is gone by then.
constexpr const char* kSmart5 = R"(
  CREATE TABLE IF NOT EXISTS organized(path TEXT PRIMARY KEY, through INTEGER NOT NULL) WITHOUT ROWID;
  CREATE TABLE smart_policy (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), days INTEGER, automatic INTEGER,
    protection INTEGER NOT NULL, free_gb INTEGER NOT NULL, mirror TEXT, cursor INTEGER DEFAULT 0, warning TEXT);
  CREATE TABLE smart_copies (path TEXT, number INTEGER, PRIMARY KEY(path, number),
    FOREIGN KEY(path, number) REFERENCES versions(path, number)) WITHOUT ROWID;
  CREATE TABLE smart_keep (path TEXT PRIMARY KEY, pinned INTEGER NOT NULL, until INTEGER NOT NULL) WITHOUT ROWID;
  CREATE TABLE smart_items (id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, path TEXT UNIQUE NOT NULL,
    name TEXT NOT NULL, number INTEGER, modified INTEGER NOT NULL,
    FOREIGN KEY(path, number) REFERENCES versions(path, number));
  CREATE INDEX smart_children ON smart_items(parent, id);
  CREATE UNIQUE INDEX smart_names ON smart_items(parent, name);
  CREATE TABLE smart_changes (sequence INTEGER PRIMARY KEY, item INTEGER NOT NULL, parent INTEGER NOT NULL,
    deleted INTEGER NOT NULL, path TEXT);
  CREATE TRIGGER smart_add AFTER INSERT ON smart_items BEGIN
    INSERT INTO smart_changes(item, parent, deleted) VALUES (new.id, new.parent, 0); END;
  CREATE TRIGGER smart_remove AFTER DELETE ON smart_items BEGIN
    INSERT INTO smart_changes(item, parent, deleted, path) VALUES (old.id, old.parent, 1, old.path); END;
  PRAGMA user_version = 5;)";

// When raise runs this straight after the version 5 script, smart_keep is still empty and the
// UPDATE touches nothing; it matters only for rows that were there before.
constexpr const char* kSmart6 = R"(
  ALTER TABLE smart_policy ADD COLUMN basis INTEGER NOT NULL DEFAULT 0;
  ALTER TABLE smart_keep ADD COLUMN downloaded INTEGER;
  UPDATE smart_keep SET downloaded = until WHERE until > 0;
  ALTER TABLE smart_items ADD COLUMN fetched INTEGER;
  ALTER TABLE smart_items ADD COLUMN opened INTEGER;
  ALTER TABLE smart_items ADD COLUMN cache TEXT;
  PRAGMA user_version = 6;)";

// ASSERT_TRUE returns from this function only, so a caller carries on with its next statement
// after a failure.
void must(const sql::Result<void>& r) { ASSERT_TRUE(r) << r.error().message; }

}  // namespace

kw_backup::Task task() {
  namespace retention = kw_engine::retention;
  std::string id = "0123456789abcdef0123456789abcdef";
  return kw_backup::Task{.id = id,
                         .name = "Documents",
                         .target = "fedcba9876543210fedcba9876543210",
                         .destination = "data/0011223344556677/" + id,
                         .retention = {retention::OnDelete::keep(), retention::OnChange::All}};
}

// The body runs before the members are destroyed, so the folder goes while `db` is still open,
// which Linux permits. An index file placed elsewhere through `at` is not removed, and the
// error_code overload keeps a failed removal from throwing.
Index::~Index() {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

namespace {

std::filesystem::path temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kw-index-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer itself, so afterwards `tmpl` holds the name of the
  // folder it made.
  if (!::mkdtemp(tmpl.data())) std::abort();
  std::filesystem::create_directory(std::filesystem::path(tmpl) / "source");
  return tmpl;
}

sql::Connection bind(const std::filesystem::path& dir, const std::filesystem::path& file) {
  auto bound = kw_engine::scan::bind_source(dir / "source", file);
  if (!bound) {
    ADD_FAILURE() << "bind_source: " << bound.error().code();
    std::abort();
  }
  return std::move(bound->db);
}

}  // namespace

// The initializer of `db` reads `dir` and `file`, so the class must declare both before it.
Index::Index(int version, const std::filesystem::path& at, const kw_backup::Task& t)
    : dir(temp_dir()), file(at.empty() ? dir / "index.sqlite" : at), db(bind(dir, file)) {
  if (version >= 1 && !kw_backup::pipeline::initialize(db, t.id, t.target)) std::abort();
  // migrate_names opens no transaction of its own, so it is wrapped in one here, as check_binding
  // does.
  if (version >= 2 && (!db.exec("BEGIN") || !kw_backup::pipeline::migrate_names(db) || !db.exec("COMMIT"))) {
    std::abort();
  }
  if (version >= 3 && !kw_backup::cleanup::migrate(db)) std::abort();
  if (version >= 4) raise(db, version);
}

// Expects an index at 3, or at 4 when going higher. One already at 5 cannot be raised to 6 this
// way, because the version 5 script would run again and fail on its existing tables.
void raise(sql::Connection& db, int version) {
  if (version == 4) must(db.exec(kOrganized));
  if (version >= 5) must(db.exec(kSmart5));
  if (version >= 6) must(db.exec(kSmart6));
}

kw_base::blake3::Digest digest(std::string_view content) { return kw_base::blake3::hash(content); }

// Without `content` the row gets a NULL digest and size 0, which stands for a folder; an empty
// string also has size 0 but gets a digest, so it is an empty file.
void entry(sql::Connection& db, const std::string& path, std::optional<std::string> content, std::uint32_t mode,
           int seen, int dirty) {
  auto q = db.prepare(R"(INSERT OR REPLACE INTO entries(path, digest, size, seen, mode, dirty)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6))");
  ASSERT_TRUE(q);
  q->bind(1, path);
  if (content) {
    auto d = digest(*content);
    q->bind_blob(2, d);
  } else {
    q->bind(2, std::nullopt);
  }
  q->bind(3, static_cast<std::int64_t>(content ? content->size() : 0)).bind(4, seen).bind(5, mode).bind(6, dirty);
  must(q->run());
}

void version(sql::Connection& db, const std::string& path, std::int64_t number, std::optional<std::string> content,
             std::uint32_t mode) {
  // From version 3 on a path has one current copy: the new row replaces the earlier ones.
  if (count(db, "SELECT count(*) FROM pragma_table_info('versions') WHERE name = 'archived'") == 1) {
    must(db.run("UPDATE versions SET archived = 1 WHERE path = ?1", path));
  }
  // The timestamp grows with the number, so version 3 gets 1700000003 and sorts after version 2.
  // The random operation, 32 hex digits, satisfies the column's UNIQUE rule.
  auto q = db.prepare(R"(INSERT INTO versions(path, number, digest, size, mode, timestamp, operation)
      VALUES (?1, ?2, ?3, ?4, ?5, 1700000000 + ?2, lower(hex(randomblob(16)))))");
  ASSERT_TRUE(q);
  q->bind(1, path).bind(2, number);
  if (content) {
    auto d = digest(*content);
    q->bind_blob(3, d);
  } else {
    q->bind(3, std::nullopt);
  }
  q->bind(4, static_cast<std::int64_t>(content ? content->size() : 0)).bind(5, mode);
  must(q->run());
}

std::int64_t count(sql::Connection& db, const std::string& query) {
  auto v = db.scalar(query);
  // A failed query, no row and NULL all give -1, which no count(*) can return.
  return v && *v ? **v : -1;
}

std::string text(sql::Connection& db, const std::string& query) {
  auto q = db.prepare(query);
  if (!q) return "?";
  auto row = q->step();
  if (!row) return "?";
  // An empty string means no row or NULL, while "?" marks a query that failed.
  return *row && !q->is_null(0) ? q->text(0) : "";
}

std::string skipped(sql::Connection& db) {
  // Gives for example "a=invalidName,b=pathConflict"; with nothing skipped group_concat yields
  // NULL, which text turns into an empty string.
  return text(db, "SELECT group_concat(path || '=' || code, ',') FROM (SELECT * FROM skipped ORDER BY path)");
}

}  // namespace kw_test_index
