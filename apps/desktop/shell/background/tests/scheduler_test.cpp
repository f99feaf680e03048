// Scheduler passes over a real catalog with scripted runs: a timed pause that ran out, due order, a busy task
// that must not hold the others back, the power conditions from a power-supply tree, and the thread's status
// line after a failed pass.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "apps/desktop/shell/background/scheduler.hpp"
#include "apps/desktop/shell/background/tests/fakes.hpp"
#include "apps/desktop/shell/background/tests/script.hpp"
#include "tests/support/peer.hpp"

using namespace background_test;
using background::Pass;
using kw_backup::Error;
using kw_backup::Phase;
using kw_backup::Trigger;
namespace fs = std::filesystem;

namespace {

// Runs the tasks it is given like run control would: a scheduled run claims its slot (the next run moves an
// hour on) unless the task is in `busy`.
struct Runs {
  std::vector<std::string> order;
  std::set<std::string> busy;
  background::Runner runner() {
    return [this](kw_backup::Workspace& ws, std::string_view task, const Trigger& trigger,
                  const kw_backup::CredentialLoader&,
                  const kw_backup::ProgressHook& hook) -> kw_backup::Result<kw_backup::Progress> {
      const auto* s = std::get_if<Trigger::Scheduled>(&trigger.value);
      EXPECT_TRUE(s);
      if (busy.contains(std::string(task))) return kw_backup::fail(Error::Kind::Busy);
      order.emplace_back(task);
      EXPECT_TRUE(ws.db().run("UPDATE tasks SET next_at = next_at + 3600 WHERE id = ?1", task));
      auto p = report(Phase::Scan);
      if (auto r = hook(p); !r) return kw_backup::fail(r.error());
      return p;
    };
  }
};

std::int64_t now() { return background::now(); }

// A pass's answer as text: seconds, "none" or the error code.
std::string answer(const Pass& p) {
  if (!p) return std::string(p.error().code());
  return *p ? std::to_string(**p) : "none";
}
std::string answer(background::Runtime& rt) { return answer(background::tick(rt)); }

}  // namespace

TEST(Scheduler, ExpiredPauseEndsAndTheDueTaskRunsInTheSamePass) {
  Catalog cat("sched-pause");
  const std::string t = cat.task("A", now() - 5);
  Runs runs;
  background::Settings s;
  s.pauseUntil = now() - 1;
  Agent agent(cat.data, s, runs.runner());
  EXPECT_EQ(answer(*agent.rt), "5");
  EXPECT_EQ(runs.order, std::vector<std::string>{t});
  EXPECT_EQ(background::settings(*agent.rt).pauseUntil, 0);
  EXPECT_NE(slurp(cat.data / "background.json").find("\"pauseUntil\":0,"), std::string::npos);
  EXPECT_EQ(agent.host->count("preferences-changed"), 1u);

  // Paused until resumed: nothing starts, and the thread sleeps until woken.
  agent.rt->settings.value.pauseUntil = -1;
  EXPECT_TRUE(cat.open().db().run("UPDATE tasks SET next_at = ?2 WHERE id = ?1", t, now() - 5));
  EXPECT_EQ(answer(*agent.rt), "none");
  // A timed pause: sleep until it ends.
  agent.rt->settings.value.pauseUntil = now() + 600;
  auto pass = background::tick(*agent.rt);
  ASSERT_TRUE(pass && *pass);
  EXPECT_GT(**pass, 590);
  EXPECT_EQ(runs.order.size(), 1u);
  EXPECT_EQ(agent.host->count("preferences-changed"), 1u);
}

TEST(Scheduler, DueTasksInDueOrderAndPastABusyOne) {
  Catalog cat("sched-order");
  const std::string late = cat.task("Late", now() - 10), early = cat.task("Early", now() - 20),
                    held = cat.task("Held", now() - 30), future = cat.task("Future", now() + 100);
  Runs runs;
  runs.busy = {held};
  Agent agent(cat.data, {}, runs.runner());
  // The earliest is busy (a manual run holds it): the next due one runs in its place, pass after pass.
  EXPECT_EQ(answer(*agent.rt), "5");
  EXPECT_EQ(answer(*agent.rt), "5");
  EXPECT_EQ(answer(*agent.rt), "5");
  EXPECT_EQ(runs.order, (std::vector<std::string>{early, late}));
  runs.busy.clear();
  EXPECT_EQ(answer(*agent.rt), "5");
  EXPECT_EQ(runs.order, (std::vector<std::string>{early, late, held}));
  auto pass = background::tick(*agent.rt);
  ASSERT_TRUE(pass && *pass);
  EXPECT_LE(**pass, 100);
  EXPECT_GT(**pass, 90);
  EXPECT_EQ(agent.host->count("schedule-changed"), 6u);
  EXPECT_EQ(agent.host->refreshes, 5u);
}

