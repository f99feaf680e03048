// The read side of the catalog: tasks, targets, the run history, a run's issues and a task's stored versions.
#include <sqlite3.h>

#include <limits>

#include "backup/pipeline/tables.hpp"
#include "backup/workspace.hpp"

namespace kw_backup {

namespace sql = kw_base::sqlite;

namespace {

// Column readers: a NULL where a value is required, a negative count or a number out of its type's range is a
// damaged row, and the whole listing fails with "database".
struct Row {
  // The row is held by reference, so a Row is only usable while the statement still stands on the
  // row it was made for.
  const sql::Stmt& s;
  // Sticky: the readers clear it and none sets it back. A reader still returns some value after a
  // failure, so the values of a row mean nothing until ok has been checked at the end.
  bool ok = true;

  // A NULL marks the row as damaged, but the text is still read so that the caller can fill its
  // whole struct and check ok once.
  std::string text(int c) {
    if (s.is_null(c)) ok = false;
    return s.text(c);
  }
  std::optional<std::string> opt_text(int c) { return s.opt_text(c); }
  std::int64_t i64(int c) {
    if (s.is_null(c)) ok = false;
    return s.i64(c);
  }
  std::optional<std::int64_t> opt_i64(int c) { return s.opt_i64(c); }
  // Both checks apply: i64 rejects NULL and count rejects a negative number.
  std::uint64_t u64(int c) { return count(i64(c)); }
  // NULL is a legal "not recorded" here and leaves ok alone; only a negative value damages the
  // row.
  std::optional<std::uint64_t> opt_u64(int c) {
    if (s.is_null(c)) return std::nullopt;
    return count(s.i64(c));
  }
  // The cast would wrap a value out of range, for example 4294967296 to 0, so ok is cleared before
  // the wrapped number can be used.
  std::optional<std::uint32_t> opt_u32(int c) {
    if (s.is_null(c)) return std::nullopt;
    auto v = s.i64(c);
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) ok = false;
    return static_cast<std::uint32_t>(v);
  }
  // Unlike opt_u32 this requires a value, because it reads through i64. 65535 passes; 65536 would
  // wrap to 0 and clears ok instead.
  std::uint16_t u16(int c) {
    auto v = i64(c);
    if (v < 0 || v > std::numeric_limits<std::uint16_t>::max()) ok = false;
    return static_cast<std::uint16_t>(v);
  }
  // Any nonzero integer counts as true; a NULL reads as a damaged row, while opt_flag passes it on
  // as no value.
  bool flag(int c) { return i64(c) != 0; }
  std::optional<bool> opt_flag(int c) {
    if (s.is_null(c)) return std::nullopt;
    return s.i64(c) != 0;
  }
  // Parses a required text column with the given parser. The return type is taken from the
  // parser's own result, so one reader serves schedules and retentions alike. NULL and unparsable
  // text both clear ok and give no value, so the caller must test the result before dereferencing
  // it.
  template <class Parse>
  auto json(int c, Parse parse) -> std::optional<typename decltype(parse(std::string_view{}))::value_type> {
    if (s.is_null(c)) {
      ok = false;
      return std::nullopt;
    }
    auto v = parse(s.text(c));
    if (!v) {
      ok = false;
      return std::nullopt;
    }
    return std::move(*v);
  }

