/*
 * Exercises the queue of work in the index's `pending` table. Tests plant rows in `entries`, as a
 * scan leaves them, and in `versions`, for what is already backed up; enqueue compares the two and
 * fills the queue, which is read back through batch or plain SQL. phase then sets the state of a
 * row by its operation id, and skip_local takes a source path out of the run. Each test has an
 * index of its own, so no state passes between them.
 */
#include "backup/pipeline/pending.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "backup/pipeline/layout.hpp"
#include "fixture.hpp"

namespace pipeline = kw_backup::pipeline;
using kw_test_index::count;
using kw_test_index::digest;
using kw_test_index::entry;
using kw_test_index::Index;
using kw_test_index::version;

namespace {

// Reads a single batch, so it shows at most 64 rows and only those still queued. A failed read
// marks the test as failed and gives an empty map.
std::map<std::string, pipeline::Entry> queued(Index& ix) {
  auto rows = pipeline::batch(ix.db, kw_test_index::task(), pipeline::kQueued);
  EXPECT_TRUE(rows);
  std::map<std::string, pipeline::Entry> out;
  if (rows) {
    for (auto& e : *rows) out.emplace(e.path, e);
  }
  return out;
}

// The path goes into the SQL as it is, so it must not contain a single quote. No row gives "".
std::string operation(Index& ix, const std::string& path) {
  return kw_test_index::text(ix.db, "SELECT operation FROM pending WHERE path = '" + path + "'");
}

TEST(Enqueue, VersionNumbersFollowTheCurrentVersion) {
  Index ix(3);
  auto t = kw_test_index::task();
  entry(ix.db, "new.txt", "n");
  version(ix.db, "chg.txt", 1, "c1");
  version(ix.db, "chg.txt", 2, "c2");
  // With version 1 archived, version 2 is the current one: new content becomes 3, and 2 is what
  // goes to history.
  ASSERT_TRUE(ix.db.exec("UPDATE versions SET archived = 1 WHERE path = 'chg.txt' AND number = 1"));
  entry(ix.db, "chg.txt", "c3");
  version(ix.db, "mode.txt", 4, "m");
  entry(ix.db, "mode.txt", "m", 0600);
  entry(ix.db, "dir", std::nullopt, 0755);
  version(ix.db, "back.txt", 1, "b1");
  version(ix.db, "back.txt", 2, "b2");
  // With both versions archived there is no current one to replace, hence neither a previous
  // digest nor a history path.
  ASSERT_TRUE(ix.db.exec("UPDATE versions SET archived = 1, removed_at = 1 WHERE path = 'back.txt'"));
  entry(ix.db, "back.txt", "b3");
  version(ix.db, "same.txt", 1, "s");
  entry(ix.db, "same.txt", "s");
  entry(ix.db, "clean.txt", "z", 0644, 1, 0);
  entry(ix.db, "gone.txt", "g", 0644, 0);
  entry(ix.db, "skipped.txt", "k", 0644, 2);

  // Five of the nine paths are queued. same.txt matches its current version, clean.txt is not
  // dirty, gone.txt was not seen (0), and skipped.txt is marked as skipped (2).
  auto n = pipeline::enqueue(ix.db);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  auto rows = queued(ix);
  ASSERT_EQ(rows.size(), 5u);

  struct Want {
    const char* path;
    std::uint64_t number;
    bool digest, previous, history;
  } wants[] = {
      {"new.txt", 1, true, false, false},
      {"chg.txt", 3, true, true, true},
      {"mode.txt", 4, true, true, false},  // mode alone: same number, nothing archived
      {"dir", 1, false, false, false},
      {"back.txt", 3, true, false, false},  // continues after the highest number it ever had
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.path);
    const auto& e = rows.at(w.path);
    EXPECT_EQ(e.number, w.number);
    EXPECT_EQ(e.digest.has_value(), w.digest);
    EXPECT_EQ(e.previous.has_value(), w.previous);
    EXPECT_EQ(e.history.has_value(), w.history);
    EXPECT_EQ(e.current, t.destination + "/" + w.path);
    EXPECT_EQ(e.operation.size(), 32u);
    // Stays 0 until phase moves the row to intent.
    EXPECT_EQ(e.timestamp, 0);
  }
  EXPECT_EQ(rows.at("chg.txt").history, pipeline::history_path(t.id, "chg.txt", 2));
  EXPECT_EQ(rows.at("chg.txt").previous, digest("c2"));
  EXPECT_EQ(rows.at("chg.txt").digest, digest("c3"));
  EXPECT_EQ(rows.at("mode.txt").mode, 0600u);
  EXPECT_EQ(rows.at("mode.txt").size, 1u);
}

