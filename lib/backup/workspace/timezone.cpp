#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "backup/workspace.hpp"

namespace kw_backup {

namespace {
// "…/zoneinfo/Europe/Berlin" → "Europe/Berlin"; "" when the path does not lie below a zoneinfo folder.
std::string below_zoneinfo(const std::string& path) {
  static constexpr std::string_view kMark = "zoneinfo/";
  auto at = path.rfind(kMark);
  if (at == std::string::npos) return {};
  return path.substr(at + kMark.size());
}
}  // namespace

// Read afresh on every call: the C library caches the zone of /etc/localtime, and a change of time zone must
// reach the next schedule computation.
std::string timezone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string v = tz;
    if (v.front() == ':') v.erase(0, 1);
    if (!v.empty() && v.front() == '/') return below_zoneinfo(v);
    return v;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    auto name = below_zoneinfo(target.string());
    if (!name.empty()) return name;
  }
  std::ifstream in("/etc/timezone");
  std::string line;
  if (in && std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
  }
  return {};
}

}  // namespace kw_backup