 private:
  // The cast alone would turn -1 into 18446744073709551615, which is why the sign is tested first.
  std::uint64_t count(std::int64_t v) {
    if (v < 0) ok = false;
    return static_cast<std::uint64_t>(v);
  }
};

// SQLite's OFFSET is signed; an offset beyond it is past the end of any table.
std::int64_t offset_of(std::uint64_t offset) {
  // The clamp comes before the cast: an offset of 2^63 would otherwise become negative. Clamped,
  // it is simply a page with no rows.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(offset, std::numeric_limits<std::int64_t>::max()));
}

// The column order is a contract with read_task, which reads by position. Column 6 is the error of
// the newest run, or 'busy' if that run has neither error nor finish time. Column 7 is the finish
// time of the newest run that ended without error and without a warnings row, so a run that
// skipped entries does not count as a success. The text ends inside a WHERE clause, so callers may
// append either "AND ..." or "ORDER BY ...".
constexpr const char* kTasks = R"(SELECT tasks.id, tasks.name, source, target, 'data/' || device.id || '/' || tasks.id,
  last.started, coalesce(last.error, CASE WHEN last.id IS NOT NULL AND last.finished IS NULL THEN 'busy' END),
  (SELECT finished FROM runs WHERE task = tasks.id AND error IS NULL
    AND finished IS NOT NULL AND NOT EXISTS (SELECT 1 FROM warnings WHERE run = runs.id)
    ORDER BY id DESC LIMIT 1), schedule, next_at, tasks.retention,
  last.id, coalesce(skipped,0), coalesce(deferred,0), coalesce(denied,0)
  FROM tasks CROSS JOIN device
  LEFT JOIN runs AS last ON last.id = (SELECT max(id) FROM runs WHERE task = tasks.id)
  LEFT JOIN warnings ON warnings.run = last.id
  WHERE removed = 0 )";

// Read by position in read_target. Column 7 is true when no protected_targets row names the
// target; it becomes Target::cleanup, which validate_policy consults. No WHERE clause is open
// here, so callers add their own.
constexpr const char* kTargets = R"(SELECT id, name, unc, port, username, checked, error,
  NOT EXISTS(SELECT 1 FROM protected_targets WHERE target = targets.id) FROM targets )";

// Pages of 50, newest run first: offset 0 gives the 50 highest ids and offset 50 the next 50. The
// outer join keeps runs without a warnings row, whose skipped and deferred then read as 0.
constexpr const char* kRuns = R"(SELECT task, name, started, finished, error, files, bytes, scheduled_at, incremental, scanned_bytes,
  retention, cleaned, cleaned_bytes, cleanup_pending, id,
  coalesce(skipped,0), coalesce(deferred,0) FROM runs LEFT JOIN warnings ON run = id
  ORDER BY id DESC LIMIT 50 OFFSET ?1)";

// Columns are addressed by their position in kTasks; a change to that query has to be made here
// too.
Result<Task> read_task(const sql::Stmt& s) {
  Row r{s};
  auto schedule = r.json(8, [](std::string_view t) { return schedule::parse(t); });
  auto retention = r.json(10, [](std::string_view t) { return kw_engine::retention::parse(t); });
  // Both values are dereferenced while the Task is built, so they are checked before it rather
  // than through ok at the end.
  if (!schedule || !retention) return fail(Error::Kind::Database);
  Task t{.id = r.text(0),
         .name = r.text(1),
         .source = std::filesystem::path(r.text(2)),
         .target = r.text(3),
         .destination = r.text(4),
         .last = r.opt_i64(5),
         .error = r.opt_text(6),
         .success = r.opt_i64(7),
         .schedule = std::move(*schedule),
         .next_at = r.opt_i64(9),
         .retention = std::move(*retention),
         .run_id = r.opt_i64(11),
         .skipped = r.u64(12),
         .deferred = r.flag(13),
         .denied = r.flag(14)};
  // One check covers the required columns read above. The optional ones, such as the last start or
  // the next due time, may be NULL for a task that has not run or has no next slot.
  if (!r.ok) return fail(Error::Kind::Database);
  return t;
}

// Positions follow kTargets. The port must fit 16 bits and the check time must be present; the
// error may be NULL.
Result<Target> read_target(const sql::Stmt& s) {
  Row r{s};
  Target t{.id = r.text(0),
           .cleanup = r.flag(7),
           .endpoint = {.name = r.text(1), .unc = r.text(2), .port = r.u16(3), .username = r.text(4)},
           .checked = r.i64(5),
           .error = r.opt_text(6)};
  if (!r.ok) return fail(Error::Kind::Database);
  return t;
}

