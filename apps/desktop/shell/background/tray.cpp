/*
 * Turns the backup tasks, the settings and the agent's activity into the contents of a menu-bar
 * item, and turns the user's choices in that menu back into actions. install builds the item once
 * from rows and the converted icon, then registers a Handle that owns it and, if the last step
 * succeeds, the Items list of entry ids. refresh does nothing until Items exists; it takes a
 * snapshot of the activity under its mutex, lets view decide the texts and enabled states, and
 * posts the result to the main thread. status takes the same route for a single message. The entry
 * ids tie it together: they are label keys, menu ids and the values that chosen dispatches on.
 */
#include "apps/desktop/shell/background/tray.hpp"

#include <algorithm>
#include <ctime>

#include "apps/desktop/shell/app/config.hpp"
#include "apps/desktop/shell/app/folders.hpp"
#include "apps/desktop/shell/background/agent.hpp"
#include "apps/desktop/shell/background/preferences.hpp"
#include "apps/desktop/shell/background/window.hpp"

namespace background::tray {

namespace pt = kw_platform::tray;

namespace {

constexpr std::string_view kId = "background";
constexpr std::string_view kNone = "\u2014";  // in place of a date that does not exist
// Each string serves as submenu id, label key and the value stored for the "pause" preference, so
// renaming one affects all three uses. The array order is the order in the submenu.
constexpr std::string_view kPauseChoices[] = {"oneHour", "twoHours", "eightHours", "tomorrow", "indefinite"};

// The built item, kept by the application; only the main thread touches it.
struct Handle {
  std::unique_ptr<pt::Item> item;
};

std::string line(const Settings& s, std::string_view key, std::string_view suffix) {
  return s.text(key) + std::string(suffix);
}

// A missing time shows the dash, but a time that date cannot represent leaves nothing after the
// two spaces.
std::string dated(const Settings& s, std::string_view key, std::optional<std::int64_t> at) {
  const std::string d = at ? date(*at) : std::string();
  return s.text(key) + "  " + (at ? d : std::string(kNone));
}

// Sets the status line and title on the main thread.
void show_status(kw_shell::App& app, const std::string& text) {
  auto handle = app.state<Handle>();
  if (!handle || !handle->item) return;
  // Without Items the label is left alone and just the title changes.
  if (app.state<Items>()) handle->item->set_label("waiting", text);
  handle->item->set_title(std::string(kw_shell::config::kProductName) + " \u00b7 " + text);
}

}  // namespace

std::string date(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return {};
  // Ample room: even an 11-character year, sign included, gives 23 characters.
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

View view(const std::vector<kw_backup::Task>& tasks, const Settings& s, bool waiting, bool finishing, bool held,
          std::int64_t now) {
  // -1 pauses without an end. A positive value pauses up to but not including that second, so at
  // now == pauseUntil the pause is over.
  const bool paused = s.pauseUntil == -1 || now < s.pauseUntil;
  std::optional<std::int64_t> next, last;
  bool busy = false, runnable = false;
  std::uint64_t attention = 0;
  for (const auto& t : tasks) {
    if (t.next_at) next = next ? std::min(*next, *t.next_at) : *t.next_at;
    if (t.success) last = last ? std::max(*last, *t.success) : *t.success;
    if (t.error == "busy") busy = true;
    if (t.error != "review") runnable = true;  // no error counts as one
    // A cancelled run is quiet on its own, yet skipped items raise attention whatever the error:
    // "cancelled" with 0 skipped adds nothing, with 3 skipped it counts.
    const bool quiet = !t.error || *t.error == "cancelled";
    if (!quiet || t.skipped > 0) ++attention;
  }
  View v;
  // The first match wins, so the order is the priority. Quitting and held runs hide a running
  // backup, and a pause hides failed tasks until it ends.
  if (finishing) v.status = "finishExit";
  else if (held) v.status = "runPaused";
  else if (busy) v.status = "runningNow";
  else if (paused) v.status = "paused";
  else if (waiting) v.status = "waitingConditions";
  else if (attention > 0) v.status = "actionNeeded";
  else if (next) v.status = "waiting";
  else v.status = "manualOnly";
  if (paused && s.pauseUntil > 0) v.next_line = s.text("resumeAt") + "  " + date(s.pauseUntil);
  else if (paused) v.next_line = s.text("indefinite");
  else v.next_line = dated(s, "nextRun", next);
  v.last_line = dated(s, "lastGood", last);
  v.resume_enabled = paused;
  // A pause does not disable this entry, since it covers automatic backups only. One task whose
  // error is not "review" is enough to enable it; an empty task list never does.
  v.backup_all_enabled = !finishing && !busy && runnable;
  return v;
}

std::vector<pt::Row> rows(const Settings& s) {
  // The id is also the label key, which lets refresh relabel most entries from their id alone.
  auto entry = [&](std::string_view id, bool enabled) { return pt::Row{std::string(id), s.text(id), enabled, {}}; };
  pt::Row pause = entry("pause", true);
  for (auto id : kPauseChoices) pause.submenu.push_back(entry(id, true));
  return {entry("waiting", false), entry("lastGood", false), entry("nextRun", false), pt::Row::separator(),
          entry("openApp", true),  entry("backupAll", false), pause, entry("resume", false), pt::Row::separator(),
          entry("historyMenu", true), entry("settings", true), pt::Row::separator(), entry("exitApp", true)};
}

pt::Image template_icon(const pt::Image& source) {
  pt::Image out{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  const auto w = static_cast<std::uint32_t>(source.width), h = static_cast<std::uint32_t>(source.height);
  for (std::uint32_t i = 0; i < 32; ++i) {
    for (std::uint32_t j = 0; j < 32; ++j) {
      // Nearest-pixel sampling: output row 3 reads row 6 of a 64-pixel source and row 1 of a
      // 16-pixel one. Since i and j stop at 31, the index stays below the source's width and
      // height.
      const std::size_t from = (static_cast<std::size_t>(i * h / 32) * w + j * w / 32) * 4;
      const std::size_t to = (static_cast<std::size_t>(i) * 32 + j) * 4;
      if (source.rgba[from] <= 180) out.rgba[to + 3] = source.rgba[from + 3];  // black in the source's alpha
    }
  }
  return out;
}

pt::Image panel_icon(const pt::Image& mask) {
  // A template image is black and the panel's own colour decides how it looks; a StatusNotifierItem is drawn as
  // given, so black would vanish on a dark panel. Light shape, dark ring: it reads on both.
  pt::Image out{mask.width, mask.height, std::vector<std::uint8_t>(mask.rgba.size(), 0)};
  auto alpha = [&](int x, int y) -> std::uint8_t {
    // Pixels beyond the edge count as clear, so the ring search below can look past the border
    // without a check of its own.
    if (x < 0 || y < 0 || x >= mask.width || y >= mask.height) return 0;
    return mask.rgba[(static_cast<std::size_t>(y) * mask.width + x) * 4 + 3];
  };
  for (int y = 0; y < mask.height; ++y) {
    for (int x = 0; x < mask.width; ++x) {
      std::uint8_t* p = &out.rgba[(static_cast<std::size_t>(y) * mask.width + x) * 4];
      if (const std::uint8_t a = alpha(x, y); a >= 128) {
        p[0] = p[1] = p[2] = 0xf4;
        p[3] = a;
        continue;
      }
      // Takes the strongest alpha among the pixel and its eight neighbours, which draws an outline
      // one pixel wide, diagonals included. A faint pixel with no neighbour of 128 or more ends up
      // fully clear.
      std::uint8_t ring = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) ring = std::max(ring, alpha(x + dx, y + dy));
      if (ring >= 128) {
        p[0] = p[1] = p[2] = 0x1c;
        p[3] = ring;
      }
    }
  }
  return out;
}

void install(kw_shell::App& app, const Settings& s, const std::optional<pt::Image>& icon) {
  if (!icon || icon->width <= 0 || icon->height <= 0) return;
  if (!pt::watcher_present()) return;  // no panel would ever show it
  auto folder = kw_shell::runtime_folder();
  if (!folder) return;
  const auto built = rows(s);
  // The handler keeps a reference to the application, so app must outlive the item.
  auto item = pt::Item::create(kId, panel_icon(template_icon(*icon)), *folder, built,
                               [&app](const std::string& id) { chosen(app, id); });
  if (!item) return;
  const bool shown = item->set_visible(s.showTray);
  // The handle is registered even if set_visible reported failure, so that the item stays owned;
  // without Items, refresh then leaves it alone.
  app.manage(std::make_shared<Handle>(Handle{std::move(item)}));
  if (!shown) return;
  Items items;
  for (const auto& row : built) {
    if (!row.id.empty()) items.ids.push_back(row.id);
    for (const auto& sub : row.submenu) items.ids.push_back(sub.id);
  }
  app.manage(std::make_shared<Items>(std::move(items)));
}

void status(kw_shell::App& app, const Settings& s, std::string_view key, std::string_view suffix) {
  // The text is composed before posting because key and suffix are views that may be gone by the
  // time the main thread runs this.
  app.desktop().post([&app, text = line(s, key, suffix)] { show_status(app, text); });
}

void refresh(kw_shell::App& app, const std::vector<kw_backup::Task>& tasks, const Settings& s, bool waiting) {
  if (!app.state<Items>()) return;
  Runtime& rt = runtime(app);
  bool finishing = false, held = false;
  {
    // The lock covers just the reading of these two facts; view and the posting run after it is
    // released.
    std::lock_guard lock(rt.activity->mutex);
    finishing = rt.activity->finishing;
    held = std::any_of(rt.activity->controls.begin(), rt.activity->controls.end(),
                       [](const auto& c) { return c.second == Action::Pause; });
  }
  const View v = view(tasks, s, waiting, finishing, held, rt.now());
  // The view and settings are captured by value because the caller may have returned by then.
  // Handle and Items are looked up again on the main thread.
  app.desktop().post([&app, v, s] {
    auto handle = app.state<Handle>();
    auto items = app.state<Items>();
    if (!handle || !handle->item || !items) return;
    auto& item = *handle->item;
    item.set_visible(s.showTray);
    show_status(app, s.text(v.status));
    for (const auto& id : items->ids) {
      // show_status has just written this entry; the loop would replace the current status with
      // the plain "waiting" label.
      if (id == "waiting") continue;
      if (id == "nextRun") item.set_label(id, v.next_line);
      else if (id == "lastGood") item.set_label(id, v.last_line);
      else item.set_label(id, s.text(id));
    }
    item.set_enabled("resume", v.resume_enabled);
    item.set_enabled("backupAll", v.backup_all_enabled);
  });
}

void chosen(kw_shell::App& app, std::string_view id) {
  if (id == "openApp") return open(app, "");
  if (id == "settings") return open(app, "settings");
  if (id == "historyMenu") return open(app, "runs");
  if (id == "backupAll") return backup_all(app);
  // Not forced, so active jobs lead to the quit question instead of an immediate end.
  if (id == "exitApp") return quit(app, false);
  // "resume" and the pause choices go to the preference unchanged as its new value. Other ids,
  // such as the "pause" parent, fall through and do nothing.
  if (id == "resume" || std::find(std::begin(kPauseChoices), std::end(kPauseChoices), id) != std::end(kPauseChoices)) {
    if (!set_preference(app, "pause", kw_base::json::Value(std::string(id)))) {
      status(app, settings(app), "preferencesFailed", "");
    }
  }
}

}  // namespace background::tray
