// The menu-bar item's contents computed from the task list and the agent's state, and its icon: the template
// sampling of the window icon and the drawing that stays visible on dark and light panels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "apps/desktop/shell/background/tray.hpp"
#include "apps/desktop/texts/texts.hpp"

namespace tray = background::tray;
using kw_backup::Task;

namespace {

// Fills in just the task fields that view reads; retention plays no part in the menu. Leaving an
// argument out, or passing {} for it, means no error, no next run or no successful backup, which
// is how the cases below spell a healthy or never-run task.
Task task(std::optional<std::string> error, std::optional<std::int64_t> next = {}, std::optional<std::int64_t> good = {},
          std::uint64_t skipped = 0) {
  Task t{.retention = {kw_engine::retention::OnDelete::keep(), kw_engine::retention::OnChange::All}};
  t.error = std::move(error);
  t.next_at = next;
  t.success = good;
  t.skipped = skipped;
  return t;
}

// Language 2 pins the English labels that the expected strings spell out. The pause value is -1
// for "until resumed", 0 for none, otherwise the second at which the pause ends.
background::Settings english(std::int64_t pause = 0) {
  background::Settings s;
  s.language = 2;
  s.pauseUntil = pause;
  return s;
}

// tray::date formats local time, so a test that expects exact text must hold one of these for its
// whole body.
struct UtcZone {
  UtcZone() {
    setenv("TZ", "UTC", 1);
    // localtime_r is not required to read TZ again by itself, so each change of the variable is
    // followed by tzset.
    tzset();
  }
  ~UtcZone() {
    unsetenv("TZ");
    tzset();
  }
};

}  // namespace

