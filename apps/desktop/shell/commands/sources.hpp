#pragma once
// The picked source folder and what the commands do with it: picking, checking that a command names the picked
// folder, and showing a task's folder so that the user can give the program access to it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/shell/app/desktop.hpp"
#include "apps/desktop/shell/app/state.hpp"

namespace kw_shell::commands {

// A command's failure: one of this program's codes.
template <class T>
using Answer = std::expected<T, std::string_view>;

// Runs `work` on the slot's folder under its lock. A broken slot answers "source" and is left as it is; a
// failure that escapes `work` marks the slot broken (its folder may be half-written) and answers "source", and
// so does every later use.
template <class Work>
auto with_slot(ChosenSource& slot, Work&& work) -> Answer<decltype(work(slot.folder))> {
  std::lock_guard lock(slot.mutex);
  if (slot.broken) return std::unexpected(std::string_view("source"));
  try {
    if constexpr (std::is_void_v<decltype(work(slot.folder))>) {
      work(slot.folder);
      return {};
    } else {
      return work(slot.folder);
    }
  } catch (...) {
    slot.broken = true;
    return std::unexpected(std::string_view("source"));
  }
}

// Shows the folder picker on this (worker) thread and keeps the choice; a cancel empties the slot and answers
// nothing. "source" when the picker failed, the choice is no local path, or the slot is broken.
Answer<std::optional<std::filesystem::path>> choose_source(Desktop& desktop, ChosenSource& slot);

// That `source` is the picked folder (path equality): "source" for a broken slot, `otherwise` for an empty slot
// or another folder.
Answer<void> accept_source(ChosenSource& slot, const std::filesystem::path& source, std::string_view otherwise);

// The source of task `id` (or, without one, the picked folder) shown selected in the file manager, where the user
// can change its permissions: the folder itself or, when it is gone, its nearest existing parent. "database"
// without a data folder, "source" for a broken or empty slot, "invalid" for no such live task, the catalog's code
// when it cannot be read, "settingsFailed" when the file manager could not be reached. Takes no job guard.
Answer<void> source_permissions(const std::optional<std::filesystem::path>& data, const std::optional<std::string>& id,
                                ChosenSource& slot);

}  // namespace kw_shell::commands
