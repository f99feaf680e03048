// The agent's progress hook, measured.
//
//   kw_agent_bench tree DIR COUNT                 COUNT files of 1 KiB, 1,000 to a folder
//   kw_agent_bench hook CALLS [sized]              the hook alone (no run control): ns per report, messages sent
//   kw_agent_bench run WORK SOURCE UNC PORT USER PASSWORD_FILE [bare]
//                                                  one first backup through the agent's run (with a channel), or
//                                                  with `bare` through run control with a hook that only counts
//
// `hook` prints  calls=<n> ns_per_call=<x> sent=<messages>
// `run` prints   seconds=<wall> files=<uploaded> calls=<reports> hook_ns=<mean ns in the hook> sent=<messages>
//                per_second=<messages per second of the run> reports_per_second=<reports per second>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "apps/desktop/shell/background/run.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class Quiet : public background::Host {
 public:
  void emit(std::string_view, const kw_base::json::Value&) override {}
  void exit(int) override {}
};

class Machine : public background::System {
 public:
  bool batteries(std::vector<background::Battery>& out) override {
    out.clear();
    return true;
  }
  std::unique_ptr<background::Awake> keep_awake(std::string_view, std::string_view) override { return nullptr; }
  bool notify(std::string_view, std::string_view) override { return true; }
};

double ns(Clock::duration d) { return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()); }

int tree(const fs::path& dir, int count) {
  const std::string kib(1024, 'k');
  for (int i = 0; i < count; ++i) {
    const fs::path p = dir / fmt::format("d{:03}", i / 1000) / fmt::format("f{:06}.txt", i);
    if (i % 1000 == 0) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << fmt::format("{:06}", i) << kib.substr(6);
  }
  return 0;
}

background::Services services(background::Runner runner, kw_backup::CredentialLoader credentials = {}) {
  return {.host = std::make_shared<Quiet>(), .system = std::make_shared<Machine>(),
          .credentials = std::move(credentials), .runner = std::move(runner), .clock = {}, .steady = {}};
}

// The reports of an upload of many small files, as the pipeline makes them: per file an upload, its
// verification and its publication. To SFTP none of them carries a file size; with `sized` the upload carries
// the file's size, as a transfer that reports its bytes does, which flips the size flag twice per file.
int hook(const fs::path& work, long calls, bool sized) {
  const kw_backup::Phase cycle[] = {kw_backup::Phase::Upload, kw_backup::Phase::Verify, kw_backup::Phase::Published};
  Clock::duration spent{};
  background::Runner runner = [&](kw_backup::Workspace&, std::string_view, const kw_backup::Trigger&,
                                  const kw_backup::CredentialLoader&, const kw_backup::ProgressHook& h) {
    kw_backup::Progress p;
    p.run_id = 1;
    const auto start = Clock::now();
    for (long i = 0; i < calls; ++i) {
      p.phase = cycle[i % 3];
      p.file_size = sized && p.phase == kw_backup::Phase::Upload ? 1024 : 0;
      p.done = static_cast<std::uint64_t>(i / 3);
      p.total = static_cast<std::uint64_t>(calls / 3);
      if (!h(p)) break;
    }
    spent = Clock::now() - start;
    return kw_backup::Result<kw_backup::Progress>(p);
  };
  background::Runtime rt(work, {}, services(runner));
  auto ws = kw_backup::Workspace::open(work);
  if (!ws) return 1;
  long sent = 0;
  background::run(rt, *ws, "none", {}, [&](const kw_base::json::Value&) { return ++sent, true; });
  fmt::print("calls={} ns_per_call={:.1f} sent={}{}\n", calls, ns(spent) / static_cast<double>(calls), sent,
             sized ? " (sizes reported)" : "");
  return 0;
}

int run(const fs::path& work, const fs::path& source, const std::string& unc, int port, const std::string& user,
        const fs::path& password_file, bool bare) {
  std::string password;
  std::getline(std::ifstream(password_file), password);
  auto ws = kw_backup::Workspace::open(work);
  if (!ws) return 1;
  const std::string target = *ws->id();
  if (!ws->db().run("INSERT INTO targets VALUES (?1, 'bench', ?2, ?3, ?4, 1, NULL)", target, unc, port, user)) return 1;
  auto task = ws->create_with_retention(
      "bench", source, target, kw_backup::schedule::Schedule{},
      kw_engine::retention::Retention{kw_engine::retention::OnDelete::keep(), kw_engine::retention::OnChange::All});
  if (!task) {
    std::cerr << "task: " << task.error().code() << "\n";
    return 1;
  }
  kw_backup::CredentialLoader credentials = [&](std::string_view) -> kw_backup::Result<std::string> { return password; };

  long calls = 0, sent = 0;
  Clock::duration in_hook{};
  const auto started = Clock::now();
  // Times the hook the agent hands to run control, from outside.
  background::Runner timed = [&](kw_backup::Workspace& w, std::string_view t, const kw_backup::Trigger& trigger,
                                 const kw_backup::CredentialLoader& c, const kw_backup::ProgressHook& h) {
    return w.run_controlled(t, trigger, c, [&](const kw_backup::Progress& p) {
      const auto s = Clock::now();
      auto r = h(p);
      in_hook += Clock::now() - s;
      // A line every 10,000 reports, so that a long run shows its rates while it goes.
      if (++calls % 10000 == 0) {
        fmt::print(stderr, "at {:.0f}s: done={} calls={} hook_ns={:.0f} sent={}\n", ns(s - started) / 1e9, p.done,
                   calls, ns(in_hook) / static_cast<double>(calls), sent);
      }
      return r;
    });
  };
  background::Runtime rt(work, {}, services(timed, credentials));
  const auto start = started;
  kw_backup::Result<kw_backup::Progress> result =
      bare ? ws->run_controlled(*task, {}, credentials, [&](const kw_backup::Progress&) -> kw_backup::Result<void> {
               ++calls;
               return {};
             })
           : background::run(rt, *ws, *task, {}, [&](const kw_base::json::Value&) { return ++sent, true; });
  const double seconds = ns(Clock::now() - start) / 1e9;
  if (!result) {
    std::cerr << "run: " << result.error().code() << "\n";
    return 1;
  }
  fmt::print("seconds={:.2f} files={} calls={} hook_ns={:.0f} sent={} per_second={:.1f} reports_per_second={:.0f}\n",
             seconds, result->files, calls, calls && !bare ? ns(in_hook) / static_cast<double>(calls) : 0.0, sent,
             static_cast<double>(sent) / seconds, static_cast<double>(calls) / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "tree" && argc == 4) return tree(argv[2], std::stoi(argv[3]));
  if (cmd == "hook" && (argc == 3 || argc == 4)) {
    const fs::path work = fs::temp_directory_path() / fmt::format("kw-agent-bench-{}", ::getpid());
    const int rc = hook(work, std::stol(argv[2]), argc == 4);
    fs::remove_all(work);
    return rc;
  }
  if (cmd == "run" && (argc == 8 || argc == 9)) {
    return run(argv[2], argv[3], argv[4], std::stoi(argv[5]), argv[6], argv[7], argc == 9);
  }
  std::cerr << "usage: kw_agent_bench tree DIR COUNT | hook CALLS | run WORK SOURCE UNC PORT USER PASSWORD_FILE [bare]\n";
  return 2;
}
