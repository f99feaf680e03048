// POSIX TZ rules as the zone files' footers and $TZ write them (RFC 8536, section 3.3).
#include <algorithm>
#include <cctype>

#include "backup/schedule/local_time.hpp"

namespace kw_backup::schedule {

namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  // A zone abbreviation: letters, or anything but ">" between angle brackets.
  bool name() {
    std::size_t start = i_;
    if (eat('<')) {
      while (i_ < s_.size() && s_[i_] != '>') ++i_;
      return i_ > start + 1 && eat('>');
    }
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ - start >= 3;
  }

  std::optional<unsigned> number(unsigned max) {
    std::size_t start = i_;
    unsigned n = 0;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_])) && i_ - start < 4) {
      n = n * 10 + static_cast<unsigned>(s_[i_++] - '0');
    }
    if (i_ == start || n > max) return std::nullopt;
    return n;
  }

  // [+-]hh[:mm[:ss]] in seconds, hours up to `max_hours`.
  std::optional<std::int64_t> clock(unsigned max_hours) {
    std::int64_t sign = 1;
    if (eat('-')) {
      sign = -1;
    } else {
      eat('+');
    }
    auto h = number(max_hours);
    if (!h) return std::nullopt;
    std::int64_t total = std::int64_t{*h} * 3600;
    if (eat(':')) {
      auto m = number(59);
      if (!m) return std::nullopt;
      total += std::int64_t{*m} * 60;
      if (eat(':')) {
        auto sec = number(59);
        if (!sec) return std::nullopt;
        total += *sec;
      }
    }
    return sign * total;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

std::optional<PosixRule::Date> date(Cursor& c) {
  PosixRule::Date d;
  if (c.eat('M')) {
    auto m = c.number(12);
    if (!m || *m == 0 || !c.eat('.')) return std::nullopt;
    auto w = c.number(5);
    if (!w || *w == 0 || !c.eat('.')) return std::nullopt;
    auto wd = c.number(6);
    if (!wd) return std::nullopt;
    d.kind = PosixRule::Date::Kind::Month, d.month = *m, d.week = *w, d.wday = *wd;
  } else if (c.eat('J')) {
    auto n = c.number(365);
    if (!n || *n == 0) return std::nullopt;
    d.kind = PosixRule::Date::Kind::Julian, d.n = *n;
  } else {
    auto n = c.number(365);
    if (!n) return std::nullopt;
    d.kind = PosixRule::Date::Kind::Zero, d.n = *n;
  }
  if (c.eat('/')) {
    auto t = c.clock(167);
    if (!t) return std::nullopt;
    d.time = *t;
  }
  return d;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Local seconds since 1970 of a rule's date and time in `year`.
std::int64_t local_time(const PosixRule::Date& d, std::int64_t year) {
  const std::int64_t jan1 = day_number({year, 1, 1});
  std::int64_t day = jan1;
  switch (d.kind) {
    case PosixRule::Date::Kind::Julian: day = jan1 + d.n - 1 + (leap(year) && d.n >= 60 ? 1 : 0); break;
    case PosixRule::Date::Kind::Zero: day = jan1 + d.n; break;
    case PosixRule::Date::Kind::Month: {
      const std::int64_t first = day_number({year, d.month, 1});
      const unsigned first_wday = (weekday(first) + 1) % 7;  // Sunday 0, as in the rule
      day = first + (d.wday + 7 - first_wday) % 7 + 7 * (d.week - 1);
      const std::int64_t last = first + days_in_month(year, d.month) - 1;
      while (day > last) day -= 7;
      break;
    }
  }
  return day * 86400 + d.time;
}

}  // namespace

std::optional<PosixRule> PosixRule::parse(std::string_view text) {
  Cursor c(text);
  PosixRule r;
  if (!c.name()) return std::nullopt;
  auto std_west = c.clock(24);
  if (!std_west) return std::nullopt;
  r.std_offset = -*std_west;
  if (c.done()) return r;
  if (!c.name()) return std::nullopt;
  r.dst_offset = r.std_offset + 3600;
  if (c.peek() != ',' && !c.done()) {
    auto dst_west = c.clock(24);
    if (!dst_west) return std::nullopt;
    r.dst_offset = -*dst_west;
  }
  if (c.done()) {
    // No rule given: the United States rule, as the C library assumes.
    r.start = {Date::Kind::Month, 0, 3, 2, 0, 7200};
    r.end = {Date::Kind::Month, 0, 11, 1, 0, 7200};
    return r;
  }
  if (!c.eat(',')) return std::nullopt;
  auto s = date(c);
  if (!s || !c.eat(',')) return std::nullopt;
  auto e = date(c);
  if (!e || !c.done()) return std::nullopt;
  r.start = *s, r.end = *e;
  return r;
}

std::pair<std::int64_t, std::int64_t> PosixRule::changes(std::int64_t year) const {
  // The start is given in standard time, the end in daylight time.
  return {local_time(start, year) - std_offset, local_time(end, year) - dst_offset.value_or(std_offset)};
}

std::int64_t PosixRule::offset(std::int64_t instant) const {
  if (!dst_offset) return std_offset;
  const std::int64_t year = civil(floor_div(instant + std_offset, 86400)).year;
  // The latest change at or before the instant, looking back into the previous year; on a tie (daylight time
  // all year, written as an end that meets the next start) the start wins.
  std::optional<std::int64_t> best_time;
  bool dst = false;
  for (std::int64_t y = year - 1; y <= year + 1; ++y) {
    auto [on, off] = changes(y);
    if (off <= instant && (!best_time || off > *best_time)) best_time = off, dst = false;
    if (on <= instant && (!best_time || on >= *best_time)) best_time = on, dst = true;
  }
  return dst ? *dst_offset : std_offset;
}

}  // namespace kw_backup::schedule