TEST(Scheduler, PowerConditionsFromThePowerSupplyTree) {
  struct Case {
    const char* name;
    bool charging_only, battery_safe;
    std::vector<std::pair<std::string, std::string>> batteries;  // status, capacity ("" leaves it out)
    bool missing_tree;
    bool runs;
  };
  const Case cases[] = {
      {"safe at 20 %", false, true, {{"Discharging", "20"}}, false, false},
      {"safe at 21 %", false, true, {{"Discharging", "21"}}, false, true},
      {"safe charging at 5 %", false, true, {{"Charging", "5"}}, false, true},
      {"safe without battery", false, true, {}, false, true},
      {"safe with one unreadable", false, true, {{"Discharging", "80"}, {"Charging", ""}}, false, false},
      {"charging only on battery", true, false, {{"Discharging", "90"}}, false, false},
      {"charging only plugged in", true, false, {{"Not charging", "10"}, {"Full", "100"}}, false, true},
      {"charging only, no tree", true, false, {}, true, false},
      {"no condition, no tree", false, false, {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Catalog cat("sched-power");
    const std::string t = cat.task("A", now() - 5);
    const fs::path root = cat.base / "power_supply";
    fs::create_directories(root / "AC");
    std::ofstream(root / "AC" / "type") << "Mains\n";
    int i = 0;
    for (const auto& [status, capacity] : c.batteries) {
      const fs::path b = root / ("BAT" + std::to_string(i++));
      fs::create_directories(b);
      std::ofstream(b / "type") << "Battery\n";
      std::ofstream(b / "status") << status << "\n";
      if (!capacity.empty()) std::ofstream(b / "capacity") << capacity << "\n";
    }
    Runs runs;
    background::Settings s;
    s.chargingOnly = c.charging_only;
    s.batterySafe = c.battery_safe;
    Agent agent(cat.data, s, runs.runner());
    agent.system->power_root = c.missing_tree ? root / "none" : root;
    EXPECT_EQ(answer(*agent.rt), std::string(c.runs ? "5" : "60"));
    EXPECT_EQ(runs.order.size(), c.runs ? 1u : 0u);
    EXPECT_EQ(agent.rt->waiting.value, !c.runs);
    EXPECT_EQ(agent.host->count("preferences-changed"), c.runs ? 0u : 1u);
    if (!c.runs) {
      // Held back again: no new event. Plugged in: it runs, and the flag's change is told once more.
      EXPECT_EQ(answer(*agent.rt), "60");
      EXPECT_EQ(agent.host->count("preferences-changed"), 1u);
      agent.system->power_root.clear();
      EXPECT_EQ(answer(*agent.rt), "5");
      EXPECT_EQ(runs.order.size(), 1u);
      EXPECT_FALSE(agent.rt->waiting.value);
      EXPECT_EQ(agent.host->count("preferences-changed"), 2u);
    }
  }
}

TEST(Scheduler, FailedPassShowsReadFailureButNeverOverQuitWhenFinished) {
  // A catalog that cannot be opened: the status line says so.
  {
    Catalog cat("sched-broken");
    const fs::path broken = cat.base / "file";
    std::ofstream(broken) << "x";
    Agent agent(broken, {});
    background::Scheduler scheduler(agent.rt);
    agent.host->wait([&] { return !agent.host->status_lines.empty(); });
    EXPECT_EQ(agent.host->statuses().front(), "statusReadFailed");
  }
  // A due task while finishing: the pass is refused, and the line keeps reading "quit when finished".
  Catalog cat("sched-finishing");
  cat.task("A", now() - 5);
  Runs runs;
  Agent agent(cat.data, {}, runs.runner());
  EXPECT_EQ(background::finish(*agent.rt), 0u);
  auto pass = background::tick(*agent.rt);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().code(), "busy");
  {
    background::Scheduler scheduler(agent.rt);
    agent.host->wait([&] { return agent.host->refreshes >= 2; });
    background::wake(*agent.rt);
    agent.host->wait([&] { return agent.host->refreshes >= 3; });
  }
  EXPECT_TRUE(agent.host->statuses().empty());
  EXPECT_TRUE(runs.order.empty());
}

TEST(Scheduler, WakeUpsWhileAwakeAreKeptAsOne) {
  using Woke = background::Park::Woke;
  background::Park park;
  park.wake();
  park.wake();
  EXPECT_EQ(park.sleep(std::nullopt), Woke::Token);
  EXPECT_EQ(park.sleep(std::chrono::milliseconds(0)), Woke::Timeout);
  park.wake();
  park.close();
  EXPECT_EQ(park.sleep(std::nullopt), Woke::Closed);
}
