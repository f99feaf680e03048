#pragma once
// The shell's own managed state, registered at start (the organizer registers its slot beside them, the agent
// its runtime later from its set-up).
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

namespace kw_shell {

// The source folder last picked with choose_source. `broken` is set when a failure escaped while `mutex` was
// held: every later user then answers "source" instead of trusting a half-written value.
struct ChosenSource {
  std::mutex mutex;
  std::optional<std::filesystem::path> folder;
  bool broken = false;
};

// Set by cancel_inspection, reset and polled by inspect_source. Sequentially consistent on both sides.
struct InspectionCancelled {
  std::atomic<bool> value{false};
};

}  // namespace kw_shell
