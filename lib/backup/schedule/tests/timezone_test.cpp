/*
 * Checks the order in which a zone name is chosen from an environment value, a localtime path and
 * a text file holding a name. The fixture gives its tests an empty scratch folder in which they
 * plant links and files, so this order is tested without the system's own settings. The last test
 * goes through the public entry point and sets TZ itself to show that no earlier answer is kept.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "backup/schedule/timezone.hpp"

namespace fs = std::filesystem;
using kw_backup::schedule::zone_name;

namespace {
class ZoneName : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart; clearing first drops what an aborted run with the
  // same id left behind.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kw-zone-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  fs::path dir;
};
}  // namespace

TEST_F(ZoneName, EnvironmentComesFirst) {
  write(dir / "timezone", "Asia/Tokyo\n");
  fs::create_symlink("/usr/share/zoneinfo/Europe/Paris", dir / "localtime");
  EXPECT_EQ(zone_name("Europe/Berlin", dir / "localtime", dir / "timezone"), "Europe/Berlin");
  EXPECT_EQ(zone_name(":America/New_York", dir / "localtime", dir / "timezone"), "America/New_York");
  // Nothing exists at "x", so the answer can come only from the first argument.
  EXPECT_EQ(zone_name("/usr/share/zoneinfo/Australia/Lord_Howe", dir / "x", dir / "x"), "Australia/Lord_Howe");
  EXPECT_EQ(zone_name("/etc/some-zone-file", dir / "x", dir / "x"), "");
  // Empty and null differ: empty is an answer (UTC), while null moves on to the link.
  EXPECT_EQ(zone_name("", dir / "localtime", dir / "timezone"), "UTC");
  EXPECT_EQ(zone_name(nullptr, dir / "localtime", dir / "timezone"), "Europe/Paris");
}

TEST_F(ZoneName, LinkTargetBelowZoneinfoThenTimezoneFile) {
  // Relative and "posix/" link targets name the zone below zoneinfo/; the link need not resolve.
  fs::create_symlink("../usr/share/zoneinfo/posix/Pacific/Auckland", dir / "relative");
  EXPECT_EQ(zone_name(nullptr, dir / "relative", dir / "none"), "Pacific/Auckland");
  // A copied zone file (no link) says nothing; /etc/timezone does.
  write(dir / "copied", "TZif");
  write(dir / "timezone", "  America/Chicago \nignored\n");
  EXPECT_EQ(zone_name(nullptr, dir / "copied", dir / "timezone"), "America/Chicago");
  // This target has no "zoneinfo/" part and resolves to nothing, so the text file decides.
  fs::create_symlink("/nowhere/zone", dir / "elsewhere");
  EXPECT_EQ(zone_name(nullptr, dir / "elsewhere", dir / "timezone"), "America/Chicago");
  EXPECT_EQ(zone_name(nullptr, dir / "missing", dir / "missing"), "");
}

TEST(Timezone, FollowsTheEnvironmentAtEachCall) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  EXPECT_EQ(kw_backup::timezone(), "Asia/Kolkata");
  ::setenv("TZ", "Europe/Lisbon", 1);
  EXPECT_EQ(kw_backup::timezone(), "Europe/Lisbon");
}
