// Smart folders, for bench/smart/run:
//   kw_bench_smart preview DIR ENTRIES      an index of ENTRIES backed-up files in DIR (kept while its size
//                                           matches), then the preview's candidate query at offsets 0 and
//                                           ENTRIES/2: milliseconds of each (median of 3)
//   kw_bench_smart release DIR ENV FOLDER FILES MB
//                                           FILES files of MB MB backed up to the SFTP peer described by the env
//                                           file ENV (folder FOLDER below its root), then released in one manual
//                                           release: seconds per stage and overall
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "backup/cleanup/cleanup.hpp"
#include "backup/pipeline/tables.hpp"
#include "backup/smart/smart.hpp"
#include "backup/workspace.hpp"
#include "engine/scan/bind.hpp"

namespace fs = std::filesystem;
namespace ks = kw_backup::smart;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kw_bench_smart: %s\n", what.c_str());
  std::exit(1);
}

// The ids are constants, so a kept index from an earlier run is opened with the same task it was
// bound to.
kw_backup::Task bench_task(const fs::path& source) {
  namespace retention = kw_engine::retention;
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto t = kw_backup::Task{.id = id,
                         .name = "bench",
                         .source = source,
                         .target = "fedcba9876543210fedcba9876543210",
                         .destination = "data/0011223344556677/" + id,
                         .retention = {retention::OnDelete::keep(), retention::OnChange::All}};
  t.run_id = 1;
  return t;
}

// Builds the index once per entry count, then times the candidate query on it. Building isn't part
// of the printed times.
int preview(const fs::path& dir, std::uint64_t n) {
  // The count is part of the marker's name: after a run with 1000 entries, one with 2000 finds no
  // marker, clears the folder and builds anew.
  const fs::path file = dir / "index.sqlite", marker = dir / ("entries-" + std::to_string(n));
  auto t = bench_task(dir / "source");
  if (!fs::exists(marker)) {
    fs::remove_all(dir);
    fs::create_directories(dir / "source");
    auto bound = kw_engine::scan::bind_source(dir / "source", file);
    if (!bound) die("bind_source");
    // A reference into `bound`, so it is valid only inside this block. The timed queries use a
    // connection opened afterwards.
    auto& db = bound->db;
    // The tables must be in place before the inserts below, and each of these steps has to succeed
    // for the index to be usable.
    if (!kw_backup::pipeline::initialize(db, t.id, t.target)) die("initialize");
    if (!kw_backup::pipeline::check_binding(db, t)) die("check_binding");
    if (!ks::initialize(db, t)) die("smart tables");
    // One transaction around all inserts; otherwise SQLite would commit each row by itself, which
    // is far slower for large counts.
    if (!db.exec("BEGIN")) die("begin");
    std::vector<std::uint8_t> digest(32);
    for (std::uint64_t i = 0; i < n; ++i) {
      char name[48];
      // Spreads the files over 1000 folders: entry 12345 becomes d345/f0012345.dat. The full
      // number in the name keeps paths unique.
      std::snprintf(name, sizeof name, "d%03llu/f%07llu.dat", (unsigned long long)(i % 1000), (unsigned long long)i);
      // Writes the number into the first 8 bytes, lowest byte first, so each file has its own
      // digest: 258 gives 2, 1, 0 and so on. The other 24 bytes stay zero.
      for (int k = 0; k < 8; ++k) digest[k] = static_cast<std::uint8_t>(i >> (8 * k));
      // The path is bound to ?1 by the query call itself, so the binds that follow start at 2.
      // Mode 420 is decimal for octal 0644.
      auto e = db.query("INSERT INTO entries(path, digest, size, seen, mode, dirty, modified) VALUES (?1, ?2, ?3, 1, 420, 0, 1000000000)",
                        std::string(name));
      e->bind_blob(2, digest).bind(3, static_cast<std::int64_t>(1000 + i % 5000));
      if (!e->run()) die("entries");
      // Path, digest and size must equal those of the entry above, so that each file appears as
      // backed up in its present state. Sizes cycle from 1000 to 5999.
      auto v = db.query("INSERT INTO versions(path, number, digest, size, mode, timestamp, operation) VALUES (?1, 1, ?2, ?3, 420, 1, ?4)",
                        std::string(name));
      v->bind_blob(2, digest).bind(3, static_cast<std::int64_t>(1000 + i % 5000)).bind(4, "op" + std::to_string(i));
      if (!v->run()) die("versions");
    }
    if (!db.exec("COMMIT")) die("commit");
    // Written after the commit, so an interrupted build leaves no marker and is repeated. Only its
    // existence is tested later, not its content.
    std::ofstream(marker) << n;
  }
  auto db = kw_base::sqlite::Connection::open(file, kw_base::sqlite::Open::ReadWrite);
  if (!db) die("open");
  // The second offset lands in the middle of the entries, which shows what it costs to reach a
  // page deep in the list.
  for (std::uint64_t offset : {std::uint64_t{0}, n / 2}) {
    std::vector<double> times;
    ks::Preview p;
    for (int r = 0; r < 3; ++r) {
      auto start = Clock::now();
      auto got = ks::candidates(*db, t, 30, ks::Basis::Modified, offset, false, true);
      // Recorded before the result is checked and moved, so only the query is timed.
      times.push_back(ms_since(start));
      if (!got) die(std::string("candidates: ") + std::string(got.error().code()));
      p = std::move(*got);
    }
    // After sorting three times, index 1 is the median, which a slow first run can't shift.
    std::sort(times.begin(), times.end());
    std::printf("preview offset %llu: %.0f ms (total %llu, page %zu)\n", (unsigned long long)offset, times[1],
                (unsigned long long)p.total, p.files.size());
  }
  return 0;
}

