// Quitting, closing and opening the window on a recording desktop: the quit question only while jobs are
// active, the finishing state that lets paused runs end and exits with the last job, the close mode, and the
// pending page of a newly created window.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "apps/desktop/shell/background/job.hpp"
#include "apps/desktop/shell/background/tests/desktop_agent.hpp"
#include "apps/desktop/shell/background/window.hpp"
#include "apps/desktop/texts/texts.hpp"

using background_test::DesktopAgent;
using kw_shell::RunEvent;

namespace {

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

TEST(Quit, OneRequestByTheStateItMeets) {
  struct Case {
    const char* name;
    int jobs;
    bool asking, finishing, force;
    // what follows
    bool dialog, exits, finishing_now;
  };
  const Case cases[] = {
      {"idle: exits at once", 0, false, false, false, false, true, true},
      {"busy: asks", 1, false, false, false, true, false, false},
      {"busy, question open: absorbed", 1, true, false, false, false, false, false},
      {"already finishing: absorbed", 1, false, true, false, false, false, true},
      {"forced while busy: finishing", 2, false, false, true, false, false, true},
      {"forced and idle: exits", 0, false, false, true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopAgent a("quit-table");
    ASSERT_TRUE(a.started) << a.started.error();
    std::vector<background::Job> jobs;
    for (int i = 0; i < c.jobs; ++i) jobs.push_back(std::move(*background::Job::start(a.app)));
    {
      std::lock_guard lock(a.rt().activity->mutex);
      a.rt().activity->asking = c.asking;
      a.rt().activity->finishing = c.finishing;
    }
    background::quit(a.app, c.force);
    EXPECT_EQ(a.desktop->confirms().size(), c.dialog ? 1u : 0u);
    EXPECT_EQ(a.desktop->exit_status().has_value(), c.exits);
    EXPECT_EQ(background::finishing(a.app), c.finishing_now);
    // "finishing" reaches the page and the status line only when quitting has to wait for jobs.
    const bool waits = c.force && c.jobs > 0 && !c.finishing;
    EXPECT_EQ(has(a.events(), "finishing"), waits);
    EXPECT_EQ(has(a.statuses(), "finishExit"), waits);
    if (c.dialog) {
      const auto box = a.desktop->confirms().front();
      EXPECT_EQ(box.title, "Kelpwick");
      EXPECT_EQ(box.message, kw_texts::label(0, "finishHint"));
      EXPECT_EQ(box.ok, kw_texts::label(0, "finishExit"));
      EXPECT_EQ(box.cancel, kw_texts::label(0, "cancelAction"));
    }
    if (waits) {
      EXPECT_EQ(background::Job::start(a.app).error().code(), "busy");
      jobs.clear();  // the last job to end exits
      EXPECT_EQ(a.desktop->exit_status(), 0);
    }
  }
}

TEST(Quit, CancelLeavesTheRunAndAskingAgainShowsTheQuestion) {
  DesktopAgent a("quit-cancel");
  ASSERT_TRUE(a.started);
  auto job = background::Job::start(a.app);
  a.desktop->answer_confirm(false);
  background::quit(a.app, false);
  background::quit(a.app, false);  // the question is open: nothing new
  EXPECT_EQ(a.desktop->confirms().size(), 1u);
  a.desktop->run_posted();  // the user cancels
  EXPECT_FALSE(background::finishing(a.app));
  EXPECT_FALSE(a.desktop->exit_status());
  background::quit(a.app, false);
  EXPECT_EQ(a.desktop->confirms().size(), 2u);
}

TEST(Quit, QuitWhenFinishedLetsAPausedRunEndAndExitsWithIt) {
  DesktopAgent a("quit-paused");
  ASSERT_TRUE(a.started);
  auto& rt = a.rt();
  constexpr std::int64_t kRun = 7;
  {
    std::lock_guard lock(rt.activity->mutex);
    rt.activity->controls[kRun] = background::Action::Pause;
  }
  // A run held at a pause, waiting as run control waits: it goes on once the application is finishing.
  std::thread paused([&] {
    auto job = background::Job::start(a.app);
    std::unique_lock lock(rt.activity->mutex);
    rt.wakeup.wait(lock, [&] { return rt.activity->finishing || rt.activity->controls[kRun] != background::Action::Pause; });
  });
  for (;;) {
    std::lock_guard lock(rt.activity->mutex);
    if (rt.activity->active == 1) break;
  }
  a.desktop->answer_confirm(true);
  background::quit(a.app, false);
  a.desktop->run_posted();  // "Quit when finished"
  EXPECT_TRUE(background::finishing(a.app));
  background::quit(a.app, false);  // a third request in between does nothing
  EXPECT_EQ(a.desktop->confirms().size(), 1u);
  paused.join();  // resumed by the finishing state, its job ended: the application exits
  EXPECT_EQ(a.desktop->exit_status(), 0);
  EXPECT_TRUE(has(a.events(), "finishing"));
}

TEST(Quit, QuitWhenFinishedAfterTheLastJobEndedExitsAtOnce) {
  DesktopAgent a("quit-late");
  ASSERT_TRUE(a.started);
  {
    auto job = background::Job::start(a.app);
    a.desktop->answer_confirm(true);
    background::quit(a.app, false);
  }  // the job ends while the question is open
  EXPECT_FALSE(a.desktop->exit_status());
  a.desktop->run_posted();
  EXPECT_EQ(a.desktop->exit_status(), 0);
  EXPECT_FALSE(has(a.events(), "finishing"));
}

TEST(Window, CloseButtonFollowsTheCloseMode) {
  struct Case {
    const char* mode;
    int jobs;
    bool close_request, visible, exits, dialog;
  };
  const Case cases[] = {
      {"ask", 0, true, true, false, false},     {"stay", 0, false, false, false, false},
      {"exitApp", 0, false, true, true, false}, {"exitApp", 1, false, true, false, true},
      {"Stay", 0, false, true, false, false},  // a hand-edited mode that means nothing: the window stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " jobs " + std::to_string(c.jobs));
    DesktopAgent a("close", std::string(R"({"closeMode":")") + c.mode + "\"}");
    ASSERT_TRUE(a.started);
    std::vector<background::Job> jobs;
    for (int i = 0; i < c.jobs; ++i) jobs.push_back(std::move(*background::Job::start(a.app)));
    RunEvent e{RunEvent::Kind::CloseRequested, "main", false};
    a.app.handle(e);
    EXPECT_TRUE(e.prevent);  // never closed by the toolkit: the window is hidden or the process quits
    EXPECT_EQ(has(a.events(), "close-request"), c.close_request);
    EXPECT_EQ(a.desktop->window_visible(), c.visible);
    EXPECT_EQ(a.desktop->exit_status().has_value(), c.exits);
    EXPECT_EQ(a.desktop->confirms().size(), c.dialog ? 1u : 0u);
  }
}

TEST(Window, ExitRequestWaitsForActiveJobs) {
  for (int jobs : {0, 1}) {
    SCOPED_TRACE(jobs);
    DesktopAgent a("exit-request");
    ASSERT_TRUE(a.started);
    std::optional<background::Job> job;
    if (jobs) job.emplace(std::move(*background::Job::start(a.app)));
    RunEvent e{RunEvent::Kind::ExitRequested, "", false};
    a.app.handle(e);
    EXPECT_EQ(e.prevent, jobs == 1);
    EXPECT_EQ(background::finishing(a.app), jobs == 0);  // idle: the exit proceeds and nothing new starts
    EXPECT_EQ(a.desktop->confirms().size(), jobs == 1 ? 1u : 0u);
  }
}

TEST(Window, OpenShowsOrCreatesAndThePendingPageIsTakenOnce) {
  DesktopAgent hidden("open-hidden");
  ASSERT_TRUE(hidden.started);
  ASSERT_TRUE(background::window_action(hidden.app, "stay"));
  EXPECT_FALSE(hidden.desktop->window_visible());
  background::open(hidden.app, "settings");
  hidden.desktop->run_posted();
  EXPECT_TRUE(hidden.desktop->window_visible());
  ASSERT_FALSE(hidden.desktop->events().empty());
  EXPECT_EQ(hidden.desktop->events().back().name, "navigate");
  EXPECT_EQ(hidden.desktop->events().back().payload, "settings");
  EXPECT_EQ(background::initial_page(hidden.app), "");

  // A silent login start made no window: the page waits for the new window to ask.
  DesktopAgent silent("open-silent", std::nullopt, {"kelpwick", "--login"});
  ASSERT_TRUE(silent.started);
  ASSERT_FALSE(silent.desktop->has_window());
  background::open(silent.app, "settings");
  silent.desktop->run_posted();
  EXPECT_TRUE(silent.desktop->window_visible());
  EXPECT_TRUE(silent.events().empty());  // no "navigate" to a page that is not loaded yet
  EXPECT_EQ(background::initial_page(silent.app), "settings");
  EXPECT_EQ(background::initial_page(silent.app), "");

  // A window that cannot be created shows on the menu-bar status line.
  DesktopAgent refused("open-refused", std::nullopt, {"kelpwick", "--login"});
  ASSERT_TRUE(refused.started);
  refused.desktop->refuse_window(true);
  background::open(refused.app, "");
  refused.desktop->run_posted();
  EXPECT_FALSE(refused.desktop->has_window());
  EXPECT_EQ(refused.statuses(), std::vector<std::string>{"statusReadFailed"});

  EXPECT_EQ(background::window_action(refused.app, "quit").error(), "invalid");
  EXPECT_TRUE(background::window_action(refused.app, "stay"));  // no window to hide: nothing to fail
}
