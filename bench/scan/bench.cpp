// Scan engine benchmarks, each run side by side with b3sum in the same invocation:
//   1. digest of one large file (hot cache) against `b3sum --num-threads 1`;
//   2. full walk of many small files plus some large ones against `find | xargs -P$(nproc) b3sum`, and the same
//      with 1 KiB files only (where the index and the walk cost most per byte);
//   3. incremental scan after touching some files against a full walk of the same tree.
// Usage: kw_bench_scan [--quick] [--dir FOLDER] [--only 1,2,2b,3]
//   (--quick: small data for a smoke run of a few seconds; --only: just the measures listed)
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string_view>
#include <string>
#include <thread>
#include <utility>

#include "bench/scan/tree.hpp"
#include "engine/events/events.hpp"
#include "engine/scan/scan.hpp"

namespace fs = std::filesystem;
using namespace kw_engine;
using Clock = std::chrono::steady_clock;

namespace {

// The defaults are the full-size run; main overwrites the sizes, counts and repeats when --quick
// is given. Every measure takes its shape from here.
struct Config {
  bool quick = false;
  fs::path dir;
  std::uint64_t one_file = 2ULL << 30;
  // The values follow the field order of TreeSpec: small files, large files, size of a large file,
  // size of a small file. So this is 200000 small files of mixed size plus 20 files of 100000000
  // bytes, and the fourth value of `tiny` below fixes each small file at 1024 bytes.
  bench_scan::TreeSpec full{200000, 20, 100000000};
  bench_scan::TreeSpec tiny{200000, 0, 0, 1024};
  bench_scan::TreeSpec incremental{100000, 0, 0};
  std::size_t touched = 100;
  int repeats = 3;
  std::set<std::string> only;  // empty: every measure

  // A name that no measure has is accepted and matches nothing, so `--only 4` prints just the
  // heading.
  bool wants(const std::string& measure) const { return only.empty() || only.contains(measure); }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The best of `n` runs of each, taken in turns so that both meet the same machine: the figures least disturbed by
// the rest of it.
std::pair<double, double> best_of_each(int n, const std::function<void()>& a, const std::function<void()>& b) {
  // The start value lies far above a real time, so the first run replaces it; with `n` at 0 it
  // would be returned as it is.
  double best_a = 1e300, best_b = 1e300;
  for (int i = 0; i < n; ++i) {
    // The pairs hold pointers, so the loop writes into best_a and best_b themselves and not into
    // copies. Within each round `a` runs before `b`.
    for (auto [body, best] : {std::pair{&a, &best_a}, std::pair{&b, &best_b}}) {
      auto t0 = Clock::now();
      (*body)();
      *best = std::min(*best, seconds(Clock::now() - t0));
    }
  }
  return {best_a, best_b};
}

// The best of `n` runs: the figure least disturbed by the rest of the machine.
double best_of(int n, const std::function<void()>& body) {
  double best = 1e300;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    body();
    best = std::min(best, seconds(Clock::now() - t0));
  }
  return best;
}

// Stops the whole benchmark when a command fails, because the time of a failed command would still
// look like a result. For a pipeline the shell reports the status of its last command.
void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr, "command failed: {}\n", cmd);
    std::exit(1);
  }
}

// Being noreturn, it lets callers use the value of a result straight after the error check.
[[noreturn]] void fail(const std::string& what, const ScanError& e) {
  fmt::print(stderr, "{} failed: {}\n", what, e.code());
  std::exit(1);
}

// With `full` false the engine may still walk everything, as on a first scan; the `incremental`
// flag of the result tells which it was. The progress callback ignores its numbers and returns
// true each time, so it adds next to nothing to the measured time.
scan::ScanResult scan_once(const fs::path& root, const fs::path& index, bool full) {
  auto r = scan::discover_with_progress(root, index, full, [](std::uint64_t, std::uint64_t) { return true; });
  if (!r) fail("scan of " + root.string(), r.error());
  return *r;
}

