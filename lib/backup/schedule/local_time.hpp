#pragma once
// Local wall-clock time: proleptic Gregorian dates as day numbers since 1970 and the rules of one time zone.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class TimeZone;
U_NAMESPACE_END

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

class Zone {
 public:
  // The zone of that IANA name; an empty or unknown name behaves as UTC, as glibc does.
  explicit Zone(const std::string& name);
  ~Zone();
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

  // UTC offset in seconds in force at an instant; nothing when the zone cannot answer.
  std::optional<std::int64_t> offset(std::int64_t instant) const;

  // The instant at which local wall time `wall` (seconds of local time since 1970) occurs. Of two occurrences
  // (clocks set back) the later one; nothing when it falls into a gap (clocks set forward).
  std::optional<std::int64_t> resolve(std::int64_t wall) const;

 private:
  std::unique_ptr<icu::TimeZone> zone_;
};

}  // namespace kw_backup::schedule
