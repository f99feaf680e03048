#include "backup/schedule/schedule.hpp"

#include <algorithm>
#include <limits>

#include "backup/schedule/local_time.hpp"
#include "backup/schedule/timezone.hpp"

namespace kw_backup::schedule {

namespace {

constexpr std::int64_t day_seconds = 86400;
// At most this many consecutive local dates are tried: every valid weekly or monthly schedule hits within them.
constexpr int max_dates = 63;

Result<std::optional<std::int64_t>> invalid() { return fail(Error::Kind::Invalid); }

struct TimeOfDay {
  unsigned hour;
  unsigned minute;
};

// Hours 0-23 and minutes 0-59, each one or two digits, joined by a colon; nothing else.
std::optional<TimeOfDay> time_of_day(std::string_view t) {
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<unsigned> {
    if (s.empty() || s.size() > 2) return std::nullopt;
    unsigned n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
  };
  auto h = number(t.substr(0, colon));
  auto m = number(t.substr(colon + 1));
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return TimeOfDay{*h, *m};
}

Result<std::optional<std::int64_t>> next_interval(const Interval& s, std::int64_t now, std::int64_t anchor, bool align) {
  if (s.interval < 1 || s.interval > 9999) return invalid();
  const std::int64_t step = std::int64_t{s.interval} * (s.unit == Unit::Minutes ? 60 : 3600);
  std::int64_t ahead = step;
  if (align && now >= anchor) {
    std::int64_t d = 0;
    if (__builtin_sub_overflow(now, anchor, &d)) d = std::numeric_limits<std::int64_t>::max();
    ahead = step - d % step;
  }
  std::int64_t out = 0;
  if (__builtin_add_overflow(now, ahead, &out)) return invalid();
  return out;
}

// The date filter of a calendar schedule: whether `day` is one of its dates.
bool on_date(const Schedule::Variant& v, std::int64_t day) {
  if (const auto* w = std::get_if<Weekly>(&v)) {
    return std::find(w->days.begin(), w->days.end(), weekday(day)) != w->days.end();
  }
  if (const auto* m = std::get_if<Monthly>(&v)) {
    const CivilDate c = civil(day);
    const unsigned last = days_in_month(c.year, c.month);
    const unsigned target = m->month_day == 0 ? last : std::min<unsigned>(m->month_day, last);
    return c.day == target;
  }
  return true;
}

Result<std::optional<std::int64_t>> next_calendar(const Schedule::Variant& v, const std::string& time, std::int64_t now) {
  if (const auto* w = std::get_if<Weekly>(&v)) {
    if (w->days.empty() || std::any_of(w->days.begin(), w->days.end(), [](std::uint8_t d) { return d > 6; })) {
      return invalid();
    }
  }
  if (const auto* m = std::get_if<Monthly>(&v); m != nullptr && m->month_day > 31) return invalid();
  const auto tod = time_of_day(time);
  if (!tod) return invalid();

  if (!representable(floor_div(now, day_seconds))) return invalid();
  // The zone is looked up on every call, so a change of the system's zone takes effect at once.
  const Zone zone(kw_backup::timezone());
  std::int64_t local = 0;
  if (__builtin_add_overflow(now, zone.offset(now), &local)) return invalid();
  const std::int64_t first = floor_div(local, day_seconds);

  for (int i = 0; i < max_dates; ++i) {
    const std::int64_t day = first + i;
    if (!representable(day)) return invalid();
    if (!on_date(v, day)) continue;
    // A wall time inside a gap moves forward minute by minute until it exists, but never onto the next date.
    std::int64_t wall = day * day_seconds + tod->hour * 3600 + tod->minute * 60;
    std::optional<std::int64_t> instant;
    while (floor_div(wall, day_seconds) == day) {
      instant = zone.resolve(wall);
      if (instant) break;
      wall += 60;
    }
    if (instant && *instant > now) return instant;
  }
  return invalid();
}

}  // namespace

std::string_view name(Unit u) noexcept { return u == Unit::Minutes ? "minutes" : "hours"; }

Result<std::optional<std::int64_t>> Schedule::next(std::int64_t now, std::int64_t anchor, bool align) const {
  return std::visit(
      [&](const auto& s) -> Result<std::optional<std::int64_t>> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Manual>) {
          return std::optional<std::int64_t>{};
        } else if constexpr (std::is_same_v<T, Interval>) {
          return next_interval(s, now, anchor, align);
        } else {
          return next_calendar(value, s.time, now);
        }
      },
      value);
}

}  // namespace kw_backup::schedule