// Neither side has a digest, and that must count as equal. Only the mode differs, 0755 against
// 0700, so the number stays 2 and nothing goes to history.
TEST(Enqueue, FolderOverFolderIsNoContentChange) {
  Index ix(3);
  version(ix.db, "dir", 2, std::nullopt, 0755);
  entry(ix.db, "dir", std::nullopt, 0700);
  ASSERT_EQ(pipeline::enqueue(ix.db).value(), 1u);
  auto e = queued(ix).at("dir");
  EXPECT_FALSE(e.content_changed());
  EXPECT_EQ(e.number, 2u);
  EXPECT_FALSE(e.history);
}

TEST(Enqueue, OldIndexesNumberAfterTheHighestVersion) {
  Index ix(2);  // `latest` is still the highest number of each path
  version(ix.db, "a.txt", 1, "1");
  version(ix.db, "a.txt", 2, "2");
  entry(ix.db, "a.txt", "3");
  ASSERT_EQ(pipeline::enqueue(ix.db).value(), 1u);
  auto e = queued(ix).at("a.txt");
  EXPECT_EQ(e.number, 3u);
  EXPECT_EQ(e.history, pipeline::history_path(kw_test_index::task().id, "a.txt", 2));
}

TEST(Enqueue, AChangedEntryGetsANewOperationAndAnUnchangedOneKeepsItsOwn) {
  Index ix(3);
  entry(ix.db, "a.txt", "one");
  entry(ix.db, "b.txt", "b");
  ASSERT_TRUE(pipeline::enqueue(ix.db));
  auto a = operation(ix, "a.txt"), b = operation(ix, "b.txt");
  // Moves b.txt past queued, so the next enqueue meets a row already in progress and must leave
  // its state and operation alone.
  ASSERT_TRUE(pipeline::phase(ix.db, b, pipeline::kStaging));
  // Interrupted; the file changes again before the next run.
  entry(ix.db, "a.txt", "two");
  // The count includes rows that were kept: a.txt replaced and b.txt unchanged make 2. Once b.txt
  // is gone, a.txt alone makes 1.
  ASSERT_EQ(pipeline::enqueue(ix.db).value(), 2u);
  EXPECT_NE(operation(ix, "a.txt"), a);
  EXPECT_EQ(operation(ix, "b.txt"), b);
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM pending WHERE path = 'b.txt' AND state = 'staging'"), 1);
  // A path gone from the source loses its row in any state.
  entry(ix.db, "b.txt", "b", 0644, 0);
  ASSERT_EQ(pipeline::enqueue(ix.db).value(), 1u);
}

// A path that was a file is now a folder. This one conflict undoes the whole enqueue: other.txt is
// not queued either, and no transaction stays open.
TEST(Enqueue, TypeChangeIsAConflictUnlessSkipped) {
  Index ix(3);
  version(ix.db, "x", 1, "file");
  entry(ix.db, "x", std::nullopt, 0755);
  entry(ix.db, "other.txt", "o");
  auto r = pipeline::enqueue(ix.db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "conflict");
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM pending"), 0);
  EXPECT_FALSE(ix.db.in_transaction());
  // Marked as skipped, x is no longer compared with its old version, so only other.txt is queued.
  ASSERT_TRUE(ix.db.exec("UPDATE entries SET seen = 2 WHERE path = 'x'"));
  EXPECT_EQ(pipeline::enqueue(ix.db).value(), 1u);
}

TEST(Batch, SixtyFiveQueuedRowsComeAsSixtyFourThenOne) {
  Index ix(3);
  // Inserted from last to first, so the path order checked below cannot come from the order of
  // insertion.
  for (int i = 64; i >= 0; --i) entry(ix.db, fmt::format("f{:03}", i), std::to_string(i));
  ASSERT_EQ(pipeline::enqueue(ix.db).value(), 65u);
  auto t = kw_test_index::task();
  auto first = pipeline::batch(ix.db, t, pipeline::kQueued).value();
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.front().path, "f000");
  EXPECT_EQ(first.back().path, "f063");
  // batch selects by state and keeps no position, so rows left queued would come back in the next
  // call.
  for (const auto& e : first) ASSERT_TRUE(pipeline::phase(ix.db, e.operation, pipeline::kPublished));
  auto second = pipeline::batch(ix.db, t, pipeline::kQueued).value();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.front().path, "f064");
  EXPECT_EQ(pipeline::batch(ix.db, t, pipeline::kPublished).value().size(), 64u);
  EXPECT_TRUE(pipeline::batch(ix.db, t, pipeline::kIntent).value().empty());
}

