/*
 * Decides which stored versions a retention removes, lists them in a temporary table and sums them
 * up in a preview. One query finds the paths that could lose something, a second reads each path's
 * versions newest first, and the rules judge them one by one with a running count. The same pass
 * fills the table, the totals and the hash behind the token, so all three describe the same
 * removals. The current time is not hashed itself, so a later plan that reaches the same verdicts
 * on the same facts gives the same token.
 */
#include <limits>

#include "backup/cleanup/internal.hpp"
#include "backup/pipeline/tables.hpp"

namespace kw_backup::cleanup {

namespace sql = kw_base::sqlite;
namespace js = kw_base::json;
namespace rt = kw_engine::retention;

namespace {

constexpr std::size_t kExamples = 5;
// Thirty days is 2,592,000 seconds; the two rules put the boundary on opposite sides of it on purpose: a history
// version exactly thirty days old stays, a file missing exactly thirty days has expired.
constexpr std::int64_t kMissingExpiredAbove = 2'591'999;
constexpr std::int64_t kHistoryKeptBelow = 2'592'001;
constexpr std::uint64_t kLastTen = 10;

// Each parameter switches its half on or off: ?1 the files missing from the source, ?2 the paths
// with history. UNION drops a path found by both, and the fixed order keeps the token and the
// examples repeatable.
constexpr const char* kCandidates = R"(SELECT path FROM entries WHERE ?1 AND seen = 0 AND digest IS NOT NULL
UNION SELECT path FROM versions WHERE ?2 AND archived = 1 AND removed_at IS NULL
ORDER BY path)";

// Leaves out folders, removed versions, skipped subtrees, a missing file whose current copy backs a smart-folder
// placeholder (released, not deleted) and everything the duplicate organizer protected.
constexpr const char* kVersionsOfPath = R"(SELECT number, versions.digest, versions.size, timestamp, archived, seen, missing_since,
EXISTS(SELECT 1 FROM smart_items WHERE path = versions.path AND number = versions.number)
OR EXISTS(SELECT 1 FROM smart_copies WHERE path = versions.path AND number = versions.number)
FROM versions JOIN entries USING(path) LEFT JOIN organized USING(path) WHERE path = ?1
AND seen != 2 AND removed_at IS NULL AND versions.digest IS NOT NULL
AND (seen = 1 OR NOT EXISTS(
SELECT 1 FROM smart_items JOIN latest USING(path,number) WHERE path = ?1
UNION ALL SELECT 1 FROM smart_copies JOIN latest USING(path,number) WHERE path = ?1
))
AND number > coalesce(organized.through, 0) ORDER BY number DESC)";

// Lives as long as the connection, because the batches read it after the plan is made. A second
// plan on the same connection fails here, as the table already exists.
constexpr const char* kPlanTable = R"(CREATE TEMP TABLE cleanup_plan (
path TEXT, number INTEGER, missing INTEGER, PRIMARY KEY(path, number)
) WITHOUT ROWID;)";

// Seconds from `then` to `now`, held at the limits where the subtraction would overflow: a far
// past time counts as the oldest age, a far future one as the youngest. An ordinary future time
// gives a negative age, which no limit here treats as expired.
std::int64_t age(std::int64_t now, std::int64_t then) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, then, &out))
    return then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// The facts the rules and the token need. `missing_since` is empty until the absence has been
// confirmed and stamped, and `protected_` marks a version that a smart-folder table still names.
struct Row {
  std::uint64_t number;
  std::vector<std::uint8_t> digest;
  std::uint64_t size;
  std::int64_t timestamp;
  bool archived;
  bool missing;
  std::optional<std::int64_t> missing_since;
  bool protected_;
};

// The retention's verdict on one version of a path, read newest first; `n` counts the versions that count
// towards "lastTen" (the current copy among them).
class Rules {
 public:
  Rules(const rt::Retention& r, std::int64_t now) : r_(r), now_(now) {}

  // Each verdict also counts the row in `n`, whether it stays or goes, so the rows must come
  // newest first and each be asked about once.
  bool remove(const Row& row, std::uint64_t& n) const {
    const auto when = r_.on_delete.when();
    if (row.missing && when != rt::OnDelete::When::Keep) {
      const bool whole = r_.on_delete.scope() == rt::DeleteScope::CurrentAndHistory;
      if (when == rt::OnDelete::When::NextBackup) {
        // The current copy goes at once. History goes with it only if the scope includes it, and
        // otherwise follows the rule for changed files.
        if (!row.archived || whole) return ++n, true;
        return history(row, n);
      }
      // Without a stamp nothing has expired. An age of 2,592,000 passes this test, 2,591,999 does
      // not.
      const bool expired = row.missing_since && age(now_, *row.missing_since) > kMissingExpiredAbove;
      if (!row.archived) return ++n, expired;
      if (whole && expired) return ++n, true;
      return history(row, n);
    }
    // The current copy of a file that still exists, or whose deletion is to be ignored, is kept
    // under each change rule.
    if (!row.archived) return ++n, false;
    return history(row, n);
  }

