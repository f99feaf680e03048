/*
 * Checks how preflight sorts the scanned rows of an index before they are queued: reserved device
 * names, names that clash once folded, and paths whose type changed. The tests fill a fresh Index
 * with rows, run preflight with a hook that it calls as it goes and that can cancel it, then read
 * back the skipped table and, in some, the seen column. A refused row ends with seen at 2 and an
 * accepted one stays at 1.
 */
#include "backup/pipeline/preflight.hpp"

#include <gtest/gtest.h>

#include "backup/pipeline/pending.hpp"
#include "fixture.hpp"
#include "protocol/names.hpp"

namespace pipeline = kw_backup::pipeline;
namespace sql = kw_base::sqlite;
using kw_test_index::count;
using kw_test_index::entry;
using kw_test_index::Index;
using kw_test_index::version;

namespace {

std::string skipped(Index& ix) { return kw_test_index::skipped(ix.db); }

// The key is the folded path, so every spelling that folds alike meets the same row. The assertion
// returns from this helper only: a failed insert fails the test without stopping it.
void name(Index& ix, const std::string& path) {
  ASSERT_TRUE(ix.db.run("INSERT INTO names VALUES (?1, ?2)", kw_protocol::fold(path), path));
}

kw_backup::Result<void> run(Index& ix) {
  return pipeline::preflight(ix.db, [] { return kw_backup::Result<void>{}; });
}

TEST(Preflight, InvalidNamesAreSkipped) {
  Index ix(3);
  // The first four are reserved: case, an extension and a space before it do not matter, and a
  // superscript two counts as a digit. The others are near misses: CONSOLE only starts with CON,
  // and 0 and 10 are outside 1 to 9.
  for (const char* p : {"con.txt", "Con .log", "LPT9", "COM\xc2\xb2", "CONSOLE.txt", "COM0", "com10", "ok.txt"}) {
    entry(ix.db, p, "x");
  }
  ASSERT_TRUE(run(ix));
  EXPECT_EQ(skipped(ix), "COM\xc2\xb2=invalidName,Con .log=invalidName,LPT9=invalidName,con.txt=invalidName");
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM entries WHERE seen = 1"), 4);
}

TEST(Preflight, NameTakenOnTheTargetInAnotherFormConflicts) {
  Index ix(3);
  version(ix.db, "a.txt", 1, "old");
  name(ix, "a.txt");
  entry(ix.db, "A.txt", "new");
  entry(ix.db, "a.txt", "old", 0644, 0);  // gone from the source: its name stays taken
  entry(ix.db, "b.txt", "b");
  ASSERT_TRUE(run(ix));
  EXPECT_EQ(skipped(ix), "A.txt=pathConflict");
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM names WHERE path = 'a.txt'"), 1);
}

TEST(Preflight, NewNamesThatFoldAlikeAreAllRefused) {
  // Linux folders tell a.txt from A.txt, the targets do not: neither may take the name.
  Index ix(3);
  entry(ix.db, "a.txt", "1");
  entry(ix.db, "A.txt", "2");
  entry(ix.db, "caf\xc3\xa9", "3");   // precomposed é
  entry(ix.db, "cafe\xcc\x81", "4");  // e and a combining accent
  entry(ix.db, "stored.txt", "5");
  name(ix, "stored.txt");  // the same path again is no conflict
  ASSERT_TRUE(run(ix));
  // The order is by bytes: the plain e (0x65) sorts before 0xc3, so the decomposed form comes
  // first.
  EXPECT_EQ(skipped(ix), "A.txt=pathConflict,a.txt=pathConflict,cafe\xcc\x81=pathConflict,caf\xc3\xa9=pathConflict");
}

TEST(Preflight, OperationsPastThePointOfNoReturnKeepTheirNames) {
  Index ix(3);
  // Rows in intent or published reserve their names, so r.txt and p.txt are refused. A staging row
  // does not, so q.txt passes beside Q.txt.
  ASSERT_TRUE(ix.db.exec(R"(INSERT INTO pending(path, operation, state) VALUES
      ('R.txt', 'op1', 'intent'), ('P.txt', 'op2', 'published'), ('con', 'op3', 'intent'), ('Q.txt', 'op4', 'staging'))"));
  entry(ix.db, "R.txt", "changed again");  // reserved and changed: stays reserved
  entry(ix.db, "r.txt", "clash");
  entry(ix.db, "p.txt", "clash");
  entry(ix.db, "q.txt", "no clash with a staging row");
  entry(ix.db, "con", "a reserved row is not name-checked");
  ASSERT_TRUE(run(ix));
  EXPECT_EQ(skipped(ix), "p.txt=pathConflict,r.txt=pathConflict");
}

TEST(Preflight, OnlyTheFolderOfNestedProblemsIsRecorded) {
  Index ix(3);
  entry(ix.db, "aux", std::nullopt, 0755);
  entry(ix.db, "aux/nul.txt", "x");
  entry(ix.db, "aux/fine.txt", "y");
  entry(ix.db, "aux/Fine.txt", "z");
  ASSERT_TRUE(run(ix));
  EXPECT_EQ(skipped(ix), "aux=invalidName");
  // All four rows are marked, even those with no skip of their own.
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM entries WHERE seen = 2"), 4);
}

TEST(Preflight, FileTurnedFolderIsATypeConflictAndEnqueueGoesOn) {
  Index ix(3);
  version(ix.db, "x", 1, "was a file");
  name(ix, "x");
  entry(ix.db, "x", std::nullopt, 0755);
  entry(ix.db, "x/inner.txt", "i");
  version(ix.db, "y", 1, std::nullopt);
  name(ix, "y");
  entry(ix.db, "y", "was a folder");
  ASSERT_TRUE(run(ix));
  EXPECT_EQ(skipped(ix), "x=typeConflict,y=typeConflict");
  // x/inner.txt has no skip recorded, but it lies below the refused x and must not be queued
  // either.
  EXPECT_EQ(pipeline::enqueue(ix.db).value(), 0u);
}

TEST(Preflight, NothingChangedRecordsNothingAndLeavesNoTables) {
  Index ix(3);
  entry(ix.db, "a.txt", "a", 0644, 1, 0);
  int calls = 0;
  ASSERT_TRUE(pipeline::preflight(ix.db, [&] { ++calls; return kw_backup::Result<void>{}; }));
  EXPECT_EQ(calls, 2);  // before the two conflict statements
  EXPECT_EQ(skipped(ix), "");
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM sqlite_temp_master"), 0);
  ASSERT_TRUE(run(ix));  // and it can run again on the same connection
}

TEST(Preflight, ReportsNeverHoldTheIndexAndACancelRecordsNothing) {
  Index ix(3);
  for (int i = 0; i < 600; ++i) entry(ix.db, "f" + std::to_string(i) + ".txt", "x");  // more than one page
  entry(ix.db, "con", "x");
  entry(ix.db, "nul", "x");
  // Locks conflict between connections, not within one, so the competing writer needs its own.
  auto other = sql::Connection::open(ix.file, sql::Open::ReadWrite);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("CREATE TABLE elsewhere (n INTEGER)"));

  // Another writer of the index (the smart-folder side) must get through while the run reports.
  int calls = 0;
  auto report = [&]() -> kw_backup::Result<void> {
    ++calls;
    EXPECT_FALSE(ix.db.in_transaction());
    // Writes at reports 1, 201 and 401, then at each from 601 to 606.
    if (calls % 200 == 1 || calls > 600) {
      EXPECT_TRUE(other->run("INSERT INTO elsewhere VALUES (?1)", calls));
    }
    return {};
  };
  ASSERT_TRUE(pipeline::preflight(ix.db, report));
  EXPECT_EQ(calls, 602 + 2 + 2);  // every row, both statements, both problems
  EXPECT_EQ(skipped(ix), "con=invalidName,nul=invalidName");

  // A cancel at the last report, just before the skips are written: nothing is recorded.
  ASSERT_TRUE(ix.db.exec("DELETE FROM skipped; UPDATE entries SET seen = 1"));
  // With the tables reset, the second run repeats the 606 reports of the first, so the countdown
  // reaches zero at the last one.
  int left = calls;
  auto cancel = [&]() -> kw_backup::Result<void> {
    if (--left == 0) return kw_backup::fail(kw_backup::Error::Kind::Cancelled);
    return {};
  };
  auto r = pipeline::preflight(ix.db, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "cancelled");
  EXPECT_EQ(skipped(ix), "");
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM entries WHERE seen = 2"), 0);
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM sqlite_temp_master"), 0);
}

}  // namespace
