/*
 * Holds the user's folder choice in a shared slot, checks later commands against it and opens
 * folders in the file manager. choose_source fills the slot, accept_source compares a path with
 * it, and source_permissions reads it when no task id is given. The slot's lock covers just the
 * copy or comparison, not the time the picker is open.
 */
#include "apps/desktop/shell/commands/sources.hpp"

#include "apps/desktop/shell/commands/paths.hpp"
#include "backup/workspace.hpp"
#include "platform/reveal/reveal.hpp"

namespace kw_shell::commands {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string_view> code(std::string_view c) { return std::unexpected(c); }

// The folder itself when it exists, else the closest parent that does.
fs::path nearest_existing(fs::path folder) {
  // With only /home/a present, /home/a/b/c is cut to /home/a/b, then /home/a; the root has no
  // relative part, which ends the climb. A status error yields false instead of throwing, so such
  // a folder counts as missing.
  std::error_code ec;
  while (!fs::exists(folder, ec) && folder.has_relative_path()) folder = folder.parent_path();
  return folder;
}

}  // namespace

Answer<std::optional<fs::path>> choose_source(Desktop& desktop, ChosenSource& slot) {
  std::optional<fs::path> picked;
  try {
    picked = desktop.pick_folder();
  } catch (...) {
    return code("source");
  }
  if (picked && !picked->is_absolute()) return code("source");
  // Reached only with an absolute path or a cancel: a failed picker leaves the earlier choice in
  // place.
  return with_slot(slot, [&](std::optional<fs::path>& folder) {
    folder = picked;
    return picked;
  });
}

Answer<void> accept_source(ChosenSource& slot, const fs::path& source, std::string_view otherwise) {
  auto same = with_slot(slot, [&](const std::optional<fs::path>& folder) { return folder && same_path(*folder, source); });
  if (!same) return code(same.error());
  if (!*same) return code(otherwise);
  return {};
}

Answer<void> source_permissions(const std::optional<fs::path>& data, const std::optional<std::string>& id,
                                ChosenSource& slot) {
  if (!data) return code("database");
  fs::path folder;
  if (!id) {
    auto picked = with_slot(slot, [](const std::optional<fs::path>& f) { return f; });
    if (!picked) return code(picked.error());
    if (!*picked) return code("source");
    folder = **picked;
  } else {
    // The workspace is closed before the file manager is asked.
    auto source = [&]() -> kw_backup::Result<fs::path> {
      auto ws = kw_backup::Workspace::open(*data);
      if (!ws) return kw_backup::fail(ws.error());
      auto tasks = ws->tasks();
      if (!tasks) return kw_backup::fail(tasks.error());
      for (const auto& t : *tasks)
        if (t.id == *id) return t.source;
      return kw_backup::fail(kw_backup::Error::Kind::Invalid);
    }();
    if (!source) return code(source.error().code());
    folder = std::move(*source);
  }
  if (!kw_platform::reveal::show(nearest_existing(folder))) return code("settingsFailed");
  return {};
}

}  // namespace kw_shell::commands
