// The HTTP backend's loops for bench/http/run: one large upload or digest through `Direct`, and many small files
// in the orders a run can take. Prints one line: seconds, then mode-specific figures.
//
//   kw_bench_http upload  KIND URL FOLDER USER SECRET LOCAL REMOTE
//   kw_bench_http digest  KIND URL FOLDER USER SECRET REMOTE
//   kw_bench_http small   KIND URL FOLDER USER SECRET COUNT SIZE ORDER
//     ORDER: put (uploads only), each (upload, then read back, file by file), batch (all uploads, then all read
//     backs), publish (upload as a stage, then Direct::publish to its final name, file by file), staged (as a
//     backup run's batches: 64 stages uploaded, then published one by one).
// KW_CA_CERT must name the server's CA.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/blake3.hpp"
#include "base/encoding.hpp"
#include "storage/direct/direct.hpp"
#include "storage/direct/http/http.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kw_storage::LocalFile;
using kw_storage::direct::Direct;
namespace h = kw_storage::direct::http;

[[noreturn]] void fail(const std::string& what, const kw_storage::TransferError& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), std::string(e.code()).c_str());
  std::exit(1);
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

LocalFile content(std::size_t size, std::size_t seed) {
  auto f = LocalFile::temporary();
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  if (!f || !f->write_all(kw_base::encoding::bytes_of(bytes))) std::exit(1);
  return std::move(*f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: see bench.cpp\n");
    return 2;
  }
  const std::string mode = argv[1];
  auto http = h::Http::make(argv[2], argv[3], argv[4], argv[5], argv[6]);
  if (!http) fail("open", http.error());
  Direct direct(std::move(*http));

  if (mode == "upload" && argc == 9) {
    auto local = LocalFile::open_read(argv[7]);
    if (!local) return 1;
    auto start = Clock::now();
    if (auto r = direct.put(argv[8], *local); !r) fail("put", r.error());
    fmt::print("{:.3f}\n", since(start));
    return 0;
  }
  if (mode == "digest" && argc == 8) {
    const auto waits = h::weak_etag_waits();
    auto start = Clock::now();
    auto d = direct.digest(argv[7]);
    if (!d) fail("digest", d.error());
    if (!*d) return 1;
    fmt::print("{:.3f} {} {}\n", since(start), kw_base::blake3::to_hex(**d), h::weak_etag_waits() - waits);
    return 0;
  }
  if (mode == "small" && argc == 10) {
    const std::size_t count = std::stoul(argv[7]), size = std::stoul(argv[8]);
    const std::string order = argv[9];
    const auto waits = h::weak_etag_waits();
    const auto settled = h::settling_waited();
    auto read_back = [&](const std::string& name) {
      auto d = direct.digest(name);
      if (!d) fail("digest " + name, d.error());
      if (!*d) std::exit(1);
    };
    auto start = Clock::now();
    if (order == "staged") {
      // As a backup run sends a batch: its files' stages first, then each stage published under its name.
      constexpr std::size_t kBatch = 64;
      for (std::size_t from = 0; from < count; from += kBatch) {
        const std::size_t to = std::min(count, from + kBatch);
        std::vector<kw_base::blake3::Digest> digests;
        for (std::size_t i = from; i < to; ++i) {
          auto f = content(size, i);
          const std::string stage = fmt::format("{}-{:05}.stage", order, i);
          if (auto r = direct.put(stage, f); !r) fail("put " + stage, r.error());
          auto expected = kw_base::blake3::hash_file(fmt::format("/proc/self/fd/{}", f.fd()));
          if (!expected) return 1;
          digests.push_back(*expected);
        }
        for (std::size_t i = from; i < to; ++i) {
          const std::string name = fmt::format("{}-{:05}", order, i);
          if (auto r = direct.publish(name + ".stage", name, digests[i - from], std::nullopt); !r) {
            fail("publish " + name, r.error());
          }
        }
      }
    }
    for (std::size_t i = 0; order != "staged" && i < count; ++i) {
      auto f = content(size, i);
      const std::string name = fmt::format("{}-{:05}", order, i);
      if (order == "publish") {
        const std::string stage = name + ".stage";
        if (auto r = direct.put(stage, f); !r) fail("put " + stage, r.error());
        auto expected = kw_base::blake3::hash_file(fmt::format("/proc/self/fd/{}", f.fd()));
        if (!expected) return 1;
        if (auto r = direct.publish(stage, name, *expected, std::nullopt); !r) fail("publish " + name, r.error());
        continue;
      }
      if (auto r = direct.put(name, f); !r) fail("put " + name, r.error());
      if (order == "each") read_back(name);
    }
    if (order == "batch") {
      for (std::size_t i = 0; i < count; ++i) read_back(fmt::format("{}-{:05}", order, i));
    }
    const double seconds = since(start);
    const auto waited = h::weak_etag_waits() - waits;
    // seconds, files per second, weak-ETag waits, seconds spent waiting for fresh writes to settle (the waits
    // on weak ETags and those before reading a write of our own)
    fmt::print("{:.3f} {:.1f} {} {:.1f}\n", seconds, count / seconds, waited,
               std::chrono::duration<double>(h::settling_waited() - settled).count());
    return 0;
  }
  std::fprintf(stderr, "usage: see bench.cpp\n");
  return 2;
}
