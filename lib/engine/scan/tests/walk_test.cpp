// The walk: what it records, what it leaves out and why, its digests and counters, and the batching walker.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "engine/scan/scan.hpp"
#include "engine/scan/writer.hpp"
#include "engine/scan/tests/support.hpp"
#include "tests/support/fault_env.hpp"

using namespace kw_engine::scan;
using namespace scan_test;

namespace {

// One full walk of the source, as the driver does it, in a transaction that is committed.
struct Walked {
  Counters counters;
  bool replayable = true;
  std::string error;  // code, empty on success
};

Walked walk_all(const Source& s, kw_base::Env& env = kw_base::Env::real()) {
  Walked w;
  auto b = bind_source(s.root, s.index);
  if (!b) return {{}, false, std::string(b.error().code())};
  EXPECT_TRUE(b->db.exec("BEGIN; DELETE FROM skipped; UPDATE entries SET seen = 0;"));
  ScanProgress progress;
  auto r = walk(b->db, b->root, b->root, w.counters, w.replayable, progress, nullptr, env);
  if (!r) w.error = r.error().code();
  EXPECT_TRUE(b->db.exec(r ? "COMMIT" : "ROLLBACK"));
  return w;
}

TEST(Walk, RecordsFilesAndFoldersWithTheDigestsOfB3sum) {
  auto s = make_source("walk");
  fs::create_directories(s.root / "d" / "e");
  const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 1048576, 1048577, 3 * 1048576 + 17};
  for (std::size_t i = 0; i < std::size(sizes); ++i)
    write_file(s.root / (i % 2 ? "d" : "d/e") / ("f" + std::to_string(sizes[i])), pattern(sizes[i], i));
  ::chmod((s.root / "d").c_str(), 0750);

  auto w = walk_all(s);
  ASSERT_EQ(w.error, "");
  auto rows = entries(s.index);
  EXPECT_EQ(rows.size(), std::size(sizes) + 2);
  EXPECT_FALSE(rows["d"].digest);
  EXPECT_EQ(rows["d"].mode, 0750);
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string rel = std::string(i % 2 ? "d" : "d/e") + "/f" + std::to_string(sizes[i]);
    ASSERT_TRUE(rows.contains(rel)) << rel;
    EXPECT_EQ(rows[rel].digest, b3sum(s.root / rel)) << rel;
    EXPECT_EQ(rows[rel].size, static_cast<std::int64_t>(sizes[i]));
    EXPECT_EQ(rows[rel].seen, 1);
  }
  std::uint64_t total = 0;
  for (auto n : sizes) total += n;
  EXPECT_EQ(w.counters.added, std::size(sizes) + 2);
  EXPECT_EQ(w.counters.bytes, total);
  EXPECT_TRUE(w.replayable);

  // Second walk: one file changed, one folder replaced by a file of the same name.
  write_file(s.root / "d" / "f1", "other");
  fs::remove_all(s.root / "d" / "e");
  write_file(s.root / "d" / "e", "now a file");
  auto again = walk_all(s);
  EXPECT_EQ(again.counters.changed, 2u);  // f1 and e (folder against file)
  EXPECT_EQ(again.counters.unchanged, 4u);
  EXPECT_EQ(again.counters.added, 0u);
  rows = entries(s.index);
  EXPECT_EQ(rows["d/e/f0"].seen, 0) << "rows of a vanished folder stay, unseen";
}