// Splits each line at its first '=', so a value may hold further ones: A=b=c gives b=c for A.
// Lines without '=' are skipped, a repeated key keeps its last value, and quotes or spaces stay
// part of the text.
std::map<std::string, std::string> env_file(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Makes source files, backs them up, then releases them while two callbacks split the time into
// stages. Unlike preview it starts from an empty folder each time, since a release moves the
// source files away.
int release(const fs::path& dir, const fs::path& env_path, const std::string& folder, int files, int mb) {
  auto env = env_file(env_path);
  fs::remove_all(dir);
  fs::create_directories(dir / "src");
  ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  std::string block(1 << 20, '\0');
  for (int i = 0; i < files; ++i) {
    std::ofstream out(dir / "src" / ("f" + std::to_string(i) + ".bin"), std::ios::binary);
    for (int m = 0; m < mb; ++m) {
      // Changing one byte in 64 is cheap and still makes the content vary with file and megabyte:
      // file 1, megabyte 2, position 64 gets 31 + 14 + 64 = 109.
      for (std::size_t k = 0; k < block.size(); k += 64) block[k] = static_cast<char>(i * 31 + m * 7 + k);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // Closed before the time is set, because a later flush of buffered data would set the
    // modification time to now.
    out.close();
    // The policy below goes by modification time, so the new files are given one that lies well in
    // the past.
    timespec t[2] = {{1577836800, 0}, {1577836800, 0}};
    ::utimensat(AT_FDCWD, (dir / "src" / ("f" + std::to_string(i) + ".bin")).c_str(), t, 0);
  }
  auto ws = kw_backup::Workspace::open(dir / "data");
  if (!ws) die("workspace");
  std::string target = *ws->id();
  // at() throws when the env file lacks a key, where operator[] would quietly give an empty value.
  // The target gets the workspace's own id, which the task is then created with.
  if (!ws->db().run("INSERT INTO targets VALUES (?1, 'bench', ?2, ?3, ?4, 1, NULL)", target,
                    "sftp://127.0.0.1/" + folder, std::stoi(env.at("SSHD_PORT")),
                    env.at("SSHD_USER") + "|" + env.at("SSHD_FINGERPRINT")))
    die("target row");
  const std::string password = env.at("SSHD_PASSWORD");
  // Returns the same password whatever it is asked for. It captures `password` by reference, so
  // that variable must outlive both the backup and the release.
  kw_backup::CredentialLoader loader = [&](std::string_view) -> kw_backup::Result<std::string> { return password; };
  auto task = ws->create_with_retention("bench", fs::canonical(dir / "src"), target, kw_backup::schedule::Manual{},
                                        {kw_engine::retention::OnDelete::keep(), kw_engine::retention::OnChange::All});
  if (!task) die("task");
  auto start = Clock::now();
  // The release reads the files back from the target, so this backup has to be complete first. It
  // is timed separately from the release.
  auto run = ws->run_controlled(*task, {}, loader, [](const kw_backup::Progress&) -> kw_backup::Result<void> { return {}; });
  if (!run) die(std::string("backup: ") + std::string(run.error().code()));
  std::printf("backup of %d x %d MB: %.2f s\n", files, mb, ms_since(start) / 1000);
  ks::Policy policy{ks::Basis::Modified, 30, false, 7, 0, std::nullopt};
  auto page = ws->smart_preview(*task, 30, ks::Basis::Modified, 0, false);
  // The token of this preview goes into the policy call and again into the release request, and
  // the released paths come from the same page.
  if (!page || !ws->set_smart_policy(*task, policy, page->token)) die("policy");
  std::vector<std::string> selected;
  // Only the files on this one page are selected, so the count printed for the release can be
  // lower than FILES.
  for (auto& c : page->files) selected.push_back(c.path);

  // Stages, by where the release calls back: up to the removal check (checked paths, two looks, read-back from
  // the target, local digest, publish), the removal check itself, the final look, the move to the Trash.
  double checks = 0, final_look = 0, trash = 0;
  // The end of the last measured stage. Each callback books the time since then to its own stage
  // and moves the mark on: calls at 900 and 950 ms with a 10 ms move give 900, 50 and 10.
  auto mark = Clock::now();
  start = mark;
  auto result = ws->smart_release(
      *task, ks::ReleaseRequest{page->token, selected, 0}, loader,
      [&](std::uint64_t) -> kw_backup::Result<void> {
        checks += ms_since(mark);
        mark = Clock::now();
        return {};
      },
      [&](const fs::path& p) -> kw_backup::Result<void> {
        final_look += ms_since(mark);
        // The move has its own clock, so creating the Trash folder and renaming don't count as
        // part of the final look.
        auto t0 = Clock::now();
        // The same move the application makes, without its GIO dependency here: a rename into the home Trash.
        fs::create_directories(dir / "share/Trash/files");
        std::error_code ec;
        // Source and Trash are both below `dir`, so a plain rename will normally do. Only the file
        // name is kept, which works because the source files all have different names.
        fs::rename(p, dir / "share/Trash/files" / p.filename(), ec);
        trash += ms_since(t0);
        mark = Clock::now();
        // A failed rename goes back to the release as an error instead of an exception, after its
        // time has been booked.
        if (ec) return kw_backup::fail(ec);
        return {};
      });
  const double total = ms_since(start);
  if (!result) die(std::string("release: ") + std::string(result.error().code()));
  std::printf("release of %zu files: %.2f s (%zu not released)\n", selected.size(), total / 1000, result->size());
  std::printf("  read back, local digest, publish: %.2f s\n", checks / 1000);
  std::printf("  final look: %.3f s\n", final_look / 1000);
  std::printf("  move to the Trash: %.3f s\n", trash / 1000);
  // Computed as the remainder, so the four stages add up to the total: 1000 ms with 900, 50 and 10
  // booked leaves 40.
  std::printf("  connections and bookkeeping: %.2f s\n", (total - checks - final_look - trash) / 1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // The program name is left out of `a`, so the sizes count the subcommand and its arguments.
  if (a.size() == 3 && a[0] == "preview") return preview(a[1], std::stoull(a[2]));
  if (a.size() == 6 && a[0] == "release") return release(a[1], a[2], a[3], std::stoi(a[4]), std::stoi(a[5]));
  std::fprintf(stderr, "usage: kw_bench_smart preview DIR ENTRIES | release DIR ENV FOLDER FILES MB\n");
  return 2;
}