void digest_one_file(const Config& c) {
  const fs::path file = c.dir / "one.bin";
  bench_scan::ensure_file(file, c.one_file);
  bench_scan::warm(file);
  // Taken once, outside the timed body, so the figure covers the digest alone.
  auto md = scan::metadata(file);
  if (!md) std::exit(1);
  auto ours = [&] {
    auto s = scan::signature(file, *md);
    if (!s) fail("digest", s.error());
  };
  ours();  // hot cache
  const double t_ours = best_of(c.repeats, ours);
  // This time includes starting a shell and a process for each run, which weighs more on the small
  // file of --quick than on the full-size one.
  const double t_b3 = best_of(c.repeats, [&] { shell("b3sum --num-threads 1 '" + file.string() + "' >/dev/null"); });
  // Rates use megabytes of 1000000 bytes while the title uses MiB: the default file is 2048 MiB
  // but 2147 MB.
  const double mb = static_cast<double>(c.one_file) / 1e6;
  fmt::print("1. digest of one {:.0f} MiB file (hot cache)\n", static_cast<double>(c.one_file) / (1 << 20));
  fmt::print("   ours                    {:8.3f} s  {:8.0f} MB/s\n", t_ours, mb / t_ours);
  fmt::print("   b3sum --num-threads 1   {:8.3f} s  {:8.0f} MB/s\n", t_b3, mb / t_b3);
  // Both sides handle the same bytes, so the speed ratio is the inverse ratio of the times: 1.0 s
  // for ours and 1.2 s for b3sum give 1.20.
  fmt::print("   ratio (speed ours/b3sum) {:.2f}   goal >= 0.95\n\n", t_b3 / t_ours);
}

void full_walk(const Config& c, const bench_scan::TreeSpec& shape, const std::string& name,
               const std::string& title) {
  // Quick trees get a folder of their own. Under a shared name ensure_tree would see another
  // description and rebuild the big tree after each smoke run.
  const fs::path tree = c.dir / (c.quick ? name + "-quick" : name);
  bench_scan::ensure_tree(tree, shape);
  const std::uint64_t bytes = bench_scan::warm(tree);
  const fs::path index = c.dir / (name + ".sqlite");
  scan::ScanResult last{};
  auto ours = [&] {
    // Without this the second run would find the entries of the first and no longer measure a
    // fresh index. The removal falls inside the timed body.
    fs::remove(index);
    // Overwritten by each run, so the counters and the database time printed below belong to the
    // last run, while t_ours is the best one.
    last = scan_once(tree, index, true);
  };
  ours();  // hot cache, tree under watch
  const unsigned cores = std::thread::hardware_concurrency();
  // The NUL separators of -print0 and -0 keep a path with spaces in one piece, and -P starts up to
  // one b3sum per core.
  const std::string cmd =
      fmt::format("find '{}' -type f -print0 | xargs -0 -P{} b3sum >/dev/null", tree.string(), cores);
  const auto [t_ours, t_b3] = best_of_each(c.repeats, ours, [&] { shell(cmd); });
  const auto& k = last.counters;
  // A fresh index should make these nearly all `added`; the sum holds whichever way the scan sorts
  // them.
  const double entries = static_cast<double>(k.added + k.changed + k.unchanged);
  // The index writes overlap with the readers, so this time can't be subtracted from the wall time
  // to get the cost of reading.
  const double db = seconds(last.database);
  fmt::print("{} ({:.2f} GB, {:.0f} entries)\n", title, static_cast<double>(bytes) / 1e9, entries);
  fmt::print("   ours (fresh index)      {:8.3f} s  {:8.0f} entries/s  {:8.0f} MB/s\n", t_ours, entries / t_ours,
             static_cast<double>(k.bytes) / 1e6 / t_ours);
  fmt::print("   of which SQLite         {:8.3f} s  ({:.0f}% of the wall time; the index writes run on their own\n"
             "                                      thread beside the readers, the commit after the walk)\n",
             db, 100 * db / t_ours);
  fmt::print("   find | xargs -P{} b3sum  {:8.3f} s  {:8.0f} files/s    {:8.0f} MB/s\n", cores, t_b3,
             static_cast<double>(shape.small_files + shape.large_files) / t_b3, static_cast<double>(bytes) / 1e6 / t_b3);
  fmt::print("   ratio (speed ours/b3sum) {:.2f}   goal >= 1.2\n\n", t_b3 / t_ours);
}

