#pragma once
// The names of a "/"-separated relative path, one by one.
#include <string_view>
#include <vector>

namespace kw_base {

// The names between "/" in order, empty ones included: "a//b" gives "a", "", "b"; "a/" gives "a", ""; "" gives
// one empty name. Whether they are valid names is for the caller to check.
inline std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace kw_base
