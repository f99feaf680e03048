/*
 * Checks how a workspace creates, migrates, refuses and recovers its SQLite catalog, and how task
 * locks behave. The catalog tests build an old or damaged `catalog.sqlite` by hand from SQL
 * strings, open a workspace on its folder, then read the version and a flattened schema back from
 * the file through separate read-only connections. Recovery runs as part of opening, so its test
 * must write its rows, close, take a lock and open again. The lock tests need no catalog: they
 * take the same path twice, or inject an error into the first lock call.
 */
#include "backup/workspace.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/fault_env.hpp"
#include "tests/support/peer.hpp"

namespace sql = kw_base::sqlite;
using kw_backup::Error;
using kw_backup::Workspace;

namespace {

// Older catalogs as earlier releases left them. Version 0 only ever means "new": step 0 and step 1 always ran in
// one transaction. Version 1 was never written but is read as "start at step 1".
const char* kV0 = R"(
  CREATE TABLE device (id TEXT PRIMARY KEY);
  INSERT INTO device VALUES ('0011223344556677');
  CREATE TABLE targets (id TEXT PRIMARY KEY, name TEXT, unc TEXT, port INTEGER, username TEXT, checked INTEGER, error TEXT);
  CREATE TABLE tasks (id TEXT PRIMARY KEY, name TEXT, source TEXT, target TEXT REFERENCES targets, removed INTEGER DEFAULT 0);
  CREATE TABLE runs (id INTEGER PRIMARY KEY, task TEXT REFERENCES tasks, name TEXT, started INTEGER, finished INTEGER,
    error TEXT, files INTEGER DEFAULT 0, bytes INTEGER DEFAULT 0);
  CREATE INDEX task_runs ON runs(task, id DESC);
  INSERT INTO tasks(id, name, source, target) VALUES ('aa', 'old', '/src', NULL);
)";
// Runs on top of `kV0`, whose tables it alters. The NOT NULL default also fills the row 'aa' that
// `kV0` inserted, which is why the migration test can expect a manual schedule on it.
const char* kToV2 = R"(
  ALTER TABLE tasks ADD COLUMN schedule TEXT NOT NULL DEFAULT '{"frequency":"manual"}';
  ALTER TABLE tasks ADD COLUMN next_at INTEGER;
  ALTER TABLE tasks ADD COLUMN zone TEXT;
  ALTER TABLE runs ADD COLUMN scheduled_at INTEGER;
  ALTER TABLE runs ADD COLUMN incremental INTEGER;
  ALTER TABLE runs ADD COLUMN scanned_bytes INTEGER;
  CREATE INDEX scheduled_tasks ON tasks(next_at) WHERE removed = 0 AND next_at IS NOT NULL;
  CREATE INDEX unfinished_runs ON runs(task) WHERE finished IS NULL;
  PRAGMA user_version = 2;
)";
// Needs the columns of `kToV2` first. The defaults give existing tasks and runs a retention of
// keeping everything, the text the migration test compares with.
const char* kToV3 = R"(
  ALTER TABLE tasks ADD COLUMN retention TEXT NOT NULL DEFAULT '{"on_delete":{"when":"keep"},"on_change":"all"}';
  ALTER TABLE runs ADD COLUMN retention TEXT NOT NULL DEFAULT '{"on_delete":{"when":"keep"},"on_change":"all"}';
  ALTER TABLE runs ADD COLUMN cleaned INTEGER NOT NULL DEFAULT 0;
  ALTER TABLE runs ADD COLUMN cleaned_bytes INTEGER NOT NULL DEFAULT 0;
  ALTER TABLE runs ADD COLUMN cleanup_pending INTEGER NOT NULL DEFAULT 0;
  PRAGMA user_version = 3;
)";

// Gives -1 when the file can't be opened or its version can't be read, so a failure never equals a
// version a test expects. Opening read-only keeps the look itself from changing the file.
std::int64_t version(const std::filesystem::path& file) {
  auto db = sql::Connection::open(file, sql::Open::ReadOnly);
  return db ? db->user_version().value_or(-1) : -1;
}