// Times scans that follow small changes against full walks of the same tree with the same index.
// The order matters: the first scan must fill the index before files are touched.
void incremental_scan(const Config& c) {
  const fs::path tree = c.dir / (c.quick ? "inc-quick" : "inc");
  bench_scan::ensure_tree(tree, c.incremental);
  bench_scan::warm(tree);
  const fs::path index = c.dir / "inc.sqlite";
  // An index left by an earlier run would make the first scan something other than a first scan.
  fs::remove(index);
  scan_once(tree, index, false);  // first scan: full, stores the journal position
  // With the default sizes the step is 100000 / 100 = 1000, so files 0, 1000, 2000 and so on are
  // touched, each in a different folder.
  const auto files = bench_scan::small_files(tree, c.incremental.small_files, c.touched);
  double t_inc = 1e300;
  scan::ScanResult inc{};
  for (int round = 0; round < c.repeats; ++round) {
    // One more byte per file changes both size and content in every round. The writes come before
    // the clock starts, so only the scan is timed.
    for (const auto& f : files) {
      FILE* out = std::fopen(f.c_str(), "ab");
      if (!out) std::exit(1);
      std::fputc('+', out);
      std::fclose(out);
    }
    auto t0 = Clock::now();
    inc = scan_once(tree, index, false);
    t_inc = std::min(t_inc, seconds(Clock::now() - t0));
    // A scan that fell back to a full walk would still give a plausible time, so the run stops
    // here and prints no ratio.
    if (!inc.incremental) {
      fmt::print(stderr, "the scan after touching files was not incremental\n");
      std::exit(1);
    }
  }
  // The index is kept here, unlike in full_walk, so these runs go over entries that are already
  // known.
  const double t_full = best_of(c.repeats, [&] { scan_once(tree, index, true); });
  fmt::print("3. incremental scan after touching {} files in a {}-file tree\n", files.size(),
             c.incremental.small_files);
  fmt::print("   incremental             {:8.3f} s  ({} changed)\n", t_inc, inc.counters.changed);
  fmt::print("   full walk               {:8.3f} s\n", t_full);
  fmt::print("   ratio (time inc/full)    {:.4f}   goal <= 0.05\n\n", t_inc / t_full);
}

}  // namespace

int main(int argc, char** argv) {
  Config c;
  const char* tmp = std::getenv("TMPDIR");
  // The default folder is the same in every run, which is what lets the trees be reused.
  c.dir = fs::path(tmp ? tmp : "/var/tmp") / "kw-bench-scan";
  for (int i = 1; i < argc; ++i) {
    // An option that lacks its value fails the `i + 1 < argc` test and ends in the usage message
    // with status 2.
    if (std::strcmp(argv[i], "--quick") == 0) {
      c.quick = true;
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      c.dir = argv[++i];
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      for (std::string_view list = argv[++i]; !list.empty();) {
        // Without a further comma find gives npos, which min turns into the rest of the list. For
        // "1,2b" the first pass adds "1" and drops two characters; the second adds "2b" and drops
        // both that are left, which ends the loop.
        const std::size_t comma = std::min(list.find(','), list.size());
        c.only.emplace(list.substr(0, comma));
        list.remove_prefix(std::min(comma + 1, list.size()));
      }
    } else {
      fmt::print(stderr, "usage: {} [--quick] [--dir FOLDER] [--only 1,2,2b,3]\n", argv[0]);
      return 2;
    }
  }
  // Applied after all arguments are read, so the place of --quick among them makes no difference.
  if (c.quick) {
    c.one_file = 64ULL << 20;
    c.full = {2000, 2, 10000000};
    c.tiny = {2000, 0, 0, 1024};
    c.incremental = {2000, 0, 0};
    c.touched = 20;
    c.repeats = 1;
  }
  fs::create_directories(c.dir);
  // canonical needs an existing path, so the folder is created first.
  c.dir = fs::canonical(c.dir);
  // Tried before any tree is made, so a missing tool shows at once and not after minutes of
  // writing files.
  if (std::system("b3sum --version >/dev/null 2>&1") != 0) {
    fmt::print(stderr, "b3sum is missing (Debian package b3sum)\n");
    return 1;
  }
  fmt::print("scan benchmarks in {} on {} cores{}\n\n", c.dir.string(), std::thread::hardware_concurrency(),
             c.quick ? " (quick)" : "");
  // Redirected output is buffered; flushing between measures shows the finished ones while the
  // next is running.
  std::fflush(stdout);
  if (c.wants("1")) digest_one_file(c);
  std::fflush(stdout);
  if (c.wants("2"))
    full_walk(c, c.full, "walk",
              fmt::format("2. full walk of {} small files + {} x {} MB", c.full.small_files, c.full.large_files,
                          c.full.large_size / 1000000));
  std::fflush(stdout);
  if (c.wants("2b"))
    full_walk(c, c.tiny, "walk-1k", fmt::format("2b. full walk of {} files of 1 KiB", c.tiny.small_files));
  std::fflush(stdout);
  if (c.wants("3")) incremental_scan(c);
  return 0;
}
