// Which backed-up files may leave the machine: one query shared by the preview, the policy confirmation and the
// release, and the token that ties what the user saw to what is released.
#include <limits>

#include "backup/pipeline/pending.hpp"
#include "backup/pipeline/tables.hpp"
#include "backup/smart/smart.hpp"
#include "base/utf8.hpp"

namespace kw_backup::smart {

namespace sql = kw_base::sqlite;
namespace json = kw_base::json;
namespace scan = kw_engine::scan;

namespace {

json::Value opt(const std::optional<std::int64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// Builds the one statement for all supported index versions. Columns an older index lacks become
// NULL or a substitute, so the result always has the same 13 columns that candidates() reads by
// position. The parameters are ?1 kept, ?2 the cut-off, ?3 the current time, ?4 the row limit and
// ?5 the basis as its enum number.
std::string query(bool observed, std::int32_t version) {
  std::string activity = observed ? "e.created, e.accessed, e.observed" : "NULL, NULL, NULL";
  // Before version 6 there is no downloaded column, so the keep-until time stands in for it, with
  // 0 turned into NULL.
  std::string downloaded = version >= 6 ? "k.downloaded" : "nullif(k.until, 0)";
  // A row needs a clean scan entry that equals the latest backed-up version; IS lets two NULL
  // modes match. SQLite's max() with several arguments is NULL if one of them is NULL, so a
  // missing access time makes recent NULL, and the file then counts as kept under basis 1. Basis 0
  // keeps only times after the cut-off, while the other two also keep a time equal to it. The
  // whole condition is 0 or 1 and is compared with ?1, which selects either the kept files or the
  // releasable ones.
  return "WITH local AS (SELECT e.path AS path, l.number AS number, l.size AS size, e.modified AS modified, "
         "coalesce(k.pinned, 0) AS fixed, coalesce(k.until, 0) AS expires, l.digest AS digest, l.mode AS mode, " +
         activity + ", " + downloaded +
         " AS downloaded FROM entries e JOIN latest l ON l.path = e.path LEFT JOIN smart_keep k ON k.path = e.path "
         "WHERE e.seen = 1 AND e.dirty = 0 AND l.size > 0 AND e.digest = l.digest AND e.size = l.size "
         "AND e.mode IS l.mode AND e.modified IS NOT NULL "
         "AND NOT EXISTS(SELECT 1 FROM smart_items s WHERE s.path = e.path) "
         "AND NOT EXISTS(SELECT 1 FROM pending p WHERE p.path = e.path) "
         "AND NOT EXISTS(SELECT 1 FROM removals r WHERE r.path = e.path)), "
         "activity AS (SELECT *, max(modified, coalesce(created, 0), accessed, coalesce(downloaded, 0)) AS recent "
         "FROM local) "
         "SELECT path, number, size, modified, fixed, expires, digest, mode, created, accessed, observed, "
         "downloaded, recent FROM activity WHERE (fixed OR expires > ?3 OR CASE ?5 "
         "WHEN 0 THEN modified > ?2 "
         "WHEN 1 THEN (observed IS NULL OR recent IS NULL OR recent >= ?2) "
         "ELSE (observed IS NULL OR accessed IS NULL OR accessed >= ?2) END) = ?1 "
         "ORDER BY path LIMIT ?4";
}

}  // namespace

// The digest, mode and observed time are left out. This output is also hashed into the preview
// token, so changing a field or its format changes the tokens.
json::Value Candidate::to_json() const {
  json::Value v = json::Value::object();
  v["path"] = path;
  v["number"] = number;
  v["size"] = size;
  v["modified"] = modified;
  v["created"] = opt(created);
  v["accessed"] = opt(accessed);
  v["downloaded"] = opt(downloaded);
  v["recent"] = opt(recent);
  v["pinned"] = pinned;
  v["until"] = until;
  return v;
}

json::Value Preview::to_json() const {
  json::Value v = json::Value::object();
  v["files"] = json::Value::array();
  for (const auto& c : files) v["files"].push_back(c.to_json());
  v["total"] = total;
  v["bytes"] = bytes;
  v["token"] = token;
  return v;
}

// Lists one page of files and computes its token from the request parameters followed by each
// listed file. Equal input and equal index content give the same token; a different page, basis or
// number of days gives another.
Result<Preview> candidates(sql::Connection& db, const Task& task, std::uint32_t days, Basis basis,
                           std::uint64_t offset, bool kept, bool all) {
  if (days == 0 || days > kMaxDays) return fail(Error::Kind::Invalid);
  const std::string source = task.source.string();
  if (!kw_base::utf8::valid(source)) return fail(Error::Kind::Database);
  kw_base::blake3::Hasher hasher;
  json::Value params = json::Value::array({task.id, source, task.target, days, std::string(name(basis)), offset, kept});
  hasher.update(json::dump(params));
  Preview out;
  // The early exits use this too, so an empty preview still carries a token over its parameters.
  // It moves the preview out and must run only once.
  auto finish = [&]() -> Result<Preview> {
    out.token = kw_base::blake3::to_hex(hasher.finalize());
    return std::move(out);
  };

  if (!task.run_id || task.error || task.deferred) return finish();
  auto version = pipeline::binding_version(db, task);
  if (!version) return fail(version.error());
  if (*version < 3) return finish();
  auto modified = has_column(db, "entries", "modified");
  if (!modified) return fail(modified.error());
  if (!*modified) return finish();
  auto observed = has_column(db, "entries", "observed");
  if (!observed) return fail(observed.error());
  // Versions 3 and 4 have no smart tables. Empty temporary ones let the same query run there, with
  // no file pinned, kept or already released.
  if (*version < 5) {
    if (auto r = db.exec("CREATE TEMP TABLE IF NOT EXISTS smart_keep(path TEXT PRIMARY KEY, pinned INTEGER, until INTEGER);"
                         "CREATE TEMP TABLE IF NOT EXISTS smart_items(path TEXT PRIMARY KEY)");
        !r)
      return fail(r.error());
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Keeps offset + 51 within the signed 64-bit range that SQLite takes as a limit.
  if (!all && offset > kMax - (kPage + 1)) return fail(Error::Kind::Invalid);
  const std::int64_t t = now();
  // A limit of -1 means no limit in SQLite. Otherwise one row beyond the page is read: with offset
  // 50 the limit is 101, rows 51 to 100 are listed, and a total of 101 shows that more follow.
  const std::int64_t limit = all ? -1 : static_cast<std::int64_t>(offset + kPage + 1);
  auto read = [&]() -> Result<void> {
    auto q = db.query(query(*observed, *version), kept, t - std::int64_t(days) * 86400, t, limit,
                      static_cast<std::int64_t>(basis));
    if (!q) return fail(q.error());
    std::uint64_t row_no = 0;
    return sql::each_row(*q, [&](const sql::Stmt& row) -> Result<void> {
      const auto size = static_cast<std::uint64_t>(row.i64(2));
      ++out.total;
      out.bytes += size;
      // Rows before the offset or beyond the page still count towards total and bytes. With `all`
      // set the totals therefore cover every match, though at most 50 files are listed.
      if (row_no++ < offset || out.files.size() >= kPage) return {};
      Candidate c;
      c.path = row.text(0);
      c.number = static_cast<std::uint64_t>(row.i64(1));
      c.size = size;
      c.modified = row.i64(3);
      c.pinned = row.i64(4) != 0;
      c.until = row.i64(5);
      auto digest = pipeline::file_digest_column(row, 6);
      if (!digest) return fail(digest.error());
      c.digest = *digest;
      if (auto m = row.opt_i64(7)) c.mode = static_cast<std::uint32_t>(*m);
      c.created = row.opt_i64(8);
      c.accessed = row.opt_i64(9);
      c.observed = row.opt_i64(10);
      c.downloaded = row.opt_i64(11);
      c.recent = row.opt_i64(12);
      hasher.update(json::dump(c.to_json()));
      // The digest is not in the JSON, so it is hashed separately to tie the token to the content
      // as well.
      hasher.update(std::span<const std::uint8_t>(c.digest));
      out.files.push_back(std::move(c));
      return {};
    });
  };
  // The result is checked only after the cleanup below, so a failed read also drops the temporary
  // tables. The statement is local to the lambda and gone by then; SQLite will not drop a table
  // that is still being read.
  auto done = read();
  // The stand-ins must not outlive the query: unqualified names would find them before the real tables that
  // a later schema step on this connection creates.
  if (*version < 5) {
    if (auto r = db.exec("DROP TABLE IF EXISTS temp.smart_keep; DROP TABLE IF EXISTS temp.smart_items"); !r)
      return fail(r.error());
  }
  if (!done) return fail(done.error());
  return finish();
}

// Repeats the policy test on the file's present metadata, with a cut-off taken from the current
// time. The Modified basis has nothing to check here.
Result<void> Candidate::check_activity(const scan::Metadata& md, const Policy& policy) const {
  if (policy.basis == Basis::Modified) return {};
  const std::int64_t cutoff = now() - std::int64_t(policy.days) * 86400;
  auto atime = scan::timestamp(md.accessed);
  // An access time after the cut-off still passes if it equals the one the index holds as
  // observed, since then no newer access shows.
  if (!atime || !observed || !(*atime < cutoff || *atime == *observed)) return fail(Error::Kind::Changed);
  if (policy.basis == Basis::Accessed) return {};
  if (scan::timestamp(md.created) != created) return fail(Error::Kind::Changed);
  if (!recent || *recent >= cutoff) return fail(Error::Kind::Changed);
  return {};
}

// The mirror numbers its versions independently, so the match is by path, digest and size, and the
// mirror's own number is returned. A path with pending or removal work there does not count as
// mirrored.
Result<std::uint64_t> Candidate::mirror_version(sql::Connection& mirror) const {
  auto q = mirror.query(
      "SELECT number FROM latest WHERE path = ?1 AND digest = ?2 AND size = ?3 "
      "AND NOT EXISTS(SELECT 1 FROM pending WHERE path = ?1) AND NOT EXISTS(SELECT 1 FROM removals WHERE path = ?1)",
      path);
  if (!q) return fail(Error::Kind::Database);
  q->bind_blob(2, digest).bind(3, static_cast<std::int64_t>(size));
  auto row = q->step();
  if (!row) return fail(Error::Kind::Database);
  if (!*row) return fail(Error::Kind::StorageMirrorFailed);
  return static_cast<std::uint64_t>(q->i64(0));
}

}  // namespace kw_backup::smart
