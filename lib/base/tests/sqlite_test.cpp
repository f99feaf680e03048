/*
 * Exercises the SQLite wrapper against real databases: statement reuse, binding, transactions and
 * locking between two connections. Most tests use a private in-memory database; the locking test
 * needs a file, because two connections to ":memory:" would not share data. Results are checked in
 * two layers, first that the call succeeded and then what it returned.
 */
#include "base/sqlite.hpp"

#include <gtest/gtest.h>

#include "tests/support/peer.hpp"

namespace sql = kw_base::sqlite;

namespace {
sql::Connection memory() {
  auto c = sql::Connection::open(":memory:");
  // ASSERT_TRUE cannot be used here, since it returns without a value and this function returns a
  // connection.
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}
}  // namespace

TEST(Sqlite, CachedStatementsRebindAndNest) {
  auto db = memory();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a INTEGER, b TEXT, c BLOB)"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db.run("INSERT INTO t VALUES (?1, ?2, ?3)", i, "x" + std::to_string(i), std::nullopt));
  auto outer = db.query("SELECT a FROM t WHERE a >= ?1 ORDER BY a", 0);
  ASSERT_TRUE(outer);
  int seen = 0;
  // Dereferencing the result yields whether a row is there; false ends the walk after the third
  // row.
  while (*outer->step()) {
    // The same text while the outer one is open: a private statement, so the outer walk goes on undisturbed.
    auto inner = db.query("SELECT a FROM t WHERE a >= ?1 ORDER BY a", outer->i64(0));
    ASSERT_TRUE(inner);
    ASSERT_TRUE(*inner->step());
    EXPECT_EQ(inner->i64(0), outer->i64(0));
    ++seen;
  }
  EXPECT_EQ(seen, 3);
  auto b = db.query("SELECT b FROM t WHERE a = ?1", 2);
  ASSERT_TRUE(*b->step());
  EXPECT_EQ(b->text(0), "x2");
}

TEST(Sqlite, EmptyBlobIsNotNullAndBindErrorsSurface) {
  auto db = memory();
  ASSERT_TRUE(db.exec("CREATE TABLE t(c BLOB)"));
  std::vector<std::uint8_t> none;
  auto ins = db.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(ins->bind_blob(1, none).run());
  // A blob stored as NULL would fail both conditions and give 0 instead of 1.
  auto n = db.scalar("SELECT count(*) FROM t WHERE c IS NOT NULL AND length(c) = 0");
  EXPECT_EQ(n->value_or(-1), 1);
  auto bad = db.prepare("SELECT ?1");
  // The statement has a single parameter, and the failed bind is expected to be reported by the
  // later step.
  bad->bind(5, 1);  // out of range
  EXPECT_FALSE(bad->step().has_value());
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  auto db = memory();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a)"));
  {
    auto tx = sql::Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.run("INSERT INTO t VALUES (1)"));
  }
  // The transaction left its scope without a commit, so the inserted row must be gone.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM t")->value_or(-1), 0);
  {
    auto tx = sql::Transaction::begin(db, sql::Begin::Immediate);
    ASSERT_TRUE(db.run("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM t")->value_or(-1), 1);
  EXPECT_FALSE(db.in_transaction());
}

TEST(Sqlite, SecondWriterWaitsThenFailsBusy) {
  auto dir = kw_test_support::scratch("sqlite");
  auto a = sql::Connection::open(dir / "x.db");
  auto b = sql::Connection::open(dir / "x.db");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->exec("CREATE TABLE t(a)"));
  auto tx = sql::Transaction::begin(*a, sql::Begin::Immediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(b->exec("PRAGMA busy_timeout = 50"));  // shortened so the test does not wait the full 5 s
  // BEGIN IMMEDIATE asks for the write lock at once, so the clash shows here and not at a later
  // write.
  auto r = b->exec("BEGIN IMMEDIATE");
  ASSERT_FALSE(r);
  EXPECT_TRUE(sql::is_busy(r.error()));
}