// A first walk fills an empty table in its own way (rows sorted per batch, the secondary indexes made once at the
// end); what it leaves must be what a walk row by row leaves, and one that fails must leave the schema whole.
TEST(Walk, AFirstWalkOfManyFilesLeavesTheRowsAndIndexesOfAnyOther) {
  auto s = make_source("first");
  constexpr int kFolders = 30, kFiles = 110;  // beyond what is written in place, so the writing thread runs
  for (int d = 0; d < kFolders; ++d) {
    fs::create_directories(s.root / ("d" + std::to_string(d)));
    for (int f = 0; f < kFiles; ++f)
      write_file(s.root / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), std::to_string(d * 1000 + f));
  }
  auto schema = [&] {
    auto b = bind_source(s.root, s.index);
    EXPECT_TRUE(b);
    auto q = b->db.prepare("SELECT name, sql FROM sqlite_schema WHERE tbl_name = 'entries' ORDER BY name");
    EXPECT_TRUE(q);
    auto rows = kw_base::sqlite::collect(*q, [](const kw_base::sqlite::Stmt& r) { return r.text(0) + ": " + r.text(1); });
    EXPECT_TRUE(rows);
    return *rows;
  };
  const auto before = schema();
  ASSERT_TRUE(std::ranges::any_of(before, [](const std::string& r) { return r.starts_with("changed_paths: "); }));

  // Cancelled halfway and rolled back: no row, the same schema.
  {
    auto b = bind_source(s.root, s.index);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->db.exec("BEGIN"));
    Counters counters;
    bool replayable = true;
    ScanProgress progress{[](std::uint64_t entries, std::uint64_t) { return entries < 2500; }};
    auto r = walk(b->db, b->root, b->root, counters, replayable, progress);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "cancelled");
    ASSERT_TRUE(b->db.exec("ROLLBACK"));
  }
  EXPECT_EQ(schema(), before);
  EXPECT_TRUE(entries(s.index).empty());

  auto w = walk_all(s);
  ASSERT_EQ(w.error, "");
  constexpr std::uint64_t kAll = kFolders * (kFiles + 1);
  EXPECT_EQ(w.counters.added, kAll);
  EXPECT_EQ(schema(), before);
  auto rows = entries(s.index);
  ASSERT_EQ(rows.size(), kAll);
  EXPECT_EQ(rows["d7/f42"].digest, b3sum(s.root / "d7" / "f42"));
  auto b = bind_source(s.root, s.index);
  ASSERT_TRUE(b);
  {
    auto check = b->db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    ASSERT_TRUE(check->step().value_or(false));
    EXPECT_EQ(check->text(0), "ok");
  }
  // The pipeline finds every new row through the index of changed paths.
  auto listed = b->db.scalar("SELECT count(*) FROM entries INDEXED BY changed_paths WHERE dirty = 1 AND seen = 1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::optional<std::int64_t>(kAll));

  // The next walk compares with those rows: nothing changed.
  auto again = walk_all(s);
  EXPECT_EQ(again.counters.unchanged, kAll);
  EXPECT_EQ(again.counters.added, 0u);
}

TEST(Walk, LeavesOutWhatItCannotTakeIn) {
  auto s = make_source("skip");
  write_file(s.root / "target", "t");
  fs::create_symlink("target", s.root / "link");
  fs::create_directory_symlink(s.root, s.root / "dirlink");
  ASSERT_EQ(::mkfifo((s.root / "fifo").c_str(), 0644), 0);
  fs::create_directories(s.root / "bad\xff" / "inner");
  write_file(s.root / "bad\xff" / "inner" / "f", "x");
  write_file(s.root / "ok\xc3\xa9", "x");

  auto w = walk_all(s);
  ASSERT_EQ(w.error, "");
  auto skip = skipped(s.index);
  EXPECT_EQ(skip, (std::map<std::string, std::string>{{"link", "sourceLink"},
                                                       {"dirlink", "sourceLink"},
                                                       {"fifo", "specialFile"},
                                                       {"\"bad\\xFF\"", "invalidName"}}));
  auto rows = entries(s.index);
  EXPECT_EQ(rows.size(), 2u);  // target and the UTF-8 name; nothing below the invalid folder
  EXPECT_TRUE(rows.contains("ok\xc3\xa9"));
  EXPECT_FALSE(w.replayable) << "an invalid name leaves the journal untrusted";
}

