// The agent against a real SFTP server: the scheduler thread starts a due task by itself, and a run from the
// page, paused at its first reports, keeps its task held until it is resumed and then completes.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "apps/desktop/shell/background/run.hpp"
#include "apps/desktop/shell/background/scheduler.hpp"
#include "apps/desktop/shell/background/tests/fakes.hpp"
#include "apps/desktop/shell/background/tests/script.hpp"
#include "tests/storage/targets.hpp"
#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
namespace ret = kw_engine::retention;
namespace sch = kw_backup::schedule;
using background::Action;
using kw_backup::Trigger;
using namespace background_test;

namespace {

const kw_storage_test::Row& sftp() {
  for (const auto& r : kw_storage_test::rows()) {
    if (r.peer == kw_storage_test::Peer::Sftp) return r;
  }
  throw std::logic_error("no sftp row");
}

}  // namespace

TEST(AgentEndToEnd, ScheduledRunStartsByItselfAndAPausedRunHoldsItsTaskUntilResumed) {
  kw_storage_test::Target target(sftp());
  const fs::path base = kw_test_support::scratch("agent-e2e"), data = base / "data", src = base / "src";
  fs::create_directories(src / "deep");
  std::ofstream(src / "a.txt") << "alpha";
  std::ofstream(src / "deep" / "b.txt") << "beta";
  std::string task;
  {
    auto ws = kw_backup::Workspace::open(data);
    ASSERT_TRUE(ws);
    const auto e = target.endpoint();
    const std::string target_id = *ws->id();
    ASSERT_TRUE(ws->db().run("INSERT INTO targets VALUES (?1, ?2, ?3, ?4, ?5, 1, NULL)", target_id, e.name, e.unc,
                             static_cast<int>(e.port), e.username));
    auto id = ws->create_with_retention("Docs", src, target_id, sch::Schedule{sch::Interval{1, sch::Unit::Minutes}},
                                        ret::Retention{ret::OnDelete::keep(), ret::OnChange::All});
    ASSERT_TRUE(id) << id.error().code();
    task = *id;
    // Due in two seconds rather than a minute: the thread sleeps until then.
    ASSERT_TRUE(ws->db().run("UPDATE tasks SET next_at = unixepoch() + 2 WHERE id = ?1", task));
  }

  auto host = std::make_shared<FakeHost>();
  auto rt = std::make_shared<background::Runtime>(
      data, background::Settings{},
      background::Services{.host = host,
                           .system = std::make_shared<FakeSystem>(),
                           .credentials = [&](std::string_view) -> kw_backup::Result<std::string> {
                             return target.password();
                           },
                           .runner = {}, .clock = {}, .steady = {}});
  {
    background::Scheduler scheduler(rt);
    host->wait([&] { return std::count(host->events.begin(), host->events.end(), "schedule-changed") >= 2; });
  }
  auto ws = kw_backup::Workspace::open(data);
  ASSERT_TRUE(ws);
  auto runs = ws->runs(0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_FALSE(runs->front().error) << *runs->front().error;
  auto t = ws->task(task);
  ASSERT_TRUE(t);
  EXPECT_EQ(target.get(t->destination + "/a.txt"), "alpha");
  ASSERT_TRUE(t->next_at);
  EXPECT_GT(*t->next_at, background::now());  // the slot was claimed and moved on

  // From the page: the first message makes the page pause the run at once.
  std::ofstream(src / "c.txt") << "gamma";
  Page page;
  auto inner = page.channel();
  background::Channel channel = [&](const kw_base::json::Value& m) {
    if (page.bodies().empty()) {
      EXPECT_TRUE(background::control_backup(*rt, m["run_id"].get<std::int64_t>(), Action::Pause));
    }
    return inner(m);
  };
  std::optional<kw_backup::Result<kw_backup::Progress>> result;
  std::thread worker([&] {
    auto own = kw_backup::Workspace::open(data);
    result = background::run(*rt, *own, task, Trigger{}, channel);
  });
  page.wait([](const kw_base::json::Value& b) { return b["paused"].get<bool>(); });
  const auto run_id = page.bodies().front()["run_id"].get<std::int64_t>();
  // Paused, the run keeps everything open: its task lock refuses a second run.
  auto second = ws->run_controlled(task, Trigger{}, rt->services.credentials, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "busy");
  const auto paused_at = page.bodies().size();
  EXPECT_EQ(target.get(t->destination + "/c.txt"), std::nullopt);
  ASSERT_TRUE(background::control_backup(*rt, run_id, Action::Resume));
  worker.join();
  ASSERT_TRUE(*result) << result->error().code();
  EXPECT_GT(page.bodies().size(), paused_at);
  EXPECT_EQ(target.get(t->destination + "/c.txt"), "gamma");
  const auto bodies = page.bodies();
  EXPECT_TRUE(std::any_of(bodies.begin(), bodies.end(), [](auto& b) { return b["phase"] == "finalizing"; }));
}
