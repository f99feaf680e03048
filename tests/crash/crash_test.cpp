// Crash consistency: backups of an evolving source tree, each in a child process that is killed with SIGKILL
// at a random point (by the clock from outside, or by itself at a random progress report), many times per
// backend within a time budget; then runs to completion and a check of everything the index, the target and
// the manifests must agree on.
//
//   KW_CRASH_SECONDS  budget of kills per backend (default 25; three times that for WebDAV, whose weak ETags
//                     make each batch's publishes and its manifest wait a second, twice for FTPS and S3, one and a
//                     half times for the device server)
//   KW_CRASH_SEED     seed of the tree and the kill points (default: fresh; printed, so a failure replays)
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "base/random.hpp"
#include "check.hpp"
#include "harness.hpp"
#include "tree.hpp"

extern char** environ;

namespace {

using kw_test_pipeline::Peer;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::stoull(v) : fallback;
}

std::uint64_t fresh_seed() {
  std::uint64_t s = 0;
  if (!kw_base::random::fill({reinterpret_cast<std::uint8_t*>(&s), sizeof s})) s = 1;
  return s >> 1;
}

struct Child {
  bool killed = false;
  int status = 0;
  long long ms = 0;
  std::map<std::string, long long> reports;  // per phase
};

class Crash : public ::testing::TestWithParam<Peer> {
 protected:
  // One run in a child process; killed after `delay` unless it ended first (0: never by the clock).
  Child spawn(const fs::path& config, const std::string& stop, std::chrono::milliseconds delay) {
    const fs::path stats = config.parent_path() / "stats";
    fs::remove(stats);
    const char* args[] = {KW_CRASH_CHILD, config.c_str(), stop.c_str(), stats.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, KW_CRASH_CHILD, nullptr, nullptr, const_cast<char**>(args), environ) != 0) {
      ADD_FAILURE() << "spawn " << KW_CRASH_CHILD;
      return {};
    }
    Child c;
    const auto deadline = Clock::now() + (delay.count() > 0 ? delay : std::chrono::minutes(5));
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (Clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    c.status = status;
    c.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    std::ifstream in(stats);
    in >> c.ms;
    std::string phase;
    long long n = 0;
    while (in >> phase >> n) c.reports[phase] = n;
    return c;
  }
};

TEST_P(Crash, KilledRunsLeaveWhatTheNextRunCompletes) {
  const Peer peer = GetParam();
  const std::uint64_t seed = env_number("KW_CRASH_SEED", fresh_seed());
  // Slow peers get more time and a smaller tree, so they too are killed many times (all still end before
  // WebDAV's share). FTP lists the folder before every upload; FTPS adds a TLS handshake per data connection.
  const bool ftp = peer == Peer::Ftp || peer == Peer::Ftps;
  const double factor = peer == Peer::Webdav                    ? 3.0
                        : (peer == Peer::Ftps || peer == Peer::S3) ? 2.0
                        : peer == Peer::Server                     ? 1.5
                                                                   : 1.0;
  const auto budget =
      std::chrono::milliseconds(static_cast<long long>(1000 * factor * env_number("KW_CRASH_SECONDS", 25)));
  const int files = peer == Peer::Webdav ? 15 : (peer == Peer::Server || ftp) ? 30 : 60;
  std::cout << "crash " << kw_test_pipeline::name_of(peer) << ": KW_CRASH_SEED=" << seed << std::endl;

  kw_test_pipeline::Harness h(peer, "crash");
  kw_crash::Tree tree(h.source, seed);
  tree.populate(files);
  const fs::path config = h.scratch / "config.json";
  {
    kw_base::json::Value c = kw_base::json::Value::object();
    c["peer"] = kw_test_pipeline::name_of(peer);
    c["folder"] = h.target.folder;
    c["local"] = h.target.local.string();
    c["device"] = h.target.device;
    c["task"] = h.task.id;
    c["target"] = h.task.target;
    c["destination"] = h.task.destination;
    c["source"] = h.task.source.string();
    c["index"] = h.index.string();
    std::ofstream(config) << c.dump();
  }

  // What an uninterrupted run did lately: where the kill points are drawn from. A kill by report picks a phase
  // first, so the few reports around a flush are hit as often as the many of an upload.
  std::map<std::string, long long> reports = {
      {"checking", 4}, {"upload", 4}, {"verify", 4}, {"published", 4}, {"manifest", 4}};
  long long ms = 2000;
  int kills = 0, completed = 0, failed = 0, rounds = 0;
  const auto end = Clock::now() + budget;
  while (Clock::now() < end) {
    ++rounds;
    if (rounds > 1) tree.evolve(static_cast<int>(tree.pick(1, files / 10)));
    Child c;
    const auto how = tree.pick(0, 9);
    if (how == 0) {
      c = spawn(config, "-", {});  // runs through, keeps the estimates current
    } else if (how <= 6) {
      auto phase = reports.begin();
      std::advance(phase, static_cast<long>(tree.pick(0, reports.size() - 1)));
      const auto n = tree.pick(1, static_cast<std::uint64_t>(phase->second));
      c = spawn(config, phase->first + " " + std::to_string(n), {});
    } else {
      c = spawn(config, "-", std::chrono::milliseconds(tree.pick(1, static_cast<std::uint64_t>(ms + ms / 5))));
    }
    if (c.killed) {
      ++kills;
    } else if (WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) {
      ++completed;
      if (!c.reports.empty()) reports = c.reports;
      ms = std::max(50LL, c.ms);
    } else {
      ++failed;  // whatever a kill left, the next run must resume from it: the child said why on stderr
    }
  }

  // Two runs to completion on the last tree: the first finishes what the kills left, the second must find
  // nothing to do but succeed again.
  bool finished = true;
  for (int i = 0; i < 2 && finished; ++i) {
    Child c = spawn(config, "-", {});
    finished = WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0;
    EXPECT_TRUE(finished) << "final run " << i << " failed; replay with KW_CRASH_SEED=" << seed;
  }
  if (!finished) {
    auto q = h.db.prepare("SELECT path, state FROM pending WHERE state != 'queued'");
    while (q && q->step().value_or(false)) std::cout << "pending " << q->text(1) << " " << q->text(0) << "\n";
  }
  auto problems = kw_crash::check(h.task, h.index, h.target.view(h.scratch));
  for (const auto& p : problems) ADD_FAILURE() << p;
  EXPECT_TRUE(problems.empty()) << "replay with KW_CRASH_SEED=" << seed;
  EXPECT_GT(kills, 0);
  EXPECT_EQ(failed, 0) << "replay with KW_CRASH_SEED=" << seed;
  std::cout << "crash " << kw_test_pipeline::name_of(peer) << ": " << kills << " kills, " << completed << " completed, "
            << failed << " failed, " << rounds << " rounds, " << h.count("SELECT count(*) FROM versions") << " versions"
            << std::endl;
  RecordProperty("kills", kills);
  RecordProperty("seed", std::to_string(seed));
}

INSTANTIATE_TEST_SUITE_P(Peers, Crash, ::testing::ValuesIn(kw_test_pipeline::kEveryPeer),
                         [](const auto& info) { return kw_test_pipeline::name_of(info.param); });

}  // namespace