 private:
  bool history(const Row& row, std::uint64_t& n) const {
    switch (r_.on_change) {
      case rt::OnChange::All: return ++n, false;
      // Compares before counting: rows that find `n` at 0 to 9 stay and the eleventh, at 10, goes.
      // The current copy takes one of the ten places.
      case rt::OnChange::LastTen: return n++ >= kLastTen;
      case rt::OnChange::LastThirtyDays: return ++n, age(now_, row.timestamp) >= kHistoryKeptBelow;
      case rt::OnChange::LatestOnly: return ++n, true;
    }
    return false;
  }

  const rt::Retention& r_;
  std::int64_t now_;
};

// Starts the hash with the task and both retentions, its own and the one asked for, so a token
// stops matching when either changes, even if the same versions would go.
std::string plan_header(const Task& task, const rt::Retention& asked) {
  return "[" + js::dump(js::Value(task.id)) + "," + rt::text(task.retention) + "," + rt::text(asked) + "]";
}

// What the token binds of one planned version: every fact that decided it.
std::string plan_line(const std::string& path, const Row& row) {
  // The raw bytes are written as numbers, so 0x0A 0xFF becomes [10,255]; as a JSON string they
  // might not be valid UTF-8.
  js::Value digest = js::Value::array();
  for (std::uint8_t b : row.digest) digest.push_back(b);
  js::Value line = js::Value::array({path, row.number, std::move(digest), row.size, row.archived, row.missing,
                                     row.missing_since ? js::Value(*row.missing_since) : js::Value(nullptr)});
  return js::dump(line);
}

// A retention that keeps deleted files and all changes turns both halves of the query off, which
// gives an empty plan.
Result<std::vector<std::string>> candidates(sql::Connection& db, const rt::Retention& r) {
  const bool deletes = r.on_delete.when() != rt::OnDelete::When::Keep;
  const bool trims = r.on_change != rt::OnChange::All;
  return texts(db.query(kCandidates, deletes, trims));
}

Result<std::vector<Row>> versions_of(sql::Connection& db, const std::string& path) {
  auto q = db.query(kVersionsOfPath, path);
  if (!q) return fail(q.error());
  auto out = sql::collect(*q, [](const sql::Stmt& row) {
    return Row{.number = static_cast<std::uint64_t>(row.i64(0)),
               .digest = row.blob(1),
               .size = static_cast<std::uint64_t>(row.i64(2)),
               .timestamp = row.i64(3),
               .archived = row.i64(4) != 0,
               .missing = row.i64(5) == 0,
               .missing_since = row.opt_i64(6),
               .protected_ = row.i64(7) != 0};
  });
  if (!out) return fail(out.error());
  return std::move(*out);
}

}  // namespace

Result<Preview> plan(sql::Connection& db, const Task& task, const rt::Retention& retention, std::int64_t now) {
  kw_base::blake3::Hasher hasher;
  hasher.update(plan_header(task, retention));

  auto tx = sql::Transaction::begin(db, sql::Begin::Deferred);
  if (!tx) return fail(tx.error());
  auto version = pipeline::binding_version(db, task);
  if (!version) return fail(version.error());
  // Older indexes lack the protection tables; empty stand-ins let one query serve every version.
  if (*version < 4) {
    if (auto r = db.exec("CREATE TEMP TABLE organized(path TEXT PRIMARY KEY, through INTEGER)"); !r)
      return fail(r.error());
  }
  if (*version <= 4) {
    if (auto r = db.exec("CREATE TEMP TABLE smart_items(path TEXT PRIMARY KEY, number INTEGER);\n"
                         "CREATE TEMP TABLE smart_copies(path TEXT, number INTEGER, PRIMARY KEY(path,number))");
        !r)
      return fail(r.error());
  }
  if (auto r = db.exec(kPlanTable); !r) return fail(r.error());

  auto paths = candidates(db, retention);
  if (!paths) return fail(paths.error());
  const Rules rules(retention, now);
  Preview preview;
  for (const std::string& path : *paths) {
    auto rows = versions_of(db, path);
    if (!rows) return fail(rows.error());
    // The count starts anew for each path, since "lastTen" applies to one file's versions.
    std::uint64_t n = 0;
    bool first = true;
    for (const Row& row : *rows) {
      // The rule runs first, so a protected version still takes its place in the count although it
      // is never planned.
      if (!rules.remove(row, n) || row.protected_) continue;
      // Files are counted at their first planned version, so three planned versions of one path
      // add 1 to `files` and 3 to `versions`.
      if (first) {
        first = false;
        ++preview.files;
        if (row.missing) {
          ++preview.missing;
          if (preview.examples.size() < kExamples) preview.examples.push_back(path);
        }
      }
      ++preview.versions;
      preview.bytes += row.size;
      hasher.update(plan_line(path, row));
      if (auto r = db.run("INSERT INTO cleanup_plan VALUES (?1, ?2, ?3)", path,
                          static_cast<std::int64_t>(row.number), row.missing);
          !r)
        return fail(r.error());
    }
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  preview.token = kw_base::blake3::to_hex(hasher.finalize());
  return preview;
}

}  // namespace kw_backup::cleanup
