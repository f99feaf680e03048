// Run control around scripted runs: pause, resume and cancel from the page, quitting while paused, the end of
// control at "finalizing", runs refused before their first report, the notification a run raises, the
// throttle of progress to the page and the status line, and back-up-all.
#include <gtest/gtest.h>

#include <semaphore>
#include <thread>

#include "apps/desktop/shell/background/job.hpp"
#include "apps/desktop/shell/background/run.hpp"
#include "apps/desktop/shell/background/tests/fakes.hpp"
#include "apps/desktop/shell/background/tests/script.hpp"
#include "apps/desktop/texts/texts.hpp"

using namespace background_test;
using background::Action;
using background::control_backup;
using kw_backup::Error;
using kw_backup::Phase;
using kw_backup::Trigger;

namespace {

// Compared with the whole result, so a check covers both the refusal and its code.
const std::expected<void, std::string_view> kInvalid = std::unexpected(std::string_view("invalid"));

auto paused = [](const kw_base::json::Value& b) { return b["paused"].get<bool>(); };
auto phase_is(const char* name) {
  return [name](const kw_base::json::Value& b) { return b["phase"] == name; };
}

// One task, its script, a page and an agent. The agent is built in the constructor's body because
// it needs the catalog's folder and the script's runner, and it is declared after them so that it
// is destroyed first.
struct Fixture {
  Fixture(background::Settings s = {}) : cat("run"), task(cat.task("Docs", std::nullopt)) {
    // Fixes the language, so that notes can be compared with the texts of label(2, ...).
    s.language = 2;
    agent = std::make_unique<Agent>(cat.data, s, script.runner());
  }
  background::Runtime& rt() { return *agent->rt; }
  // Runs the task on a thread of its own, as a blocking worker does.
  std::thread start(const Trigger& trigger, bool with_channel) {
    // The thread uses the fixture through `this` and writes `result` without a lock: join it
    // before reading `result`, changing the script or letting the fixture go. The trigger and the
    // flag are copied, so a temporary trigger is fine.
    return std::thread([this, trigger, with_channel] {
      auto ws = cat.open();
      result = background::run(rt(), ws, task, trigger, with_channel ? page.channel() : background::Channel{});
    });
  }
  Catalog cat;
  std::string task;
  Script script;
  Page page;
  std::unique_ptr<Agent> agent;
  std::optional<kw_backup::Result<kw_backup::Progress>> result;
};

}  // namespace

TEST(RunControl, PauseThenCancelWakesTheWaitingRun) {
  Fixture f;
  f.script.steps = {{report(Phase::Scan)}, {report(Phase::Upload), true}, {report(Phase::Finalizing)}};
  auto t = f.start(Trigger{}, true);
  f.page.wait(phase_is("scan"));
  EXPECT_TRUE(control_backup(f.rt(), 7, Action::Resume));  // not paused: nothing changes
  ASSERT_TRUE(control_backup(f.rt(), 7, Action::Pause));
  // The pause is set before the held Upload step is let go, so the run meets it at that report.
  // Released first, the run could be over before the pause arrived.
  f.script.release();
  f.page.wait(paused);
  EXPECT_EQ(f.agent->host->statuses().back(), "runPaused");
  {
    std::lock_guard lock(f.agent->system->mutex);
    EXPECT_EQ(f.agent->system->awake, 1);  // the machine stays awake while the run waits
  }
  ASSERT_TRUE(control_backup(f.rt(), 7, Action::Cancel));
  EXPECT_EQ(control_backup(f.rt(), 7, Action::Resume), kInvalid);  // a cancel is final
  t.join();
  ASSERT_FALSE(*f.result);
  EXPECT_EQ(f.result->error().code(), "cancelled");
  // One event when the run starts and one when it ends; pausing and cancelling add none.
  EXPECT_EQ(f.agent->host->count("schedule-changed"), 2u);
  EXPECT_TRUE(f.agent->system->notes.empty());
  EXPECT_TRUE(f.agent->host->released.empty());
  EXPECT_EQ(f.agent->system->awake, 0);
  // A single assertion covered the whole run: the pause neither dropped it nor took a second one.
  EXPECT_EQ(f.agent->system->awakened, 1);
  EXPECT_EQ(control_backup(f.rt(), 7, Action::Pause), kInvalid);
}

