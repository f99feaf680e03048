// The scan driver: full against incremental scans, the journal rule, the retry list, failures that leave the index
// as it was, and mounts inside the source. A scripted journal stands in for inotify except where stated.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <chrono>
#include <set>

#include "engine/events/events.hpp"
#include "engine/scan/scan.hpp"
#include "engine/scan/stamps.hpp"
#include "engine/scan/tests/support.hpp"
#include "tests/support/fault_env.hpp"

using namespace kw_engine;
using namespace kw_engine::scan;
using namespace scan_test;

namespace {

struct Outcome {
  std::optional<ScanResult> result;
  std::string error;
  bool incremental() const { return result && result->incremental; }
};

Outcome run(const Source& s, events::Journal& j, bool full = false, ProgressCallback cb = {},
            kw_base::Env& env = kw_base::Env::real()) {
  auto r = discover_with_progress(s.root, s.index, full, cb, j, env);
  if (!r) return {std::nullopt, std::string(r.error().code())};
  return {*r, ""};
}

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Driver : ::testing::Test {
  Source s = make_source("driver");
  events::Scripted j;
  void SetUp() override {
    fs::create_directories(s.root / "a" / "b");
    write_file(s.root / "a" / "x", "x");
    write_file(s.root / "a" / "b" / "y", "y");
    write_file(s.root / "top", "t");
  }
};

TEST_F(Driver, FirstScanIsFullThenChangesAreReplayed) {
  auto first = run(s, j);
  ASSERT_EQ(first.error, "");
  EXPECT_FALSE(first.incremental());
  EXPECT_EQ(first.result->counters.added, 5u);
  auto rows = journal(s.index);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, static_cast<std::int64_t>(j.current()));
  EXPECT_LE(std::abs(rows[0].second - now()), 5);
  const std::int64_t full_at = rows[0].second;

  write_file(s.root / "a" / "x", "changed");
  write_file(s.root / "a" / "new", "n");
  fs::remove(s.root / "top");
  for (const char* p : {"a/x", "a/new", "top"}) j.change(p);
  auto second = run(s, j);
  ASSERT_EQ(second.error, "");
  EXPECT_TRUE(second.incremental());
  const auto& c = second.result->counters;
  EXPECT_EQ(c.changed, 1u);
  EXPECT_EQ(c.added, 1u);
  EXPECT_EQ(c.missing, 1u);
  EXPECT_EQ(c.unchanged, 0u) << "only the changed paths were walked";
  EXPECT_EQ(entries(s.index)["top"].seen, 0) << "a deleted file keeps its row, unseen";
  rows = journal(s.index);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, static_cast<std::int64_t>(j.current()));
  EXPECT_EQ(rows[0].second, full_at) << "an incremental scan keeps full_at";
}

