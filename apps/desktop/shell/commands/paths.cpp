#include "apps/desktop/shell/commands/paths.hpp"

#include <string_view>
#include <vector>

namespace kw_shell::commands {

namespace {

// The root (as "/") and the components that count. A "." counts only where a relative path begins with it.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  const bool absolute = p.starts_with('/');
  if (absolute) out.emplace_back("/");
  bool first = true;
  while (!p.empty()) {
    const auto slash = p.find('/');
    const std::string_view part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (part.empty()) continue;
    if (part != "." || (first && !absolute)) out.push_back(part);
    first = false;
  }
  return out;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

}  // namespace kw_shell::commands
