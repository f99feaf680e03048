/*
 * Fills folders with repeatable pseudo-random files and reads them back into the page cache.
 * ensure_tree compares a marker beside the tree with the text of describe; if they differ, it
 * deletes the tree, writes the files and writes the marker last, so a build stopped while writing
 * files starts over. small_path alone decides where a small file lives, which lets small_files
 * name files without listing the folder. All contents are cut from one shared noise buffer.
 */
#include "bench/scan/tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace bench_scan {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kPerFolder = 100, kFoldersPerTop = 10;

// Built on the first call by a xorshift generator with a fixed start, so the bytes are the same in
// every run. The start must not be zero, since xorshift would then yield only zeros.
const std::vector<char>& noise() {
  static const std::vector<char> buf = [] {
    std::vector<char> b(1 << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (auto& c : b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    return b;
  }();
  return buf;
}

void write_all(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + p.string());
  const auto& n = noise();
  std::uint64_t done = 0;
  while (done < size) {
    // The offset stays below half the buffer and the length is at most half, so a piece never runs
    // past the end. Seed 1 starts at 7919; after 524288 bytes it moves on by 128.
    std::size_t off = static_cast<std::size_t>((seed * 7919 + done / 4096) % (n.size() / 2));
    std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, n.size() / 2));
    ssize_t w = ::write(fd, n.data() + off, len);
    // A write of 0 bytes counts as failure too, or the loop might never end. A short write is
    // fine: the next pass continues from `done`.
    if (w <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + p.string());
    }
    done += static_cast<std::uint64_t>(w);
  }
  ::close(fd);
}

// File 12345 is in folder 123, which gives d0012/e03/f045.bin.
fs::path small_path(const fs::path& dir, std::size_t i) {
  std::size_t folder = i / kPerFolder;
  return dir / fmt::format("d{:04}", folder / kFoldersPerTop) / fmt::format("e{:02}", folder % kFoldersPerTop) /
         fmt::format("f{:03}.bin", i % kPerFolder);
}

}  // namespace

// This text is the key for reuse: changing its format makes every existing tree be built again.
std::string TreeSpec::describe() const {
  if (small_size) return fmt::format("small={}x{} large={}x{}\n", small_files, small_size, large_files, large_size);
  return fmt::format("small={} large={}x{}\n", small_files, large_files, large_size);
}

void ensure_file(const fs::path& path, std::uint64_t size) {
  std::error_code ec;
  if (fs::file_size(path, ec) == size && !ec) return;
  fs::create_directories(path.parent_path());
  write_all(path, size, 1);
}

void ensure_tree(const fs::path& dir, const TreeSpec& shape) {
  // Kept next to the tree, not in it, so that scans don't count it.
  const fs::path marker = dir.parent_path() / (dir.filename().string() + ".done");
  {
    std::ifstream in(marker);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text == shape.describe() && fs::is_directory(dir)) return;
  }
  fmt::print("  making {} ({} small files, {} x {} MB) ...\n", dir.string(), shape.small_files, shape.large_files,
             shape.large_size / 1000000);
  std::fflush(stdout);
  fs::remove_all(dir);
  fs::remove(marker);
  std::uint64_t x = 12345;
  for (std::size_t i = 0; i < shape.small_files; ++i) {
    fs::path p = small_path(dir, i);
    if (i % kPerFolder == 0) fs::create_directories(p.parent_path());
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the high bits, as the low bits of such a generator repeat quickly. The remainder is 0
    // to 64512, so sizes run from 1024 to 65536.
    write_all(p, shape.small_size ? shape.small_size : 1024 + (x >> 33) % (65536 - 1024 + 1), i);
  }
  if (shape.large_files) fs::create_directories(dir / "large");
  for (std::size_t i = 0; i < shape.large_files; ++i)
    write_all(dir / "large" / fmt::format("big{:02}.bin", i), shape.large_size, 1000 + i);
  std::ofstream(marker) << shape.describe();
}

std::vector<fs::path> small_files(const fs::path& dir, std::size_t total, std::size_t n) {
  std::vector<fs::path> out;
  // For a total of 2000 and `n` 20 the step is 100. If `n` exceeds the total, the step is 1 and
  // fewer than `n` paths come back.
  const std::size_t step = n ? std::max<std::size_t>(total / n, 1) : 1;
  for (std::size_t i = 0; i < n && i * step < total; ++i) out.push_back(small_path(dir, i * step));
  return out;
}

std::uint64_t warm(const fs::path& path) {
  std::uint64_t total = 0;
  std::vector<char> buf(1 << 16);
  auto read_all = [&](const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that can't be opened is skipped, so the total counts only bytes really read.
    if (fd < 0) return;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::uint64_t>(n);
    ::close(fd);
  };
  if (fs::is_regular_file(path)) {
    read_all(path);
    return total;
  }
  for (auto& e : fs::recursive_directory_iterator(path))
    if (e.is_regular_file()) read_all(e.path());
  return total;
}

}  // namespace bench_scan