// Flattens the catalog into one string that tests compare or search. Sorting the lines makes the
// result independent of the order in which tables, columns and indexes were created, so a migrated
// table whose columns were appended can equal a fresh one. Indexes SQLite makes itself have no SQL
// text, hence the `ifnull`.
std::string schema(const std::filesystem::path& file) {
  auto db = sql::Connection::open(file, sql::Open::ReadOnly);
  // Columns with their types and defaults, and the index names: what a query can tell apart, not the spacing.
  auto q = db->prepare(
      "SELECT group_concat(x, ';') FROM (SELECT m.name || '.' || p.name || ' ' || p.type || ' ' || p.\"notnull\" || ' '"
      " || ifnull(p.dflt_value, '-') AS x FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table'"
      " UNION ALL SELECT name || ' ' || ifnull(sql, '') FROM sqlite_master WHERE type = 'index' ORDER BY 1)");
  return (q && *q->step()) ? q->text(0) : "";
}

// A failed assertion here leaves only this helper, not the calling test. The connection closes on
// return, before the test opens the workspace.
void make(const std::filesystem::path& file, std::initializer_list<const char*> steps) {
  auto db = sql::Connection::open(file);
  for (const char* s : steps) ASSERT_TRUE(db->exec(s));
}

}  // namespace

TEST(Catalog, NewFolderGetsVersion4AndAStableDevice) {
  // Neither `nested` nor `data` is made by the test, so opening has to create the missing parents
  // too.
  auto dir = kw_test_support::scratch("ws") / "nested" / "data";
  std::string device;
  {
    auto ws = Workspace::open(dir);
    ASSERT_TRUE(ws) << ws.error().code();
    EXPECT_EQ(ws->root(), std::filesystem::canonical(dir));
    auto q = ws->db().prepare("SELECT id FROM device");
    ASSERT_TRUE(*q->step());
    device = q->text(0);
    EXPECT_TRUE(std::regex_match(device, std::regex("[0-9a-f]{16}")));
    auto id = ws->id();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}")));
    // Each call draws a new id; nothing is reserved or remembered.
    EXPECT_NE(*id, *ws->id());
    EXPECT_EQ(ws->index(*id).parent_path(), ws->root());
    // `replace_extension` edits a path in place, so the index path is copied first. Lock and index
    // differ in their extension only.
    EXPECT_EQ(ws->lock_path(*id), std::filesystem::path(ws->index(*id)).replace_extension("lock"));
  }
  EXPECT_EQ(version(dir / "catalog.sqlite"), 4);
  // Built aside and linked into place: nothing but the catalog is left of its creation.
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    EXPECT_FALSE(f.path().filename().string().starts_with("catalog.sqlite.new")) << f.path();
  }
  // The first workspace went out of scope above, so this reads the device from disk. The count in
  // the same row shows that reopening added no second one.
  auto again = Workspace::open(dir);
  ASSERT_TRUE(again);
  auto q = again->db().prepare("SELECT id, (SELECT count(*) FROM device) FROM device");
  ASSERT_TRUE(*q->step());
  EXPECT_EQ(q->text(0), device);
  EXPECT_EQ(q->i64(1), 1);
}

