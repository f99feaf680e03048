// Next due times. Expected instants come from glibc's own zone handling (mktime) for unambiguous local times,
// and from explicit UTC offsets around clock changes, so the oracle never shares code with the schedule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "backup/schedule/schedule.hpp"
#include "backup/schedule/timezone.hpp"

namespace sc = kw_backup::schedule;

namespace {

void use_zone(const std::string& zone) {
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();
}

// "YYYY-MM-DD HH:MM" in the zone in force, or with a trailing "+HH:MM" / "-HH:MM" offset.
std::int64_t at(const std::string& s) {
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, oh = 0, om = 0;
  char sign = 0;
  int n = std::sscanf(s.c_str(), "%d-%d-%d %d:%d %c%d:%d", &y, &mo, &d, &h, &mi, &sign, &oh, &om);
  EXPECT_TRUE(n == 5 || n == 8) << s;
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi;
  if (n == 5) {
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  }
  std::int64_t offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  return ::timegm(&tm) - offset;
}

struct Case {
  const char* zone;      // "*": every zone of the table
  const char* schedule;  // JSON text, as the catalog stores it
  const char* now;
  const char* expected;  // a time as for `now`, "none", or "invalid"
};

const char* const zones[] = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe"};

const Case cases[] = {
    {"*", R"({"frequency":"manual"})", "2024-01-10 12:00", "none"},
    {"*", R"({"frequency":"daily","time":"02:00"})", "2024-01-10 01:59", "2024-01-10 02:00"},
    {"*", R"({"frequency":"daily","time":"02:00"})", "2024-01-10 02:00", "2024-01-11 02:00"},
    {"*", R"({"frequency":"daily","time":"2:5"})", "2024-01-10 03:00", "2024-01-11 02:05"},
    {"*", R"({"frequency":"weekly","time":"09:00","days":[0]})", "2024-01-08 10:00", "2024-01-15 09:00"},
    {"*", R"({"frequency":"weekly","time":"09:00","days":[4,2]})", "2024-01-08 10:00", "2024-01-10 09:00"},
    {"*", R"({"frequency":"weekly","time":"09:00","days":[6,6]})", "2024-01-14 08:00", "2024-01-14 09:00"},
    {"*", R"({"frequency":"weekly","time":"09:00","days":[5]})", "2024-01-13 09:00", "2024-01-20 09:00"},
    {"*", R"({"frequency":"monthly","time":"12:00","monthDay":31})", "2024-02-01 00:00", "2024-02-29 12:00"},
    {"*", R"({"frequency":"monthly","time":"12:00","monthDay":31})", "2023-02-01 00:00", "2023-02-28 12:00"},
    {"*", R"({"frequency":"monthly","time":"12:00","monthDay":31})", "2024-04-01 00:00", "2024-04-30 12:00"},
    {"*", R"({"frequency":"monthly","time":"12:00","monthDay":31})", "2024-06-30 13:00", "2024-07-31 12:00"},
    {"*", R"({"frequency":"monthly","time":"12:00","monthDay":31})", "2024-09-02 00:00", "2024-09-30 12:00"},
    {"*", R"({"frequency":"monthly","time":"12:00","monthDay":31})", "2024-11-30 12:00", "2024-12-31 12:00"},
    {"*", R"({"frequency":"monthly","time":"12:00","monthDay":0})", "2024-03-15 00:00", "2024-03-31 12:00"},
    {"*", R"({"frequency":"monthly","time":"12:00","monthDay":0})", "2023-02-10 00:00", "2023-02-28 12:00"},
    {"*", R"({"frequency":"monthly","time":"12:00","monthDay":0})", "2024-04-30 12:00", "2024-05-31 12:00"},
    {"*", R"({"frequency":"monthly","time":"12:00","monthDay":29})", "2023-02-01 00:00", "2023-02-28 12:00"},
    {"*", R"({"frequency":"monthly","time":"12:00","monthDay":29})", "2024-02-01 00:00", "2024-02-29 12:00"},
    {"*", R"({"frequency":"monthly","time":"12:00","monthDay":15})", "2024-01-20 00:00", "2024-02-15 12:00"},
    {"*", R"({"frequency":"monthly","time":"12:00","monthDay":32})", "2024-01-20 00:00", "invalid"},
    {"*", R"({"frequency":"weekly","time":"09:00","days":[7]})", "2024-01-08 10:00", "invalid"},
    {"*", R"({"frequency":"weekly","time":"09:00","days":[]})", "2024-01-08 10:00", "invalid"},
    {"*", R"({"frequency":"daily","time":"24:00"})", "2024-01-08 10:00", "invalid"},
    {"*", R"({"frequency":"daily","time":"12:60"})", "2024-01-08 10:00", "invalid"},
    {"*", R"({"frequency":"daily","time":"12:00:00"})", "2024-01-08 10:00", "invalid"},
    {"*", R"({"frequency":"daily","time":"012:00"})", "2024-01-08 10:00", "invalid"},
    {"*", R"({"frequency":"daily","time":" 1:00"})", "2024-01-08 10:00", "invalid"},
    {"*", R"({"frequency":"daily","time":"+1:00"})", "2024-01-08 10:00", "invalid"},
    {"*", R"({"frequency":"daily","time":"1200"})", "2024-01-08 10:00", "invalid"},
    {"*", R"({"frequency":"daily","time":"12:"})", "2024-01-08 10:00", "invalid"},
    // Clocks set forward: a time in the gap moves forward minute by minute to the first one that exists.
    {"Europe/Berlin", R"({"frequency":"daily","time":"02:30"})", "2024-03-31 00:00 +01:00", "2024-03-31 03:00 +02:00"},
    {"Europe/Berlin", R"({"frequency":"daily","time":"02:00"})", "2024-03-31 00:00 +01:00", "2024-03-31 03:00 +02:00"},
    {"Europe/Berlin", R"({"frequency":"weekly","time":"02:59","days":[6]})", "2024-03-25 12:00 +01:00",
     "2024-03-31 03:00 +02:00"},
    {"America/New_York", R"({"frequency":"daily","time":"02:30"})", "2024-03-10 00:00 -05:00", "2024-03-10 03:00 -04:00"},
    {"Australia/Lord_Howe", R"({"frequency":"daily","time":"02:15"})", "2024-10-06 00:00 +10:30",
     "2024-10-06 02:30 +11:00"},
    {"Australia/Lord_Howe", R"({"frequency":"monthly","time":"02:00","monthDay":6})", "2024-09-10 00:00 +10:00",
     "2024-10-06 02:30 +11:00"},
    // A date that does not exist at all (Samoa skipped 30 December 2011): the whole date is skipped.
    {"Pacific/Apia", R"({"frequency":"daily","time":"10:00"})", "2011-12-29 12:00 -10:00", "2011-12-31 10:00 +14:00"},
    // Rules changed after 2022 (Mexico dropped daylight time, Egypt took it up again): the system's zone data holds.
    {"America/Mexico_City", R"({"frequency":"daily","time":"12:00"})", "2024-07-01 00:00 -06:00", "2024-07-01 12:00 -06:00"},
    {"Africa/Cairo", R"({"frequency":"daily","time":"12:00"})", "2024-07-01 00:00 +03:00", "2024-07-01 12:00 +03:00"},
    // Clocks set back: the second occurrence of the repeated time.
    {"Europe/Berlin", R"({"frequency":"daily","time":"02:30"})", "2024-10-27 00:00 +02:00", "2024-10-27 02:30 +01:00"},
    {"Europe/Berlin", R"({"frequency":"daily","time":"02:30"})", "2024-10-27 02:40 +02:00", "2024-10-27 02:30 +01:00"},
    {"Europe/Berlin", R"({"frequency":"daily","time":"02:30"})", "2024-10-27 02:30 +01:00", "2024-10-28 02:30 +01:00"},
    {"America/New_York", R"({"frequency":"daily","time":"01:30"})", "2024-11-03 00:00 -04:00", "2024-11-03 01:30 -05:00"},
    {"Australia/Lord_Howe", R"({"frequency":"daily","time":"01:45"})", "2024-04-07 00:00 +11:00",
     "2024-04-07 01:45 +10:30"},
};

std::string outcome(const sc::Schedule& s, std::int64_t now) {
  auto r = s.next(now, 0, false);
  if (!r) return std::string(r.error().code());
  if (!*r) return "none";
  return std::to_string(**r);
}

}  // namespace