TEST_F(Driver, JournalRuleDecidesBetweenIncrementalAndFull) {
  struct Case {
    const char* what;
    std::string adjust;  // SQL run on the index after the first scan
    bool full = false;
    bool incremental;
    bool carries = false;  // a walk that trusts the rows' stamps keeps full_at
  };
  const std::string week = "7 * 86400";
  const Case cases[] = {
      {"fresh", "", false, true},
      {"almost a week", "UPDATE journal SET full_at = unixepoch() - " + week + " + 60", false, true},
      {"a week", "UPDATE journal SET full_at = unixepoch() - " + week, false, false},
      {"in the future", "UPDATE journal SET full_at = unixepoch() + 60", false, false},
      {"checkpoint above the current id", "UPDATE journal SET checkpoint = checkpoint + 1000", false, false},
      {"checkpoint zero", "UPDATE journal SET checkpoint = 0", false, false},
      {"other volume (another process)", "UPDATE journal SET volume = x'00112233445566778899aabbccddeeff'", false,
       false, true},
      {"other volume, a week ago",
       "UPDATE journal SET volume = x'00112233445566778899aabbccddeeff', full_at = unixepoch() - " + week, false,
       false},
      {"full rescan", "UPDATE journal SET full_at = unixepoch() - 86400", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(s.index);
    ASSERT_EQ(run(s, j).error, "");
    sql(s.index, "UPDATE journal SET full_at = full_at - 3600");  // so that a renewed one shows
    if (!c.adjust.empty()) sql(s.index, c.adjust);
    const auto before = journal(s.index).at(0).second;
    auto second = run(s, j, c.full);
    ASSERT_EQ(second.error, "");
    EXPECT_EQ(second.incremental(), c.incremental);
    auto rows = journal(s.index);
    ASSERT_EQ(rows.size(), 1u);
    if (c.incremental || c.carries) {
      EXPECT_EQ(rows[0].second, before) << "full_at kept";
    } else {
      EXPECT_LE(std::abs(rows[0].second - now()), 5) << "a full walk renews full_at";
    }
  }
}

TEST_F(Driver, WithoutAPositionEveryScanIsFull) {
  j.set_available(false);
  ASSERT_EQ(run(s, j).error, "");
  EXPECT_TRUE(journal(s.index).empty());
  auto second = run(s, j);
  EXPECT_FALSE(second.incremental());
  EXPECT_TRUE(journal(s.index).empty());

  // A restarted journal (new volume id) cannot replay a stored position.
  j.set_available(true);
  ASSERT_EQ(run(s, j).error, "");
  j.restart();
  EXPECT_FALSE(run(s, j).incremental());
  EXPECT_TRUE(run(s, j).incremental());
}

std::int64_t ctime_ns(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
}

// File times come from a coarse clock: wait until a change made now (in `scratch`, on the same file system) gets
// a later status-change time than `p` has.
void past_ctime_of(const fs::path& p, const fs::path& scratch) {
  const fs::path probe = scratch / ".probe";
  for (int i = 0; i < 100000; ++i) {
    write_file(probe, "p");
    const bool later = ctime_ns(probe) > ctime_ns(p);
    fs::remove(probe);
    if (later) return;
  }
  FAIL() << "the file clock does not move";
}

struct TrustedStamps : Driver {
  // These trees are made a moment before they are scanned: scans that see the clock past the stamps' margin
  // record a stamp for every file, as they would for a tree left alone for a while.
  kw_test_support::FaultEnv later;
  void SetUp() override {
    Driver::SetUp();
    later.shift_clock(kStampMargin + std::chrono::seconds(1));
  }
  std::set<std::string> dirty() const {
    std::set<std::string> out;
    for (const auto& [path, row] : entries(s.index))
      if (row.dirty) out.insert(path);
    return out;
  }
};

// A new process has no journal history: its walk trusts each row whose stamp is unchanged (nothing is read and
// nothing marked changed), reads what changed, and leaves the 7-day full verification where it was.
TEST_F(TrustedStamps, ANewProcessReadsOnlyWhatChanged) {
  ASSERT_EQ(run(s, j, false, {}, later).error, "");
  sql(s.index, "UPDATE entries SET dirty = 0; UPDATE journal SET full_at = full_at - 86400");
  const auto full_at = journal(s.index).at(0).second;
  j.restart();
  auto quiet = run(s, j, false, {}, later);
  ASSERT_EQ(quiet.error, "");
  EXPECT_FALSE(quiet.incremental());
  EXPECT_EQ(quiet.result->counters.bytes, 0u) << "nothing was read";
  EXPECT_EQ(quiet.result->counters.unchanged, 5u);
  EXPECT_TRUE(dirty().empty());
  EXPECT_EQ(journal(s.index).at(0).second, full_at);
  EXPECT_TRUE(run(s, j, false, {}, later).incremental()) << "the position of this process is usable again";

  // Changes only the status-change time can tell: the same size with the old modification time put back, and
  // a mode change.
  past_ctime_of(s.root / "a" / "b" / "y", s.base);
  struct stat before{};
  ASSERT_EQ(::stat((s.root / "a" / "x").c_str(), &before), 0);
  write_file(s.root / "a" / "x", "X");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (s.root / "a" / "x").c_str(), times, 0), 0);
  fs::permissions(s.root / "top", fs::perms::owner_all);
  j.restart();
  auto changed = run(s, j, false, {}, later);
  ASSERT_EQ(changed.error, "");
  EXPECT_EQ(changed.result->counters.bytes, 2u) << "a/x and top, nothing else";
  EXPECT_EQ(changed.result->counters.changed, 1u);
  EXPECT_EQ(entries(s.index)["a/x"].digest, b3sum(s.root / "a" / "x"));
  EXPECT_EQ(dirty(), (std::set<std::string>{"a/x", "top"}));

  // The week is up, or the user asked for a full rescan: everything is read again.
  for (const bool full : {false, true}) {
    sql(s.index, "UPDATE journal SET full_at = unixepoch() - 7 * 86400");
    j.restart();
    auto verified = run(s, j, full, {}, later);
    ASSERT_EQ(verified.error, "");
    EXPECT_EQ(verified.result->counters.bytes, 3u);
    EXPECT_LE(std::abs(journal(s.index).at(0).second - now()), 5);
  }
}

