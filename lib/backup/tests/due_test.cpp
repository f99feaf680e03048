/*
 * Tests two workspace behaviours that depend on time: how stored next times follow a change of
 * time zone, and which notice a finished run produces. Both tests write rows straight into a
 * scratch workspace and then call it, so the order of inserts and calls matters. The zone is the
 * TZ variable of the process, and the expected calendar times are computed by the same schedule
 * code under that zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "backup/schedule/schedule.hpp"
#include "backup/workspace.hpp"
#include "tests/support/peer.hpp"

using kw_backup::Error;
using kw_backup::Workspace;
namespace sch = kw_backup::schedule;

namespace {

// Holds TZ for the length of a test. The destructor unsets the variable, so the zone does not
// carry over into later tests.
struct ZoneGuard {
  explicit ZoneGuard(const char* tz) { ::setenv("TZ", tz, 1); }
  ~ZoneGuard() { ::unsetenv("TZ"); }
  void set(const char* tz) { ::setenv("TZ", tz, 1); }
};

// Gives -1 when there is no such task or no next time, a value no expected time here equals.
std::int64_t next_at(Workspace& ws, const std::string& id) {
  return ws.db().scalar("SELECT next_at FROM tasks WHERE id = ?1", id)->value_or(-1);
}

// Stores the next time together with the zone it was computed for; the workspace compares that
// zone with the current one.
void add_task(Workspace& ws, const std::string& id, const sch::Schedule& s, std::int64_t next, const std::string& zone) {
  ASSERT_TRUE(ws.db().run("INSERT INTO tasks(id, name, source, schedule, next_at, zone) VALUES (?1, 'n', '/s', ?2, ?3, ?4)",
                          id, sch::text(s), next, zone));
}

}  // namespace

TEST(DueTasks, ZoneChangeMovesCalendarSchedulesOnly) {
  auto ws = Workspace::open(kw_test_support::scratch("due"));
  ASSERT_TRUE(ws);
  EXPECT_FALSE(*ws->next_scheduled());  // no task: none
  ZoneGuard tz("Europe/Berlin");        // UTC+1 in winter
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  sch::Schedule daily = sch::Daily{"02:00"};
  sch::Schedule hourly = sch::Interval{5, sch::Unit::Hours};
  auto berlin = daily.next(now, now, false);
  ASSERT_TRUE(berlin && *berlin);
  const std::string d(32, 'd'), i(32, 'i'), same(32, 's');
  add_task(*ws, d, daily, **berlin, "Europe/Berlin");
  // An hour ahead and not the five of the interval, so a recomputed time would show.
  add_task(*ws, i, hourly, now + 3600, "Europe/Berlin");
  // 999999 seconds is more than eleven days, which a daily schedule would never yield, so any
  // recomputation of this row would be noticed.
  add_task(*ws, same, daily, now + 999999, "Europe/Helsinki");
  tz.set("Europe/Helsinki");  // UTC+2 in winter (and +3 in summer), always an hour ahead of Berlin
  // Asking for the next task is also what rewrites the rows of another zone.
  auto due = ws->next_scheduled();
  ASSERT_TRUE(due && *due);
  auto helsinki = daily.next(now, now, false);
  EXPECT_EQ(next_at(*ws, d), **helsinki);
  EXPECT_NE(**helsinki, **berlin);
  EXPECT_EQ(next_at(*ws, i), now + 3600);
  EXPECT_EQ(next_at(*ws, same), now + 999999);  // already in the current zone: untouched
  auto zones = ws->db().scalar("SELECT count(*) FROM tasks WHERE zone = 'Europe/Helsinki'");
  // All three, so the interval task takes on the new zone although its time stays.
  EXPECT_EQ(zones->value_or(0), 3);
  // The earliest time wins. The third task is left out because its time lies well after the other
  // two.
  EXPECT_EQ((*due)->task, std::min({std::pair(next_at(*ws, d), d), std::pair(now + 3600, i)}).second);

  // An overdue calendar slot is dropped when the zone changes: the next time comes after now.
  ASSERT_TRUE(ws->db().run("UPDATE tasks SET next_at = ?2, zone = 'Europe/Berlin' WHERE id = ?1", d, now - 7200));
  ASSERT_TRUE(ws->next_scheduled());
  EXPECT_GT(next_at(*ws, d), now);
}

TEST(RunNotices, KeysAndThreeDayStaleness) {
  auto ws = Workspace::open(kw_test_support::scratch("notice"));
  ASSERT_TRUE(ws);
  const std::string t(32, 'a');
  ASSERT_TRUE(ws->db().run("INSERT INTO tasks(id, name, source) VALUES (?1, 'n', '/s')", t));
  using K = Error::Kind;
  // The three storage errors share one key, review and denied access have their own, and the
  // remaining two fall to the general failure.
  const std::pair<Error, const char*> keys[] = {
      {kw_storage::ProbeError::of(kw_storage::ProbeError::Kind::Write), "notifyTransfer"},
      {kw_storage::TransferError::connect(), "notifyTransfer"},
      {kw_storage::TransferError::remote(), "notifyTransfer"},
      {K::Review, "notifyReview"},
      {K::SourceDenied, "notifyAccess"},
      {K::Cancelled, "notifyFailure"},
      {K::Database, "notifyFailure"}};
  for (const auto& [e, key] : keys) EXPECT_EQ(ws->backup_notice(t, false, e).key, key) << e.code();

  ASSERT_TRUE(ws->db().run("INSERT INTO runs(task, started, finished) VALUES (?1, 100, 110)", t));
  EXPECT_EQ(ws->backup_notice(t, false, std::nullopt).key, "notifySuccess");
  // last_insert_rowid is read before this insert runs, so it is still the id of the run above.
  ASSERT_TRUE(ws->db().run("INSERT INTO warnings(run, skipped, deferred, denied, report) VALUES (?1, 1, 0, 0, ?1)",
                           ws->db().last_insert_rowid()));
  EXPECT_EQ(ws->backup_notice(t, false, std::nullopt).key, "notifyWarning");

  // Scheduled failures every day from t0: the run at t0 + 3 days raises stale once.
  const std::int64_t t0 = 1000;
  std::vector<bool> stale;
  for (int day = 0; day <= 4; ++day) {
    // The run is stored before the notice is asked for, as staleness is judged from the stored
    // runs. Day 3 is 1000 + 259200 = 260200, exactly three days after the first failure.
    ASSERT_TRUE(ws->db().run(
        "INSERT INTO runs(task, started, finished, error, scheduled_at) VALUES (?1, ?2, ?2, 'connect', ?2)", t,
        t0 + day * 86400));
    stale.push_back(ws->backup_notice(t, true, Error(kw_storage::TransferError::connect())).stale);
  }
  EXPECT_EQ(stale, (std::vector<bool>{false, false, false, true, false}));
  EXPECT_FALSE(ws->backup_notice(t, false, Error(kw_storage::TransferError::connect())).stale);
  // A success resets the count.
  ASSERT_TRUE(ws->db().run("INSERT INTO runs(task, started, finished) VALUES (?1, ?2, ?2)", t, t0 + 5 * 86400));
  // Four days after the success, but this is the first failure since, so the three days start
  // here.
  ASSERT_TRUE(ws->db().run(
      "INSERT INTO runs(task, started, finished, error, scheduled_at) VALUES (?1, ?2, ?2, 'connect', ?2)", t,
      t0 + 9 * 86400));
  EXPECT_FALSE(ws->backup_notice(t, true, Error(kw_storage::TransferError::connect())).stale);
}
