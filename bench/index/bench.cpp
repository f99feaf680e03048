// Catalog query benchmarks over large indexes and catalogs:
//   1. Workspace::versions, first and last page of 1,000,000 versions (100,000 paths x 10), with an empty filter
//      and with a filter that matches nothing;
//   2. Workspace::tasks with 100 tasks x 10,000 runs, once with a clean run now and then and once with no clean
//      run at all (the success column then looks through every run of a task).
// Usage: kw_bench_index [--quick] [--dir FOLDER]   (--quick: a hundredth of the data, for a smoke run)
#include <stdlib.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "backup/pipeline/tables.hpp"
#include "backup/workspace.hpp"
#include "engine/scan/bind.hpp"

namespace fs = std::filesystem;
namespace sql = kw_base::sqlite;
using Clock = std::chrono::steady_clock;
using kw_backup::Workspace;

namespace {

// The defaults give 100,000 x 10 = 1,000,000 versions and 100 x 10,000 = 1,000,000 runs.
struct Config {
  bool quick = false;
  fs::path dir;
  int paths = 100000, per_path = 10;
  int tasks = 100, runs = 10000;
  int repeats = 5;
};

// Keeps the shortest of n timings, since other load on the machine can only lengthen one. With n
// at 0 the body is not run and 1e300 comes back.
double best_of(int n, const std::function<void()>& body) {
  double best = 1e300;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "kw_bench_index: {}\n", what);
  std::exit(1);
}

// Unwraps a result by moving its value out, or ends the program with the step's name. The two
// overloads below do the same for results without a value; they differ in how the error is read,
// code() for one and message for the other.
template <class T>
T must(std::expected<T, kw_backup::Error> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().code()));
  return std::move(*r);
}
void must(const kw_backup::Result<void>& r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().code()));
}
void must(const sql::Result<void>& r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().message));
}

const std::string kTask = "0123456789abcdef0123456789abcdef";
const std::string kTarget = "fedcba9876543210fedcba9876543210";

// ?1 is bound once and used twice, so a task's name equals its id.
void catalog_task(Workspace& ws, const std::string& id) {
  must(ws.db().run("INSERT INTO tasks(id, name, source, target) VALUES (?1, ?1, '/home/me', ?2)", id, kTarget),
       "task");
}

// An index at version 3 whose paths have `per_path` versions each, the highest one current.
void fill_index(Workspace& ws, const Config& c) {
  // The source folder stays empty: the rows are inserted straight into the index, so no million
  // files have to exist on disk.
  fs::create_directories(c.dir / "source");
  auto bound = kw_engine::scan::bind_source(c.dir / "source", ws.index(kTask));
  if (!bound) die("bind_source");
  auto& db = bound->db;
  must(kw_backup::pipeline::initialize(db, kTask, kTarget), "initialize");
  must(kw_backup::cleanup::migrate(db), "migrate");
  // One transaction around all the inserts; without it SQLite would commit each row separately and
  // the build would take far longer.
  must(db.exec("BEGIN"), "begin");
  // The timestamp depends on the version number alone: version 10 of every path gets 1700000010.
  // With the defaults, each of the ten timestamps is therefore shared by 100,000 rows.
  const char* insert = R"(INSERT INTO versions(path, number, digest, size, mode, timestamp, operation, archived)
      VALUES (?1, ?2, randomblob(32), ?3, 420, 1700000000 + ?2, lower(hex(randomblob(16))), ?4))";
  for (int p = 0; p < c.paths; ++p) {
    // A hundred documents to a folder: p = 12345 becomes projects/folder0123/document-012345.txt.
    std::string path = fmt::format("projects/folder{:04}/document-{:06}.txt", p / 100, p);
    for (int n = 1; n <= c.per_path; ++n) {
      // archived is 1 for versions 1 to 9 and 0 for version 10 when per_path is 10.
      must(db.run(insert, path, n, 1000 + p, n < c.per_path), "insert version");
    }
  }
  must(db.exec("COMMIT"), "commit");
}