// Rows recorded within the clock's resolution of a change (or before the stamps existed) vouch for nothing.
TEST_F(Driver, FreshOrMissingStampsAreReadAgain) {
  ASSERT_EQ(run(s, j).error, "");  // the tree was made a moment ago: no stamp could be recorded
  j.restart();
  EXPECT_EQ(run(s, j).result->counters.bytes, 3u);
  kw_test_support::FaultEnv later;
  later.shift_clock(kStampMargin + std::chrono::seconds(1));
  ASSERT_EQ(run(s, j, true, {}, later).error, "");
  sql(s.index, "UPDATE entries SET stamp = NULL WHERE path = 'top'");
  j.restart();
  auto r = run(s, j, false, {}, later);
  EXPECT_EQ(r.result->counters.bytes, 1u);
}

TEST_F(Driver, ChangesDuringTheFullWalkAreCaughtAfterIt) {
  fs::remove_all(s.root / "a");
  bool touched = false;
  auto change_f = [&](std::uint64_t, std::uint64_t bytes) {
    if (bytes > 0 && !touched) {  // "top" was digested; its old content is about to be stored
      write_file(s.root / "top", "rewritten while the walk ran");
      j.change("top");
      touched = true;
    }
    return true;
  };
  auto r = run(s, j, false, change_f);
  ASSERT_EQ(r.error, "");
  ASSERT_TRUE(touched);
  EXPECT_EQ(entries(s.index)["top"].digest, b3sum(s.root / "top"));
  EXPECT_EQ(journal(s.index).size(), 1u);

  // When the replay after the walk cannot be trusted, no position is stored.
  touched = false;
  auto invalidate = [&](std::uint64_t, std::uint64_t bytes) {
    if (bytes > 0 && !touched) j.invalidate();
    touched = touched || bytes > 0;
    return true;
  };
  r = run(s, j, true, invalidate);
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(journal(s.index).empty());
}

TEST_F(Driver, AFullWalkCountsWhatIsMissing) {
  // A first walk of a source holding only "top", deleted once its row is taken: only the replay after the walk
  // sees it gone.
  fs::remove_all(s.root / "a");
  bool removed = false;
  auto remove_top = [&](std::uint64_t, std::uint64_t bytes) {
    if (bytes > 0 && !removed && fs::remove(s.root / "top")) {
      j.change("top");
      removed = true;
    }
    return true;
  };
  auto r = run(s, j, false, remove_top);
  ASSERT_EQ(r.error, "");
  ASSERT_TRUE(removed);
  EXPECT_EQ(r.result->counters.added, 1u);
  EXPECT_EQ(r.result->counters.missing, 1u) << "deleted while the first walk ran";
  EXPECT_EQ(entries(s.index)["top"].seen, 0);

  // A full rescan of an index with rows: what is gone since is missing.
  write_file(s.root / "one", "1");
  write_file(s.root / "two", "2");
  ASSERT_EQ(run(s, j, true).error, "");
  fs::remove(s.root / "one");
  r = run(s, j, true);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.result->counters.missing, 2u) << "top and one";
  EXPECT_EQ(r.result->counters.unchanged, 1u);
}

TEST_F(Driver, EarlierProblemsAreRetriedButLinksAreNot) {
  fs::create_symlink("top", s.root / "link");
  ASSERT_EQ(run(s, j).error, "");
  sql(s.index, "INSERT INTO skipped VALUES ('a/x', 'sourceDenied'); UPDATE entries SET seen = 2 WHERE path = 'a/x'");
  auto r = run(s, j);
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.incremental());
  EXPECT_EQ(skipped(s.index), (std::map<std::string, std::string>{{"link", "sourceLink"}}));
  EXPECT_EQ(entries(s.index)["a/x"].seen, 1);
  EXPECT_EQ(r.result->counters.unchanged, 1u);
  EXPECT_EQ(r.result->counters.skipped, 1u);

  sql(s.index, "INSERT INTO skipped VALUES ('../escape', 'readFailed')");
  EXPECT_EQ(run(s, j).error, "changed") << "a retry path outside the source";
}

TEST_F(Driver, AFolderAndItsContentsAreWalkedOnce) {
  ASSERT_EQ(run(s, j).error, "");
  j.change("a/b/y");
  j.change("a");
  j.change("a/x");
  auto r = run(s, j);
  ASSERT_TRUE(r.incremental());
  EXPECT_EQ(r.result->counters.unchanged, 4u);  // a, a/x, a/b, a/b/y, each once
  EXPECT_EQ(r.result->counters.changed + r.result->counters.added, 0u);

  fs::remove_all(s.root / "a");
  j.change("a");
  r = run(s, j);
  ASSERT_TRUE(r.incremental());
  EXPECT_EQ(r.result->counters.missing, 4u);
  auto rows = entries(s.index);
  EXPECT_EQ(rows.size(), 5u) << "nothing is deleted from entries";
  EXPECT_EQ(rows["a/b/y"].seen, 0);
}

