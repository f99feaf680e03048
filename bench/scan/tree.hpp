#pragma once
// Test trees for the scan benchmarks, made once and reused while their description matches.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench_scan {

struct TreeSpec {
  std::size_t small_files = 0;        // 1 KiB to 64 KiB each, 100 per folder, 10 folders per top folder
  std::size_t large_files = 0;
  std::uint64_t large_size = 0;
  std::uint64_t small_size = 0;       // 0: sizes spread over 1 KiB to 64 KiB; otherwise every small file this size
  std::string describe() const;
};

// Creates the tree at `dir` unless a tree of this description is already there.
void ensure_tree(const std::filesystem::path& dir, const TreeSpec& shape);
// One file of `size` bytes, kept when it already has that size.
void ensure_file(const std::filesystem::path& path, std::uint64_t size);
// `n` small files spread evenly over a tree of `total` small files.
std::vector<std::filesystem::path> small_files(const std::filesystem::path& dir, std::size_t total, std::size_t n);
// Reads the file, or every file below the folder, once so that the page cache holds it; the bytes read.
std::uint64_t warm(const std::filesystem::path& path);

}  // namespace bench_scan
