#include "backup/schedule/local_time.hpp"

#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/tztrans.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <vector>

namespace kw_backup::schedule {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Howard Hinnant's days-from-civil algorithms, valid for the whole proleptic Gregorian calendar.
CivilDate civil(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

std::int64_t day_number(CivilDate c) {
  const std::int64_t y = c.year - (c.month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = c.month > 2 ? c.month - 3 : c.month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + c.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  CivilDate next = month == 12 ? CivilDate{year + 1, 1, 1} : CivilDate{year, month + 1, 1};
  return civil(day_number(next) - 1).day;
}

unsigned weekday(std::int64_t day) {
  // 1970-01-01 was a Thursday.
  return static_cast<unsigned>(day + 3 - floor_div(day + 3, 7) * 7);
}

Zone::Zone(const std::string& name) {
  std::string id = name.empty() ? std::string("Etc/UTC") : name;
  // An unknown name gives ICU's "Etc/Unknown", which has the rules of UTC.
  zone_.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
}

Zone::~Zone() = default;

std::optional<std::int64_t> Zone::offset(std::int64_t instant) const {
  if (!zone_) return std::nullopt;
  std::int32_t raw = 0;
  std::int32_t dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  zone_->getOffset(static_cast<UDate>(instant) * 1000.0, false, raw, dst, status);
  if (U_FAILURE(status)) return std::nullopt;
  return floor_div(static_cast<std::int64_t>(raw) + dst, 1000);
}

std::optional<std::int64_t> Zone::resolve(std::int64_t wall) const {
  // Every instant whose local time is `wall` lies within a day of it; its offset is one of the offsets in force
  // somewhere in that window. Collect them from the zone's transitions, then keep the offsets that round-trip.
  constexpr std::int64_t window = 26 * 3600;
  auto start_offset = offset(wall - window);
  if (!start_offset) return std::nullopt;
  std::vector<std::int64_t> offsets{*start_offset};
  if (auto* basic = dynamic_cast<const icu::BasicTimeZone*>(zone_.get())) {
    UDate at = static_cast<UDate>(wall - window) * 1000.0;
    const UDate end = static_cast<UDate>(wall + window) * 1000.0;
    icu::TimeZoneTransition tr;
    for (int i = 0; i < 64 && basic->getNextTransition(at, false, tr) && tr.getTime() <= end; ++i) {
      at = tr.getTime();
      if (const icu::TimeZoneRule* to = tr.getTo()) {
        offsets.push_back(floor_div(static_cast<std::int64_t>(to->getRawOffset()) + to->getDSTSavings(), 1000));
      }
    }
  } else if (auto end_offset = offset(wall + window)) {
    offsets.push_back(*end_offset);
  }
  std::optional<std::int64_t> best;
  for (std::int64_t o : offsets) {
    const std::int64_t t = wall - o;
    if (offset(t) == o && (!best || t > *best)) best = t;
  }
  return best;
}

}  // namespace kw_backup::schedule
