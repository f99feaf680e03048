#include "backup/pipeline/resume.hpp"

#include "backup/pipeline/layout.hpp"

namespace kw_backup::pipeline {

namespace {

// The stored file at `path` must hold `expected`; absent or other content is "conflict".
Result<void> holds(kw_storage::Share& share, std::string_view path, const Digest& expected) {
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
  if (auto r = holds(share, entry.current, *entry.digest); !r) return r;
  if (!entry.history) return {};
  // A history path exists only beside a previous digest; without one the index contradicts itself.
  if (!entry.previous) return fail(kw_storage::TransferError::conflict());
  return holds(share, *entry.history, *entry.previous);
}

Result<void> reset_stage(kw_base::sqlite::Connection& db, kw_storage::Share& share, const Task& task,
                         std::string_view operation) {
  const std::string staged = stage(task.id, operation);
  if (auto r = share.discard_stage(staged); !r) return fail(r.error());
  if (auto r = share.discard_stage(staged + ".old"); !r) return fail(r.error());
  return phase(db, operation, kQueued);
}

}  // namespace kw_backup::pipeline
