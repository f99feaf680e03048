// Whole backup runs of a large mixed tree, as run control makes them (scan, name checks, connect, pipeline), with
// the bytes this process received from the target over TCP: what verifying and resuming cost in reads.
//
//   kw_pipeline_bench tree DIR SMALL_COUNT LARGE_MIB...   a tree of SMALL_COUNT small files and one file per size
//   kw_pipeline_bench change DIR EVERY                    rewrites every EVERY-th file (path order), same size
//   kw_pipeline_bench run PEER WORK FOLDER SOURCE [full]  one run; the task and its index live in WORK
//   kw_pipeline_bench session WORK SOURCE                 reads "run PEER FOLDER [full]" and "change EVERY" lines
//                                                         from stdin: later runs of one process scan through the
//                                                         change journal, as the application's runs do
//
// A run reads the peer's env file through KW_PEER_DIR and prints
//   seconds=<whole run> scan=<until the name checks> received=<bytes> files=<uploaded> bytes=<uploaded bytes>
//   checked=<stored copies read back> incremental=<0|1>
#include <fmt/format.h>
#include <linux/tcp.h>  // its tcp_info has the byte counters
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void fill(std::mt19937_64& rng, std::string& s) {
  for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
    const std::uint64_t v = rng();
    std::copy_n(reinterpret_cast<const char*>(&v), 8, s.data() + i);
  }
}

int make_tree(const fs::path& dir, int small, const std::vector<std::uint64_t>& large_mib) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < small; ++i) {
    // 100 folders of 100 files; sizes from a few bytes to 64 KiB, a few up to 1 MiB.
    const fs::path p = dir / fmt::format("d{:03}", i / 100) / fmt::format("f{:05}.bin", i);
    fs::create_directories(p.parent_path());
    const std::uint64_t size = i % 50 == 0 ? rng() % (1 << 20) : rng() % 65536;
    std::string s(size, '\0');
    fill(rng, s);
    std::ofstream(p, std::ios::binary) << s;
  }
  std::string chunk(1 << 20, '\0');
  for (std::size_t k = 0; k < large_mib.size(); ++k) {
    std::ofstream out(dir / fmt::format("large{}.bin", k), std::ios::binary);
    for (std::uint64_t m = 0; m < large_mib[k]; ++m) {
      fill(rng, chunk);
      out << chunk;
    }
  }
  return 0;
}

int change(const fs::path& dir, std::size_t every) {
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::mt19937_64 rng(7);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < files.size(); i += every) {
    std::string s(fs::file_size(files[i]), '\0');
    fill(rng, s);
    std::ofstream(files[i], std::ios::binary | std::ios::trunc) << s;
    ++changed;
  }
  std::printf("changed=%zu of %zu\n", changed, files.size());
  std::fflush(stdout);
  return 0;
}

// Bytes received on every TCP socket this process holds open.
std::uint64_t received() {
  std::uint64_t total = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) total += info.tcpi_bytes_received;
  }
  return total;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int run(const std::string& peer, const fs::path& work, const std::string& folder, const fs::path& source,
        bool full) {
  kw_test_pipeline::Target target;
  target.peer = kw_test_pipeline::peer_named(peer);
  target.folder = folder;
  const fs::path root = target.peer == kw_test_pipeline::Peer::Sftp
                            ? kw_test_pipeline::fs::path(kw_test_support::peer_value("sshd", "SSHD_HOME"))
                            : kw_test_pipeline::fs::path(kw_test_support::peer_value("smb", "SMB_ROOT"));
  target.local = root / folder;
  const fs::path index = work / (peer + ".sqlite");
  const fs::path saved = work / (peer + ".task");
  kw_backup::Task task = kw_test_pipeline::new_task(fs::canonical(source));
  if (fs::exists(saved)) {
    std::istringstream in(slurp(saved));
    in >> task.id >> task.target >> task.destination;
  } else {
    kw_test_pipeline::create_index(task, index);
    std::ofstream(saved) << task.id << " " << task.target << " " << task.destination << "\n";
  }
  const auto start = Clock::now();
  Clock::time_point scanned = start;
  std::uint64_t bytes_in = 0;
  auto out = kw_test_pipeline::run_once(
      task, index, target,
      [&](const kw_backup::Progress& p) -> kw_backup::Result<void> {
        if (p.phase == kw_backup::Phase::Preflight && scanned == start) scanned = Clock::now();
        return {};
      },
      full, [&] { bytes_in = received(); });
  const std::chrono::duration<double> whole = Clock::now() - start, scan = scanned - start;
  if (!out.result) {
    std::fprintf(stderr, "run failed: %s\n", std::string(out.result.error().code()).c_str());
    return 1;
  }
  std::printf("seconds=%.2f scan=%.2f received=%llu files=%llu bytes=%llu checked=%llu incremental=%d\n",
              whole.count(), scan.count(), static_cast<unsigned long long>(bytes_in),
              static_cast<unsigned long long>(out.result->files), static_cast<unsigned long long>(out.result->bytes),
              static_cast<unsigned long long>(out.result->checked_files), out.result->incremental ? 1 : 0);
  std::fflush(stdout);
  return 0;
}

int session(const fs::path& work, const fs::path& source) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string what, a, b, c;
    in >> what >> a >> b >> c;
    int r = 2;
    if (what == "run") r = run(a, work, b, source, c == "full");
    if (what == "change") r = change(source, std::stoul(a));
    if (r != 0) {
      std::printf("failed\n");
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "tree" && argc >= 4) {
    std::vector<std::uint64_t> large;
    for (int i = 4; i < argc; ++i) large.push_back(std::stoull(argv[i]));
    return make_tree(argv[2], std::stoi(argv[3]), large);
  }
  if (what == "change" && argc == 4) return change(argv[2], std::stoul(argv[3]));
  if (what == "run" && (argc == 6 || argc == 7)) {
    return run(argv[2], argv[3], argv[4], argv[5], argc == 7 && std::string(argv[6]) == "full");
  }
  if (what == "session" && argc == 4) return session(argv[2], argv[3]);
  std::fprintf(stderr, "usage: see the head of bench/pipeline/bench.cpp\n");
  return 2;
}
