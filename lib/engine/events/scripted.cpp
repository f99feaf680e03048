/*
 * An in-memory journal whose events are added by hand. One counter numbers changes and resets
 * alike, and a floor marks the oldest position still usable; a checkpoint hands out the counter
 * and a replay returns the logged paths after it. Every public method takes the same mutex, which
 * is not recursive, so they must not call each other while holding it.
 */
#include "engine/events/events.hpp"

#include <algorithm>

#include "base/random.hpp"

namespace kw_engine::events {

Scripted::Scripted() { restart(); }

void Scripted::change(std::string path) {
  std::lock_guard lock(mutex_);
  log_.emplace_back(++counter_, std::move(path));
}

void Scripted::invalidate() {
  std::lock_guard lock(mutex_);
  // With the counter at 4 the floor becomes 5, so a position taken at 4 is refused from now on.
  floor_ = ++counter_;
  log_.clear();
}

void Scripted::set_available(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

void Scripted::restart() {
  std::lock_guard lock(mutex_);
  VolumeId fresh = volume_;
  if (!kw_base::random::fill(fresh) || fresh == volume_) ++fresh[15];  // any other id will do
  volume_ = fresh;
  floor_ = ++counter_;
  log_.clear();
}

VolumeId Scripted::volume() const {
  std::lock_guard lock(mutex_);
  return volume_;
}

std::uint64_t Scripted::current() const {
  std::lock_guard lock(mutex_);
  return counter_;
}

int Scripted::checkpoints() const {
  std::lock_guard lock(mutex_);
  return checkpoints_;
}

int Scripted::replays() const {
  std::lock_guard lock(mutex_);
  return replays_;
}

std::optional<Position> Scripted::checkpoint(const std::filesystem::path&, const std::filesystem::path&) {
  std::lock_guard lock(mutex_);
  ++checkpoints_;
  if (!available_) return std::nullopt;
  return Position{volume_, counter_};
}

std::optional<ChangeSet> Scripted::replay(const std::filesystem::path&, std::uint64_t since, std::uint64_t& last) {
  std::lock_guard lock(mutex_);
  ++replays_;
  // A position equal to the counter is valid and gives an empty set.
  if (!available_ || since < floor_ || since > counter_) return std::nullopt;
  ChangeSet set;
  std::uint64_t highest = last;
  for (const auto& [id, path] : log_) {
    if (id <= since) continue;
    if (!record(set, path)) return std::nullopt;
    highest = std::max(highest, id);
  }
  // Written only on success, and never lowered, because the search for the highest id started from
  // the caller's value.
  last = highest;
  return set;
}

}  // namespace kw_engine::events
