// Smart storage settings of a task: reading, switching off, switching to manual and storing a confirmed policy;
// the warning of the last automatic release; the mirror task; the read-only preview.
#include <sqlite3.h>

#include <algorithm>

#include "backup/smart/smart.hpp"
#include "backup/workspace.hpp"

namespace kw_backup {

namespace sql = kw_base::sqlite;

Result<std::optional<smart::Policy>> Workspace::smart_policy(std::string_view id) {
  auto t = task(id);
  if (!t) return fail(t.error());
  return smart_policy_for(*t);
}

// Opens a separate read-only connection instead of going through smart::index, so reading the
// settings cannot write to the index. A failed open is reported as Database whatever its cause.
Result<std::optional<smart::Policy>> Workspace::smart_policy_for(const Task& t) {
  auto db = sql::Connection::open(index(t.id), sql::Open::ReadOnly);
  if (!db) return fail(Error::Kind::Database);
  // A run in progress holds the write lock for a long time: answer at once instead of waiting for it.
  if (t.error && *t.error == "busy") sqlite3_busy_timeout(db->raw(), 0);
  return smart::policy(*db, t);
}

// The policy row stays untouched unless the checks of the chosen path pass. A missing policy
// deletes the row, a change that only makes it manual flips one column, and anything else needs
// the token of a matching candidate list.
Result<void> Workspace::set_smart_policy(std::string_view id, const std::optional<smart::Policy>& wanted,
                                         std::string_view token) {
  auto first = task(id);
  if (!first) return fail(first.error());
  auto held = lock(lock_path(first->id));
  if (!held) return fail(held.error());
  // The first lookup only supplied the lock path. The task is read again because a run may have
  // changed it before the lock was obtained.
  auto t = task(id);
  if (!t) return fail(t.error());
  auto db = smart::index(*this, *t);
  if (!db) return fail(db.error());

  if (!wanted) {
    auto current = smart::policy(*db, *t);
    if (!current) return fail(current.error());
    // Switching off with no policy stored succeeds at once; with one stored it is refused while
    // managed files exist.
    if (!*current) return {};
    auto managed = has_managed_files(*t);
    if (!managed) return fail(managed.error());
    if (*managed) return fail(Error::Kind::ManagedFiles);
    if (auto r = db->run("DELETE FROM smart_policy"); !r) return fail(r.error());
    return {};
  }
  const smart::Policy& p = *wanted;
  if (p.protection == 0 || p.protection > smart::kMaxDays) return fail(Error::Kind::Invalid);
  // Turning automation off needs no token, mirror or finished run, so it works after a failed run
  // too. The stored policy is compared with automatic cleared: stored 90 days automatic and wanted
  // 90 days manual takes this path, wanted 60 days manual goes through the full checks.
  if (!p.automatic) {
    auto current = smart::policy(*db, *t);
    if (!current) return fail(current.error());
    if (*current) {
      auto as_manual = **current;
      as_manual.automatic = false;
      if (as_manual == p) {
        if (auto r = db->run("UPDATE smart_policy SET automatic = 0"); !r) return fail(r.error());
        return {};
      }
    }
  }
  if (p.mirror) {
    if (auto m = mirror_task(*t, *p.mirror); !m) return fail(m.error());
  }
  if (smart::managed_folder(t->source)) return fail(Error::Kind::StorageOverlap);
  if (!t->run_id || t->error || t->deferred) return fail(Error::Kind::Changed);
  auto modified = smart::has_column(*db, "entries", "modified");
  if (!modified) return fail(modified.error());
  if (!*modified) return fail(Error::Kind::Changed);
  // Only a basis that looks beyond the modification time needs the observed column, so an index
  // without it can still take a Modified policy.
  if (p.basis != smart::Basis::Modified) {
    auto observed = smart::has_column(*db, "entries", "observed");
    if (!observed) return fail(observed.error());
    if (!*observed) return fail(Error::Kind::Changed);
  }
  // The first page is computed afresh for the wanted days and basis. A token that differs from the
  // caller's means the confirmed list is no longer current, and nothing is stored.
  auto page = smart::candidates(*db, *t, p.days, p.basis, 0, false, false);
  if (!page) return fail(page.error());
  if (page->token != token) return fail(Error::Kind::PreviewChanged);
  if (auto r = smart::initialize(*db, *t); !r) return r;
  // The fixed key 1 keeps a single policy row. Replacing it does not carry over the columns left
  // out here, cursor and warning, unlike the UPDATE of the manual switch.
  auto r = db->run(
      "INSERT OR REPLACE INTO smart_policy(singleton, days, automatic, protection, free_gb, mirror, basis) "
      "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6)",
      p.days, p.automatic, p.protection, p.free_gb, p.mirror, static_cast<std::int64_t>(p.basis));
  if (!r) return fail(r.error());
  return {};
}

// An empty result means either that no policy is stored or that its warning is NULL.
Result<std::optional<std::string>> Workspace::smart_warning(std::string_view id) {
  auto t = task(id);
  if (!t) return fail(t.error());
  auto db = smart::index(*this, *t);
  if (!db) return fail(db.error());
  auto p = smart::policy(*db, *t);
  if (!p) return fail(p.error());
  if (!*p) return std::optional<std::string>{};
  auto q = db->prepare("SELECT warning FROM smart_policy");
  if (!q) return fail(q.error());
  auto row = q->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  return q->opt_text(0);
}

// Without a policy row the UPDATE matches nothing and still succeeds, so the warning is dropped
// silently.
Result<void> Workspace::smart_set_warning(std::string_view id, const std::optional<std::string>& warning) {
  auto t = task(id);
  if (!t) return fail(t.error());
  auto db = smart::index(*this, *t);
  if (!db) return fail(db.error());
  if (auto r = db->run("UPDATE smart_policy SET warning = ?1", warning); !r) return fail(r.error());
  return {};
}

// A mirror must back up the same source to a different target and have a finished run without
// error or deferral. The unc comparison catches two target entries that name the same share, which
// would hold only one real copy.
Result<Task> Workspace::mirror_task(const Task& t, std::string_view mirror_id) {
  auto m = task(mirror_id);
  if (!m) return fail(Error::Kind::StorageMirrorFailed);
  if (!smart::same_path(m->source, t.source) || m->target == t.target || !m->run_id || m->error || m->deferred)
    return fail(Error::Kind::StorageMirrorFailed);
  auto own = target(t.target);
  if (!own) return fail(own.error());
  auto other = target(m->target);
  if (!other) return fail(other.error());
  if (own->endpoint.unc == other->endpoint.unc) return fail(Error::Kind::StorageMirrorFailed);
  return std::move(*m);
}

Result<smart::Preview> Workspace::smart_preview(std::string_view id, std::uint32_t days, smart::Basis basis,
                                                std::uint64_t offset, bool kept) {
  auto t = task(id);
  if (!t) return fail(t.error());
  auto db = smart::index(*this, *t);
  if (!db) return fail(db.error());
  return smart::candidates(*db, *t, days, basis, offset, kept, true);
}

}  // namespace kw_backup