TEST(ScheduleNext, LocalTimeTable) {
  for (const Case& c : cases) {
    for (const char* zone : zones) {
      if (std::string(c.zone) != "*" && std::string(c.zone) != zone) continue;
      use_zone(zone);
      auto s = sc::parse(c.schedule);
      ASSERT_TRUE(s) << c.schedule;
      std::string expected = c.expected;
      if (expected != "none" && expected != "invalid") expected = std::to_string(at(expected));
      EXPECT_EQ(outcome(*s, at(c.now)), expected) << zone << " " << c.schedule << " at " << c.now;
    }
    if (std::string(c.zone) != "*" && std::find(std::begin(zones), std::end(zones), std::string(c.zone)) ==
                                          std::end(zones)) {
      use_zone(c.zone);
      auto s = sc::parse(c.schedule);
      ASSERT_TRUE(s);
      EXPECT_EQ(outcome(*s, at(c.now)), std::to_string(at(c.expected))) << c.zone << " " << c.schedule;
    }
  }
}

TEST(ScheduleNext, ZoneIsReadAgainOnEveryCall) {
  sc::Schedule daily = sc::Daily{"12:00"};
  const std::int64_t now = at("2024-06-01 00:00 +00:00");
  use_zone("Europe/Berlin");
  EXPECT_EQ(daily.next(now, 0, false).value(), at("2024-06-01 10:00 +00:00"));
  use_zone("America/New_York");
  EXPECT_EQ(daily.next(now, 0, false).value(), at("2024-06-01 16:00 +00:00"));
  use_zone("UTC");
  EXPECT_EQ(daily.next(now, 0, false).value(), at("2024-06-01 12:00 +00:00"));
}

