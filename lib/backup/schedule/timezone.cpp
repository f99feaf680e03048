/*
 * Works out the zone name purely as text: no zone file is opened, so a returned name may still be
 * unknown to the zone database. An environment value, when set, decides alone, even if it yields
 * an empty name. Otherwise the link and then the text file are tried until one gives a name. The
 * public entry point only binds this lookup to the real environment and system paths.
 */
#include "backup/schedule/timezone.hpp"

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

namespace kw_backup {

namespace schedule {

namespace {

// "…/zoneinfo/Europe/Berlin" → "Europe/Berlin"; the "posix/" and "right/" variants name the same zone.
std::string below_zoneinfo(std::string_view p) {
  constexpr std::string_view mark = "zoneinfo/";
  // The last "zoneinfo/" counts, so a folder of that name higher up does not end up in the result.
  auto at = p.rfind(mark);
  if (at == std::string_view::npos) return {};
  p.remove_prefix(at + mark.size());
  for (std::string_view variant : {"posix/", "right/"}) {
    if (p.starts_with(variant)) p.remove_prefix(variant.size());
  }
  return std::string(p);
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  // e is the index of the last kept character, hence the + 1: in "  America/Chicago " b is 2 and e
  // is 16, giving 15 characters.
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string zone_name(const char* tz, const std::filesystem::path& localtime, const std::filesystem::path& timezone_file) {
  namespace fs = std::filesystem;
  if (tz != nullptr) {
    std::string_view v = tz;
    if (v.starts_with(':')) v.remove_prefix(1);
    if (v.empty()) return "UTC";  // glibc reads an empty TZ as UTC
    // A file path names a zone only below a zoneinfo folder.
    if (v.starts_with('/')) return below_zoneinfo(v);
    return std::string(v);
  }
  std::error_code ec;
  if (fs::is_symlink(localtime, ec)) {
    // The raw target comes before the resolved one: a dangling link still names its zone, and a
    // zone that is itself a link to another keeps its own name. Resolving helps when the first hop
    // lies outside zoneinfo.
    auto target = fs::read_symlink(localtime, ec);
    if (!ec) {
      if (auto z = below_zoneinfo(target.native()); !z.empty()) return z;
    }
    auto resolved = fs::canonical(localtime, ec);
    if (!ec) {
      if (auto z = below_zoneinfo(resolved.native()); !z.empty()) return z;
    }
  }
  std::ifstream in(timezone_file);
  std::string line;
  if (in && std::getline(in, line)) return trim(line);
  return {};
}

}  // namespace schedule

std::string timezone() { return schedule::zone_name(std::getenv("TZ"), "/etc/localtime", "/etc/timezone"); }

}  // namespace kw_backup
