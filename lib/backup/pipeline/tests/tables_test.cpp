/*
 * Runs the index checks and migrations against SQLite indexes that the fixture builds at a chosen
 * schema version. A test fills such an index through the fixture's helpers, usually calls
 * `check_binding` once, and then reads the schema version, the rows and the catalogue back with
 * plain SQL. Version one gains the names table and then the archive columns and `removals` on its
 * way to version three. Refused or failed calls must leave the stored version as it was, so those
 * tests read it again afterwards.
 */
#include "backup/pipeline/tables.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace pipeline = kw_backup::pipeline;
using kw_test_index::count;
using kw_test_index::Index;

namespace {

// Folds success and failure into one string, so a single comparison covers both and a failed
// expectation prints the error code.
std::string code(const kw_backup::Result<void>& r) { return r ? "ok" : std::string(r.error().code()); }

TEST(Initialize, NewIndexIsAtVersionOneWithItsBindingOnly) {
  Index ix(1);
  auto t = kw_test_index::task();
  EXPECT_EQ(ix.db.user_version().value(), 1);
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM binding"), 1);
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM binding WHERE id = '" + t.id + "' AND target = '" + t.target + "'"), 1);
  // Counts cannot be negative, so a sum of zero proves both tables empty.
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM versions") + count(ix.db, "SELECT count(*) FROM pending"), 0);
  EXPECT_EQ(pipeline::binding_version(ix.db, t).value(), 1);
}

TEST(BindingVersion, RefusesUnknownVersionsAndForeignBindingsWithoutChangingThem) {
  auto t = kw_test_index::task();
  {
    Index ix(0);  // scan tables, no pipeline tables
    EXPECT_EQ(code(pipeline::check_binding(ix.db, t)), "database");
    EXPECT_EQ(ix.db.user_version().value(), 0);
  }
  {
    Index ix(3);
    // Seven lies above the versions 3 to 6 that LaterVersionsPassUnchanged expects to pass.
    ASSERT_TRUE(ix.db.set_user_version(7));
    EXPECT_EQ(code(pipeline::check_binding(ix.db, t)), "database");
    EXPECT_EQ(ix.db.user_version().value(), 7);
  }
  Index ix(1);
  auto other_task = t, other_target = t;
  // Each copy differs from the bound task in one character of one field. This relies on the
  // fixture's id not starting with 'f' and its target not starting with '0'; otherwise the copy
  // would equal the real binding.
  other_task.id[0] = 'f';
  other_target.target[0] = '0';
  for (const auto& foreign : {other_task, other_target}) {
    EXPECT_EQ(code(pipeline::check_binding(ix.db, foreign)), "database");
    EXPECT_EQ(ix.db.user_version().value(), 1);
  }
  // The index is at version one, where an accepted binding would have led to the names step. No
  // names table means the refusal came before any migration.
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM sqlite_master WHERE name = 'names'"), 0);
}

TEST(CheckBinding, EmptyVersionOneIndexReachesVersionThreeInOneCall) {
  Index ix(1);
  ASSERT_EQ(code(pipeline::check_binding(ix.db, kw_test_index::task())), "ok");
  EXPECT_EQ(ix.db.user_version().value(), 3);
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM names"), 0);
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM removals"), 0);
  // This reads the column itself, not a row count: the one binding row must hold 0 after the
  // migration.
  EXPECT_EQ(count(ix.db, "SELECT review_required FROM binding"), 0);
}

TEST(CheckBinding, NamesStepFillsNamesFromStoredPaths) {
  Index ix(1);
  kw_test_index::version(ix.db, "Docs", 1, std::nullopt);
  // The literal is split because a hex escape takes in every hex digit that follows; without the
  // break, the 'e' of "e.txt" would become part of \x9f.
  kw_test_index::version(ix.db, "Docs/stra\xc3\x9f" "e.txt", 1, "a");
  kw_test_index::version(ix.db, "Docs/stra\xc3\x9f" "e.txt", 2, "b");
  ASSERT_EQ(code(pipeline::check_binding(ix.db, kw_test_index::task())), "ok");
  // Three version rows give two names, since both versions of the file share one path.
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM names"), 2);
  // Folding turns ß into SS, so the folded key can differ in length from the path, which keeps its
  // stored spelling.
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM names WHERE folded = 'DOCS/STRASSE.TXT' AND path = 'Docs/stra\xc3\x9f" "e.txt'"), 1);
}

TEST(CheckBinding, ClashingOrInvalidStoredPathsFailWithPathAndLeaveVersionOne) {
  struct Case {
    const char *first, *second, *reported;
  } cases[] = {
      {"a.txt", "A.txt", "a.txt"},  // the later of the two in byte order, the order SQLite returns them in
      {"caf\xc3\xa9", "cafe\xcc\x81", "caf\xc3\xa9"},
      {"ok", "bad:name", "bad:name"},
  };
  // The second case is one word in composed and decomposed form. After "caf", the decomposed
  // spelling goes on with 'e' (0x65) and the composed one with 0xc3, so the composed one comes
  // later and is the one reported.
  for (auto [first, second, reported] : cases) {
    Index ix(1);
    kw_test_index::version(ix.db, first, 1, "x");
    kw_test_index::version(ix.db, second, 1, "y");
    auto r = pipeline::check_binding(ix.db, kw_test_index::task());
    ASSERT_EQ(code(r), "path") << first;
    // `get_if` gives null when the detail holds another type, hence the assertion before the
    // pointer is read.
    auto* carried = std::get_if<std::string>(&r.error().detail());
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(*carried, reported);
    EXPECT_EQ(ix.db.user_version().value(), 1);
    EXPECT_EQ(count(ix.db, "SELECT count(*) FROM sqlite_master WHERE name = 'names'"), 0);
    // A transaction left open here would keep the failed step pending on the connection.
    EXPECT_FALSE(ix.db.in_transaction());
  }
}

TEST(CheckBinding, LaterVersionsPassUnchanged) {
  for (int v : {3, 4, 5, 6}) {
    Index ix(v);
    ASSERT_EQ(code(pipeline::check_binding(ix.db, kw_test_index::task())), "ok") << v;
    EXPECT_EQ(ix.db.user_version().value(), v);
  }
}

TEST(CleanupMigrate, HistoryIsArchivedAndTheHighestNumberIsCurrent) {
  Index ix(2);
  for (int n : {1, 2, 3}) kw_test_index::version(ix.db, "a.txt", n, "v" + std::to_string(n));
  kw_test_index::version(ix.db, "b.txt", 1, "b");
  ASSERT_EQ(code(pipeline::check_binding(ix.db, kw_test_index::task())), "ok");
  EXPECT_EQ(ix.db.user_version().value(), 3);
  // The inner query fixes the order before the numbers are joined; a.txt gives 1 and 2, while
  // b.txt has no older version to archive.
  EXPECT_EQ(kw_test_index::text(ix.db, "SELECT group_concat(number, ',') FROM "
                                       "(SELECT number FROM versions WHERE archived = 1 ORDER BY path, number)"),
            "1,2");
  EXPECT_EQ(kw_test_index::text(ix.db, "SELECT group_concat(path || ':' || number, ',') FROM "
                                       "(SELECT * FROM latest ORDER BY path)"),
            "a.txt:3,b.txt:1");
  // At most one current copy per path from now on.
  EXPECT_FALSE(ix.db.exec("INSERT INTO versions(path, number, archived) VALUES ('a.txt', 4, 0)"));
  // Number 4 is still free because the insert above failed, so only the archived flag makes the
  // difference.
  EXPECT_TRUE(ix.db.exec("INSERT INTO versions(path, number, archived) VALUES ('a.txt', 4, 1)"));
}

TEST(CleanupMigrate, ReappearingEntryLosesItsMissingTime) {
  Index ix(3);
  kw_test_index::entry(ix.db, "gone.txt", "x", 0644, 0);
  ASSERT_TRUE(ix.db.exec("UPDATE entries SET missing_since = 1700000000"));
  // The statement does not mention `missing_since`; the schema itself has to clear it when `seen`
  // is updated.
  ASSERT_TRUE(ix.db.exec("UPDATE entries SET seen = 1"));
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM entries WHERE missing_since IS NULL"), 1);
}

TEST(CleanupMigrate, FailureLeavesVersionTwoUntouched) {
  Index ix(2);
  kw_test_index::version(ix.db, "a.txt", 1, "a");
  kw_test_index::version(ix.db, "a.txt", 2, "b");
  // A half-applied earlier attempt by hand: the step must fail as a whole, not half again.
  ASSERT_TRUE(ix.db.exec("CREATE TABLE removals (x)"));
  // The existing `removals` table makes the step fail. The columns checked below must then be
  // absent too, whichever statement of the step ran first.
  EXPECT_EQ(code(pipeline::check_binding(ix.db, kw_test_index::task())), "database");
  EXPECT_EQ(ix.db.user_version().value(), 2);
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM pragma_table_info('versions') WHERE name = 'archived'"), 0);
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM pragma_table_info('binding') WHERE name = 'review_required'"), 0);
  EXPECT_FALSE(ix.db.in_transaction());
}

}  // namespace
