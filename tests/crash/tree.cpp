#include "tree.hpp"

#include <algorithm>
#include <fstream>

namespace kw_crash {

namespace fs = std::filesystem;

std::uint64_t Tree::pick(std::uint64_t lo, std::uint64_t hi) {
  return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
}

// Lower case only, with a prefix that keeps every stem clear of device names: no two names fold alike.
std::string Tree::name(char kind) {
  static const char* const extra[] = {"", " x", "-\u00e9", "#1", " (2)"};
  std::string n(1, kind);
  for (auto len = pick(3, 8); len > 0; --len) n += static_cast<char>('a' + pick(0, 25));
  return n + extra[pick(0, 4)];
}

std::string Tree::content() {
  // Mostly small; now and then several SMB blocks, and over the device server's small-file limit.
  const auto roll = pick(0, 99);
  const std::size_t size = roll < 5 ? 0 : roll < 85 ? pick(1, 4096) : pick(65537, 300000);
  std::string s(size, '\0');
  const auto seed = pick(0, 255);
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((seed + i * 131 + (i >> 7)) & 0xff);
  return s;
}

void Tree::write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<fs::path> Tree::files() const {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> Tree::folders() const {
  std::vector<fs::path> out{root_};
  for (auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.is_directory()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Tree::populate(int files) {
  std::vector<fs::path> dirs{root_};
  for (int i = 0; i < 4; ++i) dirs.push_back(dirs[pick(0, dirs.size() - 1)] / name('d'));
  for (auto& d : dirs) fs::create_directories(d);
  for (int i = 0; i < files; ++i) write(dirs[pick(0, dirs.size() - 1)] / name('f'), content());
}

void Tree::evolve(int n) {
  for (int i = 0; i < n; ++i) {
    auto fl = files();
    auto dirs = folders();
    const auto op = pick(0, 9);
    if (fl.empty() || op <= 1) {  // add a file
      write(dirs[pick(0, dirs.size() - 1)] / name('f'), content());
      continue;
    }
    const fs::path f = fl[pick(0, fl.size() - 1)];
    switch (op) {
      case 2: {  // same size, other bytes
        std::string c = content();
        c.resize(fs::file_size(f), 'q');
        for (auto& ch : c) ch = static_cast<char>(ch ^ 0x5a);
        write(f, c);
        break;
      }
      case 3:
        write(f, content());
        break;
      case 4:
        fs::remove(f);
        break;
      case 5:
        fs::rename(f, dirs[pick(0, dirs.size() - 1)] / name('f'));
        break;
      case 6:
        fs::permissions(f, pick(0, 1) ? fs::perms(0600) : fs::perms(0644));
        break;
      case 7: {  // a folder becomes a file (the root stays)
        if (dirs.size() < 2) break;
        const fs::path d = dirs[pick(1, dirs.size() - 1)];
        fs::remove_all(d);
        write(d, content());
        break;
      }
      case 8: {  // a file becomes a folder with something in it
        fs::remove(f);
        fs::create_directory(f);
        write(f / name('f'), content());
        break;
      }
      default: {  // a new folder, or one removed
        if (pick(0, 1) == 0 || dirs.size() < 3) {
          fs::create_directories(dirs[pick(0, dirs.size() - 1)] / name('d'));
        } else {
          fs::remove_all(dirs[pick(1, dirs.size() - 1)]);
        }
      }
    }
  }
}

}  // namespace kw_crash
