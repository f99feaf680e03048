/*
 * Takes a provider host through registering, signalling and resolving, in that order, and gives
 * back the path found or nothing. One deadline, fixed at entry, is handed to each host call and
 * checked before it, while the pauses go through the caller's sleep function.
 */
#include <thread>

#include "platform/provider/host.hpp"

namespace kw_platform::provider {

void real_sleep(Clock::duration d) { std::this_thread::sleep_for(d); }

std::atomic<bool>& serving() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::optional<std::filesystem::path> domain(ProviderHost& host, const DomainRequest& r, const Sleep& sleep) {
  const auto deadline = Clock::now() + kDomainLimit;
  auto expired = [&] { return Clock::now() >= deadline; };
  if (r.register_first) {
    for (int attempt = 1;; ++attempt) {
      if (expired()) return std::nullopt;
      auto answer = host.register_domain(r.domain, deadline);
      if (answer == Registered::Yes) break;
      // Only NotYet is tried again, and the last attempt returns without a pause.
      if (answer == Registered::No || attempt == kRegisterAttempts) return std::nullopt;
      sleep(kRegisterPause);
    }
  }
  if (expired() || !host.signal(r.domain.id, deadline)) return std::nullopt;
  for (int attempt = 1; attempt <= kResolveAttempts; ++attempt) {
    if (expired()) return std::nullopt;
    auto found = host.resolve(r.domain.id, r.item, r.path, r.size, r.open, deadline);
    if (found.kind == Resolved::Kind::Found) return found.path;
    // Without r.open a Failed answer is retried like NotYet.
    if (found.kind == Resolved::Kind::Failed && r.open) return std::nullopt;
    if (attempt < kResolveAttempts) sleep(kResolvePause);
  }
  return std::nullopt;
}

}  // namespace kw_platform::provider