TEST(Phase, TimestampIsFixedOnceAndClearedOutsideIntentAndPublished) {
  Index ix(3);
  entry(ix.db, "a.txt", "a");
  ASSERT_TRUE(pipeline::enqueue(ix.db));
  auto op = operation(ix, "a.txt");
  // A cleared timestamp is NULL or 0, and coalesce makes both read as 0. The table holds a single
  // row here.
  auto stamp = [&] { return count(ix.db, "SELECT coalesce(timestamp, 0) FROM pending"); };
  ASSERT_TRUE(pipeline::phase(ix.db, op, pipeline::kIntent));
  ASSERT_GT(stamp(), 0);
  // A value the clock would not give, so stamping the row a second time would show.
  ASSERT_TRUE(ix.db.exec("UPDATE pending SET timestamp = 5"));
  ASSERT_TRUE(pipeline::phase(ix.db, op, pipeline::kPublished));
  EXPECT_EQ(stamp(), 5);
  ASSERT_TRUE(pipeline::phase(ix.db, op, pipeline::kPublished));
  EXPECT_EQ(stamp(), 5);
  EXPECT_EQ(pipeline::batch(ix.db, kw_test_index::task(), pipeline::kPublished).value().at(0).timestamp, 5);
  ASSERT_TRUE(pipeline::phase(ix.db, op, pipeline::kStaging));
  EXPECT_EQ(stamp(), 0);
  // An unknown operation is no error and changes nothing: the one row is still in staging
  // afterwards.
  EXPECT_TRUE(pipeline::phase(ix.db, "00000000000000000000000000000000", pipeline::kIntent));
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM pending WHERE state = 'staging'"), 1);
}

TEST(SkipLocal, RecordsChangedAndUnreadableFilesAndPassesOtherErrorsOn) {
  Index ix(3);
  entry(ix.db, "dir", std::nullopt, 0755);
  entry(ix.db, "dir/a.txt", "a");
  entry(ix.db, "b.txt", "b");
  entry(ix.db, "c.txt", "c");
  entry(ix.db, "d.txt", "d");
  ASSERT_TRUE(pipeline::enqueue(ix.db));
  auto rows = queued(ix);
  // Puts c.txt past queued, to show that skipping it records the path but keeps its row.
  ASSERT_TRUE(pipeline::phase(ix.db, rows.at("c.txt").operation, pipeline::kIntent));

  using kw_backup::Error;
  auto denied = Error(kw_engine::ScanError::io_error(std::make_error_code(std::errc::permission_denied)));
  // Skipping a folder covers what lies below it: dir/a.txt also gets seen = 2, though only dir is
  // listed in `skipped`.
  ASSERT_TRUE(pipeline::skip_local(ix.db, rows.at("dir"), Error::Kind::Changed));
  ASSERT_TRUE(pipeline::skip_local(ix.db, rows.at("b.txt"), denied));
  ASSERT_TRUE(pipeline::skip_local(ix.db, rows.at("c.txt"), Error::Kind::Changed));
  // A checksum error does not concern reading the source, so it comes back to the caller, and
  // d.txt is neither recorded nor taken off the queue.
  auto other = pipeline::skip_local(ix.db, rows.at("d.txt"), Error(kw_storage::TransferError::checksum()));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), "checksum");

  EXPECT_EQ(kw_test_index::skipped(ix.db), "b.txt=sourceDenied,c.txt=changed,dir=changed");
  EXPECT_EQ(count(ix.db, "SELECT count(*) FROM entries WHERE seen = 2"), 4);  // dir, dir/a.txt, b.txt, c.txt
  // The row past "queued" stays for the resume; the queued ones are gone.
  EXPECT_EQ(kw_test_index::text(ix.db, "SELECT group_concat(path, ',') FROM (SELECT path FROM pending ORDER BY path)"),
            "c.txt,d.txt,dir/a.txt");
}

}  // namespace
