// The Kelpwick side of bench/run: whole backup runs through run control, the scan engine alone, and the data
// sets (made by the scan benchmark's tree builder, so both benchmarks measure the same kind of tree).
//
//   kw_bench_backup tree DIR SMALL LARGE LARGE_BYTES [SMALL_BYTES]
//                                                      the tree of bench/scan (kept when it already matches);
//                                                      SMALL_BYTES gives every small file that one size
//   kw_bench_backup file PATH BYTES                    one file of that size
//   kw_bench_backup change DIR SMALL N                 appends to N of the tree's SMALL small files, spread evenly
//   kw_bench_backup digest FILE                        one content digest (scan::signature)
//   kw_bench_backup scan TREE INDEX                    a full scan into a fresh index
//   kw_bench_backup session WORKSPACE SOURCE NAME UNC PORT USER PASSWORD_FILE
//       one task in its own workspace, then one command per line on standard input:
//         run | full     a run (full: the scan walks everything) answered by
//                        "ok WALL CPU PEAK_KIB FILES BYTES INCREMENTAL ENTRIES" or "error CODE"
//         adopt          the state of a finished first backup, laid down without uploading (see adopt())
//       The process lives across runs, like the background agent: its change journal stays valid, so a run
//       after a run scans only what changed.
#include <fmt/core.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "backup/pipeline/tables.hpp"
#include "backup/workspace.hpp"
#include "bench/scan/tree.hpp"
#include "engine/scan/scan.hpp"
#include "protocol/names.hpp"

namespace fs = std::filesystem;
namespace ret = kw_engine::retention;
namespace sql = kw_base::sqlite;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "kw_bench_backup: {}\n", what);
  std::exit(1);
}

std::uint64_t number(const char* s) { return std::stoull(s); }

// Wall time, CPU time of every thread, and the peak resident size of one piece of work in this process. The
// peak is reset first (clear_refs 5), so a session's later runs are not charged with its first run's peak.
class Meter {
 public:
  Meter() {
    std::ofstream("/proc/self/clear_refs") << "5\n";
    ::getrusage(RUSAGE_SELF, &start_);
    t0_ = Clock::now();
  }
  std::string figures() const {
    const double wall = std::chrono::duration<double>(Clock::now() - t0_).count();
    rusage end{};
    ::getrusage(RUSAGE_SELF, &end);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    const double cpu = secs(end.ru_utime) - secs(start_.ru_utime) + secs(end.ru_stime) - secs(start_.ru_stime);
    return fmt::format("{:.3f} {:.3f} {}", wall, cpu, peak_kib());
  }

 private:
  static long peak_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
  }
  rusage start_{};
  Clock::time_point t0_;
};

int digest(const fs::path& file) {
  auto md = kw_engine::scan::metadata(file);
  if (!md) die("metadata of " + file.string());
  auto s = kw_engine::scan::signature(file, *md);
  if (!s) die(fmt::format("digest: {}", s.error().code()));
  return 0;
}

int scan(const fs::path& tree, const fs::path& index) {
  fs::remove(index);
  auto r = kw_engine::scan::discover_with_progress(tree, index, true, [](std::uint64_t, std::uint64_t) { return true; });
  if (!r) die(fmt::format("scan: {}", r.error().code()));
  const auto& k = r->counters;
  fmt::print("{} entries\n", k.added + k.changed + k.unchanged);
  return 0;
}

int change(const fs::path& dir, std::size_t total, std::size_t n) {
  for (const auto& f : bench_scan::small_files(dir, total, n)) {
    std::FILE* out = std::fopen(f.c_str(), "ab");
    if (!out) die("cannot change " + f.string());
    std::fputs("changed\n", out);
    std::fclose(out);
  }
  return 0;
}

