// Releasing local copies: a file goes to the Trash only after its stored copy (and the mirror's) was read back
// and found equal to it, its placeholder is published and the provider resolved it, and four looks at the
// local file found it neither used nor changed. Any doubt leaves the file where it is.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "backup/smart/smart.hpp"
#include "backup/smart/trashed.hpp"
#include "backup/workspace.hpp"
#include "engine/scan/bind.hpp"
#include "engine/scan/digest.hpp"
#include "protocol/names.hpp"
#include "storage/share/share.hpp"

namespace kw_backup {

namespace sql = kw_base::sqlite;
namespace fs = std::filesystem;
namespace scan = kw_engine::scan;
using smart::Candidate;

namespace {

// Stands for no goal: the loop in smart_release stops at 0, which subtracting file sizes from the
// largest 64-bit value does not reach in practice.
constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};

// Members are destroyed in reverse order, so the share and the database connection go before the
// lock is released. Keep the lock declared ahead of them.
struct Side {
  Task task;
  Lock lock;
  sql::Connection db;
  kw_storage::Share share;
};

// Locks first and only then reads the task and its index, so the state used later cannot come from
// before the lock. The mirror's index is initialized because smart_release writes to its
// smart_copies table.
Result<Side> open_side(Workspace& ws, const Task& first, const CredentialLoader& credentials, bool mirror) {
  auto held = lock(ws.lock_path(first.id));
  if (!held) return fail(held.error());
  auto t = ws.task(first.id);
  if (!t) return fail(t.error());
  auto db = smart::index(ws, *t);
  if (!db) return fail(db.error());
  if (mirror) {
    if (auto r = smart::initialize(*db, *t); !r) return fail(r.error());
  }
  auto target = ws.target(t->target);
  if (!target) return fail(target.error());
  auto password = credentials(t->target);
  if (!password) return fail(password.error());
  auto share = target->endpoint.open(std::move(*password));
  if (!share) return fail(share.error());
  return Side{std::move(*t), std::move(*held), std::move(*db), std::move(*share)};
}

struct Looks {
  scan::Metadata m1, m3;
};

}  // namespace