// Positions follow kRuns. Finish time, error, due time and the scan figures may be NULL:
// finish_run stores scan figures only for a run that scanned, and an unfinished run has no end.
Result<Run> read_run(const sql::Stmt& s) {
  Row r{s};
  auto retention = r.json(10, [](std::string_view t) { return kw_engine::retention::parse(t); });
  if (!retention) return fail(Error::Kind::Database);
  Run run{.task = r.text(0),
          .name = r.text(1),
          .started = r.i64(2),
          .finished = r.opt_i64(3),
          .error = r.opt_text(4),
          .files = r.u64(5),
          .bytes = r.u64(6),
          .scheduled_at = r.opt_i64(7),
          .incremental = r.opt_flag(8),
          .scanned_bytes = r.opt_u64(9),
          .retention = std::move(*retention),
          .cleaned = r.u64(11),
          .cleaned_bytes = r.u64(12),
          .cleanup_pending = r.flag(13),
          .run_id = r.i64(14),
          .skipped = r.u64(15),
          .deferred = r.flag(16)};
  if (!r.ok) return fail(Error::Kind::Database);
  return run;
}

// Binds args to ?1, ?2 and so on in the order given and turns each row into a T through read. T
// must be named by the caller, since it appears only in the result type.
template <class T, class Read, class... A>
Result<std::vector<T>> list(sql::Connection& db, std::string_view query, Read read, const A&... args) {
  auto q = db.query(query, args...);
  if (!q) return fail(q.error());
  return sql::collect(*q, read);
}

