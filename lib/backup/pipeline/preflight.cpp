#include "backup/pipeline/preflight.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/scan/digest.hpp"
#include "protocol/names.hpp"

namespace kw_backup::pipeline {

namespace sql = kw_base::sqlite;

// The checks are the statements of one logical step, but the progress report may block for as long as the user
// keeps the run paused, and an open transaction on the index would hold its lock all that time and make every
// other writer of the index fail. So every report happens with no transaction open: the candidates and problems
// are gathered in temporary tables (private to this connection, no lock on the index), and the only writes to
// the index itself, the skips, happen at the end in one transaction without reports. A failure or a cancel
// before that transaction commits records nothing.

namespace {

constexpr const char* kTables = R"(CREATE TEMP TABLE candidates (folded TEXT, path TEXT PRIMARY KEY, reserved INTEGER) WITHOUT ROWID;
CREATE INDEX aliases ON candidates(folded);
CREATE TEMP TABLE problems(path TEXT PRIMARY KEY, code TEXT) WITHOUT ROWID;)";

constexpr const char* kReserved = "SELECT path FROM pending WHERE state IN ('intent', 'published')";
constexpr const char* kChanged =
    "SELECT path FROM entries WHERE dirty = 1 AND seen = 1 AND path > ?1 ORDER BY path LIMIT 512";

constexpr const char* kPathConflicts = R"(INSERT OR IGNORE INTO problems
  SELECT path, 'pathConflict' FROM candidates AS candidate WHERE reserved = 0 AND
  (EXISTS(SELECT 1 FROM names WHERE folded = candidate.folded AND path != replace(candidate.path, ?1, '/'))
  OR (NOT EXISTS(SELECT 1 FROM names WHERE folded = candidate.folded) AND
  EXISTS(SELECT 1 FROM candidates WHERE folded = candidate.folded AND path != candidate.path))))";

constexpr const char* kTypeConflicts = R"(INSERT OR IGNORE INTO problems SELECT path, 'typeConflict' FROM entries CROSS JOIN latest USING(path)
  WHERE dirty = 1 AND seen = 1 AND (entries.digest IS NULL) != (latest.digest IS NULL);)";

// Drops the temporary tables on every way out.
struct TempTables {
  sql::Connection& db;
  ~TempTables() { (void)db.exec("DROP TABLE IF EXISTS temp.candidates; DROP TABLE IF EXISTS temp.problems;"); }
};

struct Row {
  std::string path;
  bool reserved = false;
};

// Reads up to one page of paths; statement done (and its read lock gone) before the caller reports anything.
Result<std::vector<std::string>> paths(sql::Connection& db, const char* query, const std::string* after) {
  auto q = after ? db.query(query, *after) : db.prepare(query);
  if (!q) return fail(q.error());
  auto out = sql::collect(*q, [](const sql::Stmt& row) { return row.text(0); });
  if (!out) return fail(out.error());
  return std::move(*out);
}

// Name checks of one page of candidate rows: a report before each row, then the page's inserts together.
Result<void> check_page(sql::Connection& db, const std::vector<Row>& rows, const ProgressCheck& report) {
  struct Insert {
    std::string folded;
    const Row* row;
    bool invalid;
  };
  std::vector<Insert> inserts;
  inserts.reserve(rows.size());
  for (const auto& row : rows) {
    if (auto c = report(); !c) return c;
    std::string name = kw_protocol::portable(row.path);
    if (!row.reserved && !kw_protocol::valid_source_name(name)) {
      inserts.push_back({{}, &row, true});
      continue;
    }
    inserts.push_back({kw_protocol::fold(name), &row, false});
  }
  // Only the connection's temporary tables are written here.
  auto tx = sql::Transaction::begin(db, sql::Begin::Deferred);
  if (!tx) return fail(tx.error());
  for (const auto& in : inserts) {
    auto r = in.invalid ? db.run("INSERT INTO problems VALUES (?1, 'invalidName')", in.row->path)
                        : db.run("INSERT OR IGNORE INTO candidates VALUES (?1, ?2, ?3)", in.folded, in.row->path,
                                 in.row->reserved);
    if (!r) return fail(r.error());
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return {};
}

}  // namespace

Result<void> preflight(sql::Connection& db, const ProgressCheck& report) {
  if (auto r = db.exec(kTables); !r) return fail(r.error());
  TempTables guard{db};

  // Operations past the point of no return first: their names are taken whatever the source holds now.
  auto reserved = paths(db, kReserved, nullptr);
  if (!reserved) return fail(reserved.error());
  std::set<std::string> taken(reserved->begin(), reserved->end());
  {
    std::vector<Row> rows;
    for (auto& p : *reserved) rows.push_back({std::move(p), true});
    if (auto r = check_page(db, rows, report); !r) return r;
  }
  std::string after;
  for (;;) {
    auto page = paths(db, kChanged, &after);
    if (!page) return fail(page.error());
    if (page->empty()) break;
    after = page->back();
    std::vector<Row> rows;
    rows.reserve(page->size());
    // A changed path that is also reserved keeps its reserved row and is not name-checked again.
    for (auto& p : *page) {
      bool both = taken.contains(p);
      rows.push_back({std::move(p), both});
    }
    if (auto r = check_page(db, rows, report); !r) return r;
  }

  if (auto c = report(); !c) return c;
  if (auto r = db.run(kPathConflicts, kw_protocol::kSeparator); !r) return fail(r.error());
  if (auto c = report(); !c) return c;
  if (auto r = db.exec(kTypeConflicts); !r) return fail(r.error());

  std::vector<std::pair<std::string, std::string>> problems;
  {
    auto q = db.prepare("SELECT path, code FROM problems ORDER BY path");
    if (!q) return fail(q.error());
    auto read = sql::collect(*q, [](const sql::Stmt& row) { return std::pair{row.text(0), row.text(1)}; });
    if (!read) return fail(read.error());
    problems = std::move(*read);
  }
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (auto c = report(); !c) return c;
  }

  // In path order a skipped folder comes before everything below it, whose entries are then no longer seen = 1.
  auto tx = sql::Transaction::begin(db, sql::Begin::Deferred);
  if (!tx) return fail(tx.error());
  for (const auto& [path, code] : problems) {
    auto seen = db.scalar("SELECT seen = 1 FROM entries WHERE path = ?1", path);
    if (!seen) return fail(seen.error());
    if (seen->value_or(0) == 0) continue;
    if (auto r = kw_engine::scan::skip(db, path, code); !r) return fail(r.error());
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return {};
}

}  // namespace kw_backup::pipeline
