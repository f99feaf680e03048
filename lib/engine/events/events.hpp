#pragma once
// The change journal of a source folder: positions up to which an index is complete, and the set of paths that
// changed since such a position. Whenever the journal cannot vouch for completeness the answer is absent and the
// scan walks the whole source instead.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kw_engine::events {

using VolumeId = std::array<std::uint8_t, 16>;

struct Position {
  VolumeId volume{};
  std::uint64_t id = 0;
  bool operator==(const Position&) const = default;
};

// Orders paths component by component, so a folder comes right before everything below it.
struct ComponentOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

using ChangeSet = std::set<std::string, ComponentOrder>;

// A replay that reports more paths than this is not worth it; the scan walks everything instead.
inline constexpr std::size_t kMaxChanges = 16384;

// Adds one relative path of a replay to `set`: false (the replay is then invalid) for text that is not UTF-8,
// an empty path, a path with a component other than a plain name, or a set that is already full.
bool record(ChangeSet& set, std::string_view path);

// The journal as the scan driver sees it.
class Journal {
 public:
  virtual ~Journal() = default;
  // The current position of `root`'s volume, taken after a barrier on the index's volume.
  virtual std::optional<Position> checkpoint(const std::filesystem::path& root, const std::filesystem::path& index) = 0;
  // The paths below `root` changed since `since`; `last` is raised to the highest event id seen.
  virtual std::optional<ChangeSet> replay(const std::filesystem::path& root, std::uint64_t since,
                                          std::uint64_t& last) = 0;
};

// The process's inotify journal.
Journal& system();

std::optional<Position> checkpoint(const std::filesystem::path& root, const std::filesystem::path& index);
std::optional<ChangeSet> replay(const std::filesystem::path& root, std::uint64_t since, std::uint64_t& last);

// A journal driven by the test: every change() is one event with the next id; replays answer from that log.
class Scripted final : public Journal {
 public:
  Scripted();

  // Records a change of `path` (relative to the root) as the next event.
  void change(std::string path);
  // Like a queue overflow: every position taken so far becomes unusable.
  void invalidate();
  // false: checkpoints give no position (a network volume).
  void set_available(bool available);
  // A new watcher lifetime: another volume id, history gone.
  void restart();

  VolumeId volume() const;
  std::uint64_t current() const;
  int checkpoints() const;
  int replays() const;

  std::optional<Position> checkpoint(const std::filesystem::path& root, const std::filesystem::path& index) override;
  std::optional<ChangeSet> replay(const std::filesystem::path& root, std::uint64_t since,
                                  std::uint64_t& last) override;

 private:
  mutable std::mutex mutex_;
  VolumeId volume_{};
  std::uint64_t counter_ = 1;
  std::uint64_t floor_ = 0;
  bool available_ = true;
  int checkpoints_ = 0;
  int replays_ = 0;
  std::vector<std::pair<std::uint64_t, std::string>> log_;
};

}  // namespace kw_engine::events
