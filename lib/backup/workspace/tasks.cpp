/*
 * Creates, reconfigures, relocates and previews backup tasks. A task's settings are a row of the
 * catalog's tasks table, while its source binding and file records sit in a SQLite index of its
 * own. Creation checks its input, builds the index and inserts the row last. The other three
 * operations share one order: look the task up, take its lock, read it again and work from that
 * second reading. A changed retention must be confirmed with a preview's token, which
 * configure_with_retention computes afresh under the lock and compares.
 */
#include <sys/stat.h>

#include <cctype>
#include <ctime>

#include "backup/pipeline/tables.hpp"
#include "backup/workspace.hpp"
#include "base/identity.hpp"
#include "base/utf8.hpp"
#include "engine/scan/bind.hpp"

namespace kw_backup {

namespace sql = kw_base::sqlite;
namespace fs = std::filesystem;

namespace {

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string trimmed(std::string_view s) {
  // The parameter is unsigned char because std::isspace is undefined for negative values, which
  // the bytes of a UTF-8 name are where char is signed.
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

Error scan_io(std::error_code ec) { return Error(kw_engine::ScanError::io_error(ec)); }

// Two retentions differ for the preview rule: another deletion rule, the same non-keep rule with another scope,
// or another change rule.
bool differs(const kw_engine::retention::Retention& a, const kw_engine::retention::Retention& b) { return !(a == b); }

}  // namespace

// True when path lies at or below an entry of root whose name starts with "storage-" in any letter
// case. For root /data, /data/Storage-1/x gives true; /data/docs and /data itself give false. Only
// names are compared and links are not followed, so callers pass a resolved path.
bool Workspace::storage_root(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of root
    if (p == path.end() || *r != *p) return false;
  }
  if (p == path.end()) return false;
  std::string first = p->string();
  if (first.size() < 8) return false;
  for (auto& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return first.starts_with("storage-");
}

Result<std::string> Workspace::create_with_retention(std::string_view name, const fs::path& source,
                                                     std::string_view target_id, const schedule::Schedule& schedule,
                                                     const kw_engine::retention::Retention& retention) {
  const std::string clean = trimmed(name);
  if (clean.empty()) return fail(Error::Kind::Invalid);
  auto t = target(target_id);
  if (!t) return fail(t.error());
  if (t->error) return fail(Error::Kind::Invalid);
  if (auto v = t->validate_policy(retention); !v) return fail(v.error());
  auto next = schedule.next(now(), now(), false);
  if (!next) return fail(next.error());
  // One resolution of the source serves the overlap check, the binding and the stored row: a link changed in
  // between must not let a folder past the check that was not the one checked.
  std::error_code ec;
  const fs::path resolved = fs::canonical(source, ec);
  if (ec) return fail(scan_io(ec));
  if (storage_root(root_, resolved)) return fail(Error::Kind::StorageOverlap);
  auto id = this->id();
  if (!id) return fail(id.error());
  auto bound = kw_engine::scan::bind_source(source, index(*id));
  if (!bound) return fail(Error(bound.error()));
  // bind_source gets the unresolved source and reports the root it bound. If a link changed since
  // the overlap check, the two paths differ and creation stops here.
  if (bound->root != resolved) return fail(Error::Kind::Changed);
  const std::string text = resolved.string();
  // The path is stored as text, so a folder name that is not valid UTF-8 is refused, although
  // Linux permits such names.
  if (!kw_base::utf8::valid(text)) return fail(Error::Kind::Invalid);
  if (auto init = pipeline::initialize(bound->db, *id, target_id); !init) return fail(init.error());
  // Inserted last, so the catalog lists a task only once its index is bound and initialized.
  auto ins = db_.run(R"(INSERT INTO tasks(id, name, source, target, schedule, next_at, zone, retention)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8))",
                     *id, clean, text, target_id, schedule::text(schedule), *next, timezone(),
                     kw_engine::retention::text(retention));
  if (!ins) return fail(ins.error());
  return *id;
}

// Without a name the call removes the task, with one it keeps or renames it. An absent schedule or
// retention leaves the stored one in force.
Result<void> Workspace::configure_with_retention(std::string_view id, const std::optional<std::string>& name,
                                                 const std::optional<schedule::Schedule>& new_schedule,
                                                 const std::optional<kw_engine::retention::Retention>& new_retention,
                                                 const std::optional<std::string>& confirmation) {
  // This lookup turns an unknown id away before a lock is taken for it. The task is read again
  // below because another process may have changed it before the lock was held.
  if (auto first = task(id); !first) return fail(first.error());
  auto held = lock(lock_path(id));
  if (!held) return fail(held.error());
  auto t = task(id);
  if (!t) return fail(t.error());
  std::optional<std::string> clean;
  if (!name) {
    // Removal is refused as long as the task still has managed files.
    auto managed = has_managed_files(*t);
    if (!managed) return fail(managed.error());
    if (*managed) return fail(Error::Kind::ManagedFiles);
  } else {
    clean = trimmed(*name);
    if (clean->empty()) return fail(Error::Kind::Invalid);
  }
  const auto retention = new_retention.value_or(t->retention);
  auto tgt = target(t->target);
  if (!tgt) return fail(tgt.error());
  if (auto v = tgt->validate_policy(retention); !v) return fail(v.error());
  if (differs(retention, t->retention)) {
    // The plan is computed again under the lock, and the caller's token must match it. A missing
    // token and one from an outdated preview both end in PreviewChanged, before anything is
    // written.
    auto p = preview_locked(root_, *t, retention);
    if (!p) return fail(p.error());
    if (!confirmation || *confirmation != p->token) return fail(Error::Kind::PreviewChanged);
  }
  const auto sched = new_schedule.value_or(t->schedule);
  std::optional<std::int64_t> next_at;
  if (!name) {
    next_at = std::nullopt;
  } else if (sched == t->schedule) {
    next_at = t->next_at;
  } else {
    auto n = sched.next(now(), now(), false);
    if (!n) return fail(n.error());
    next_at = *n;
  }
  // A null ?2 stands for removal: coalesce keeps the old name in the row and removed becomes 1.
  // With a name, removed becomes 0.
  auto u = db_.run(R"(UPDATE tasks SET name = coalesce(?2, name), removed = (?2 IS NULL),
      schedule = ?3, next_at = ?4, zone = ?5, retention = ?6 WHERE id = ?1)",
                   id, clean, schedule::text(sched), next_at, timezone(), kw_engine::retention::text(retention));
  if (!u) return fail(u.error());
  return {};
}

// Points a task at its source folder's new place. It accepts only the same folder, recognized by
// its stored identity, and only once nothing is left at the old path. The index and the catalog
// both hold the path, so both change in one transaction.
Result<void> Workspace::relocate(std::string_view id, const fs::path& folder) {
  if (auto first = task(id); !first) return fail(first.error());
  auto held = lock(lock_path(id));
  if (!held) return fail(held.error());
  auto t = task(id);
  if (!t) return fail(t.error());

  struct stat st{};
  // lstat does not follow a link in the last name, so a symbolic link to a folder fails the
  // directory test below.
  if (::lstat(folder.c_str(), &st) != 0) return fail(scan_io({errno, std::generic_category()}));
  std::error_code ec;
  const fs::path resolved = fs::canonical(folder, ec);
  if (ec) return fail(scan_io(ec));
  // A dataless placeholder cannot occur on Linux, so a folder's own metadata decides alone.
  if (!S_ISDIR(st.st_mode)) return fail(Error::Kind::WrongFolder);
  if (resolved == t->source) return fail(Error::Kind::WrongFolder);
  struct stat old{};
  // Only ENOENT proves that the old path is gone. A folder still there, or one that cannot be
  // examined, for instance for lack of permission, blocks the move.
  if (::lstat(t->source.c_str(), &old) == 0 || errno != ENOENT) return fail(Error::Kind::WrongFolder);
  if (kw_engine::scan::within(root_, resolved) || storage_root(root_, resolved)) return fail(Error::Kind::WrongFolder);

  // The folder must be listable before it is accepted.
  fs::directory_iterator listing(resolved, ec);
  if (ec) return fail(scan_io(ec));
  auto identity = kw_base::identity_of(resolved);
  if (!identity) return fail(scan_io(identity.error()));

  auto opened = sql::Connection::open(index(id), sql::Open::ReadWrite);
  if (!opened) return fail(Error::Kind::Database);
  auto& db = *opened;
  if (auto v = pipeline::binding_version(db, *t); !v) return fail(v.error());
  const std::string catalog = (root_ / "catalog.sqlite").string();
  if (!kw_base::utf8::valid(catalog)) return fail(Error::Kind::Invalid);
  // A transaction over two files is atomic only when neither is in write-ahead-log mode (only then does the
  // commit go through one super-journal naming both), so the index leaves the log for this transaction. We hold
  // the task lock, so no run has the index open; another reader makes the switch fail, and nothing is changed.
  auto rollback = db.set_journal(sql::Journal::Rollback);
  if (!rollback) return fail(rollback.error());
  if (!*rollback) return fail(Error::Kind::Busy);
  if (auto a = db.run("ATTACH DATABASE ?1 AS catalog", catalog); !a) return fail(a.error());

  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  const std::string new_root = resolved.string(), old_root = t->source.string();
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // The identity is a condition and not a new value: a different folder matches no row, changes()
  // is 0 and the move ends in WrongFolder. The index keeps paths as raw bytes, hence the blobs,
  // while the catalog keeps text.
  auto u = db.prepare("UPDATE source SET root = ?1 WHERE root = ?2 AND identity = ?3");
  if (!u) return fail(u.error());
  u->bind_blob(1, bytes(new_root)).bind_blob(2, bytes(old_root)).bind(3, *identity);
  if (auto r = u->run(); !r) return fail(r.error());
  if (db.changes() != 1) return fail(Error::Kind::WrongFolder);
  if (!kw_base::utf8::valid(new_root)) return fail(Error::Kind::Invalid);
  std::optional<std::string> stored;
  // If the old path is not valid UTF-8, stored stays null. In SQL nothing equals NULL, so the
  // catalog update then matches no row and ends in Changed.
  if (kw_base::utf8::valid(old_root)) stored = old_root;
  auto c = db.run("UPDATE catalog.tasks SET source = ?1 WHERE id = ?2 AND source = ?3 AND removed = 0", new_root, id,
                  stored);
  if (!c) return fail(c.error());
  if (db.changes() != 1) return fail(Error::Kind::Changed);
  // Emptied in the same transaction, so these rows go exactly when the new root takes effect.
  if (auto d = db.exec("DELETE FROM journal"); !d) return fail(d.error());
  if (auto k = tx->commit(); !k) return fail(k.error());
  // Back to the log for the runs; should this fail, the next run switches.
  if (auto d = db.run("DETACH DATABASE catalog"); d) (void)db.set_journal(sql::Journal::Wal);
  return {};
}

// Shows what a retention would remove without storing it. The lock keeps the index still while the
// plan is made.
Result<cleanup::Preview> Workspace::preview(std::string_view id, const kw_engine::retention::Retention& retention) {
  if (auto first = task(id); !first) return fail(first.error());
  auto held = lock(lock_path(id));
  if (!held) return fail(held.error());
  auto t = task(id);
  if (!t) return fail(t.error());
  return preview_locked(root_, *t, retention);
}

// The caller must hold the task's lock and pass the task as read under it;
// configure_with_retention calls this while holding the lock itself.
Result<cleanup::Preview> Workspace::preview_locked(const fs::path& root, const Task& task,
                                                   const kw_engine::retention::Retention& retention) {
  auto opened = sql::Connection::open(root / (task.id + ".sqlite"), sql::Open::ReadOnly);
  if (!opened) return fail(Error::Kind::Database);
  auto version = pipeline::binding_version(*opened, task);
  if (!version) return fail(version.error());
  if (*version <= 2) {
    // Indexes up to version 2 lack three columns that the plan reads. SQLite looks up unqualified
    // names among temporary objects first, so these views stand in for the tables, and they work
    // on a read-only connection because they live outside the index file. The "main." prefix keeps
    // a view from referring to itself. A version counts as archived when its path has a higher
    // number: of 1, 2 and 3, the first two do.
    auto views = opened->exec(R"(
      CREATE TEMP VIEW entries AS SELECT *, NULL AS missing_since FROM main.entries;
      CREATE TEMP VIEW versions AS SELECT *, NULL AS removed_at,
        number < (SELECT max(number) FROM main.versions WHERE path = entry.path) AS archived
        FROM main.versions AS entry;
    )");
    if (!views) return fail(views.error());
  }
  return cleanup::plan(*opened, task, retention, now());
}

}  // namespace kw_backup
