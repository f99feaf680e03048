// Batteries read from a power-supply tree laid out as the kernel does, with the supplies that must not count.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/power/batteries.hpp"
#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
namespace power = kw_platform::power;

namespace {

// Writes one file per attribute, its value closed by a newline as in sysfs. A key left out of the
// map makes no file, which batteries() sees as an attribute that cannot be read.
void supply(const fs::path& root, const std::string& name, std::map<std::string, std::string> attrs) {
  fs::create_directories(root / name);
  for (const auto& [k, v] : attrs) std::ofstream(root / name / k) << v << "\n";
}

}  // namespace

TEST(Batteries, OnlySystemBatteriesWithWhatCanBeRead) {
  const fs::path root = kw_test_support::scratch("power");
  supply(root, "AC", {{"type", "Mains"}, {"online", "1"}});
  supply(root, "BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "20"}});
  supply(root, "BAT1", {{"type", "Battery"}, {"scope", "System"}, {"status", "Not charging"}, {"capacity", "100"}});
  // "abc" yields no number, so percent stays empty while the readable status still gives false.
  supply(root, "BAT2", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "abc"}});
  supply(root, "BAT3", {{"type", "Battery"}});
  // Everything but the scope would pass, so this one shows that the scope alone keeps a supply
  // out.
  supply(root, "hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"capacity", "5"}});

  auto list = power::batteries(root);
  ASSERT_TRUE(list);
  // Six supplies go in; AC fails on its type and hidpp_battery_0 on its scope. The loop below
  // indexes up to 3, so a wrong size has to end the test here.
  ASSERT_EQ(list->size(), 4u);
  struct Want {
    const char* name;
    std::optional<bool> discharging;
    std::optional<unsigned> percent;
  };
  const Want want[] = {{"BAT0", true, 20}, {"BAT1", false, 100}, {"BAT2", false, std::nullopt},
                       {"BAT3", std::nullopt, std::nullopt}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*list)[i].name, want[i].name);
    EXPECT_EQ((*list)[i].discharging, want[i].discharging) << want[i].name;
    EXPECT_EQ((*list)[i].percent, want[i].percent) << want[i].name;
  }
  // The entries of AC are plain files, with no "type" beneath them: each is skipped, and the
  // result is an empty list rather than an error.
  EXPECT_TRUE(power::batteries(root / "AC")->empty());
  EXPECT_FALSE(power::batteries(root / "missing"));
}
