/*
 * Adapts the platform library's power, idle-inhibit and notification calls to the agent's System
 * interface, turning their failures into false or null.
 */
#include "apps/desktop/shell/background/linux.hpp"

#include "platform/awake/inhibit.hpp"

namespace background {

namespace {
// Owns the inhibitor, so that destroying the Awake handle is what destroys it.
class Inhibited : public Awake {
 public:
  explicit Inhibited(kw_platform::awake::Inhibitor i) : inhibitor_(std::move(i)) {}

 private:
  kw_platform::awake::Inhibitor inhibitor_;
};
}  // namespace

LinuxSystem::LinuxSystem(std::filesystem::path power_root)
    : power_root_(std::move(power_root)), notifier_("app.kelpwick.desktop") {}

bool LinuxSystem::batteries(std::vector<Battery>& out) { return read_batteries(power_root_, out); }

bool read_batteries(const std::filesystem::path& root, std::vector<Battery>& out) {
  auto list = kw_platform::power::batteries(root);
  if (!list) return false;
  // Cleared only after a successful read, so on failure the caller's list keeps what it had.
  out.clear();
  for (const auto& b : *list) {
    // A battery missing either value is still listed, as not readable; its percent of 0 is then a
    // fallback and not a measured charge.
    out.push_back({.readable = b.discharging.has_value() && b.percent.has_value(),
                   .discharging = b.discharging.value_or(false),
                   .percent = b.percent.value_or(0)});
  }
  return true;
}

std::unique_ptr<Awake> LinuxSystem::keep_awake(std::string_view reason, std::string_view application) {
  auto held = kw_platform::awake::inhibit(application, reason);
  if (!held) return nullptr;
  return std::make_unique<Inhibited>(std::move(*held));
}

bool LinuxSystem::notify(std::string_view title, std::string_view body) { return notifier_.show(title, body); }

}  // namespace background
