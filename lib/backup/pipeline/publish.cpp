#include "backup/pipeline/publish.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "backup/pipeline/layout.hpp"
#include "backup/pipeline/resume.hpp"
#include "engine/scan/digest.hpp"
#include "protocol/names.hpp"

namespace kw_backup::pipeline {

namespace fs = std::filesystem;
namespace scan = kw_engine::scan;
using kw_storage::TransferError;

namespace {

// After an upload that did not verify (or failed reading): was it the source that changed underneath it?
Error classify(const Task& task, const Entry& entry, const TransferError& upload) {
  if (auto again = validate_local(task.source, entry); !again) return again.error();
  auto fd = scan::open_source(task.source / entry.path);
  if (!fd) return local_io(fd.error());
  scan::Fd holder(*fd);
  auto d = kw_base::blake3::hash_fd(holder.get());
  if (!d) return local_io(d.error());
  if (!entry.digest || !kw_base::blake3::equal(d->digest, *entry.digest)) return Error::Kind::Changed;
  return Error(upload);
}

// No link anywhere along `joined`: one look that refuses to follow any (openat2 with RESOLVE_NO_SYMLINKS), where
// the kernel has it; elsewhere the canonical form of the path must be the path itself. Either way the path must
// already be in its plain form (no ".", "..", or doubled "/"), as the canonical comparison demands.
Result<void> no_link_along(const fs::path& joined) {
  if (joined.lexically_normal() != joined) return fail(Error::Kind::Changed);
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, joined.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return {};
  }
  if (errno == ELOOP) return fail(Error::Kind::Changed);
  if (errno != ENOSYS && errno != EPERM) return fail(local_io(std::error_code(errno, std::generic_category())));
  std::error_code ec;
  const fs::path canonical = fs::canonical(joined, ec);
  if (ec) return fail(local_io(ec));
  if (canonical != joined) return fail(Error::Kind::Changed);
  return {};
}

// The modification time must be known to prove that nothing changed between two looks at a file.
Result<scan::FileTime> modified(const scan::Metadata& md) {
  if (!md.modified) return fail(local_io(std::make_error_code(std::errc::not_supported)));
  return *md.modified;
}

}  // namespace

Error local_io(std::error_code ec) { return Error(kw_engine::ScanError::io_error(ec)); }

Result<kw_storage::LocalFile> open_local(const fs::path& source, const Entry& entry, const scan::Metadata& checked) {
  auto fd = scan::open_source(source / entry.path);
  if (!fd) return fail(local_io(fd.error()));
  kw_storage::LocalFile file = kw_storage::LocalFile::adopt(*fd);
  auto opened = scan::metadata(file.fd());
  if (!opened) return fail(local_io(opened.error()));
  if (scan::identity(checked) != scan::identity(*opened)) return fail(Error::Kind::Changed);
  return file;
}

Result<scan::Metadata> validate_local(const fs::path& source, const Entry& entry) {
  const fs::path joined = source / entry.path;
  auto md = scan::metadata(joined, false);
  if (!md) return fail(local_io(md.error()));
  if (md->is_symlink() || scan::is_dataless(*md)) return fail(Error::Kind::Changed);
  if (!md->is_regular() && !md->is_dir()) return fail(Error::Kind::Changed);
  if (auto r = no_link_along(joined); !r) return fail(r.error());
  if (!entry.mode || md->permissions() != *entry.mode) return fail(Error::Kind::Changed);
  if (entry.digest ? (!md->is_regular() || md->size != entry.size) : !md->is_dir()) return fail(Error::Kind::Changed);
  return *md;
}

bool uploads_content(const Entry& entry) { return entry.digest && entry.content_changed(); }

Result<Stage> open_stage(const Task& task, const Entry& entry) {
  if (!uploads_content(entry)) return fail(Error::Kind::Invalid);
  auto m1 = validate_local(task.source, entry);
  if (!m1) return fail(m1.error());
  auto opened = open_local(task.source, entry, *m1);
  if (!opened) return fail(opened.error());
  return Stage{*m1, std::move(*opened)};
}

kw_storage::Source stage_source(const Entry& entry, Stage& stage) {
  return kw_storage::Source::file(stage.file, entry.size + 1);
}

Result<void> record_stage_read(kw_base::sqlite::Connection& db, const Entry& entry, Stage& stage) {
  auto after = scan::metadata(stage.file.fd());
  if (!after) return fail(local_io(after.error()));
  return scan::record_read(db, kw_protocol::portable(entry.path), stage.checked, *after);
}