// Returns the files that could not be released, each with its error code; an empty result also
// covers runs with nothing to do. A request with a token is a manual release of selected paths,
// one without is an automatic run driven by the stored policy, goal and cursor.
Result<smart::ReleaseResult> Workspace::smart_release(std::string_view id, const smart::ReleaseRequest& request,
                                                      const CredentialLoader& credentials,
                                                      const BeforeRemoval& before_removal, const TrashFile& trash) {
  // ---- Preparation: a failure here releases nothing ----
  auto first = task(id);
  if (!first) return fail(first.error());
  auto held = lock(lock_path(first->id));
  if (!held) return fail(held.error());
  auto tk = task(id);
  if (!tk) return fail(tk.error());
  const Task t = *tk;
  auto db_open = smart::index(*this, t);
  if (!db_open) return fail(db_open.error());
  sql::Connection db = std::move(*db_open);
  auto pol = smart::policy(db, t);
  if (!pol) return fail(pol.error());
  if (!*pol) return fail(Error::Kind::Invalid);
  const smart::Policy policy = **pol;
  const bool automatic = !request.token;
  if (automatic && !policy.automatic) return fail(Error::Kind::Invalid);
  if (!t.run_id || t.error || t.deferred) return fail(Error::Kind::Changed);

  // Only an automatic run with a free_gb above 0 gets a byte goal. A goal of 0 means enough space
  // is already free or waiting in the Trash, so the run ends before any share is opened.
  std::uint64_t goal = kUnlimited;
  if (automatic && policy.free_gb > 0) {
    auto available = scan::available_bytes(t.source);
    if (!available) return fail(available.error());
    // Files this feature moved to the Trash on the same volume free nothing until the Trash is emptied: count
    // the ones still there as freed, or every run would release another page towards a goal it already met.
    auto in_trash = smart::trashed_bytes(db, t.source);
    if (!in_trash) return fail(in_trash.error());
    goal = smart::byte_goal(policy.free_gb, *available, *in_trash);
    if (goal == 0) return smart::ReleaseResult{};
  }
  // An automatic run ignores the requested offset and resumes at the stored cursor, with a missing
  // or negative value read as 0.
  std::uint64_t offset = request.offset;
  if (automatic) {
    auto c = db.scalar("SELECT cursor FROM smart_policy");
    if (!c) return fail(c.error());
    offset = static_cast<std::uint64_t>(std::max<std::int64_t>(0, c->value_or(0)));
  }
  auto page = smart::candidates(db, t, policy.days, policy.basis, offset, false, false);
  if (!page) return fail(page.error());
  std::vector<Candidate> todo;
  // Each selected path must be on this page. Comparing the counts also rejects duplicates: three
  // selected entries with one path repeated match two candidates, so the request fails with
  // PreviewChanged.
  if (!automatic) {
    for (auto& c : page->files)
      if (std::find(request.selected.begin(), request.selected.end(), c.path) != request.selected.end())
        todo.push_back(c);
    if (*request.token != page->token || request.selected.empty() || todo.size() != request.selected.size())
      return fail(Error::Kind::PreviewChanged);
  } else {
    // The list has shrunk to or below the cursor. This run only resets it, and the next one starts
    // from the beginning.
    if (offset > 0 && offset >= page->total) {
      if (auto r = db.run("UPDATE smart_policy SET cursor = 0"); !r) return fail(r.error());
      return smart::ReleaseResult{};
    }
    if (page->files.empty()) return smart::ReleaseResult{};
    todo = page->files;
  }
  auto all = tasks();
  if (!all) return fail(all.error());
  std::optional<Side> mirror;
  if (policy.mirror) {
    auto m = mirror_task(t, *policy.mirror);
    if (!m) return fail(m.error());
    auto side = open_side(*this, *m, credentials, true);
    if (!side) return fail(side.error());
    mirror.emplace(std::move(*side));
  }
  std::optional<kw_storage::Share> share;
  {
    auto target_row = target(t.target);
    if (!target_row) return fail(target_row.error());
    auto password = credentials(t.target);
    if (!password) return fail(password.error());
    auto s = target_row->endpoint.open(std::move(*password));
    if (!s) return fail(s.error());
    share.emplace(std::move(*s));
  }

  // ---- Per candidate ----
  smart::ReleaseResult failures;
  // Handles one file from check to removal. Everything before publish leaves the placeholder tree
  // alone and can simply return; after publish, a failure has to go through the rollback below.
  auto one = [&](const Candidate& c) -> Result<void> {
    auto local = smart::checked_path(db, t, c.path, false);
    if (!local) return fail(local.error());
    // A file that also lies in another task's source is kept, since removing it would take it out
    // of that task's backup as well. The mirror is exempt because it shares this source by design.
    for (const Task& other : *all) {
      if (other.id == t.id || (mirror && other.id == mirror->task.id)) continue;
      if (scan::within(*local, other.source)) return fail(Error::Kind::StorageOverlap);
    }
    if (smart::managed_folder(*local)) return fail(Error::Kind::StorageOverlap);
    // m1 is the baseline: the last look before removal must show the same identity, modification
    // time and change time.
    auto m1 = smart::local_copy(*local, c.size, c.modified);
    if (!m1) return fail(m1.error());
    if (auto r = c.check_activity(*m1, policy); !r) return r;
    const std::string remote = t.destination + "/" + kw_protocol::portable(c.path);
    if (auto r = share->verify_download(remote, c.size, c.digest); !r) return fail(r.error());
    std::optional<std::uint64_t> mirror_number;
    if (mirror) {
      auto n = c.mirror_version(mirror->db);
      // Database errors keep their kind, while other mirror failures are folded into
      // StorageMirrorFailed.
      if (!n) return fail(n.error().is(Error::Kind::Database) ? n.error() : Error(Error::Kind::StorageMirrorFailed));
      const std::string stored = mirror->task.destination + "/" + kw_protocol::portable(c.path);
      if (!mirror->share.verify_download(stored, c.size, c.digest))
        return fail(Error::Kind::StorageMirrorFailed);
      mirror_number = *n;
    }
    // Reading back the stored copies can take long, so the file, its activity and its path are
    // checked again before it is hashed.
    auto m2 = smart::local_copy(*local, c.size, c.modified);
    if (!m2) return fail(m2.error());
    if (auto r = c.check_activity(*m2, policy); !r) return r;
    auto again = smart::checked_path(db, t, c.path, false);
    if (!again) return fail(again.error());
    if (!smart::same_path(*again, *local)) return fail(Error::Kind::Changed);
    // Hashing the local file proves that its content, not just its size and times, equals the
    // stored copy. An unknown mode on either side counts as a change.
    auto sig = scan::signature(*local, *m1);
    if (!sig) return fail(sig.error());
    if (sig->size != c.size || sig->digest != c.digest || !c.mode || !sig->mode || *sig->mode != *c.mode)
      return fail(Error::Kind::Changed);
    // Taken after hashing because that read can itself move the access time. The final check
    // compares access times with m3 rather than m1, so our own read is not mistaken for use.
    auto m3 = scan::metadata(*local, false);
    if (!m3) return fail(m3.error());
    if (c.observed) {
      if (!scan::record_read(db, c.path, *m2, *m3)) return fail(Error::Kind::Database);
    }
    auto item = smart::publish(db, c);
    if (!item) return fail(item.error());

    bool inserted_copy = false;
    auto removal = [&]() -> Result<void> {
      if (auto r = before_removal(*item); !r) return r;
      auto last = smart::checked_path(db, t, c.path, false);
      if (!last || !smart::same_path(*last, *local)) return fail(Error::Kind::Changed);
      if (mirror) {
        if (!mirror->db.run("INSERT OR IGNORE INTO smart_copies VALUES (?1, ?2)", c.path,
                            static_cast<std::int64_t>(*mirror_number)))
          return fail(Error::Kind::Database);
        // True only if this call added the row. OR IGNORE leaves an existing one in place with 0
        // changes, and the rollback must not delete a row it did not create.
        inserted_copy = mirror->db.changes() == 1;
      }
      auto m4 = smart::local_copy(*local, c.size, c.modified);
      if (!m4) return fail(m4.error());
      // Missing times are an error here, because two empty values would otherwise compare as equal
      // and pass for an unchanged file.
      if (!m4->changed || !m1->changed || !m4->modified || !m1->modified) return fail(std::make_error_code(std::errc::io_error));
      if (policy.basis != smart::Basis::Modified && (!m4->accessed || !m3->accessed))
        return fail(std::make_error_code(std::errc::io_error));
      if (scan::identity(*m4) != scan::identity(*m1) || *m4->modified != *m1->modified ||
          (policy.basis != smart::Basis::Modified && *m4->accessed != *m3->accessed) || !c.mode ||
          *c.mode != m4->permissions() || *m4->changed != *m1->changed)
        return fail(Error::Kind::Changed);
      if (auto r = trash(*local); !r) return fail(r.error().is(Error::Kind::Io) ? r.error() : Error(std::make_error_code(std::errc::io_error)));
      // Remembered so that a free-space goal counts it as freed while it stays in the Trash.
      (void)smart::note_trashed(db, *m4);
      // Clamped at 0 to avoid unsigned wraparound: a goal of 100 drops to 70 after a file of 30,
      // and a further file of 80 makes it 0, which ends the loop.
      goal = goal > c.size ? goal - c.size : 0;
      return {};
    };
    auto removed = removal();
    if (removed) return {};
    auto now_md = scan::metadata(*local, false);
    // The placeholder is withdrawn only if the same file is still at its path. If it is gone or
    // replaced despite the error, the placeholder stays as the way to the stored copy.
    if (now_md && scan::identity(*now_md) == scan::identity(*m1)) {
      if (auto r = smart::unpublish(db, *item); !r) return fail(r.error());
      if (inserted_copy && !mirror->db.run("DELETE FROM smart_copies WHERE path = ?1 AND number = ?2", c.path,
                                           static_cast<std::int64_t>(*mirror_number)))
        return fail(Error::Kind::Database);
    }
    return removed;
  };
  // A failed file is recorded and the next one is tried. An unavailable or disabled provider ends
  // the loop, as the remaining files depend on it too.
  for (const Candidate& c : todo) {
    if (goal == 0) break;
    auto r = one(c);
    if (r) continue;
    failures.emplace_back(c.path, std::string(r.error().code()));
    if (r.error().is(Error::Kind::ProviderUnavailable) || r.error().is(Error::Kind::ProviderDisabled)) break;
  }

  // ---- End ----
  share->close();
  if (mirror) mirror->share.close();
  if (automatic) {
    // Released files are expected to leave the candidate list, so only failures need skipping.
    // With pages of 50, offset 50, 200 candidates and 3 failures the next run starts at 53; files
    // not reached after an early stop follow from there. On the last page the cursor returns to 0.
    std::uint64_t next = offset + smart::kPage < page->total ? offset + failures.size() : 0;
    if (auto r = db.run("UPDATE smart_policy SET cursor = ?1", static_cast<std::int64_t>(next)); !r)
      return fail(Error::Kind::Database);
  }
  return failures;
}

}  // namespace kw_backup