TEST(RunControl, QuitWhenFinishedLetsThePausedRunEndAndTheLastJobExits) {
  Fixture f;
  f.script.steps = {{report(Phase::Scan)}, {report(Phase::Upload), true}, {report(Phase::Finalizing)}};
  // The job sits in an optional so that the test can end it at a chosen moment, after the run is
  // over.
  std::optional<background::Job> job;
  job.emplace(*background::Job::start(f.rt()));
  auto t = f.start(Trigger{}, true);
  f.page.wait(phase_is("scan"));
  ASSERT_TRUE(control_backup(f.rt(), 7, Action::Pause));
  f.script.release();
  f.page.wait(paused);
  // Answers 1 for the one open job. It also lets the paused run go on: no Resume follows, yet the
  // join below returns.
  EXPECT_EQ(background::finish(f.rt()), 1u);
  EXPECT_EQ(control_backup(f.rt(), 7, Action::Pause), kInvalid);
  t.join();
  ASSERT_TRUE(*f.result);
  EXPECT_TRUE(f.agent->host->released.empty());  // no smart release while finishing
  // Once finishing, no new job may start, and the exit waits for the job that is still open.
  EXPECT_FALSE(background::Job::start(f.rt()));
  EXPECT_TRUE(f.agent->host->exits.empty());
  // Ending the last job is what asks the host to exit, with status 0.
  job.reset();
  EXPECT_EQ(f.agent->host->exits, std::vector<int>{0});
}

TEST(RunControl, NoControlAfterFinalizingNorOfRunsWithoutChannel) {
  Fixture f;
  // The Cleaning step is held, so the run is still alive when control is refused below: the
  // refusal comes from the phase reached, not from a run that has ended.
  f.script.steps = {{report(Phase::Scan)}, {report(Phase::Finalizing)}, {report(Phase::Cleaning), true}};
  auto t = f.start(Trigger{}, true);
  f.page.wait(phase_is("finalizing"));
  EXPECT_EQ(control_backup(f.rt(), 7, Action::Pause), kInvalid);
  EXPECT_EQ(control_backup(f.rt(), 7, Action::Cancel), kInvalid);
  f.script.release();
  t.join();
  EXPECT_TRUE(*f.result);

  // A scheduled run shows its progress on the status line only, and the page cannot touch it.
  f.script.steps = {{report(Phase::Scan, 8)}, {report(Phase::Upload, 8), true}};
  auto s = f.start(Trigger{Trigger::Scheduled{1}}, false);
  // Two events are left from the first run, and the third is the start of this one. The condition
  // reads `events` itself because wait() already holds the recorder's lock.
  f.agent->host->wait([&] { return f.agent->host->events.size() == 3; });
  EXPECT_EQ(control_backup(f.rt(), 8, Action::Pause), kInvalid);
  f.script.release();
  s.join();
  EXPECT_TRUE(*f.result);
  EXPECT_EQ(f.agent->host->count("schedule-changed"), 4u);
}

TEST(RunControl, RunRefusedBeforeItsFirstReportLeavesNoTrace) {
  Fixture f;
  // With no steps, the script goes straight to its error and no report is made. The start event,
  // the status line and the note all depend on that first report, so none of them may appear.
  f.script.end = Error(Error::Kind::Busy);
  auto t = f.start(Trigger{}, true);
  t.join();
  ASSERT_FALSE(*f.result);
  EXPECT_EQ(f.result->error().code(), "busy");
  EXPECT_TRUE(f.agent->host->events.empty());
  EXPECT_TRUE(f.agent->host->status_lines.empty());
  EXPECT_TRUE(f.agent->system->notes.empty());
  EXPECT_TRUE(f.page.bodies().empty());
  EXPECT_EQ(f.agent->system->awake, 0);
}

