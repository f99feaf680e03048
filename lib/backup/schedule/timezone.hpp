#pragma once
// The IANA name of the system's time zone, read afresh on every call: glibc reads /etc/localtime once per
// process, so a zone change made while the application runs is only seen by looking again.
#include <filesystem>
#include <string>

namespace kw_backup {

// $TZ (a leading ":" and a file path up to "zoneinfo/" removed; set but empty means "UTC", as for glibc), else the target of
// /etc/localtime below "zoneinfo/", else the first line of /etc/timezone; "" when none of them names a zone.
std::string timezone();

namespace schedule {
// The same lookup with its inputs given, for tests. `tz` is the value of $TZ or null when it is unset.
std::string zone_name(const char* tz, const std::filesystem::path& localtime, const std::filesystem::path& timezone_file);
}  // namespace schedule

}  // namespace kw_backup