TEST(Walk, UnreadableEntriesAreSkippedAsDenied) {
  auto s = make_source("denied");
  fs::create_directories(s.root / "locked" / "deeper");
  write_file(s.root / "locked" / "deeper" / "f", "x");
  write_file(s.root / "secret", "x");
  write_file(s.root / "open", "x");
  ::chmod((s.root / "locked").c_str(), 0);
  ::chmod((s.root / "secret").c_str(), 0);
  ::chmod(s.data.c_str(), 0777);
  int status = as_nobody([&] { return walk_all(s).error.empty() ? 0 : 1; });
  ASSERT_EQ(status, 0);
  auto skip = skipped(s.index);
  EXPECT_EQ(skip, (std::map<std::string, std::string>{{"locked", "sourceDenied"}, {"secret", "sourceDenied"}}));
  auto rows = entries(s.index);
  EXPECT_FALSE(rows.contains("locked/deeper")) << "an unreadable folder is not descended into";
  EXPECT_EQ(rows["locked"].seen, 2);
  EXPECT_EQ(rows["open"].seen, 1);

  // The root itself unreadable fails the walk with the code of its error.
  ::chmod(s.root.c_str(), 0);
  EXPECT_EQ(as_nobody([&] {
              auto b = bind_source(s.root, s.index);
              if (!b) return 2;
              Counters c;
              bool rep = true;
              ScanProgress p;
              auto r = walk(b->db, b->root, b->root, c, rep, p);
              return !r && r.error().code() == "sourceDenied" ? 0 : 1;
            }),
            0);
  ::chmod(s.root.c_str(), 0755);
}

TEST(Walk, AFileTheSystemFailsOnIsSkippedAndTheWalkGoesOn) {
  // Failures no local folder produces on demand: an I/O error opening a file, a large file whose read fails
  // half way, a file gone between the listing and its examination.
  using kw_test_support::FaultEnv;
  auto s = make_source("faults");
  write_file(s.root / "broken", "x");
  write_file(s.root / "large", pattern(3 * 1048576));
  write_file(s.root / "gone", "x");
  write_file(s.root / "fine", "x");
  std::atomic<int> large_reads{0};
  FaultEnv env([&](FaultEnv::Call call, std::string_view path) -> std::optional<std::error_code> {
    using enum FaultEnv::Call;
    if (call == Open && path == (s.root / "broken").native()) return std::make_error_code(std::errc::io_error);
    if (call == Stat && path == (s.root / "gone").native())
      return std::make_error_code(std::errc::no_such_file_or_directory);
    if (call == Read && path == (s.root / "large").native() && ++large_reads == 20)
      return std::make_error_code(std::errc::io_error);
    return std::nullopt;
  });
  auto w = walk_all(s, env);
  ASSERT_EQ(w.error, "");
  EXPECT_EQ(skipped(s.index), (std::map<std::string, std::string>{
                                  {"broken", "readFailed"}, {"large", "readFailed"}, {"gone", "sourceMissing"}}));
  auto rows = entries(s.index);
  ASSERT_TRUE(rows.contains("fine"));
  EXPECT_EQ(rows["fine"].seen, 1);
}

TEST(Walk, HardLinksAndForeignVolumesLeaveTheJournalUntrusted) {
  // Before any reader thread exists: a mount namespace belongs to the threads that were there to share it.
  ASSERT_TRUE(private_mounts()) << "needs root or user namespaces to mount";
  auto s = make_source("links");
  write_file(s.root / "a", "x");
  auto w = walk_all(s);
  EXPECT_TRUE(w.replayable);
  fs::create_hard_link(s.root / "a", s.root / "b");
  w = walk_all(s);
  EXPECT_FALSE(w.replayable);
  EXPECT_TRUE(entries(s.index).contains("b")) << "a hard-linked file is still recorded";
  fs::remove(s.root / "b");

  fs::create_directories(s.root / "m");
  ASSERT_EQ(::mount("kwtest", (s.root / "m").c_str(), "tmpfs", 0, nullptr), 0);
  write_file(s.root / "m" / "inside", "y");
  w = walk_all(s);
  ASSERT_EQ(w.error, "");
  EXPECT_FALSE(w.replayable);
  auto m = mounts(s.index);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m["m"], identity(*metadata(s.root / "m")));
  EXPECT_TRUE(entries(s.index).contains("m/inside"));
  walk_all(s);
  EXPECT_EQ(mounts(s.index).size(), 1u) << "recorded once";
}