TEST(ScheduleNext, Interval) {
  const std::int64_t ten = 1'700'000'000 - 1'700'000'000 % 3600;  // a whole hour
  auto next = [](sc::Interval iv, std::int64_t now, std::int64_t anchor, bool align) {
    return sc::Schedule(iv).next(now, anchor, align);
  };
  const sc::Interval hourly{1, sc::Unit::Hours};
  EXPECT_EQ(next({30, sc::Unit::Minutes}, ten + 7, 0, false).value(), ten + 7 + 1800);
  EXPECT_EQ(next(hourly, ten + 1200, ten, true).value(), ten + 3600);
  EXPECT_EQ(next(hourly, ten + 3600, ten, true).value(), ten + 7200);
  EXPECT_EQ(next(hourly, ten - 5, ten, true).value(), ten - 5 + 3600);
  EXPECT_EQ(next(hourly, ten + 1200, ten, false).value(), ten + 1200 + 3600);

  EXPECT_EQ(next({1, sc::Unit::Minutes}, ten, 0, false).value(), ten + 60);
  EXPECT_EQ(next({9999, sc::Unit::Hours}, ten, 0, false).value(), ten + 9999LL * 3600);
  for (std::uint16_t bad : {0, 10000, 65535}) {
    auto r = next({bad, sc::Unit::Minutes}, ten, 0, false);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), "invalid");
  }

  // Far ends of the clock: the distance saturates, a sum past the largest time is refused, never wraps.
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  auto far = next(hourly, 0, min, true);
  ASSERT_TRUE(far);
  EXPECT_GT(**far, 0);
  EXPECT_LE(**far, 3600);
  EXPECT_FALSE(next(hourly, max - 10, 0, false));
  EXPECT_FALSE(next(hourly, max - 10, max - 20, true));
}

TEST(ScheduleNext, CalendarRefusesTimesOutsideTheCalendar) {
  use_zone("Europe/Berlin");
  sc::Schedule daily = sc::Daily{"02:00"};
  for (std::int64_t now : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                           std::int64_t{400'000} * 366 * 86400}) {
    auto r = daily.next(now, 0, false);
    ASSERT_FALSE(r) << now;
    EXPECT_EQ(r.error().code(), "invalid");
  }
  // Before 1970 the day is rounded down, not towards zero.
  use_zone("UTC");
  EXPECT_EQ(daily.next(-3600, 0, false).value(), 7200);
  EXPECT_EQ(daily.next(-86400 - 1, 0, false).value(), -86400 + 7200);
}
