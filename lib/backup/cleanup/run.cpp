// The cleanup step of a run: confirm, plan, ask for a review where one is due, then remove in announced batches.
#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include "backup/cleanup/internal.hpp"
#include "backup/cleanup/remove.hpp"
#include "backup/pipeline/layout.hpp"
#include "backup/pipeline/manifest.hpp"
#include "backup/pipeline/tables.hpp"
#include "storage/share/share.hpp"

namespace kw_backup::cleanup {

namespace sql = kw_base::sqlite;
namespace js = kw_base::json;
namespace blake3 = kw_base::blake3;
using kw_storage::TransferError;

namespace {

constexpr std::int64_t kBatch = 64;
// Deleting the backups of this many deleted files at once waits for the user's confirmed preview.
constexpr std::uint64_t kReviewFiles = 100;

constexpr const char* kPlanQueue = "SELECT path, number, unixepoch() AS requested, missing FROM cleanup_plan";
constexpr const char* kResumeQueue = "SELECT path, number, requested, 0 AS missing FROM removals";

std::string current_location(const Task& task, std::string_view path) {
  return task.destination + "/" + std::string(path);
}

// Objects with their keys in ascending order at every level, as the removal manifest is written.
js::Value sorted(const js::Value& v) {
  if (v.is_array()) {
    js::Value out = js::Value::array();
    for (const auto& e : v) out.push_back(sorted(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::ranges::sort(keys);
  js::Value out = js::Value::object();
  for (const auto& k : keys) out[k] = sorted(v.at(k));
  return out;
}

Result<std::string> manifest_text(const Task& task, const std::vector<Removal>& removals) {
  js::Value root = js::Value::object();
  root["binding"] = task.id;
  root["format"] = 2;
  root["removals"] = js::Value(removals);
  // Strict: a replaced byte would make the manifest name a path the index does not hold.
  try {
    return sorted(root).dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(JsonError{e.what()});
  }
}

Result<bool> flag(sql::Connection& db) {
  auto v = db.scalar("SELECT review_required FROM binding");
  if (!v) return fail(v.error());
  return v->value_or(0) != 0;
}

Result<void> set_flag(sql::Connection& db, bool on) {
  if (auto r = db.run("UPDATE binding SET review_required = ?1", on); !r) return fail(r.error());
  return {};
}

// Skipped parts of the source other than links and special files mean the scan could not see everything: a
// file it did not find may still be there.
Result<bool> source_incomplete(sql::Connection& db) {
  auto any = db.scalar("SELECT EXISTS(SELECT 1 FROM skipped)");
  if (!any) return fail(any.error());
  if (any->value_or(0) == 0) return false;
  if (auto r = db.run("UPDATE entries SET missing_since = NULL WHERE seen = 2 AND missing_since IS NOT NULL"); !r)
    return fail(r.error());
  auto unreadable = db.scalar("SELECT EXISTS(SELECT 1 FROM skipped WHERE code NOT IN ('sourceLink','specialFile'))");
  if (!unreadable) return fail(unreadable.error());
  return unreadable->value_or(0) != 0;
}

// Before history goes, the path's current copy on the target must be what the index says: present with the
// current version's digest, or absent when the path has none left.
Result<void> verify_current(const Task& task, kw_storage::Share& share, const Removal& r) {
  if (!r.missing && !r.current) return fail(TransferError::conflict());
  auto there = share.digest(current_location(task, r.path));
  if (!there) return fail(there.error());
  const bool ok = r.current ? (*there && blake3::equal(**there, *r.current)) : !*there;
  if (!ok) return fail(TransferError::conflict());
  return {};
}

struct Planned {
  std::string path;
  bool missing;
};

Result<std::vector<Planned>> planned_paths(sql::Connection& db) {
  auto q = db.prepare("SELECT DISTINCT path, missing FROM cleanup_plan");
  if (!q) return fail(q.error());
  auto out = sql::collect(*q, [](const sql::Stmt& row) { return Planned{row.text(0), row.i64(1) != 0}; });
  if (!out) return fail(out.error());
  return std::move(*out);
}

// Withdraws the announcements of removals that never reached their deletion, so the next run's reconciliation
// does not take a file that fails its proof for one removed behind its back.
Result<void> withdraw(sql::Connection& db, std::span<const Removal> untouched) {
  if (untouched.empty()) return {};
  auto tx = sql::Transaction::begin(db, sql::Begin::Deferred);
  if (!tx) return fail(tx.error());
  for (const Removal& r : untouched)
    if (auto d = db.run("DELETE FROM removals WHERE path = ?1 AND number = ?2", r.path,
                        static_cast<std::int64_t>(r.number));
        !d)
      return fail(d.error());
  if (auto c = tx->commit(); !c) return fail(c.error());
  return {};
}

// One batch: the current copies its history needs proven, then all of its removals announced in one
// transaction, then each removal's content proven, its source rechecked, deleted and counted in turn, then the
// deleted files proven gone, then the batch committed. One synced commit announces the batch instead of one per
// removal, and one look at each folder proves the deletions (where a target looks at all) instead of one per name.
Result<void> remove_batch(sql::Connection& db, const Task& task, kw_storage::Share& share, Progress& progress,
                          const ProgressHook& hook, std::string_view identity, const std::vector<Removal>& removals,
                          kw_base::Env& env) {
  std::optional<std::string> verified;
  for (const Removal& r : removals) {
    if (!blake3::from_hex(r.digest)) return fail(Error::Kind::Database);
    if (r.archived && verified != r.path) {
      if (auto v = verify_current(task, share, r); !v) return v;
      verified = r.path;
    }
  }
  {
    auto tx = sql::Transaction::begin(db, sql::Begin::Deferred);
    if (!tx) return fail(tx.error());
    for (const Removal& r : removals)
      if (auto i = db.run("INSERT INTO removals VALUES (?1, ?2, ?3)", r.path, static_cast<std::int64_t>(r.number),
                          r.requested);
          !i)
        return fail(i.error());
    if (auto c = tx->commit(); !c) return fail(c.error());
  }
  std::vector<std::string> deleted;
  // Whatever ends the batch early, what it deleted is proven gone first, as each deletion would be on its own.
  auto confirmed = [&](Result<void> why) -> Result<void> {
    if (auto c = confirm_removed(share, deleted); !c && why) return c;
    return why;
  };
  for (std::size_t i = 0; i < removals.size(); ++i) {
    const Removal& r = removals[i];
    bool reached = false;  // the deletion itself was sent (or may have been)
    auto before_delete = [&]() -> Result<void> {
      if (auto c = recheck(db, task, identity, r.path, r.missing, env); !c) return c;
      reached = true;
      return {};
    };
    if (auto d = remove_version(share, r.location, *blake3::from_hex(r.digest), before_delete, true); !d) {
      const auto untouched = std::span<const Removal>(removals).subspan(reached ? i + 1 : i);
      if (auto w = withdraw(db, untouched); !w) return w;
      return confirmed(d);
    }
    deleted.push_back(r.location);
    ++progress.done;
    if (hook)
      if (auto h = hook(progress); !h) {
        if (auto w = withdraw(db, std::span<const Removal>(removals).subspan(i + 1)); !w) return w;
        return confirmed(h);
      }
  }
  if (auto c = confirmed({}); !c) return c;
  return commit(db, task, removals, progress, share);
}

}  // namespace

Result<std::vector<Removal>> batch(sql::Connection& db, const Task& task, Mode mode) {
  const std::string query = std::string(
                                "SELECT queue.path, queue.number, versions.digest, versions.size, versions.archived,\n"
                                "queue.requested, queue.missing, latest.digest\n"
                                "FROM (\n") +
                            (mode == Mode::Plan ? kPlanQueue : kResumeQueue) +
                            "\n) AS queue JOIN versions USING(path, number) LEFT JOIN latest USING(path)\n"
                            "ORDER BY queue.path, queue.number LIMIT 64";
  auto q = db.prepare(query);
  if (!q) return fail(q.error());
  return sql::collect(*q, [&](const sql::Stmt& row) -> Result<Removal> {
    Removal r;
    r.path = row.text(0);
    r.number = static_cast<std::uint64_t>(row.i64(1));
    auto digest = pipeline::file_digest_column(row, 2);  // a folder is never planned
    if (!digest) return fail(digest.error());
    r.digest = blake3::to_hex(*digest);
    r.size = static_cast<std::uint64_t>(row.i64(3));
    r.archived = row.i64(4) != 0;
    r.requested = row.i64(5);
    r.missing = row.i64(6) != 0;
    auto current = pipeline::digest_column(row, 7);
    if (!current) return fail(current.error());
    r.current = *current;
    r.location = r.archived ? pipeline::history_path(task.id, r.path, r.number) : current_location(task, r.path);
    return r;
  });
}

Result<void> commit(sql::Connection& db, const Task& task, const std::vector<Removal>& removals, Progress& progress,
                    kw_storage::Share& share) {
  if (!removals.empty()) {
    auto text = manifest_text(task, removals);
    if (!text) return fail(text.error());
    if (auto w = pipeline::write_manifest(share, task, std::string_view(*text)); !w) return w;
  }
  auto tx = sql::Transaction::begin(db, sql::Begin::Deferred);
  if (!tx) return fail(tx.error());
  for (const Removal& r : removals) {
    if (auto u = db.run("UPDATE versions SET removed_at = ?3 WHERE path = ?1 AND number = ?2", r.path,
                        static_cast<std::int64_t>(r.number), r.requested);
        !u)
      return fail(u.error());
    // Should the file come back, its content is no longer on the target: upload it again.
    if (!r.archived)
      if (auto u = db.run("UPDATE entries SET dirty = 1 WHERE path = ?1", r.path); !u) return fail(u.error());
  }
  if (auto d = db.run("DELETE FROM removals"); !d) return fail(d.error());
  if (auto c = tx->commit(); !c) return fail(c.error());
  progress.cleaned += removals.size();
  for (const Removal& r : removals) progress.cleaned_bytes += r.size;
  return {};
}

Result<void> reconcile(sql::Connection& db, const Task& task, kw_storage::Share& share, Progress& progress,
                       const ProgressHook&) {
  auto rows = batch(db, task, Mode::Resume);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return {};
  // One cleanup batch announces at most 64 removals and its commit clears them all; more would mean rows this
  // pass cannot see, which the commit's clearing would silently forget.
  auto count = db.scalar("SELECT count(*) FROM removals");
  if (!count) return fail(count.error());
  if (count->value_or(0) > kBatch) return fail(Error::Kind::Database);
  progress.phase = Phase::Cleaning;
  std::vector<Removal> removed;
  for (Removal& r : *rows) {
    auto there = share.digest(r.location);
    if (!there) return fail(there.error());
    if (!*there) {
      removed.push_back(std::move(r));
    } else if (blake3::to_hex(**there) != r.digest) {
      return fail(TransferError::conflict());
    }
  }
  if (auto c = commit(db, task, removed, progress, share); !c) return c;
  progress.phase = Phase::Checking;
  return {};
}

Result<void> apply(const std::optional<std::string>& token, sql::Connection& db, const Task& task,
                   kw_storage::Share& share, Progress& progress, const ProgressHook& hook, kw_base::Env& env) {
  const auto& retention = task.retention;
  const std::int64_t now = static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(env.now()));

  auto identity = pipeline::source_identity(db);
  if (!identity) return fail(identity.error());
  if (auto r = check_root(db, task, *identity, env); !r) return r;
  auto incomplete = source_incomplete(db);
  if (!incomplete) return fail(incomplete.error());
  if (*incomplete) {
    progress.deferred = true;
    return {};
  }
  if (auto r = observe_missing(db, task, *identity, now, env); !r) return r;
  auto review = flag(db);
  if (!review) return fail(review.error());
  if (retention.keeps_everything()) return *review ? set_flag(db, false) : Result<void>{};

  progress.phase = Phase::Cleaning;
  auto preview = plan(db, task, retention, now);
  if (!preview) return fail(preview.error());
  const bool needed = preview->missing >= kReviewFiles || (preview->missing > 0 && *review) || token.has_value();
  if (needed && (!token || *token != preview->token)) {
    if (auto r = set_flag(db, true); !r) return r;
    return fail(Error::Kind::Review);
  }

  if (preview->versions > 0) {
    progress.done = 0;
    progress.total = preview->versions;
    if (hook)
      if (auto h = hook(progress); !h) return h;
    auto paths = planned_paths(db);
    if (!paths) return fail(paths.error());
    for (const Planned& p : *paths)
      if (auto r = recheck(db, task, *identity, p.path, p.missing, env); !r) return r;
  }
  while (progress.done < preview->versions) {
    auto removals = batch(db, task, Mode::Plan);
    if (!removals) return fail(removals.error());
    if (removals->empty()) return fail(Error::Kind::Database);
    if (auto r = remove_batch(db, task, share, progress, hook, *identity, *removals, env); !r) return r;
    const Removal& last = removals->back();
    if (auto r = db.run("DELETE FROM cleanup_plan WHERE (path, number) <= (?1, ?2)", last.path,
                        static_cast<std::int64_t>(last.number));
        !r)
      return fail(r.error());
  }
  if (*review) return set_flag(db, false);
  return {};
}

}  // namespace kw_backup::cleanup
