#pragma once
// When a task runs by itself, and the one computation on it: the next due time in the local time zone.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/error.hpp"
#include "base/json.hpp"

namespace kw_backup::schedule {

enum class Unit { Minutes, Hours };

struct Manual {
  bool operator==(const Manual&) const = default;
};

struct Interval {
  std::uint16_t interval = 1;
  Unit unit = Unit::Hours;
  bool operator==(const Interval&) const = default;
};

// `time` is kept as the text it arrived in: "2:00" and "02:00" are different schedules.
struct Daily {
  std::string time;
  bool operator==(const Daily&) const = default;
};

// Weekday numbers run from 0 (Monday) to 6 (Sunday); order and repetitions are kept as given.
struct Weekly {
  std::string time;
  std::vector<std::uint8_t> days;
  bool operator==(const Weekly&) const = default;
};

// month_day 0 is the last day of every month; a day past a short month's end falls on its last day.
struct Monthly {
  std::string time;
  std::uint8_t month_day = 1;
  bool operator==(const Monthly&) const = default;
};

// Decoding accepts any value of the field types; the ranges are enforced by `next`, which every caller runs
// before a schedule is stored.
struct Schedule {
  using Variant = std::variant<Manual, Interval, Daily, Weekly, Monthly>;
  Variant value = Manual{};

  Schedule() = default;
  Schedule(Manual v) : value(v) {}                // NOLINT: a variant converts implicitly
  Schedule(Interval v) : value(v) {}              // NOLINT
  Schedule(Daily v) : value(std::move(v)) {}      // NOLINT
  Schedule(Weekly v) : value(std::move(v)) {}     // NOLINT
  Schedule(Monthly v) : value(std::move(v)) {}    // NOLINT

  // The next due time after `now` in whole seconds since 1970, nothing for a schedule without automatic runs,
  // or `invalid`. With `align`, an interval keeps to the grid `anchor` + k × step. Calendar schedules use the
  // local time zone in force at the moment of the call.
  Result<std::optional<std::int64_t>> next(std::int64_t now, std::int64_t anchor, bool align) const;

  bool operator==(const Schedule&) const = default;
};

std::string_view name(Unit u) noexcept;

// JSON: {"frequency":<variant>, <that variant's fields in order>}, compact.
void to_json(kw_base::json::Value& j, const Schedule& s);
std::string text(const Schedule& s);

// Reads the object form (tag anywhere, keys of other variants ignored) or the array form (tag, then the fields
// in order). `parse` also refuses duplicate keys and trailing data in the text.
std::expected<Schedule, kw_base::json::ParseError> read(const kw_base::json::Value& v);
std::expected<Schedule, kw_base::json::ParseError> parse(std::string_view text);

}  // namespace kw_backup::schedule
