#pragma once
// The menu-bar item as the agent keeps it: a status line, the last-good and next-run lines, entries to open the
// window, back up everything, pause or resume automatic backups, view the history, open the settings and quit.
// Built once on the main thread; `status` and `refresh` may be called from any thread and hand their changes to
// the main thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/shell/app/app.hpp"
#include "apps/desktop/shell/background/settings.hpp"
#include "backup/records/records.hpp"
#include "platform/tray/item.hpp"

namespace background::tray {

// The registered entries of a fully built item: what `preferences` reports as `trayMissing` when absent.
struct Items {
  std::vector<std::string> ids;  // every entry with an id, the pause submenu included
};

// What the whole menu shows for a task list and the agent's state.
struct View {
  std::string status;  // label key of the status line
  std::string next_line, last_line;
  bool resume_enabled = false;
  bool backup_all_enabled = false;
};
View view(const std::vector<kw_backup::Task>& tasks, const Settings& s, bool waiting, bool finishing, bool held,
          std::int64_t now);

// Local "%Y-%m-%d %H:%M"; empty outside the calendar's range.
std::string date(std::int64_t seconds);

// The rows of the menu in the settings' language, with their first enabled states.
std::vector<kw_platform::tray::Row> rows(const Settings& s);

// The icon: the source sampled down to 32 × 32 with red up to 180 kept as black in the source's alpha, all
// else clear (a template image).
kw_platform::tray::Image template_icon(const kw_platform::tray::Image& source);
// A template image drawn for a panel of any colour: the mask in a light tone, ringed by a dark outline.
kw_platform::tray::Image panel_icon(const kw_platform::tray::Image& mask);

// The toolkit's default window icon, else the window's own icon; nothing when neither can be drawn. GTK must be
// initialised.
std::optional<kw_platform::tray::Image> default_icon();

// Builds the item from the application's default window icon (none: no item) when a watcher is on the
// session bus; registers Items only when every step worked.
void install(kw_shell::App& app, const Settings& s, const std::optional<kw_platform::tray::Image>& icon);
// The status line: label of `key` followed by `suffix`; also the item's title.
void status(kw_shell::App& app, const Settings& s, std::string_view key, std::string_view suffix);
// The whole menu from the task list.
void refresh(kw_shell::App& app, const std::vector<kw_backup::Task>& tasks, const Settings& s, bool waiting);
// The handler of a chosen entry (main thread).
void chosen(kw_shell::App& app, std::string_view id);

}  // namespace background::tray