// A first scan inserts its rows several to a statement. Should one of them meet a row already written (a walk
// meets each path once, so only a fault could), the statement writes nothing and each row is stored on its own:
// none is lost, and the repeated one is compared like any other.
TEST(IndexWriter, RowsOfAFirstScanThatMeetARowAreStoredOneByOne) {
  auto s = make_source("writer");
  auto b = bind_source(s.root, s.index);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->db.exec("BEGIN"));
  Counters counters;
  auto row = [](std::string path, std::uint8_t content) {
    Signature sig;
    sig.size = 1;
    sig.digest.fill(content);
    sig.mode = 0644;
    return IndexWrite{IndexWrite::Kind::Store, std::move(path), {}, 0644, 1, 1, 1, std::move(sig), {}};
  };
  constexpr int kRows = 5000;  // past what is written in place, so the rows go through the writing thread
  {
    IndexWriter writer(b->db, counters);
    for (int i = 0; i < kRows; ++i) {
      writer.push(row(fmt::format("f{:05}", i), 1));
      // Among rows inserted together: one met again with the same content, one with another.
      if (i == 3000) writer.push(row("f03000", 1));
      if (i == 3100) writer.push(row("f03050", 2));
    }
    ASSERT_TRUE(writer.finish());
  }
  EXPECT_EQ(counters.added, static_cast<std::uint64_t>(kRows));
  EXPECT_EQ(counters.unchanged, 1u);
  EXPECT_EQ(counters.changed, 1u);
  auto count = b->db.scalar("SELECT count(*) FROM entries WHERE seen = 1");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->value_or(0), kRows);
  std::string twos;
  for (int i = 0; i < 32; ++i) twos += "02";
  auto changed = b->db.scalar("SELECT count(*) FROM entries WHERE path = 'f03050' AND hex(digest) = ?1", twos);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->value_or(0), 1);
}

TEST(Traversal, FewOpenHandlesSameEntries) {
  auto s = make_source("deep");
  fs::path p = s.root;
  for (int i = 0; i < 14; ++i) {
    write_file(p / ("f" + std::to_string(i)), "x");
    write_file(p / ("g" + std::to_string(i)), "x");
    p /= "d" + std::to_string(i);
    fs::create_directory(p);
  }
  auto list = [&](std::size_t max_open) {
    std::vector<std::string> out;
    Traversal t(s.root, false, max_open);
    while (auto item = t.next()) {
      auto* e = std::get_if<TraversalEntry>(&*item);
      EXPECT_TRUE(e);
      if (e) out.push_back(e->path);
    }
    return out;
  };
  auto many = list(10), few = list(2);
  EXPECT_EQ(many.size(), 14u * 3);
  EXPECT_EQ(many, few);
  // A folder comes before its contents: parents are yielded before children.
  std::set<std::string> seen;
  for (const auto& e : many) {
    EXPECT_TRUE(fs::path(e).parent_path() == s.root || seen.contains(fs::path(e).parent_path().string())) << e;
    seen.insert(e);
  }
}

// A background walk gives way to the user's work: its readers run below the process's CPU priority, as batch
// threads that never take the core of the thread that hands them work.
// Entries carry the folder they were listed from while the traversal has handles to spare: each one reaches
// its own file by name, and the handles held for entries not yet examined stay bounded.
TEST(Traversal, EntriesHoldTheirFolderWithinABoundedNumberOfHandles) {
  auto s = make_source("folders");
  constexpr std::size_t kMany = Traversal::kFolders + 20;
  for (std::size_t i = 0; i < kMany; ++i) {
    fs::create_directory(s.root / ("d" + std::to_string(i)));
    write_file(s.root / ("d" + std::to_string(i)) / "f", std::to_string(i));
  }
  auto open_descriptors = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), {}); };
  const auto before = open_descriptors();
  std::vector<TraversalEntry> held;  // every entry kept, as a walk far behind its traversal would
  {
    Traversal t(s.root, false);
    while (auto item = t.next()) held.push_back(std::get<TraversalEntry>(std::move(*item)));
  }
  ASSERT_EQ(held.size(), 2 * kMany);
  std::set<const Folder*> folders;
  std::size_t without = 0;
  for (const auto& e : held) {
    if (e.type != EntryType::Regular) continue;
    if (!e.folder) {
      ++without;
      continue;
    }
    folders.insert(e.folder.get());
    auto by_name = metadata_at(e.folder->fd, e.name());
    auto by_path = metadata(e.path);
    ASSERT_TRUE(by_name && by_path) << e.path;
    EXPECT_EQ(identity(*by_name), identity(*by_path)) << e.path;
  }
  EXPECT_LE(folders.size(), Traversal::kFolders);
  EXPECT_GE(without, kMany - Traversal::kFolders) << "the rest are reached by their paths";
  EXPECT_LE(open_descriptors() - before, static_cast<std::ptrdiff_t>(Traversal::kFolders));
  held.clear();
  EXPECT_EQ(open_descriptors(), before) << "the last entry of a folder closes it";
}