// Clears what an earlier call left and builds the runs anew, so main can call it once for each
// kind of history. The clearing and the filling share one transaction, opened here and committed
// at the end.
void fill_runs(Workspace& ws, const Config& c, bool any_clean) {
  must(ws.db().exec("BEGIN; DELETE FROM warnings; DELETE FROM runs; DELETE FROM tasks WHERE id != '" + kTask + "'"),
       "clear");
  // kTask survived the clearing, so counting from 1 adds c.tasks - 1 rows and makes c.tasks in
  // total.
  for (int t = 1; t < c.tasks; ++t) catalog_task(ws, fmt::format("{:032x}", t));
  // The ids are all collected before the first run is inserted, so the query is not being stepped
  // while the loop below writes.
  auto ids = ws.db().prepare("SELECT id FROM tasks");
  std::vector<std::string> tasks;
  while (ids && ids->step().value_or(false)) tasks.push_back(ids->text(0));
  // Counts on across tasks, so no two runs share a start time: the first starts at 1600000001, and
  // with 10,000 runs each the second task's first at 1600010001.
  std::int64_t started = 1600000000;
  for (const auto& task : tasks) {
    for (int r = 0; r < c.runs; ++r) {
      // With any_clean, runs 0, 7, 14 and so on fail; without it every run does.
      const bool failed = !any_clean || r % 7 == 0;
      must(ws.db().run("INSERT INTO runs(task, name, started, finished, error) VALUES (?1, 'n', ?2, ?2 + 60, ?3)", task,
                       ++started, failed ? std::optional<std::string>("connect") : std::nullopt),
           "run");
      // Runs 0, 5, 10 and so on also get a warning, whether they failed or not. That leaves 24 of
      // every 35 runs with neither an error nor a warning. last_insert_rowid() is the run just
      // inserted, so no other insert may come between the two statements.
      if (any_clean && r % 5 == 0) {
        must(ws.db().run("INSERT INTO warnings VALUES (?1, 2, 0, 0, ?1)", ws.db().last_insert_rowid()), "warning");
      }
    }
  }
  must(ws.db().exec("COMMIT"), "commit");
}

}  // namespace

int main(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--quick")) {
      c.quick = true;
    } else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) {
      // Takes the next argument as the folder; a --dir at the very end has none and falls through
      // to the usage message.
      c.dir = argv[++i];
    } else {
      die("usage: kw_bench_index [--quick] [--dir FOLDER]");
    }
  }
  // The path count and the runs per task shrink a hundredfold; versions per path and the number of
  // tasks stay, so 10,000 versions and 10,000 runs remain.
  if (c.quick) {
    c.paths = 1000;
    c.runs = 100;
    c.repeats = 2;
  }
  bool own_dir = c.dir.empty();
  if (own_dir) {
    // mkdtemp writes the folder's real name over the X characters, so it needs a writable string,
    // which is then taken as the path.
    std::string tmpl = (fs::temp_directory_path() / "kw-bench-index-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp");
    c.dir = tmpl;
  }
  auto ws = must(Workspace::open(c.dir / "data"), "open");
  must(ws.db().run("INSERT INTO targets VALUES (?1, 'NAS', '//nas/share', 445, 'me', 0, NULL)", kTarget), "target");
  catalog_task(ws, kTask);

  auto t0 = Clock::now();
  fill_index(ws, c);
  // Widened before multiplying, so the product is computed in 64 bits.
  const std::uint64_t total = static_cast<std::uint64_t>(c.paths) * c.per_path;
  fmt::print("index: {} versions ({} paths x {}) built in {:.1f} s\n", total, c.paths, c.per_path,
             std::chrono::duration<double>(Clock::now() - t0).count());

  // The offset at which exactly one full page is left. The subtraction is unsigned, so the total
  // must not be smaller than a page.
  const std::uint64_t last = total - Workspace::kPageSize;
  // The second filter is timed at the same two offsets; the row counts printed beside the times
  // show what each query returned.
  for (const char* filter : {"", "no such name"}) {
    std::size_t rows_first = 0, rows_last = 0;
    double first = best_of(c.repeats, [&] { rows_first = must(ws.versions(kTask, filter, 0), "versions").size(); });
    double end = best_of(c.repeats, [&] { rows_last = must(ws.versions(kTask, filter, last), "versions").size(); });
    fmt::print("versions filter \"{}\": first page {:.2f} ms ({} rows), last page (offset {}) {:.2f} ms ({} rows), "
               "last/first {:.1f}\n",
               filter, first * 1e3, rows_first, last, end * 1e3, rows_last, end / first);
  }

  // Each pass rebuilds the runs before timing; the build time is reported separately and is not
  // part of the query's figure.
  for (bool any_clean : {true, false}) {
    t0 = Clock::now();
    fill_runs(ws, c, any_clean);
    double fill = std::chrono::duration<double>(Clock::now() - t0).count();
    std::size_t n = 0;
    double took = best_of(c.repeats, [&] { n = must(ws.tasks(), "tasks").size(); });
    fmt::print("tasks: {} tasks x {} runs ({}; built in {:.1f} s): {:.2f} ms\n", n, c.runs,
               any_clean ? "clean runs among them" : "no clean run", fill, took * 1e3);
  }
  // Only a folder made here is deleted; one given with --dir stays, with its data.
  if (own_dir) fs::remove_all(c.dir);
  return 0;
}
