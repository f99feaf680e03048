// One backup run in its own process, so the crash test can kill it anywhere: by the clock from outside, or by
// itself at the n-th progress report (which falls between any two steps of the pipeline).
//
//   kw_crash_child <config.json> <stop: "<phase> <n>" kills at the n-th report in that phase; "-" never> <stats>
//
// The config names the peer, the target folder, the task and the index. Exit 0 after a successful run, 1 with
// the error's code on stderr otherwise (also when it skipped a path for a reason of the target); the stats file gets the run's milliseconds, then one line per phase
// with the number of reports made in it.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "harness.hpp"

namespace {

using kw_test_pipeline::fs::path;

std::string slurp(const path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kw_crash_child CONFIG STOP_AFTER STATS\n");
    return 2;
  }
  auto config = kw_base::json::parse_strict(slurp(argv[1]));
  if (!config) return 2;
  std::string stop_phase;
  long long stop_at = 0;
  std::istringstream(argv[2]) >> stop_phase >> stop_at;

  kw_test_pipeline::Target target;
  target.peer = kw_test_pipeline::peer_named((*config)["peer"].get<std::string>());
  target.folder = (*config)["folder"].get<std::string>();
  target.local = (*config)["local"].get<std::string>();
  target.device = (*config)["device"].get<std::string>();
  kw_backup::Task task{.retention = {kw_engine::retention::OnDelete::keep(), kw_engine::retention::OnChange::All}};
  task.id = (*config)["task"].get<std::string>();
  task.target = (*config)["target"].get<std::string>();
  task.destination = (*config)["destination"].get<std::string>();
  task.source = (*config)["source"].get<std::string>();
  const path index = (*config)["index"].get<std::string>();

  std::map<std::string, long long> reports;
  const auto started = std::chrono::steady_clock::now();
  auto out =
      kw_test_pipeline::run_once(task, index, target, [&](const kw_backup::Progress& p) -> kw_backup::Result<void> {
        const std::string phase(kw_backup::name(p.phase));
        if (++reports[phase] == stop_at && phase == stop_phase) ::raise(SIGKILL);
        return {};
      });
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::ofstream stats(argv[3]);
  stats << ms << "\n";
  for (const auto& [phase, n] : reports) stats << phase << " " << n << "\n";
  if (!out.result) {
    const auto& e = out.result.error();
    std::string detail;
    if (auto* t = std::get_if<kw_storage::TransferError>(&e.detail());
        t && t->is(kw_storage::TransferError::Kind::Smb)) {
      detail = " (status " + std::to_string(t->smb.status) + " " + t->smb.what + ")";
    }
    const auto& last = out.reports.empty() ? kw_backup::Progress{} : out.reports.back();
    std::fprintf(stderr, "run failed: %s%s after a report in phase %s (%llu of %llu)\n", std::string(e.code()).c_str(),
                 detail.c_str(), std::string(kw_backup::name(last.phase)).c_str(),
                 static_cast<unsigned long long>(last.done), static_cast<unsigned long long>(last.total));
    return 1;
  }
  // A path the target would not take is skipped by a run, not a failure of it; here no such path exists, so a
  // skip of that kind can only mean that an interruption left the target or the index wrong.
  auto db = kw_base::sqlite::Connection::open(index, kw_base::sqlite::Open::ReadOnly);
  if (!db) return 1;
  auto q = db->prepare("SELECT path, code FROM skipped WHERE code IN ('conflict', 'transfer', 'invalid', 'checksum')");
  if (!q) return 1;
  bool clean = true;
  while (q->step().value_or(false)) {
    std::fprintf(stderr, "run skipped %s with %s\n", q->text(0).c_str(), q->text(1).c_str());
    clean = false;
  }
  return clean ? 0 : 1;
}