TEST(Tray, StatusLinesAndEnabledEntries) {
  UtcZone utc;
  const std::int64_t now = 1'780'000'000;  // 2026-05-28 20:26:40 UTC
  // The status is a label key, while the two lines are finished text. A null line means the case
  // does not check it, not that the line is expected to be empty.
  struct Case {
    const char* name;
    std::vector<Task> tasks;
    std::int64_t pause;
    bool waiting, finishing, held;
    const char* status;
    const char* next_line;
    const char* last_line;
    bool resume, backup_all;
  };
  // The cases pin the order in which states outrank each other as well as the states themselves.
  // In "scheduled" the earliest next run (now + 60, 20:27:40) and the latest success (now - 60,
  // 20:25:40) win across both tasks, and the seconds are dropped. "a pause that ran out" ends one
  // second before now, so it no longer counts as a pause.
  const Case cases[] = {
      {"no tasks", {}, 0, false, false, false, "manualOnly", "Next scheduled backup  \u2014",
       "Last successful backup  \u2014", false, false},
      {"scheduled", {task({}, now + 60, now - 3600), task({}, now + 7200, now - 60)}, 0, false, false, false, "waiting",
       "Next scheduled backup  2026-05-28 20:27", "Last successful backup  2026-05-28 20:25", false, true},
      {"running", {task("busy", now + 60)}, 0, false, false, false, "runningNow",
       "Next scheduled backup  2026-05-28 20:27", "Last successful backup  \u2014", false, false},
      {"run paused by the user", {task("busy")}, 0, false, false, true, "runPaused", nullptr, nullptr, false, false},
      {"finishing beats a running backup", {task("busy")}, 0, false, true, true, "finishExit", nullptr, nullptr, false,
       false},
      {"paused until resumed", {task({}, now + 60)}, -1, false, false, false, "paused", "Until resumed", nullptr, true,
       true},
      {"paused for an hour", {task({})}, now + 3600, false, false, false, "paused", "Resumes  2026-05-28 21:26", nullptr,
       true, true},
      {"a pause that ran out", {task({})}, now - 1, false, false, false, "manualOnly", nullptr, nullptr, false, true},
      {"power holds a task back", {task({}, now - 5)}, 0, true, false, false, "waitingConditions", nullptr, nullptr, false,
       true},
      {"a failed task", {task("transfer", now + 60)}, 0, false, false, false, "actionNeeded", nullptr, nullptr, false,
       true},
      {"cancelled without skips is quiet", {task("cancelled", now + 60)}, 0, false, false, false, "waiting", nullptr,
       nullptr, false, true},
      {"cancelled with three skipped", {task("cancelled", now + 60, {}, 3)}, 0, false, false, false, "actionNeeded",
       nullptr, nullptr, false, true},
      {"every task waits for review", {task("review"), task("review")}, 0, false, false, false, "actionNeeded", nullptr,
       nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = tray::view(c.tasks, english(c.pause), c.waiting, c.finishing, c.held, now);
    EXPECT_EQ(v.status, c.status);
    if (c.next_line) {
      EXPECT_EQ(v.next_line, c.next_line);
    }
    if (c.last_line) {
      EXPECT_EQ(v.last_line, c.last_line);
    }
    EXPECT_EQ(v.resume_enabled, c.resume);
    EXPECT_EQ(v.backup_all_enabled, c.backup_all);
  }
}

TEST(Tray, DatesOutsideTheCalendarAreEmpty) {
  UtcZone utc;
  EXPECT_EQ(tray::date(0), "1970-01-01 00:00");
  // The year of this second does not fit the int in std::tm, so localtime_r fails and date returns
  // an empty string instead of a wrong date.
  EXPECT_EQ(tray::date(INT64_MAX), "");
}

TEST(Tray, MenuRowsAsBuilt) {
  background::Settings s;
  s.language = 2;
  std::vector<std::string> shown;
  // Flattens each row to one string: a separator, known by its empty id, becomes "-", a disabled
  // row gets " (off)", and submenu labels follow in brackets. The enabled state of submenu entries
  // is not compared.
  for (const auto& r : tray::rows(s)) {
    std::string line = r.id.empty() ? "-" : r.label + (r.enabled ? "" : " (off)");
    for (const auto& sub : r.submenu) line += " [" + sub.label + "]";
    shown.push_back(line);
  }
  // These are the rows before the first refresh: the date lines carry bare labels, and "Run all
  // backups now" and "Resume automatic backups" stay off until a refresh enables them.
  EXPECT_EQ(shown, (std::vector<std::string>{"Waiting to run (off)", "Last successful backup (off)",
                                             "Next scheduled backup (off)", "-", "Open Kelpwick",
                                             "Run all backups now (off)",
                                             "Pause automatic backups [1 hour] [2 hours] [8 hours] [Until midnight] "
                                             "[Until resumed]",
                                             "Resume automatic backups (off)", "-", "View history", "Settings", "-",
                                             "Quit completely"}));
}

TEST(TrayIcon, TemplateSamplesTheSourceAndKeepsItsAlpha) {
  // 64 × 64: even columns of even rows are dark (red 40, alpha 200), everything else light (red 181).
  kw_platform::tray::Image source{64, 64, std::vector<std::uint8_t>(64 * 64 * 4)};
  // Halving 64 to 32 reads source pixel (2j, 2i), so just the dark pixels are hit. Averaging each
  // 2 × 2 block would give an alpha near 241 instead of 200 and fail the test.
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      auto* p = &source.rgba[(y * 64 + x) * 4];
      const bool dark = x % 2 == 0 && y % 2 == 0;
      p[0] = dark ? 40 : 181;
      p[1] = p[2] = 90;
      p[3] = dark ? 200 : 255;
    }
  }
  const auto mask = tray::template_icon(source);
  ASSERT_EQ(mask.width, 32);
  ASSERT_EQ(mask.rgba.size(), 32u * 32 * 4);
  for (std::size_t i = 0; i < 32 * 32; ++i) {
    const std::uint8_t* p = &mask.rgba[i * 4];
    // The channels are unsigned, so a sum of zero proves that each one is zero.
    EXPECT_EQ(p[0] + p[1] + p[2], 0);
    EXPECT_EQ(p[3], 200) << i;  // every sampled pixel is a dark one: black in its alpha
  }
  // Source pixel 0 is the one sampled for output pixel 0, so changing its red value probes the
  // threshold on both sides.
  source.rgba[0] = 180;  // the limit is kept, red 181 is not
  EXPECT_EQ(tray::template_icon(source).rgba[3], 200);
  source.rgba[0] = 181;
  EXPECT_EQ(tray::template_icon(source).rgba[3], 0);
}

TEST(TrayIcon, VisibleOnDarkAndLightPanels) {
  // A filled disc with a hole, as a mask.
  kw_platform::tray::Image mask{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Squared distance from the centre: the disc reaches to radius 14 and the hole to radius 4,
      // which gives the outline both an outer and an inner edge to follow.
      const int d = (x - 16) * (x - 16) + (y - 16) * (y - 16);
      if (d < 196 && d > 16) mask.rgba[(y * 32 + x) * 4 + 3] = 255;
    }
  }
  const auto icon = tray::panel_icon(mask);
  for (int panel : {0, 40, 128, 215, 255}) {
    SCOPED_TRACE(panel);
    int contrasting = 0;
    for (std::size_t i = 0; i < 32 * 32; ++i) {
      const std::uint8_t* p = &icon.rgba[i * 4];
      // Blends the icon over a grey panel. One channel is enough because panel_icon writes equal
      // red, green and blue. A clear pixel yields the panel's own value and so never counts.
      const int shown = (p[0] * p[3] + panel * (255 - p[3])) / 255;
      // On panel 128 the light shape (244) differs by 116 and the dark ring (28) by exactly 100,
      // so both count. On 215 the shape differs by just 29 and the ring, at 187, has to carry the
      // icon.
      if (std::abs(shown - panel) >= 100) ++contrasting;
    }
    EXPECT_GE(contrasting, 60);  // at least the outline or the shape stands out
  }
}
