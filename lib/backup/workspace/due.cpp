/*
 * Answers from the catalog which task is due first and which notice a finished run raises.
 * next_scheduled() first moves scheduled tasks to the current time zone, then reads the earliest
 * next_at, so its answer uses the recomputed times. backup_notice() judges a success by the task's
 * newest run, so that run and its warnings must be stored before the call.
 */
#include <ctime>

#include "backup/schedule/schedule.hpp"
#include "backup/workspace.hpp"

namespace kw_backup {

Result<std::optional<Workspace::Due>> Workspace::next_scheduled() {
  const std::string zone = timezone();
  struct Row {
    std::string id, schedule;
  };
  std::vector<Row> rows;
  {
    // IS NOT also matches a NULL zone, which != would skip. Collecting the rows first ends this
    // read before the updates change the same table.
    auto q = db_.query("SELECT id, schedule FROM tasks WHERE removed = 0 AND next_at IS NOT NULL AND zone IS NOT ?1",
                       zone);
    if (!q) return fail(q.error());
    auto r = kw_base::sqlite::collect(*q, [](auto& s) -> Result<Row> { return Row{s.text(0), s.text(1)}; });
    if (!r) return fail(r.error());
    rows = std::move(*r);
  }
  for (const auto& row : rows) {
    auto sched = schedule::parse(row.schedule);
    if (!sched) return fail(JsonError{sched.error().message});
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    auto next = sched->next(now, now, false);
    if (!next) return fail(next.error());
    // An interval keeps its stored next_at and takes over just the zone; other schedules get the
    // time computed from now.
    const bool interval = std::holds_alternative<schedule::Interval>(sched->value);
    // The schedule text and old zone in the condition: a task changed or claimed meanwhile keeps its newer values.
    auto u = db_.run(R"(UPDATE tasks SET zone = ?2, next_at = CASE WHEN ?3 THEN next_at ELSE ?4 END
        WHERE id = ?1 AND schedule = ?5 AND removed = 0 AND zone IS NOT ?2)",
                     row.id, zone, interval, *next, row.schedule);
    if (!u) return fail(u.error());
  }
  auto q = db_.prepare("SELECT id, next_at FROM tasks WHERE removed = 0 AND next_at IS NOT NULL ORDER BY next_at LIMIT 1");
  if (!q) return fail(q.error());
  auto row = q->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Due>{};
  return std::optional<Due>{Due{q->text(0), q->i64(1)}};
}

Workspace::Notice Workspace::backup_notice(std::string_view task, bool scheduled, const std::optional<Error>& error) {
  if (!error) {
    auto warned = db_.scalar(
        "SELECT EXISTS(SELECT 1 FROM warnings WHERE run = (SELECT max(id) FROM runs WHERE task = ?1))", task);
    bool warning = warned && warned->value_or(0) != 0;
    return {warning ? "notifyWarning" : "notifySuccess", false};
  }
  const std::string_view code = error->code();
  Notice n;
  if (code == "write" || code == "connect" || code == "transfer") {
    n.key = "notifyTransfer";
  } else if (code == "review") {
    n.key = "notifyReview";
  } else if (code == "sourceDenied") {
    n.key = "notifyAccess";
  } else {
    n.key = "notifyFailure";
  }
  if (scheduled) {
    // Looks at failed scheduled runs since the last success, manual successes included. It holds
    // only for the run that crosses 259200 seconds: with failures on days 0, 1, 2, 3 and 4, day 3
    // is stale, but day 4 is not, because an earlier failure already reached the limit.
    auto stale = db_.scalar(R"(SELECT max(started) >= min(started) + 259200 AND
        coalesce(max(CASE WHEN id < (SELECT max(id) FROM runs WHERE task = ?1)
        THEN started END), 0) < min(started) + 259200
        FROM runs WHERE task = ?1 AND scheduled_at IS NOT NULL AND error IS NOT NULL
        AND id > coalesce((SELECT max(id) FROM runs WHERE task = ?1
        AND finished IS NOT NULL AND error IS NULL), 0))",
                            task);
    n.stale = stale && stale->value_or(0) != 0;
  }
  return n;
}

}  // namespace kw_backup