Result<void> judge_upload(const Task& task, const Entry& entry, Reporter& reporter,
                          const kw_storage::Result<void>& sent) {
  if (sent) return {};
  if (sent.error().is(TransferError::Kind::Checksum) || sent.error().is(TransferError::Kind::Io)) {
    return fail(classify(task, entry, sent.error()));
  }
  return fail(reporter.failure(sent.error()));
}

Result<Stage> write_stage(kw_base::sqlite::Connection& db, const Task& task, kw_storage::Share& share,
                          const Entry& entry, Reporter& reporter, bool staged) {
  // The row is in "staging" already: its batch moved all its uploads there at once (begin_uploads).
  auto stage = open_stage(task, entry);
  if (!stage || staged) return stage;
  auto up = share.stage_with_progress(stage_path(task.id, entry.operation), stage_source(entry, *stage),
                                      *entry.digest, reporter.transfer());
  if (auto r = record_stage_read(db, entry, *stage); !r) return fail(r.error());
  if (auto r = judge_upload(task, entry, reporter, up); !r) return fail(r.error());
  return stage;
}

bool new_on_target(const Entry& entry) { return !entry.history || !entry.previous; }

Result<void> check_stage(const Task& task, kw_storage::Share& share, const Entry& entry, Reporter& reporter,
                         Stage& stage, const kw_storage::Result<std::optional<Digest>>* looked) {
  if (!uploads_content(entry)) return fail(Error::Kind::Invalid);
  if (auto r = reporter.report(Phase::Verify); !r) return r;
  const std::string staging = stage_path(task.id, entry.operation);

  if (new_on_target(entry)) {
    // A new path on the target: whatever lies there was not put there by this task.
    auto there = looked != nullptr ? *looked : share.digest(entry.current);
    if (!there) return fail(there.error());
    if (*there) return fail(TransferError::conflict());
  } else {
    const auto slash = entry.history->rfind('/');
    if (slash == std::string::npos) return fail(Error::Kind::Invalid);
    if (auto r = share.dir(std::string_view(*entry.history).substr(0, slash), true); !r) return fail(r.error());
    if (auto r = share.archive(entry.current, staging + ".old", *entry.history, *entry.previous); !r) {
      return fail(r.error());
    }
  }

  // Nothing about the local file changed since it was checked before its upload (however long ago that was).
  const scan::Metadata& m1 = stage.checked;
  auto m2 = validate_local(task.source, entry);
  if (!m2) return fail(m2.error());
  auto now_open = scan::metadata(stage.file.fd());
  if (!now_open) return fail(local_io(now_open.error()));
  auto t1 = modified(m1), t2 = modified(*m2), t3 = modified(*now_open);
  if (!t1) return fail(t1.error());
  if (!t2) return fail(t2.error());
  if (!t3) return fail(t3.error());
  if (scan::identity(m1) != scan::identity(*m2) || *t1 != *t2 || *t3 != *t2) return fail(Error::Kind::Changed);
  return {};
}

Result<void> move_into_place(kw_base::sqlite::Connection& db, const Task& task, kw_storage::Share& share,
                             const Entry& entry, Reporter& reporter) {
  const std::string staging = stage_path(task.id, entry.operation);
  if (auto r = share.publish_with_progress(staging, entry.current, *entry.digest, entry.previous, reporter.transfer());
      !r) {
    return fail(reporter.failure(r.error()));
  }
  if (auto r = reporter.report(Phase::Published); !r) return r;
  return phase(db, entry.operation, kPublished);
}

Result<void> publish(kw_base::sqlite::Connection& db, const Task& task, kw_storage::Share& share, const Entry& entry,
                     Reporter& reporter, bool staged) {
  if (uploads_content(entry)) {
    auto written = write_stage(db, task, share, entry, reporter, staged);
    if (!written) return fail(written.error());
    if (auto r = check_stage(task, share, entry, reporter, *written); !r) return r;
    if (auto r = phase(db, entry.operation, kIntent); !r) return r;
    return move_into_place(db, task, share, entry, reporter);
  }
  if (auto m1 = validate_local(task.source, entry); !m1) return fail(m1.error());
  // A folder, or a file whose content the target already holds: nothing to upload. Making a folder changes the
  // target, so its row says so first ("intent"): a run cut off here leaves the folder recorded by the next one,
  // never a folder on the target that the index does not know.
  if (!entry.digest) {
    if (auto r = phase(db, entry.operation, kIntent); !r) return r;
  }
  if (auto r = verify_current(share, entry); !r) return r;
  return phase(db, entry.operation, kPublished);
}

}  // namespace kw_backup::pipeline