TEST(RunControl, NoticeKeyBySettings) {
  using background::Settings;
  auto with = [](auto change) {
    Settings s;
    change(s);
    return s;
  };
  const Settings defaults;
  const Settings success_on = with([](Settings& s) { s.notifySuccess = true; });
  const Settings failure_off = with([](Settings& s) { s.notifyFailure = false; });
  const Settings stale_off = with([](Settings& s) { s.notifyStale = false; });
  // Both problem switches are off and success is on, which shows that the success switch alone
  // lets neither a failed run nor a storage warning through.
  const Settings quiet = with([](Settings& s) { s.notifyStale = s.notifyFailure = false; s.notifySuccess = true; });
  struct Case {
    const char* key;
    bool stale, storage;
    const Settings& settings;
    std::optional<std::string_view> shown;
  };
  // A storage warning comes before everything else, even a stale failure. Next, a stale failure
  // shows "notifyStale" while that switch is on, even if notifyFailure is off; with notifyStale
  // off, the run's own key is judged as usual, as "notifyAccess" shows.
  const Case cases[] = {
      {"notifySuccess", false, false, defaults, std::nullopt},
      {"notifySuccess", false, false, success_on, "notifySuccess"},
      {"notifyWarning", false, false, defaults, "notifyWarning"},
      {"notifyWarning", false, false, failure_off, std::nullopt},
      {"notifyTransfer", false, false, defaults, "notifyTransfer"},
      {"notifyFailure", true, false, defaults, "notifyStale"},
      {"notifyFailure", true, false, failure_off, "notifyStale"},
      {"notifyAccess", true, false, stale_off, "notifyAccess"},
      {"notifyReview", true, false, quiet, std::nullopt},
      {"notifySuccess", false, true, defaults, "storageWarning"},
      {"notifyFailure", true, true, defaults, "storageWarning"},
      {"notifySuccess", false, true, quiet, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(background::notice_key({c.key, c.stale}, c.storage, c.settings), c.shown)
        << c.key << " stale " << c.stale << " storage " << c.storage;
  }
}

TEST(RunControl, WhatFollowsARun) {
  Fixture f;
  // Builds the "title|body" form in which FakeSystem keeps its notes.
  const auto note = [](const char* key) {
    return std::string(kw_texts::label(2, "productName")) + "|" + std::string(kw_texts::label(2, key));
  };
  f.script.steps = {{report(Phase::Scan)}, {report(Phase::Finalizing)}};
  auto t = f.start(Trigger{}, false);
  t.join();
  EXPECT_TRUE(f.agent->system->notes.empty());  // a good run stays quiet by default
  EXPECT_EQ(f.agent->host->released, std::vector<std::string>{f.task});

  f.script.deferred = true;  // cleanup waits for a review: no smart release
  f.start(Trigger{}, false).join();
  EXPECT_EQ(f.agent->host->released.size(), 1u);

  f.script.deferred = false;
  // automatic() returns this flag after a good run, so the default settings, silent about success,
  // still raise a note. It is changed only between joined runs and cleared before the failing one,
  // whose note must be its own.
  f.agent->host->storage_warning = true;
  f.start(Trigger{}, false).join();
  f.agent->host->storage_warning = false;
  f.script.end = Error(Error::Kind::Database);
  f.start(Trigger{}, false).join();
  EXPECT_EQ(f.agent->system->notes, (std::vector<std::string>{note("storageWarning"), note("notifyFailure")}));
  // Four runs, each with a start and an end event.
  EXPECT_EQ(f.agent->host->count("schedule-changed"), 8u);
}

TEST(RunControl, ThrottleByTimeAndPhaseClass) {
  Fixture f;
  // The runtime reads this through its steady clock and the runner moves it on, so the intervals
  // are exact and the test never sleeps.
  std::chrono::milliseconds clock{0};
  f.agent->rt = std::make_unique<background::Runtime>(
      f.cat.data, background::Settings{},
      background::Services{.host = f.agent->host, .system = f.agent->system, .credentials = {},
                           .runner = {}, .clock = {},
                           .steady = [&] { return std::chrono::steady_clock::time_point(clock); }});
  struct Row {
    int ms;
    Phase phase;
    std::uint64_t file_size, batch;
    bool sent;
  };
  // The last send before the quiet stretch is at 50 ms: 199 is 149 ms later and held back, 200 is
  // 150 ms later and sent. The rows at 60, 70 and 199 send nothing and so do not restart the
  // interval.
  const Row rows[] = {
      {0, Phase::Scan, 0, 0, true},          // the first report at once
      {10, Phase::Scan, 0, 0, false},
      {20, Phase::Preflight, 0, 0, true},    // a new phase class
      {30, Phase::Upload, 5, 0, true},
      {40, Phase::Verify, 5, 0, true},       // verifying one file is a class of its own
      {50, Phase::Verify, 0, 0, true},       // verify of no file counts as upload, but the size flag changed
      {60, Phase::Published, 0, 0, false},   // counts as upload
      {70, Phase::Upload, 0, 0, false},
      {199, Phase::Upload, 0, 0, false},
      {200, Phase::Upload, 0, 0, true},      // 150 ms after the last send
      {210, Phase::Manifest, 0, 3, true},
      {220, Phase::Manifest, 0, 3, false},
      {230, Phase::Manifest, 0, 0, true},    // the batch flag changed
      {1000, Phase::Manifest, 0, 0, true},
  };
  std::vector<bool> sent;
  std::size_t seen = 0;
  background::Runner runner = [&](kw_backup::Workspace&, std::string_view, const Trigger&,
                                  const kw_backup::CredentialLoader&, const kw_backup::ProgressHook& hook) {
    kw_backup::Progress p;
    for (const auto& r : rows) {
      clock = std::chrono::milliseconds(r.ms);
      p = report(r.phase);
      p.file_size = r.file_size;
      p.manifest_batch = r.batch;
      // The time doubles as the count, so the status lines checked below show which reports they
      // came from.
      p.done = static_cast<std::uint64_t>(r.ms);
      p.total = 1000;
      EXPECT_TRUE(hook(p));
      // A report counts as sent if the page has gained a body by the time the hook returns, so
      // delivery has to happen within the hook call.
      const auto now = f.page.bodies().size();
      sent.push_back(now > seen);
      seen = now;
    }
    return kw_backup::Result<kw_backup::Progress>(p);
  };
  f.agent->rt = std::make_unique<background::Runtime>(
      f.cat.data, background::Settings{},
      background::Services{.host = f.agent->host, .system = f.agent->system, .credentials = {},
                           .runner = runner, .clock = {},
                           .steady = [&] { return std::chrono::steady_clock::time_point(clock); }});
  auto ws = f.cat.open();
  ASSERT_TRUE(background::run(f.rt(), ws, f.task, Trigger{}, f.page.channel()));
  for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(sent[i], rows[i].sent) << "at " << rows[i].ms << " ms";
  // Once a second on the status line, with the counts.
  EXPECT_EQ(f.agent->host->statuses(), (std::vector<std::string>{"runningNow  0 / 1000", "runningNow  1000 / 1000"}));
  // The body is the progress record, flattened, then the pause flag.
  const auto last = f.page.bodies().back();
  std::vector<std::string> keys;
  for (const auto& [k, v] : last.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "run_id");
  EXPECT_EQ(keys.back(), "paused");
  // Eighteen progress fields and the pause flag; a field added to the record changes this number.
  EXPECT_EQ(keys.size(), 19u);
}

TEST(RunControl, BackUpAllRunsEveryTaskInOrderOnce) {
  Catalog cat("all");
  const std::string a = cat.task("A", std::nullopt), b = cat.task("B", std::nullopt), c = cat.task("C", std::nullopt);
  {
    auto ws = cat.open();
    // C waits for a deletion review.
    ASSERT_TRUE(ws.db().run("INSERT INTO runs(task, name, started, finished, error) VALUES (?1, 'C', 1, 2, 'review')", c));
  }
  std::mutex m;
  std::vector<std::string> order;
  // Starts closed, so the first pass cannot get beyond its first task before the second
  // backup_all() call is made.
  std::counting_semaphore<> gate(0);
  background::Runner runner = [&](kw_backup::Workspace&, std::string_view task, const Trigger& trigger,
                                  const kw_backup::CredentialLoader&, const kw_backup::ProgressHook& hook) {
    EXPECT_TRUE(std::holds_alternative<Trigger::Manual>(trigger.value));
    gate.acquire();
    {
      std::lock_guard lock(m);
      order.emplace_back(task);
    }
    auto p = report(Phase::Scan);
    EXPECT_TRUE(hook(p));
    return kw_backup::Result<kw_backup::Progress>(p);
  };
  Agent agent(cat.data, {}, runner);
  background::backup_all(*agent.rt);
  background::backup_all(*agent.rt);  // ignored: the worker runs
  // Exactly two permits: a third run would block at the gate, the closing event would not come,
  // and the wait below would hang.
  gate.release(2);
  agent.host->wait([&] { return agent.host->events.size() == 5; });  // two runs, start and end, then the pass
  // Read without `m`: the worker appended both entries before its last event, and the recorder's
  // lock orders that event before this line.
  EXPECT_EQ(order, (std::vector<std::string>{a, b}));
  // Taken after `agent` is declared, so it is released before the agent is destroyed.
  std::lock_guard lock(agent.rt->activity->mutex);
  EXPECT_FALSE(agent.rt->activity->all_running);
  EXPECT_EQ(agent.rt->activity->active, 0u);
}
