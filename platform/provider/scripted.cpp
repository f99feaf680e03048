/*
 * Answers the provider calls from the script fields and a registry on disk, without mounting or
 * waiting for anything; the deadlines are ignored. Each call is recorded before the script is
 * consulted, so refused calls appear in the record too. The mutex guards the record and the call
 * counters, because callers may be on several threads.
 */
#include "platform/provider/scripted.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace kw_platform::provider {

ScriptedHost::ScriptedHost(std::filesystem::path data_folder) : registry_(std::move(data_folder)) {}

void ScriptedHost::note(Call c) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(c));
}

std::vector<ScriptedHost::Call> ScriptedHost::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t ScriptedHost::count(std::string_view op) const {
  std::lock_guard lock(mutex_);
  return std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.op == op; });
}

int ScriptedHost::enabled(std::string_view id) {
  note({"enabled", std::string(id)});
  if (!available) return -1;
  {
    std::lock_guard lock(mutex_);
    ++enabled_calls_;
    // With a value of 2, calls 1 and 2 answer from the registry; call 3 writes the switch into it
    // and answers 0. The count covers all domains together, and calls made while unavailable do
    // not add to it.
    if (disable_after_enabled_calls >= 0 && enabled_calls_ > disable_after_enabled_calls) {
      if (registry_.find(id)) (void)registry_.set_enabled(id, false);
    }
  }
  auto e = registry_.find(id);
  if (!e) return -1;
  return e->enabled ? 1 : 0;
}

bool ScriptedHost::remove(std::string_view id) {
  note({"remove", std::string(id)});
  if (!available) return false;
  return registry_.remove(id).has_value();
}

Registered ScriptedHost::register_domain(const Domain& d, Clock::time_point) {
  note({"register", d.id});
  if (!available) return Registered::No;
  {
    std::lock_guard lock(mutex_);
    // With `not_yet` at 2, two calls answer NotYet and the third reaches the registry.
    if (not_yet > 0) {
      --not_yet;
      return Registered::NotYet;
    }
  }
  return registry_.add(d.id, d.name) ? Registered::Yes : Registered::No;
}

bool ScriptedHost::signal(std::string_view id, Clock::time_point) {
  note({"signal", std::string(id)});
  return available && registry_.find(id).has_value();
}

Resolved ScriptedHost::resolve(std::string_view id, std::uint64_t item, std::string_view path,
                               std::uint64_t size, bool open, Clock::time_point) {
  note({"resolve", std::string(id), item, open});
  if (!available || !registry_.find(id)) return {Resolved::Kind::NotYet, {}};
  // NotYet rather than Failed, so a caller that retries uses up its attempts.
  if (std::find(unresolvable.begin(), unresolvable.end(), item) != unresolvable.end())
    return {Resolved::Kind::NotYet, {}};
  auto base = tree ? *tree : registry_.mount_point(id);
  auto place = item == 0 ? base : base / std::string(path);
  if (!tree) return {Resolved::Kind::Found, place};
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the place is Failed even if its target
  // fits. An absent place may still appear, hence NotYet; a file of 10 bytes where 12 are expected
  // is Failed.
  if (::lstat(place.c_str(), &st) != 0) return {Resolved::Kind::NotYet, {}};
  bool ok = item == 0 ? S_ISDIR(st.st_mode) : (S_ISREG(st.st_mode) && std::uint64_t(st.st_size) == size);
  return {ok ? Resolved::Kind::Found : Resolved::Kind::Failed, ok ? place : std::filesystem::path{}};
}

}  // namespace kw_platform::provider
