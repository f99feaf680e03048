#pragma once
// The machine under Linux: batteries from the kernel's power-supply class, keep-awake as the login manager's
// idle inhibitor, notifications through the desktop's notification daemon.
#include <filesystem>
#include <memory>

#include "apps/desktop/shell/background/host.hpp"
#include "platform/notify/notifier.hpp"
#include "platform/power/batteries.hpp"

namespace background {

// The batteries under a power-supply tree as the agent sees them; false when the tree cannot be listed.
bool read_batteries(const std::filesystem::path& root, std::vector<Battery>& out);

class LinuxSystem : public System {
 public:
  explicit LinuxSystem(std::filesystem::path power_root = kw_platform::power::kRoot);

  bool batteries(std::vector<Battery>& out) override;
  std::unique_ptr<Awake> keep_awake(std::string_view reason, std::string_view application) override;
  bool notify(std::string_view title, std::string_view body) override;

 private:
  std::filesystem::path power_root_;
  kw_platform::notify::Notifier notifier_;
};

}  // namespace background
