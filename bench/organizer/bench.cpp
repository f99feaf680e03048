// The duplicate scan on a generated tree, for bench/organizer/run:
//   kw_bench_organizer tree DIR SMALL GROUPS COPIES BYTES   makes the tree (kept while its description matches)
//   kw_bench_organizer scan DIR GROUPS_FILE                 scans it and writes the groups found, one path a line,
//                                                           a blank line after each group
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apps/desktop/shell/organizer/scan/scan.hpp"

namespace fs = std::filesystem;

namespace {

// Deterministic bytes: a 64-bit generator seeded by `seed`.
void fill(std::string& out, std::size_t n, std::uint64_t seed) {
  out.resize(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(x >> (8 * k));
  }
}

// Beside the tree, not in it: every tool scans the tree.
fs::path marker(const fs::path& dir) {
  fs::path m = dir;
  m += ".done";
  return m;
}

// prefix, number, suffix: one name of the tree.
std::string named(const char* prefix, std::size_t n, const char* suffix = "") {
  std::string s(prefix);
  s += std::to_string(n);
  s += suffix;
  return s;
}

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Small files: 64 sizes from 512 bytes to 32 KiB, so every size repeats many times; one file in five shares its
// content with exactly one other. Large files: GROUPS groups of COPIES identical files.
int tree(const fs::path& dir, std::size_t small, std::size_t groups, std::size_t copies, std::uint64_t bytes) {
  std::ostringstream described;
  described << small << " " << groups << " " << copies << " " << bytes << " v1";
  const std::string description = described.str();
  {
    std::ifstream done(marker(dir));
    std::string line;
    if (std::getline(done, line) && line == description) return 0;
  }
  fs::remove_all(dir);
  std::string content;
  const std::size_t paired = small / 10;  // seeds shared by two files each
  for (std::size_t i = 0; i < small; ++i) {
    const std::uint64_t seed = i % 5 == 0 ? (i / 5) % paired : 1000000 + i;
    const std::size_t size = 512 * (1 + seed % 64);
    fill(content, size, seed);
    fs::path folder = dir / "small" / named("d", i / 1000);
    if (i % 1000 == 0) fs::create_directories(folder);
    write(folder / named("f", i, ".dat"), content);
  }
  for (std::size_t g = 0; g < groups; ++g) {
    fs::path folder = dir / "large" / named("g", g);
    fs::create_directories(folder);
    {
      std::ofstream out(folder / "c0.bin", std::ios::binary | std::ios::trunc);
      const std::size_t block = 4 << 20;
      for (std::uint64_t done = 0; done < bytes; done += block) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block, bytes - done));
        fill(content, n, 7000000 + g * 100000 + done / block);
        out.write(content.data(), static_cast<std::streamsize>(n));
      }
    }
    for (std::size_t c = 1; c < copies; ++c)
      fs::copy_file(folder / "c0.bin", folder / named("c", c, ".bin"), fs::copy_options::overwrite_existing);
  }
  std::ofstream(marker(dir)) << description << "\n";
  return 0;
}

int scan(const fs::path& dir, const fs::path& out) {
  char tmpl[] = "/tmp/kw-bench-organizer-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::atomic<std::uint8_t> control{0};
  // When the walk ended and sampling did, to within a progress interval.
  const auto start = std::chrono::steady_clock::now();
  double walked = 0, sampled = 0;
  organizer::scan::Context context(control, nullptr, [&](const organizer::scan::Progress& p) {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!p.verifying) walked = t;
    if (p.checked < p.count) sampled = t;
    return true;
  });
  auto report = organizer::scan::scan({fs::canonical(dir)}, true, organizer::Category::All, 0, tmpl, context);
  fs::remove_all(tmpl);
  if (!report) {
    std::fprintf(stderr, "scan failed: %s\n", std::string(report.error().code()).c_str());
    return 1;
  }
  std::ofstream groups(out);
  for (const auto& g : report->groups) {
    for (const auto& c : g) groups << c.path << "\n";
    groups << "\n";
  }
  std::fprintf(stderr, "%zu groups, %llu listed, %llu skipped; walk until about %.1f s, sampling until about %.1f s\n",
               report->groups.size(), static_cast<unsigned long long>(report->count),
               static_cast<unsigned long long>(report->skipped), walked, sampled);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 6 && a[0] == "tree")
    return tree(a[1], std::stoull(a[2]), std::stoull(a[3]), std::stoull(a[4]), std::stoull(a[5]));
  if (a.size() == 3 && a[0] == "scan") return scan(a[1], a[2]);
  std::fprintf(stderr, "usage: kw_bench_organizer tree DIR SMALL GROUPS COPIES BYTES | scan DIR GROUPS_FILE\n");
  return 2;
}
