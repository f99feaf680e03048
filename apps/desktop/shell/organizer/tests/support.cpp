#include "apps/desktop/shell/organizer/tests/support.hpp"

#include <fstream>

namespace organizer_test {

void put(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::string groups(const organizer::scan::Report& report, const std::filesystem::path& root) {
  std::string out;
  for (const auto& g : report.groups) {
    if (!out.empty()) out += "|";
    for (std::size_t i = 0; i < g.size(); ++i) {
      if (i) out += ",";
      out += std::filesystem::path(g[i].path).lexically_relative(root).generic_string();
    }
  }
  return out;
}

}  // namespace organizer_test
