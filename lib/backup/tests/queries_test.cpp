/*
 * Checks what the workspace reports about tasks, targets, runs, source issues and file versions.
 * The Queries fixture opens a workspace in a temporary folder and writes catalog rows by SQL,
 * which lets a test set up unfinished runs, damaged JSON or bad ports directly. Versions builds on
 * it with one task whose separate index file each test creates at a chosen schema version. Rows go
 * in from the outside in: target, task, run, then the warnings that need the run's id.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>

#include "backup/workspace.hpp"
#include "lib/backup/pipeline/tests/fixture.hpp"

namespace sql = kw_base::sqlite;
using kw_backup::Workspace;
using kw_test_index::Index;

namespace {

template <class T>
std::string code(const kw_backup::Result<T>& r) {
  return r ? "ok" : std::string(r.error().code());
}

class Queries : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kw-queries-XXXXXX").string();
    // mkdtemp replaces the six trailing X characters in place, so it needs the string's own
    // writable buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto ws = Workspace::open(dir_);
    ASSERT_TRUE(ws);
    ws_.emplace(std::move(*ws));
    // Opening a workspace must already have stored a device row; its id becomes part of each
    // task's destination.
    auto device = db().scalar("SELECT 1 FROM device");
    ASSERT_TRUE(device && *device);
  }
  void TearDown() override {
    // Closes the database before its folder is deleted. The error code overload keeps a failed
    // cleanup from throwing.
    ws_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Workspace& ws() { return *ws_; }
  sql::Connection& db() { return ws_->db(); }
  void exec(const std::string& s) { ASSERT_TRUE(db().exec(s)) << s; }

  void target(const std::string& id, int port = 445, bool protect = false) {
    ASSERT_TRUE(db().run("INSERT INTO targets VALUES (?1, 'NAS', '//nas/share', ?2, 'me', 1700000000, NULL)", id, port));
    if (protect) {
      ASSERT_TRUE(db().run("INSERT INTO protected_targets VALUES (?1)", id));
    }
  }
  // Schedule and retention are left out, so the new row takes the column defaults.
  void task(const std::string& id, const std::string& target, bool removed = false) {
    ASSERT_TRUE(db().run("INSERT INTO tasks(id, name, source, target, removed) VALUES (?1, 'T ' || ?1, '/home/me/docs', ?2, ?3)",
                         id, target, removed));
  }
  // A run of `task`; `finished` 0 leaves it going on.
  std::int64_t run(const std::string& task, std::int64_t started, std::int64_t finished,
                   std::optional<std::string> error = std::nullopt) {
    // nullif stores a finish time of 0 as NULL, the mark of a run still going on.
    auto r = db().run("INSERT INTO runs(task, name, started, finished, error) VALUES (?1, 'n', ?2, nullif(?3, 0), ?4)",
                      task, started, finished, error);
    EXPECT_TRUE(r);
    // The row id serves as the run id and has to be read before another insert on this connection
    // replaces it.
    return db().last_insert_rowid();
  }
  // The report argument names the run whose issue list applies: the run itself, or an earlier one
  // with the same list.
  void warnings(std::int64_t run, int skipped, bool deferred, bool denied, std::int64_t report) {
    ASSERT_TRUE(db().run("INSERT INTO warnings VALUES (?1, ?2, ?3, ?4, ?5)", run, skipped, deferred, denied, report));
  }

  std::filesystem::path dir_;
  std::optional<Workspace> ws_;
};

TEST_F(Queries, TaskSummaryFollowsTheNewestRunAndTheLastCleanOne) {
  target("t1");
  task("busy", "t1");
  task("none", "t1");
  task("gone", "t1", true);
  task("warned", "t1");
  // The four runs of "busy" are clean (finished 110), with warnings (210), failed (310) and
  // unfinished (started 400). The summary should therefore show last 400 and success 110.
  auto clean = run("busy", 100, 110);
  auto with_warnings = run("busy", 200, 210);
  warnings(with_warnings, 3, true, true, with_warnings);
  run("busy", 300, 310, "connect");
  auto going = run("busy", 400, 0);
  run("warned", 100, 110, "database");
  auto newest = run("warned", 500, 510);
  warnings(newest, 2, true, false, newest);

  auto tasks = ws().tasks();
  ASSERT_TRUE(tasks) << code(tasks);
  // Four tasks were stored, but the removed one is not listed.
  ASSERT_EQ(tasks->size(), 3u);
  EXPECT_EQ((*tasks)[0].id, "busy");
  EXPECT_EQ((*tasks)[1].id, "none");
  EXPECT_EQ((*tasks)[2].id, "warned");

  const auto& b = (*tasks)[0];
  auto device = db().prepare("SELECT id FROM device");
  ASSERT_TRUE(device && device->step().value());
  EXPECT_EQ(b.destination, "data/" + device->text(0) + "/busy");
  EXPECT_EQ(b.last, 400);
  // Derived from the missing finish time: the run has no stored error, and the match with the
  // task's id is a coincidence.
  EXPECT_EQ(b.error, "busy");
  EXPECT_EQ(b.success, 110);  // the run with warnings does not count
  EXPECT_EQ(b.run_id, going);
  // Warning details come from the newest run alone, so the 3 skipped files of the second run do
  // not carry over.
  EXPECT_EQ(b.skipped, 0u);
  EXPECT_FALSE(b.deferred || b.denied);
  EXPECT_EQ(b.source, "/home/me/docs");
  EXPECT_EQ(b.target, "t1");

  const auto& n = (*tasks)[1];
  // A task without runs leaves these optionals empty rather than zero.
  EXPECT_FALSE(n.last || n.error || n.success || n.run_id);
  EXPECT_EQ(n.skipped, 0u);

  const auto& w = (*tasks)[2];
  EXPECT_EQ(w.last, 500);
  EXPECT_EQ(w.error, std::nullopt);
  EXPECT_EQ(w.success, std::nullopt);  // newest has warnings, the earlier one failed
  EXPECT_EQ(w.skipped, 2u);
  EXPECT_TRUE(w.deferred);
  EXPECT_FALSE(w.denied);

  EXPECT_EQ(ws().task("warned").value().run_id, newest);
  EXPECT_EQ(code(ws().task("gone")), "invalid");
  EXPECT_EQ(code(ws().task("nope")), "invalid");
  (void)clean;
}

TEST_F(Queries, DamagedStoredJsonFailsTheListing) {
  target("t1");
  task("a", "t1");
  // Well-formed JSON with an unknown frequency is still damage; the error is reported instead of
  // falling back to a default schedule.
  exec("UPDATE tasks SET schedule = '{\"frequency\":\"sometimes\"}'");
  EXPECT_EQ(code(ws().tasks()), "database");
  EXPECT_EQ(code(ws().task("a")), "database");
  // Repairs the schedule in the same statement, so the failure that follows can only come from the
  // retention.
  exec("UPDATE tasks SET schedule = '{\"frequency\":\"manual\"}', retention = 'not json'");
  EXPECT_EQ(code(ws().tasks()), "database");
  exec("UPDATE tasks SET retention = '{\"on_delete\":{\"when\":\"keep\"},\"on_change\":\"all\"}'");
  EXPECT_EQ(code(ws().tasks()), "ok");
}

TEST_F(Queries, TargetsCarryTheirCleanupFlagAndRefuseBadPorts) {
  target("open");
  target("locked", 22, true);
  auto targets = ws().targets();
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 2u);
  // The cleanup flag is the inverse of an entry in protected_targets.
  EXPECT_TRUE((*targets)[0].cleanup);
  EXPECT_FALSE((*targets)[1].cleanup);
  EXPECT_EQ((*targets)[1].endpoint.port, 22);
  EXPECT_EQ((*targets)[0].endpoint.unc, "//nas/share");
  EXPECT_EQ((*targets)[0].checked, 1700000000);
  EXPECT_EQ(code(ws().target("missing")), "invalid");
  EXPECT_FALSE(ws().target("locked").value().cleanup);
  // The values just above the largest port, 65535, and below zero. One such row fails the whole
  // listing, although "locked" is still valid.
  for (int port : {65536, -1}) {
    ASSERT_TRUE(db().run("UPDATE targets SET port = ?1 WHERE id = 'open'", port));
    EXPECT_EQ(code(ws().targets()), "database") << port;
  }
}

TEST_F(Queries, RunHistoryComesInPagesOfFifty) {
  target("t1");
  task("a", "t1");
  task("old", "t1", true);
  // Odd runs go to "a" and even ones to the removed task, so run 120, the newest, belongs to
  // "old".
  for (int i = 1; i <= 120; ++i) run(i % 2 ? "a" : "old", i, i + 1);
  std::vector<std::int64_t> seen;
  for (std::uint64_t offset : {0u, 50u, 100u}) {
    auto page = ws().runs(offset);
    ASSERT_TRUE(page) << code(page);
    EXPECT_EQ(page->size(), offset < 100 ? 50u : 20u);
    for (const auto& r : *page) seen.push_back(r.run_id);
  }
  ASSERT_EQ(seen.size(), 120u);
  // Newest first without gaps or repeats across pages: seen[0] is 120, seen[50] is 70 and
  // seen[119] is 1.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 120 - static_cast<std::int64_t>(i));
  EXPECT_TRUE(ws().runs(120).value().empty());
  // The largest unsigned offset does not fit SQLite's signed 64-bit integers; it must give an
  // empty page, not wrap to a negative offset or fail.
  EXPECT_TRUE(ws().runs(UINT64_MAX).value().empty());

  auto first = ws().runs(0).value().front();
  EXPECT_EQ(first.task, "old");  // removed tasks keep their history
  EXPECT_EQ(first.incremental, std::nullopt);
  EXPECT_EQ(first.scanned_bytes, std::nullopt);
  EXPECT_EQ(first.finished, 121);
}

TEST_F(Queries, IssuesAreReadFromTheReportRunsList) {
  auto t = kw_test_index::task();
  target(t.target);
  task(t.id, t.target);
  Index ix(3, ws().index(t.id));
  ASSERT_TRUE(ix.db.exec("CREATE TABLE IF NOT EXISTS run_issues(run INTEGER, path TEXT, code TEXT, PRIMARY KEY(run, path)) WITHOUT ROWID"));
  auto first = run(t.id, 1, 2), second = run(t.id, 3, 4), clean = run(t.id, 5, 6);
  for (int i = 0; i < 60; ++i) {
    // Two-digit padding makes text order equal numeric order, so the first page starts at p00 and
    // the last entry is p59.
    ASSERT_TRUE(ix.db.run("INSERT INTO run_issues VALUES (?1, ?2, 'sourceDenied')", first, fmt::format("p{:02}", i)));
  }
  warnings(first, 60, false, true, first);
  warnings(second, 60, false, true, first);  // same list as the first run

  auto page = ws().issues(second, 0);
  ASSERT_TRUE(page) << code(page);
  ASSERT_EQ(page->size(), 50u);
  EXPECT_EQ(page->front(), (kw_backup::SourceIssue{"sourceDenied", "p00"}));
  auto rest = ws().issues(second, 50).value();
  // 60 issues less the 50 skipped by the offset.
  ASSERT_EQ(rest.size(), 10u);
  EXPECT_EQ(rest.back().path, "p59");
  EXPECT_TRUE(ws().issues(first, 60).value().empty());
  EXPECT_EQ(code(ws().issues(clean, 0)), "database");  // no warnings row: nothing stored
  // No run has this id, which is answered like a run without warnings.
  EXPECT_EQ(code(ws().issues(999, 0)), "database");
  std::filesystem::remove(ws().index(t.id));
  EXPECT_EQ(code(ws().issues(second, 0)), "database");
  EXPECT_FALSE(std::filesystem::exists(ws().index(t.id)));  // never created by a query
}

// Adds one stored task to the base fixture. The tests place its index at ws().index(t_.id), the
// path from which the version queries read.
class Versions : public Queries {
 protected:
  void SetUp() override {
    // Must come first, since the inserts below need the open workspace.
    Queries::SetUp();
    target(t_.target);
    task(t_.id, t_.target);
  }
  // A failed query is recorded as a test failure and yields an empty list, so the caller can go on
  // without dereferencing an error.
  std::vector<kw_backup::Version> list(const std::string& filter = "", std::uint64_t offset = 0) {
    auto r = ws().versions(t_.id, filter, offset);
    EXPECT_TRUE(r) << code(r);
    return r ? *r : std::vector<kw_backup::Version>{};
  }
  // Flattens a list to text such as "a.txt#3,a.txt#2", which checks content and order in one
  // comparison.
  std::string paths(const std::vector<kw_backup::Version>& v) {
    std::string out;
    for (const auto& x : v) out += (out.empty() ? "" : ",") + x.path + "#" + std::to_string(x.number);
    return out;
  }
  kw_backup::Task t_ = kw_test_index::task();
};

TEST_F(Versions, AnIndexBeforeVersionThreeCountsEveryVersion) {
  Index ix(2, ws().index(t_.id));
  for (int n : {1, 2, 3}) kw_test_index::version(ix.db, "a.txt", n, "a" + std::to_string(n));
  // An entry without content is not offered as a file version, so "dir" does not appear in the
  // list below.
  kw_test_index::version(ix.db, "dir", 1, std::nullopt);
  auto v = list();
  ASSERT_EQ(paths(v), "a.txt#3,a.txt#2,a.txt#1");
  for (const auto& x : v) {
    EXPECT_EQ(x.current, x.number == 3);
    // The count is per path and repeated on each of its rows.
    EXPECT_EQ(x.retained, 3u);
    EXPECT_FALSE(x.protected_ || x.managed);
  }
  // The newest content is "a3", two bytes long.
  EXPECT_EQ(v[0].size, 2u);
  EXPECT_EQ(v[0].mode, 0644u);
  EXPECT_EQ(v[0].timestamp, 1700000003);
  auto task = ws().task(t_.id).value();
  EXPECT_FALSE(ws().has_managed_files(task).value());
}

TEST_F(Versions, RemovedVersionsAreGoneAndProtectionsAndPlaceholdersShow) {
  Index ix(6, ws().index(t_.id));
  for (int n : {1, 2, 3, 4}) kw_test_index::version(ix.db, "a.txt", n, "a" + std::to_string(n));
  kw_test_index::version(ix.db, "b.txt", 1, "b");
  // Marks version 1 as removed, protects version 2, and registers b.txt#1 and a.txt#3 as managed
  // through two different tables.
  ASSERT_TRUE(ix.db.exec(R"(UPDATE versions SET removed_at = 5 WHERE path = 'a.txt' AND number = 1;
      INSERT INTO organized VALUES ('a.txt', 2);
      INSERT INTO smart_items(parent, path, name, number, modified) VALUES (0, 'b.txt', 'b.txt', 1, 0);
      INSERT INTO smart_copies VALUES ('a.txt', 3);)"));
  auto v = list();
  ASSERT_EQ(paths(v), "a.txt#4,a.txt#3,a.txt#2,b.txt#1");
  EXPECT_TRUE(v[0].current);
  EXPECT_FALSE(v[1].current);
  // Four versions less the removed one.
  EXPECT_EQ(v[0].retained, 3u);
  EXPECT_EQ((std::vector<bool>{v[0].protected_, v[1].protected_, v[2].protected_, v[3].protected_}),
            (std::vector<bool>{false, false, true, false}));
  // In list order these are a.txt#4, a.txt#3, a.txt#2 and b.txt#1, so the second is managed
  // through smart_copies and the fourth through smart_items.
  EXPECT_EQ((std::vector<bool>{v[0].managed, v[1].managed, v[2].managed, v[3].managed}),
            (std::vector<bool>{false, true, false, true}));
  auto task = ws().task(t_.id).value();
  EXPECT_TRUE(ws().has_managed_files(task).value());
  // The smart_copies row for a.txt#3 stays, yet the task no longer counts as having managed files:
  // that answer depends on smart_items.
  ASSERT_TRUE(ix.db.exec("DELETE FROM smart_items"));
  EXPECT_FALSE(ws().has_managed_files(task).value());
}

TEST_F(Versions, ProtectionsNeedVersionFourAndPlaceholdersVersionFive) {
  Index ix(4, ws().index(t_.id));
  kw_test_index::version(ix.db, "a.txt", 1, "a");
  ASSERT_TRUE(ix.db.exec("INSERT INTO organized VALUES ('a.txt', 1)"));
  auto v = list();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0].protected_);
  // At schema 4 protections are read, while managed files are reported as absent rather than as an
  // error.
  EXPECT_FALSE(v[0].managed);
  EXPECT_FALSE(ws().has_managed_files(ws().task(t_.id).value()).value());
}

TEST_F(Versions, TheFilterIsALiteralCaseSensitiveSubstring) {
  Index ix(3, ws().index(t_.id));
  for (const char* p : {"top.txt", "sub/one.txt", "sub/Two.txt", "100%_done.txt", "100x_done.txt", "a_b"}) {
    kw_test_index::version(ix.db, p, 1, p);
  }
  // Uppercase sorts before lowercase, so "Two" precedes "one" in the listing.
  EXPECT_EQ(paths(list("/")), "sub/Two.txt#1,sub/one.txt#1");
  // Percent and underscore are LIKE wildcards in SQL; unescaped, this filter would match all six
  // paths instead of one.
  EXPECT_EQ(paths(list("%")), "100%_done.txt#1");
  EXPECT_EQ(paths(list("_")), "100%_done.txt#1,100x_done.txt#1,a_b#1");
  EXPECT_EQ(paths(list("two")), "");
  EXPECT_EQ(paths(list("Two")), "sub/Two.txt#1");
  // Quote, parenthesis and star are ordinary characters too: no path contains them, and the query
  // still succeeds.
  EXPECT_EQ(list("').*").size(), 0u);
}

TEST_F(Versions, PagesOfFiftyDoNotOverlap) {
  Index ix(3, ws().index(t_.id));
  // One transaction covers the 120 versions. It must be committed before list() can see them
  // through the workspace's own connection.
  ASSERT_TRUE(ix.db.exec("BEGIN"));
  for (int p = 0; p < 40; ++p) {
    for (int n = 1; n <= 3; ++n) kw_test_index::version(ix.db, fmt::format("f{:02}", p), n, fmt::format("{}-{}", p, n));
  }
  ASSERT_TRUE(ix.db.exec("COMMIT"));
  std::string all;
  std::size_t total = 0;
  for (std::uint64_t off = 0; off < 120; off += 50) {
    auto page = list("", off);
    EXPECT_EQ(page.size(), off < 100 ? 50u : 20u);
    total += page.size();
    // The added comma joins the pages into one continuous text, so a search can span a page break.
    all += paths(page) + ",";
  }
  EXPECT_EQ(total, 120u);
  EXPECT_EQ(all.substr(0, 24), "f00#3,f00#2,f00#1,f01#3,");
  // Sixteen paths of three versions fill 48 places, then f16#3 and f16#2 complete the first 50;
  // the next page must resume at f16#1.
  EXPECT_NE(all.find("f16#2,f16#1,f17#3"), std::string::npos);  // across the first page break
  EXPECT_TRUE(list("", 120).empty());
}

TEST_F(Versions, ForeignMissingOrUnknownIndexesAreRefused) {
  EXPECT_EQ(code(ws().versions("unknown", "", 0)), "invalid");
  // The task is known but has no index, hence "database" rather than the "invalid" given for an
  // unknown task.
  EXPECT_EQ(code(ws().versions(t_.id, "", 0)), "database");  // no index file
  EXPECT_FALSE(std::filesystem::exists(ws().index(t_.id)));
  auto task = ws().task(t_.id).value();
  EXPECT_EQ(code(ws().has_managed_files(task)), "database");
  auto other = t_;
  other.target = "another target";
  // The index is bound to a different target than the catalog's task, so its contents must not be
  // shown as that task's versions.
  Index ix(5, ws().index(t_.id), other);
  EXPECT_EQ(code(ws().versions(t_.id, "", 0)), "database");
  EXPECT_EQ(code(ws().has_managed_files(task)), "database");
  // Corrects the binding at the same time, leaving schema version 7 as the sole reason for
  // refusal; the tests above read versions 2 to 6.
  ASSERT_TRUE(ix.db.exec("UPDATE binding SET target = '" + t_.target + "'; PRAGMA user_version = 7"));
  EXPECT_EQ(code(ws().versions(t_.id, "", 0)), "database");
}

}  // namespace