TEST_F(Driver, ChangedPathsThroughLinksAndFiles) {
  ASSERT_EQ(run(s, j).error, "");
  fs::remove_all(s.root / "a" / "b");
  fs::create_directory_symlink(s.root / "a", s.root / "a" / "b");  // a/b is now a link
  j.change("a/b/y");
  fs::remove_all(s.root / "top");
  fs::create_directory(s.root / "top");
  write_file(s.root / "top" / "in", "i");
  j.change("top/in");
  fs::remove(s.root / "a" / "x");
  write_file(s.root / "a" / "x", "file now");
  j.change("a/x/deeper");  // a prefix that is a file
  auto r = run(s, j);
  ASSERT_EQ(r.error, "");
  ASSERT_TRUE(r.incremental());
  EXPECT_EQ(skipped(s.index), (std::map<std::string, std::string>{{"a/b", "sourceLink"}, {"a/x/deeper", "sourceMissing"}}));
  EXPECT_TRUE(entries(s.index).contains("top/in"));
}

TEST_F(Driver, TooManyChangesFallBackToAFullWalk) {
  ASSERT_EQ(run(s, j).error, "");
  for (std::size_t i = 0; i < events::kMaxChanges; ++i) j.change("gone" + std::to_string(i));
  auto at_limit = run(s, j);
  EXPECT_TRUE(at_limit.incremental()) << "16,384 paths are replayed";

  for (std::size_t i = 0; i < events::kMaxChanges; ++i) j.change("gone" + std::to_string(i));
  sql(s.index, "INSERT INTO skipped VALUES ('retry', 'readFailed')");  // one more from the retry list
  EXPECT_FALSE(run(s, j).incremental());

  for (std::size_t i = 0; i <= events::kMaxChanges; ++i) j.change("gone" + std::to_string(i));
  EXPECT_FALSE(run(s, j).incremental()) << "16,385 paths are not";
}

TEST_F(Driver, ACancelAtAnyPointLeavesTheIndexAsItWas) {
  ASSERT_EQ(run(s, j).error, "");
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "incremental");
    write_file(s.root / "a" / "x", "changed again");
    write_file(s.root / "a" / "b" / "z", "new");
    j.change("a/x");
    j.change("a/b/z");
    const std::string start = read_bytes(s.index);
    int calls = 0;
    auto counted = run(s, j, full, [&](std::uint64_t, std::uint64_t) { return ++calls, true; });
    ASSERT_EQ(counted.error, "");
    ASSERT_GT(calls, 3);
    write_file(s.index, start);  // back to the state before the complete scan
    for (int k = 1; k <= calls; ++k) {
      int n = 0;
      auto r = run(s, j, full, [&](std::uint64_t, std::uint64_t) { return ++n < k; });
      ASSERT_EQ(r.error, "cancelled") << "call " << k;
      ASSERT_TRUE(read_bytes(s.index) == start) << "cancel at call " << k << " changed the index";
    }
    ASSERT_EQ(run(s, j, full).error, "");
  }
}

TEST_F(Driver, ALargeWalkCountsAndCancelsLikeASmallOne) {
  // Enough entries that the index is written from a thread of its own, and files large enough for chunks.
  for (int d = 0; d < 30; ++d) {
    fs::create_directories(s.root / "many" / std::to_string(d));
    for (int f = 0; f < 100; ++f) write_file(s.root / "many" / std::to_string(d) / std::to_string(f), std::to_string(f));
  }
  for (int i = 0; i < 3; ++i) write_file(s.root / ("big" + std::to_string(i)), pattern(3 * 1048576 + 5, i));
  auto first = run(s, j, true);
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.result->counters.added, 5u + 31 + 3000 + 3);
  EXPECT_EQ(entries(s.index)["big1"].digest, b3sum(s.root / "big1"));

  write_file(s.root / "many" / "7" / "7", "changed");
  const std::string start = read_bytes(s.index);
  std::uint64_t calls = 0, last_bytes = 0;
  bool monotonic = true;
  auto again = run(s, j, true, [&](std::uint64_t, std::uint64_t bytes) {
    monotonic = monotonic && bytes >= last_bytes;
    last_bytes = bytes;
    return ++calls, true;
  });
  ASSERT_EQ(again.error, "");
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(again.result->counters.changed, 1u);
  EXPECT_EQ(again.result->counters.unchanged, 5u + 31 + 2999 + 3);
  EXPECT_EQ(last_bytes, again.result->counters.bytes);

  write_file(s.index, start);
  for (std::uint64_t k : {calls / 3, calls / 2, calls - 1}) {
    std::uint64_t n = 0;
    auto r = run(s, j, true, [&](std::uint64_t, std::uint64_t) { return ++n < k; });
    ASSERT_EQ(r.error, "cancelled") << k;
    ASSERT_TRUE(read_bytes(s.index) == start) << "cancel at call " << k << " changed the index";
  }
}