// Lays down the state a finished first backup leaves, without uploading: the scan (in this process, so the
// change journal's position is valid for the next run), one stored version per entry, the names taken, and
// every entry clean. The caller copies the source into the target's data folder and makes the task's hidden
// folders there; answered by "adopted DESTINATION TASK ENTRIES".
void adopt(const fs::path& folder, const std::string& task) {
  auto ws = kw_backup::Workspace::open(folder);
  if (!ws) die(fmt::format("workspace: {}", ws.error().code()));
  auto t = ws->task(task);
  if (!t) die("task");
  auto r = kw_engine::scan::discover_with_progress(t->source, ws->index(task), false,
                                                   [](std::uint64_t, std::uint64_t) { return true; });
  if (!r) die(fmt::format("scan: {}", r.error().code()));
  auto db = sql::Connection::open(ws->index(task), sql::Open::ReadWrite);
  if (!db || !kw_backup::pipeline::check_binding(*db, *t)) die("index");
  auto tx = sql::Transaction::begin(*db);
  if (!tx) die("transaction");
  std::vector<std::string> paths;
  {
    auto q = db->prepare("SELECT path FROM entries WHERE seen = 1");
    if (!q) die("entries");
    while (q->step().value_or(false)) paths.push_back(q->text(0));
  }
  for (const auto& p : paths) {
    if (!db->run("INSERT OR IGNORE INTO names VALUES (?1, ?2)", kw_protocol::fold(p), p)) die("names");
  }
  if (!db->exec("INSERT INTO versions(path, number, digest, size, mode, timestamp, operation)\n"
                "  SELECT path, 1, digest, size, mode, unixepoch(), lower(hex(randomblob(16))) FROM entries\n"
                "  WHERE seen = 1;\n"
                "UPDATE entries SET dirty = 0;") ||
      !tx->commit()) {
    die("versions");
  }
  fmt::print("adopted {} {} {}\n", t->destination, task, paths.size());
  std::fflush(stdout);
}

int session(char** a) {
  const fs::path folder = a[0], source = fs::canonical(a[1]);
  kw_backup::Endpoint endpoint{a[2], a[3], static_cast<std::uint16_t>(std::stoi(a[4])), a[5]};
  std::string password;
  std::getline(std::ifstream(a[6]), password);

  std::string task;
  {
    auto ws = kw_backup::Workspace::open(folder);
    if (!ws) die(fmt::format("workspace: {}", ws.error().code()));
    auto target = *ws->id();
    // As a registered target that was checked: the run itself tests nothing more.
    if (!ws->db().run("INSERT INTO targets VALUES (?1, ?2, ?3, ?4, ?5, 1, NULL)", target, endpoint.name, endpoint.unc,
                      static_cast<int>(endpoint.port), endpoint.username) ||
        !ws->db().run("INSERT INTO protected_targets VALUES (?1)", target)) {
      die("target row");
    }
    auto id = ws->create_with_retention("bench", source, target, kw_backup::schedule::Manual{},
                                        ret::Retention{ret::OnDelete::keep(), ret::OnChange::All});
    if (!id) die(fmt::format("task: {}", id.error().code()));
    task = *id;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    if (line == "adopt") {
      adopt(folder, task);
      continue;
    }
    if (line != "run" && line != "full") die("unknown command " + line);
    kw_backup::Trigger trigger;
    if (line == "full") trigger.value = kw_backup::Trigger::Full{};
    Meter meter;
    auto ws = kw_backup::Workspace::open(folder);
    if (!ws) die(fmt::format("workspace: {}", ws.error().code()));
    auto r = ws->run_controlled(
        task, trigger, [&](std::string_view) -> kw_backup::Result<std::string> { return password; }, nullptr);
    if (!r) {
      fmt::print("error {}\n", r.error().code());
    } else {
      fmt::print("ok {} {} {} {} {}\n", meter.figures(), r->files, r->bytes, r->incremental ? 1 : 0,
                 r->scanned_entries);
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "tree" && (argc == 6 || argc == 7)) {
    const std::uint64_t small_size = argc == 7 ? number(argv[6]) : 0;
    bench_scan::ensure_tree(argv[2], {number(argv[3]), number(argv[4]), number(argv[5]), small_size});
    return 0;
  }
  if (cmd == "file" && argc == 4) {
    bench_scan::ensure_file(argv[2], number(argv[3]));
    return 0;
  }
  if (cmd == "change" && argc == 5) return change(argv[2], number(argv[3]), number(argv[4]));
  if (cmd == "digest" && argc == 3) return digest(argv[2]);
  if (cmd == "scan" && argc == 4) return scan(argv[2], argv[3]);
  if (cmd == "session" && argc == 9) return session(argv + 2);
  fmt::print(stderr, "usage: see the head of bench/backup/kw_bench_backup.cpp\n");
  return 2;
}
