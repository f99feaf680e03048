#include "backup/pipeline/resume.hpp"

#include "backup/pipeline/layout.hpp"

namespace kw_backup::pipeline {

namespace {

// The stored file at `path` must hold `expected`; absent or other content is "conflict".
Result<void> prove_stored(kw_storage::Share& share, std::string_view path, const Digest& expected) {
  auto there = share.digest(path);
  if (!there) return fail(there.error());
  if (!*there || !kw_base::blake3::equal(**there, expected)) return fail(kw_storage::TransferError::conflict());
  return {};
}

}  // namespace

Result<void> verify_current(kw_storage::Share& share, const Entry& entry) {
  if (!entry.digest) {
    if (auto r = share.dir(entry.current, true); !r) return fail(r.error());
    return {};
  }
  if (auto r = prove_stored(share, entry.current, *entry.digest); !r) return r;
  if (!entry.history) return {};
  // A history path exists only beside a previous digest; without one the index contradicts itself.
  if (!entry.previous) return fail(kw_storage::TransferError::conflict());
  return prove_stored(share, *entry.history, *entry.previous);
}

Result<void> reset_stage(kw_base::sqlite::Connection& db, kw_storage::Share& share, const Task& task,
                         std::string_view operation) {
  // First a state that says "not moved": were the row left in "intent" without its stage, the next run would
  // take the missing stage for a finished move.
  if (auto r = db.run(R"(UPDATE pending SET state = 'staging', timestamp = NULL
      WHERE operation = ?1 AND state IN ('intent', 'published'))",
                      operation);
      !r) {
    return fail(r.error());
  }
  const std::string staged = stage_path(task.id, operation);
  if (auto r = share.discard_stage(staged); !r) return fail(r.error());
  if (auto r = share.discard_stage(staged + ".old"); !r) return fail(r.error());
  return phase(db, operation, kQueued);
}

Result<bool> settle(kw_base::sqlite::Connection& db, kw_storage::Share& share, const Task& task, const Entry& entry) {
  if (!entry.digest) {
    if (auto r = verify_current(share, entry); !r) return fail(r.error());
    if (auto r = phase(db, entry.operation, kPublished); !r) return fail(r.error());
    return true;
  }
  const std::string staging = stage_path(task.id, entry.operation);
  auto staged = share.digest(staging);
  if (!staged) return fail(staged.error());
  // A target that publishes in one step moved nothing while the stage is still there. Where the stage is copied
  // and deleted afterwards (the URL targets), and wherever a stage is gone (moved, or discarded by a reset that
  // was cut off), only the current copy tells.
  const bool copied = !share.capabilities().atomic_publish;
  if (!*staged || copied) {
    auto there = share.digest(entry.current);
    if (!there) return fail(there.error());
    if (*there && kw_base::blake3::equal(**there, *entry.digest)) {
      if (auto r = verify_current(share, entry); !r) return fail(r.error());
      if (copied) {
        if (auto r = share.discard_stage(staging); !r) return fail(r.error());
      }
      if (auto r = phase(db, entry.operation, kPublished); !r) return fail(r.error());
      return true;
    }
  }
  // Not moved, or the current copy holds something else: the upload decides anew, and what the target holds is
  // judged there (a copy that is not the previous version is never replaced).
  if (auto r = reset_stage(db, share, task, entry.operation); !r) return fail(r.error());
  return false;
}

}  // namespace kw_backup::pipeline