TEST_F(Driver, AnUnreadableSourceFailsWithSourceDenied) {
  ASSERT_EQ(run(s, j).error, "");
  ::chmod(s.data.c_str(), 0777);
  ::chmod(s.index.c_str(), 0666);
  ::chmod(s.root.c_str(), 0);
  EXPECT_EQ(as_nobody([&] { return run(s, j).error == "sourceDenied" ? 0 : 1; }), 0);
  ::chmod(s.root.c_str(), 0755);
}

TEST_F(Driver, ASourceReplacedDuringTheScanFailsAndChangesNothing) {
  ASSERT_EQ(run(s, j).error, "");
  const std::string start = read_bytes(s.index);
  bool swapped = false;
  auto r = run(s, j, true, [&](std::uint64_t, std::uint64_t) {
    if (!swapped) {
      fs::rename(s.root, s.base / "moved");
      fs::create_directory(s.root);
      swapped = true;
    }
    return true;
  });
  EXPECT_EQ(r.error, "changed");
  EXPECT_TRUE(read_bytes(s.index) == start) << "the index changed";
}

TEST_F(Driver, MountedVolumesMustStayWhereTheyWere) {
  ASSERT_TRUE(private_mounts()) << "needs root or user namespaces to mount";
  const fs::path m = s.root / "a" / "m";
  fs::create_directory(m);
  ASSERT_EQ(::mount("kwtest", m.c_str(), "tmpfs", 0, nullptr), 0);
  write_file(m / "inside", "i");
  auto first = run(s, j);
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(mounts(s.index).size(), 1u);
  EXPECT_TRUE(journal(s.index).empty()) << "a foreign volume makes the journal untrusted";
  EXPECT_FALSE(run(s, j).incremental());

  const std::string start = read_bytes(s.index);
  // The volume moves away (so its device number stays taken) and another one takes its place.
  const fs::path parked = s.base / "parked";
  fs::create_directory(parked);
  ASSERT_EQ(::mount(m.c_str(), parked.c_str(), nullptr, MS_MOVE, nullptr), 0);
  EXPECT_EQ(run(s, j).error, "changed") << "the volume is gone";
  ASSERT_EQ(::mount("kwtest", m.c_str(), "tmpfs", 0, nullptr), 0);
  EXPECT_EQ(run(s, j).error, "changed") << "another volume at the same place";
  ASSERT_EQ(::umount(m.c_str()), 0);
  fs::remove(m);
  EXPECT_EQ(run(s, j).error, "sourceMissing");
  EXPECT_TRUE(read_bytes(s.index) == start) << "the index changed";
}

// The real inotify journal end to end.
TEST_F(Driver, SystemJournalMakesTheSecondScanIncremental) {
  auto& system = events::system();
  ASSERT_EQ(run(s, system).error, "");
  ASSERT_EQ(journal(s.index).size(), 1u);
  write_file(s.root / "a" / "b" / "y", "modified");
  write_file(s.root / "a" / "fresh", "new");
  auto r = run(s, system);
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.incremental());
  EXPECT_EQ(r.result->counters.changed, 1u);
  EXPECT_EQ(r.result->counters.added, 1u);
  EXPECT_EQ(entries(s.index)["a/b/y"].digest, b3sum(s.root / "a" / "b" / "y"));
}

TEST_F(Driver, AVolumeRootIsAlwaysWalkedInFull) {
  ASSERT_TRUE(private_mounts()) << "needs root or user namespaces to mount";
  ASSERT_EQ(::mount("kwtest", s.root.c_str(), "tmpfs", 0, nullptr), 0);
  write_file(s.root / "f", "x");
  auto& system = events::system();
  ASSERT_EQ(run(s, system).error, "");
  EXPECT_TRUE(journal(s.index).empty());
  EXPECT_FALSE(run(s, system).incremental());
}

}  // namespace
