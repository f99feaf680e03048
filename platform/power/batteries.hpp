#pragma once
// The machine's batteries as the kernel's power-supply class shows them: every supply of type "Battery" whose
// scope is the system (a mouse or headset battery has scope "Device" and says nothing about the machine).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kw_platform::power {

inline constexpr const char* kRoot = "/sys/class/power_supply";

struct Battery {
  std::string name;              // the supply's folder name, "BAT0"
  std::optional<bool> discharging;  // nothing when the status cannot be read
  std::optional<unsigned> percent;  // capacity 0 to 100; nothing when it cannot be read
};

// The error when the folder itself cannot be listed.
std::expected<std::vector<Battery>, std::error_code> batteries(const std::filesystem::path& root = kRoot);

}  // namespace kw_platform::power
