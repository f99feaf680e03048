#pragma once
// Local wall-clock time: proleptic Gregorian dates as day numbers since 1970 and the rules of one time zone,
// read from the system's zone files (the data the C library and every other program here use).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw_backup::schedule {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

// Day numbers whose dates the schedules may use (about ±262,000 years around 1970).
inline constexpr std::int64_t first_day = -96465293;  // -262143-01-01
inline constexpr std::int64_t last_day = 95026236;    // 262142-12-31
inline bool representable(std::int64_t day) { return day >= first_day && day <= last_day; }

std::int64_t floor_div(std::int64_t a, std::int64_t b);
CivilDate civil(std::int64_t day);
std::int64_t day_number(CivilDate d);
unsigned days_in_month(std::int64_t year, unsigned month);
unsigned weekday(std::int64_t day);  // Monday 0 to Sunday 6

// A POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3"): the zone files' rule for times after their last transition.
struct PosixRule {
  struct Date {
    enum class Kind { Julian, Zero, Month } kind = Kind::Month;  // Jn, n, Mm.w.d
    unsigned n = 0, month = 0, week = 0, wday = 0;
    std::int64_t time = 7200;  // seconds after local midnight, may be negative or past a day
  };
  std::int64_t std_offset = 0;  // seconds east of UTC
  std::optional<std::int64_t> dst_offset;
  Date start, end;

  static std::optional<PosixRule> parse(std::string_view text);
  std::int64_t offset(std::int64_t instant) const;
  // The instants of the changes in `year`: (start of daylight time, end of daylight time).
  std::pair<std::int64_t, std::int64_t> changes(std::int64_t year) const;
};

class Zone {
 public:
  // The zone of that IANA name from the zone folder ($TZDIR, else /usr/share/zoneinfo); a name that is no
  // zone file is read as a POSIX TZ rule; anything else behaves as UTC, as for the C library.
  explicit Zone(const std::string& name);
  static std::optional<Zone> from_file(const std::filesystem::path& file);

  // UTC offset in seconds in force at an instant.
  std::int64_t offset(std::int64_t instant) const;

  // The instant at which local wall time `wall` (seconds of local time since 1970) occurs. Of two occurrences
  // (clocks set back) the later one; nothing when it falls into a gap (clocks set forward).
  std::optional<std::int64_t> resolve(std::int64_t wall) const;

 private:
  Zone() = default;
  bool load(std::string_view bytes);
  std::vector<std::int64_t> offsets_between(std::int64_t from, std::int64_t to) const;

  std::vector<std::int64_t> times_;    // transitions, ascending
  std::vector<std::int64_t> offsets_;  // offset from each transition on
  std::int64_t initial_ = 0;           // before the first transition
  std::optional<PosixRule> rule_;      // after the last transition
};

}  // namespace kw_backup::schedule
