#pragma once
// A host for tests: domains live in a Registry like the real host's, and every answer can be scripted (the
// enabled answer, a host that is missing, registrations that are not yet possible, resolutions that fail), with
// a record of every call.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/provider/host.hpp"
#include "platform/provider/registry.hpp"

namespace kw_platform::provider {

class ScriptedHost : public ProviderHost {
 public:
  explicit ScriptedHost(std::filesystem::path data_folder);

  int enabled(std::string_view domain_id) override;
  bool remove(std::string_view domain_id) override;
  Registered register_domain(const Domain& domain, Clock::time_point deadline) override;
  bool signal(std::string_view domain_id, Clock::time_point deadline) override;
  Resolved resolve(std::string_view domain_id, std::uint64_t item, std::string_view path, std::uint64_t size,
                   bool open, Clock::time_point deadline) override;

  // --- script ---
  // No host at all (like a machine without FUSE): enabled -1, register No, signal false, nothing resolves.
  bool available = true;
  // Registrations answered NotYet before the next one succeeds.
  int not_yet = 0;
  // Items (by id) that never resolve; and the count of `enabled` calls after which every later call answers 0
  // (the user switching the domain off mid-way); negative: never.
  std::vector<std::uint64_t> unresolvable;
  int disable_after_enabled_calls = -1;
  // Resolve checks this folder when set: the placeholder must exist there as a regular file of `size` bytes
  // (root: the folder itself); unset, every item of the registered domain resolves to <mount>/<path>.
  std::optional<std::filesystem::path> tree;

  // --- record ---
  struct Call {
    std::string op;  // "enabled", "remove", "register", "signal", "resolve"
    std::string domain;
    std::uint64_t item = 0;
    bool open = false;
  };
  std::vector<Call> calls() const;
  std::size_t count(std::string_view op) const;
  Registry& registry() { return registry_; }

 private:
  void note(Call c);
  Registry registry_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  int enabled_calls_ = 0;
};

}  // namespace kw_platform::provider
