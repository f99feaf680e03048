// Zone rules against the C library, which reads the same zone files: offsets must agree at every sampled
// instant, inside the files' transitions, before them and after them (where the footer rule applies).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backup/schedule/local_time.hpp"

namespace fs = std::filesystem;
using kw_backup::schedule::Zone;

namespace {

std::int64_t glibc_offset(const char* tz, std::int64_t t) {
  ::setenv("TZ", tz, 1);
  ::tzset();
  std::tm tm{};
  const std::time_t tt = static_cast<std::time_t>(t);
  ::localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

void agree_with_glibc(const char* tz, std::int64_t from) {
  const Zone zone(tz);
  const std::int64_t to = 4102444800;     // 2100
  int mismatches = 0;
  for (std::int64_t t = from; t < to && mismatches < 5; t += 7 * 86400 + 3607) {
    const std::int64_t o = zone.offset(t);
    if (o != glibc_offset(tz, t)) {
      ADD_FAILURE() << tz << " at " << t << ": " << o << " vs " << glibc_offset(tz, t);
      ++mismatches;
    }
    // The local time of an instant resolves to it, or to the later instant of a repeated time.
    auto back = zone.resolve(t + o);
    if (!back || *back < t || zone.offset(*back) != t + o - *back) {
      ADD_FAILURE() << tz << " resolve at " << t;
      ++mismatches;
    }
  }
}

}  // namespace

TEST(Zone, AgreesWithTheCLibraryOnZoneFiles) {
  ::unsetenv("TZDIR");
  for (const char* tz : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "America/Mexico_City",
                         "Africa/Cairo", "America/Nuuk", "Asia/Almaty", "America/Asuncion", "Pacific/Apia",
                         "Asia/Tehran", "America/Santiago", "Europe/Dublin", "Africa/Casablanca", "Antarctica/Troll",
                         "America/St_Johns", "Asia/Kathmandu", "Pacific/Kiritimati", "UTC"}) {
    agree_with_glibc(tz, -2208988800);  // from 1900
  }
}

TEST(Zone, AgreesWithTheCLibraryOnPosixRules) {
  for (const char* tz : {"EST5EDT,M3.2.0,M11.1.0", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "IST-2IDT,M3.4.4/26,M10.5.0",
                         "<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "<-03>3", "JST-9",
                         "AAA3BBB,J60/2,300/3", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
    agree_with_glibc(tz, 31536000);  // from 1971: the C library applies these rules wrongly before 1970
  }
}

TEST(Zone, DaylightTimeAllYear) {
  // Written as a start on 1 January at 0:00 and an end 25 hours after the start of 31 December. The C library
  // evaluates only the rules of the UTC year and gets the first hours of each year wrong, so no comparison.
  const Zone zone("EST5EDT4,0/0,J365/25");
  for (std::int64_t t = 31536000; t < 4102444800; t += 86400 * 5 + 3607) ASSERT_EQ(zone.offset(t), -4 * 3600) << t;
  EXPECT_EQ(zone.offset(1009854456), -4 * 3600);  // 2002-01-01 03:07 UTC, before the local new year
}

TEST(Zone, UnknownNamesAndDamagedFilesBehaveAsUtc) {
  for (const char* name : {"", "Mars/Olympus", "../../etc/passwd", "/etc/localtime", "Europe/../Europe/Berlin"}) {
    const Zone z(name);
    EXPECT_EQ(z.offset(1'720'000'000), 0) << name;
    EXPECT_EQ(z.resolve(1'720'000'000), 1'720'000'000) << name;
  }
  std::ifstream in("/usr/share/zoneinfo/Europe/Berlin", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string whole = ss.str();
  ASSERT_GT(whole.size(), 100u);
  const fs::path file = fs::temp_directory_path() / ("kw-zone-file-" + std::to_string(::getpid()));
  auto write = [&](const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; };
  write(whole);
  EXPECT_TRUE(Zone::from_file(file));
  for (std::size_t cut : {std::size_t{0}, std::size_t{4}, std::size_t{43}, std::size_t{60}, whole.size() / 2}) {
    write(whole.substr(0, cut));
    EXPECT_FALSE(Zone::from_file(file)) << cut;
  }
  std::string huge_count = whole;
  huge_count[32] = '\x7f';  // timecnt of the first block
  write(huge_count);
  EXPECT_FALSE(Zone::from_file(file));
  fs::remove(file);
}
