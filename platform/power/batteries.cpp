#include "platform/power/batteries.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>

namespace kw_platform::power {

namespace fs = std::filesystem;

namespace {

// One attribute's first line, without its line end; nothing when it cannot be read.
std::optional<std::string> attribute(const fs::path& dir, const char* name) {
  std::ifstream in(dir / name);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

std::expected<std::vector<Battery>, std::error_code> batteries(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(ec);
  std::vector<Battery> out;
  for (const auto& entry : it) {
    const fs::path dir = entry.path();
    if (attribute(dir, "type") != "Battery") continue;
    // Without the attribute the kernel means the system's own supply.
    if (auto scope = attribute(dir, "scope"); scope && *scope != "System") continue;
    Battery b;
    b.name = dir.filename().string();
    // Only "Discharging" runs on the battery: "Charging", "Full", "Not charging" and the "Unknown" of older
    // kernels on mains all mean external power.
    if (auto status = attribute(dir, "status"); status && !status->empty()) b.discharging = *status == "Discharging";
    if (auto cap = attribute(dir, "capacity")) {
      unsigned v = 0;
      auto [p, err] = std::from_chars(cap->data(), cap->data() + cap->size(), v);
      if (err == std::errc() && p == cap->data() + cap->size() && v <= 100) b.percent = v;
    }
    out.push_back(std::move(b));
  }
  std::sort(out.begin(), out.end(), [](const Battery& a, const Battery& b) { return a.name < b.name; });
  return out;
}

}  // namespace kw_platform::power