TEST(Catalog, OlderVersionsMigrateToTheSameSchema) {
  auto base = kw_test_support::scratch("mig");
  ASSERT_TRUE(Workspace::open(base / "fresh"));
  auto fresh = schema(base / "fresh" / "catalog.sqlite");
  // Each case lists the scripts that bring an empty file to its starting version. The last already
  // stands at 4, so it shows that such a file is accepted and its row kept.
  struct Case {
    const char* name;
    std::vector<const char*> steps;
  } cases[] = {
      {"v1", {kV0, "PRAGMA user_version = 1"}},
      {"v2", {kV0, kToV2}},
      {"v3", {kV0, kToV2, kToV3}},
      {"v4-without-warnings", {kV0, kToV2, kToV3, "CREATE TABLE protected_targets (target TEXT PRIMARY KEY REFERENCES targets); PRAGMA user_version = 4;"}},
  };
  for (const auto& c : cases) {
    auto dir = base / c.name;
    std::filesystem::create_directories(dir);
    auto db = sql::Connection::open(dir / "catalog.sqlite");
    for (const char* s : c.steps) ASSERT_TRUE(db->exec(s)) << c.name;
    auto ws = Workspace::open(dir);
    ASSERT_TRUE(ws) << c.name << ": " << ws.error().code();
    EXPECT_EQ(version(dir / "catalog.sqlite"), 4) << c.name;
    // Index definitions and table shapes match a new catalog's, and the old row kept its data with defaults.
    auto row = ws->db().prepare("SELECT name, schedule, retention FROM tasks WHERE id = 'aa'");
    ASSERT_TRUE(*row->step()) << c.name;
    EXPECT_EQ(row->text(0), "old");
    EXPECT_EQ(row->text(1), R"({"frequency":"manual"})");
    EXPECT_EQ(row->text(2), R"({"on_delete":{"when":"keep"},"on_change":"all"})");
  }
  // Migrated step by step, an old catalog ends with exactly the schema of a new one.
  EXPECT_EQ(schema(base / "v1" / "catalog.sqlite"), fresh);
  EXPECT_EQ(schema(base / "v3" / "catalog.sqlite"), fresh);
}

TEST(Catalog, AFailingStepOrANewerVersionLeavesTheFileUnchanged) {
  auto base = kw_test_support::scratch("fail");
  // Version 2 whose tasks table already has a `retention` column: step 2's first ALTER fails.
  auto broken = base / "broken";
  std::filesystem::create_directories(broken);
  make(broken / "catalog.sqlite", {kV0, kToV2, "ALTER TABLE tasks ADD COLUMN retention TEXT"});
  // Taken before the open, to show that no part of the failed step stays, neither a column nor a
  // raised version.
  auto before = schema(broken / "catalog.sqlite");
  auto ws = Workspace::open(broken);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().code(), "database");
  EXPECT_EQ(version(broken / "catalog.sqlite"), 2);
  EXPECT_EQ(schema(broken / "catalog.sqlite"), before);

  auto newer = base / "newer";
  std::filesystem::create_directories(newer);
  make(newer / "catalog.sqlite", {kV0, "PRAGMA user_version = 5"});
  auto n = Workspace::open(newer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code(), "database");
  EXPECT_EQ(version(newer / "catalog.sqlite"), 5);
  // The schema text contains table names, so this finds any table or index named after warnings
  // that opening might have added to the newer file.
  EXPECT_EQ(schema(newer / "catalog.sqlite").find("warnings"), std::string::npos);

  // An empty catalog file is damaged like any other, never taken for a new catalog (a new device, no tasks).
  auto empty = base / "empty";
  std::filesystem::create_directories(empty);
  { std::ofstream(empty / "catalog.sqlite"); }
  auto e = Workspace::open(empty);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), "database");
  EXPECT_EQ(std::filesystem::file_size(empty / "catalog.sqlite"), 0u);
  // Just the empty file itself: the refused open left no journal or half-built catalog beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(empty), {}), 1);

  auto file = base / "file";
  { std::ofstream(file) << "x"; }
  auto f = Workspace::open(file);
  ASSERT_FALSE(f);
  // A regular file in place of the folder fails before any catalog is involved, hence "source" and
  // not "database".
  EXPECT_EQ(f.error().code(), "source");
}

