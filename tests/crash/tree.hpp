#pragma once
// A source tree that evolves between runs, reproducibly from a seed: files added, changed (same size or not),
// deleted, renamed and re-moded, folders added and removed, folders replaced by files and files by folders.
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace kw_crash {

class Tree {
 public:
  Tree(std::filesystem::path root, std::uint64_t seed) : root_(std::move(root)), rng_(seed) {}

  // The starting tree: `files` files in a few folders, some of them large enough for several transfer blocks.
  void populate(int files);
  // `n` random changes.
  void evolve(int n);
  // A random number in [lo, hi] from the same stream (the test's kill points come from it too).
  std::uint64_t pick(std::uint64_t lo, std::uint64_t hi);

 private:
  std::string name(char kind);
  std::string content();
  std::vector<std::filesystem::path> files() const;
  std::vector<std::filesystem::path> folders() const;  // the root included
  void write(const std::filesystem::path& p, const std::string& bytes);

  std::filesystem::path root_;
  std::mt19937_64 rng_;
};

}  // namespace kw_crash