TEST(Readers, RunBelowTheProcesssPriority) {
  auto* pool = Readers::get();
  ASSERT_NE(pool, nullptr);
  // One job per reader plus one for the calling thread, which helps: all of them run at once.
  std::vector<std::pair<int, int>> seen(pool->size() + 1);  // (nice, scheduling policy)
  std::latch all(static_cast<std::ptrdiff_t>(seen.size()));
  const int own = ::getpriority(PRIO_PROCESS, 0);
  const int own_policy = ::sched_getscheduler(0);
  pool->run(seen.size(), [&](std::size_t i) {
    seen[i] = {::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))), ::sched_getscheduler(0)};
    all.arrive_and_wait();
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen.front(), std::pair(own, own_policy)) << "the calling thread keeps its priority";
  EXPECT_TRUE(std::all_of(seen.begin() + 1, seen.end(),
                          [&](auto s) { return s == std::pair(std::min(own + 10, 19), int(SCHED_BATCH)); }));
}

// Jobs queued faster than the readers wake, from several threads at once, all run: none is left in the queue
// while a reader sleeps.
TEST(Readers, EveryQueuedJobRuns) {
  Readers pool(4);
  constexpr int kThreads = 4, kJobs = 20000;
  std::atomic<int> ran{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&] {
      for (int i = 0; i < kJobs; ++i) {
        pool.submit([&] {
          if (ran.fetch_add(1) + 1 == kThreads * kJobs) ran.notify_all();
        });
        if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));  // let readers sleep
      }
    });
  for (auto& p : producers) p.join();
  for (int n; (n = ran.load()) != kThreads * kJobs;) ran.wait(n);
  EXPECT_EQ(ran.load(), kThreads * kJobs);
}

TEST(SourceWalk, BatchesOnThePoolInTraversalOrder) {
  auto s = make_source("batch");
  for (int i = 0; i < 100; ++i) write_file(s.root / ("f" + std::to_string(i)), "x");
  std::vector<std::string> order;
  {
    Traversal t(s.root, false);
    while (auto item = t.next()) order.push_back(std::get<TraversalEntry>(*item).path);
  }
  Readers pool(3);
  SourceWalk<std::thread::id> sw(Traversal(s.root, false), &pool);
  std::atomic<std::size_t> examined{0};
  auto check = [&](const TraversalEntry&) {
    // The first examination waits (briefly) for a second one to start: proof that the batch runs in parallel.
    if (examined.fetch_add(1) == 0)
      for (int i = 0; i < 2000 && examined.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::this_thread::get_id();
  };
  std::vector<std::string> out;
  std::vector<std::size_t> examined_when_handed;
  std::set<std::thread::id> threads;
  while (auto item = sw.next_checked(check)) {
    auto& c = std::get<SourceWalk<std::thread::id>::Checked>(*item);
    out.push_back(c.entry.path);
    threads.insert(c.result);
    examined_when_handed.push_back(examined.load());
  }
  EXPECT_EQ(out, order);
  EXPECT_GT(threads.size(), 1u);
  // A batch is examined whole before its first item is handed out: 64, then the remaining 36.
  ASSERT_EQ(examined_when_handed.size(), 100u);
  EXPECT_EQ(examined_when_handed[0], 64u);
  EXPECT_EQ(examined_when_handed[63], 64u);
  EXPECT_EQ(examined_when_handed[64], 100u);
}

}  // namespace