TEST(Catalog, RecoveryClosesUnfinishedRunsWhoseLockIsFree) {
  auto dir = kw_test_support::scratch("rec");
  // As long as real ids, and 'b' sorts before 'f', so the query below returns the busy task first.
  std::string busy_task(32, 'b'), free_task(32, 'f');
  {
    auto ws = Workspace::open(dir);
    ASSERT_TRUE(ws);
    for (const auto& t : {busy_task, free_task}) {
      ASSERT_TRUE(ws->db().run("INSERT INTO tasks(id, name) VALUES (?1, 'x')", t));
      // Two unfinished runs of one task: one statement closes both.
      ASSERT_TRUE(ws->db().run("INSERT INTO runs(task, started) VALUES (?1, 1)", t));
      ASSERT_TRUE(ws->db().run("INSERT INTO runs(task, started) VALUES (?1, 2)", t));
    }
  }
  // The lock file the workspace uses for this task, held until the test ends. It has to be taken
  // before the second open, since that open decides which runs are abandoned.
  auto held = kw_backup::lock(dir / (busy_task + ".lock"));
  ASSERT_TRUE(held);
  auto ws = Workspace::open(dir);
  ASSERT_TRUE(ws);
  // Comparisons yield 1 or 0, so the sums count matching runs: for the free task 0 unfinished and
  // 2 interrupted. The `min` is 1 only if every finish time in the group lies within the last
  // minute, not at the start values 1 and 2.
  auto q = ws->db().prepare(
      "SELECT task, count(*), sum(finished IS NULL), sum(error = 'interrupted'), min(finished >= unixepoch() - 60)"
      " FROM runs GROUP BY task ORDER BY task");
  ASSERT_TRUE(*q->step());
  EXPECT_EQ(q->text(0), busy_task);
  EXPECT_EQ(q->i64(2), 2);  // still running elsewhere
  ASSERT_TRUE(*q->step());
  EXPECT_EQ(q->text(0), free_task);
  EXPECT_EQ(q->i64(2), 0);
  EXPECT_EQ(q->i64(3), 2);
  EXPECT_EQ(q->i64(4), 1);
}

// The lock belongs to its handle, not to the process or thread: the holder itself is refused a
// second one. A POSIX record lock would grant it, since those don't conflict within one process.
TEST(TaskLock, SecondLockIsBusyAtOnceFromAnyThread) {
  auto dir = kw_test_support::scratch("lock");
  auto path = dir / "t.lock";
  auto first = kw_backup::lock(path);
  ASSERT_TRUE(first);
  auto second = kw_backup::lock(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "busy");
  std::string from_thread;
  std::thread([&] {
    auto r = kw_backup::lock(path);
    from_thread = r ? "taken" : std::string(r.error().code());
  }).join();
  EXPECT_EQ(from_thread, "busy");
  { auto moved = std::move(*first); }  // released with its handle
  // `first` still exists here but was moved from, so the lock went with `moved` at the end of its
  // block. The lock taken on this line is a temporary and is freed at once.
  EXPECT_TRUE(kw_backup::lock(path));
  // Taking a lock doesn't create missing folders; the failure to open the file is reported as
  // "source", distinct from "busy".
  auto missing = kw_backup::lock(dir / "no" / "such" / "t.lock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "source");
}

TEST(TaskLock, OnlyALockHeldElsewhereIsBusy) {
  // A file system that cannot lock at all is a failure of its own, never taken for a run going on elsewhere; an
  // interrupted call is made again.
  using kw_test_support::FaultEnv;
  const auto path = kw_test_support::scratch("lock-faults") / "t.lock";
  // `first` is the error given to the first lock call, `code` the outcome expected from the whole
  // attempt.
  const struct {
    std::errc first;
    const char* code;
  } cases[] = {{std::errc::operation_would_block, "busy"}, {std::errc::no_lock_available, "source"},
               {std::errc::interrupted, "ok"}};
  for (const auto& c : cases) {
    int calls = 0;
    FaultEnv env([&](FaultEnv::Call call, std::string_view) -> std::optional<std::error_code> {
      // The call kind is tested first, so `calls` counts lock calls alone and other calls pass
      // untouched. With `interrupted`, call 0 fails and call 1 gets no injected error, giving
      // "ok"; a retry after `operation_would_block` would also end in "ok" and fail its case.
      if (call == FaultEnv::Call::Lock && calls++ == 0) return std::make_error_code(c.first);
      return std::nullopt;
    });
    // Declared after `env`, so the lock is released before the environment goes, and the path is
    // free again for the next case.
    auto r = kw_backup::lock(path, env);
    EXPECT_EQ(r ? "ok" : std::string(r.error().code()), c.code) << std::make_error_code(c.first).message();
  }
}