// Task ids name files in the data folder; one that could not (a damaged catalog row) opens nothing.
bool plain_id(std::string_view id) {
  // A slash or a dot name would lead the path out of its folder, as "../x" does, and a NUL byte
  // would cut the name short when it reaches a system call.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

Result<std::vector<Task>> Workspace::tasks() {
  return list<Task>(db_, std::string(kTasks) + "ORDER BY tasks.rowid", read_task);
}

// A removed task is filtered out by kTasks, so it gives Invalid just like an unknown id. Database
// is left for rows that exist but cannot be read.
Result<Task> Workspace::task(std::string_view id) {
  auto found = list<Task>(db_, std::string(kTasks) + "AND tasks.id = ?1", read_task, id);
  if (!found) return fail(found.error());
  if (found->empty()) return fail(Error::Kind::Invalid);
  return std::move(found->front());
}

Result<std::vector<Target>> Workspace::targets() {
  return list<Target>(db_, std::string(kTargets) + "ORDER BY rowid", read_target);
}

Result<Target> Workspace::target(std::string_view id) {
  auto found = list<Target>(db_, std::string(kTargets) + "WHERE id = ?1", read_target, id);
  if (!found) return fail(found.error());
  if (found->empty()) return fail(Error::Kind::Invalid);
  return std::move(found->front());
}

Result<std::vector<Run>> Workspace::runs(std::uint64_t offset) {
  return list<Run>(db_, kRuns, read_run, offset_of(offset));
}

Result<std::vector<SourceIssue>> Workspace::issues(std::int64_t run, std::uint64_t offset) {
  std::string task;
  std::int64_t report = 0;
  {
    // The block ends the catalog statement before the index is opened. The report column names the
    // run under which the issue list is stored, which may be an earlier one: save_issues reuses
    // the previous list when it is identical, so run 12 can point to the list of run 9.
    auto q = db_.query("SELECT task, report FROM runs JOIN warnings ON run = id WHERE id = ?1", run);
    if (!q) return fail(q.error());
    auto row = q->step();
    if (!row) return fail(row.error());
    // No warnings row: the run stored no issue list.
    if (!*row || q->is_null(0) || q->is_null(1)) return fail(Error::Kind::Database);
    task = q->text(0);
    report = q->i64(1);
  }
  // The id comes from the runs table and not from a task lookup, so it is checked before it
  // becomes part of a file name.
  if (!plain_id(task)) return fail(Error::Kind::Database);
  auto index = sql::Connection::open(this->index(task), sql::Open::ReadOnly);
  if (!index) return fail(index.error());
  // The list is looked up by report, not by the run that was asked for. Ordering by path keeps the
  // pages of 50 stable.
  return list<SourceIssue>(*index, "SELECT path, code FROM run_issues WHERE run = ?1 ORDER BY path LIMIT 50 OFFSET ?2",
                           [](const sql::Stmt& s) -> Result<SourceIssue> {
                             Row r{s};
                             SourceIssue i{.code = r.text(1), .path = r.text(0)};
                             if (!r.ok) return fail(Error::Kind::Database);
                             return i;
                           },
                           report, offset_of(offset));
}

// Lists the stored versions of a task in pages of 50. Indexes of different ages have different
// tables and columns, so the query is assembled from fragments chosen by what this index has;
// naming an absent table would make the whole statement fail.
Result<std::vector<Version>> Workspace::versions(std::string_view id, std::string_view filter, std::uint64_t offset) {
  auto t = task(id);
  if (!t) return fail(t.error());
  if (!plain_id(t->id)) return fail(Error::Kind::Database);
  auto index = sql::Connection::open(this->index(t->id), sql::Open::ReadOnly);
  if (!index) return fail(index.error());
  // From index version 3 on, history and removed versions are marked in their rows.
  bool marked = sqlite3_table_column_metadata(index->raw(), "main", "versions", "removed_at", nullptr, nullptr,
                                              nullptr, nullptr, nullptr) == SQLITE_OK;
  auto version = pipeline::binding_version(*index, *t);
  if (!version) return fail(version.error());

  // An index without the marks has no archived column; there the highest number of a path is its
  // current version.
  const char* current = marked ? "archived = 0" : "number = (SELECT max(number) FROM versions WHERE path = entry.path)";
  const char* live = marked ? "removed_at IS NULL" : "1";
  // An organized row protects the versions of its path up to and including through: with through =
  // 5, versions 1 to 5 are protected and 6 is not.
  const char* protection =
      *version >= 4 ? "EXISTS(SELECT 1 FROM organized WHERE path = entry.path AND through >= entry.number)" : "0";
  const char* managed = *version >= 5 ? R"(EXISTS(SELECT 1 FROM smart_items WHERE path = entry.path AND number = entry.number)
    OR EXISTS(SELECT 1 FROM smart_copies WHERE path = entry.path AND number = entry.number))"
                                      : "0";
  // Only the fixed fragments above are joined into the text; the filter and offset are bound.
  // instr makes the filter a plain substring match, so % and _ have no special meaning. The column
  // order must match the reader below, and the count covers all live versions of the path, not
  // just those on the page.
  std::string query = std::string("SELECT path, number, size, timestamp, mode, ") + current + ",\n  " +
                      "(SELECT count(*) FROM versions WHERE path = entry.path AND " + live + "), " + protection +
                      ", " + managed + "\n  FROM versions AS entry WHERE digest IS NOT NULL AND " + live +
                      " AND instr(path, ?1) > 0\n  ORDER BY path, number DESC LIMIT 50 OFFSET ?2";
  return list<Version>(*index, query,
                       [](const sql::Stmt& s) -> Result<Version> {
                         Row r{s};
                         Version v{.path = r.text(0),
                                   .number = r.u64(1),
                                   .size = r.u64(2),
                                   .timestamp = r.i64(3),
                                   .mode = r.opt_u32(4),
                                   .current = r.flag(5),
                                   .retained = r.u64(6),
                                   .protected_ = r.flag(7),
                                   .managed = r.flag(8)};
                         if (!r.ok) return fail(Error::Kind::Database);
                         return v;
                       },
                       filter, offset_of(offset));
}

// Tells whether the task's index has at least one smart_items row.
Result<bool> Workspace::has_managed_files(const Task& t) {
  if (!plain_id(t.id)) return fail(Error::Kind::Database);
  auto index = sql::Connection::open(this->index(t.id), sql::Open::ReadOnly);
  if (!index) return fail(index.error());
  auto version = pipeline::binding_version(*index, t);
  if (!version) return fail(version.error());
  // The smart tables are only consulted from version 5 on; an older index is answered without
  // touching them.
  if (*version < 5) return false;
  auto any = index->scalar("SELECT EXISTS(SELECT 1 FROM smart_items)");
  if (!any) return fail(any.error());
  return any->value_or(0) != 0;
}

}  // namespace kw_backup
