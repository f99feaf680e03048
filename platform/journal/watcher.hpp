#pragma once
// The change journal of local folders on Linux: one inotify instance that watches whole source trees and keeps,
// per watched root, the relative paths that changed with the id of their latest event.
//
// Positions are (volume id, event id). The volume id is random for each watcher's lifetime, so a position stored
// by an earlier process never matches. Anything that could hide a change (queue overflow, a watch that could not
// be added, the root moved, deleted or unmounted, a mount appearing or vanishing inside the tree) makes every
// position of that root unusable: the next checkpoint watches the tree afresh and replays from before it fail.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/env.hpp"

namespace kw_platform::journal {

using VolumeId = std::array<std::uint8_t, 16>;

// Called with each changed path relative to the replayed folder; false stops the replay and makes it invalid.
using Record = std::function<bool(std::string_view relative)>;

struct Options {
  // Watches this watcher may add in all; beyond it adding a watch fails as the kernel's limit would (tests).
  std::size_t max_watches = SIZE_MAX;
  // Changed paths kept per root; beyond it the oldest are forgotten and replays from before them fail.
  std::size_t max_history = 65536;
  // What the reader takes the kernel's events through (tests hold it back so that the queue overflows).
  kw_base::Env* env = &kw_base::Env::real();
};

class Watcher {
 public:
  explicit Watcher(Options options = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Creates `folder`/ready and waits (at most `limit`) until its creation event has come through this watcher's
  // queue: every event of a change made before the call has then been taken in.
  bool barrier(const std::filesystem::path& folder, std::chrono::milliseconds limit = std::chrono::seconds(2));

  // The current event id for the local folder `root` (canonical path) and this watcher's volume id in `out`;
  // 0 when no position can be taken (non-local or unknown file system, a volume root, a watch failure). The first
  // call for a root puts its whole tree under watch before it answers.
  std::uint64_t checkpoint(const std::filesystem::path& root, VolumeId& out);

  // Hands every path below `root` that changed after event `since` to `record`. True when the replay is complete
  // and trustworthy; then `last` is raised to the highest event id handed out.
  bool replay(const std::filesystem::path& root, std::uint64_t since, std::uint64_t& last, const Record& record);

  const VolumeId& volume() const { return volume_; }

 private:
  struct Root;
  struct Barrier;
  enum class Added { Ok, Gone, Failed };

  void run();
  void read_events();
  void handle(int wd, std::uint32_t mask, std::string_view name);
  void mounts_changed();
  Added add_watch(const std::string& dir);
  bool watch_tree(const std::string& top, bool locked);
  void unwatch_tree(const std::string& top, bool keep_used = false);
  void invalidate(Root& root);
  void invalidate_containing(const std::string& path);
  bool used_by_valid_root(const std::string& dir) const;

  Options options_;
  VolumeId volume_{};
  int fd_ = -1;
  int wake_ = -1;
  int mountinfo_ = -1;
  std::thread reader_;

  std::mutex mutex_;              // guards everything below
  std::condition_variable cv_;    // barrier arrivals
  std::uint64_t counter_ = 1;     // last event id handed out; positions are always above 0
  std::unordered_map<int, std::string> wd_path_;
  std::map<std::string, int> path_wd_;  // ordered: a folder and everything below it form one range
  std::map<std::string, std::unique_ptr<Root>> roots_;
  std::vector<Barrier*> barriers_;
  std::size_t watches_ = 0;
  std::mutex checkpoints_;        // one tree watch at a time
};

// The process's one watcher, created on first use.
Watcher& process_watcher();

// True when events of `path`'s file system come through inotify reliably (not a network or FUSE file system).
bool is_local(const std::filesystem::path& path);

}  // namespace kw_platform::journal
