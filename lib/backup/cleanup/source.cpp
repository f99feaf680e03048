// Confirming on the source what the scan reported: a deleted file is really gone (and not hidden behind a
// changed folder, a moved mount or a permission problem), a kept file is really there.
#include <filesystem>
#include <vector>

#include "backup/cleanup/internal.hpp"
#include "base/components.hpp"
#include "engine/scan/driver.hpp"
#include "engine/scan/metadata.hpp"
#include "storage/smb/names.hpp"

namespace kw_backup::cleanup {

namespace sql = kw_base::sqlite;
namespace fs = std::filesystem;
namespace scan = kw_engine::scan;
using kw_engine::ScanError;

namespace {

std::unexpected<Error> io(std::error_code ec) { return fail(ScanError::io_error(ec)); }

// Proves the folder may be read: a folder that cannot be listed would hide its files from any scan.
Result<void> listable(const fs::path& dir, kw_base::Env& env) {
  if (auto r = scan::list_once(dir, env); !r) return io(r.error());
  return {};
}

// The source folder is still the one the index was made for, reached at its stored path without links.
Result<void> same_source(const Task& task, std::string_view identity, bool whole, kw_base::Env& env) {
  auto md = scan::metadata(task.source, false, env);
  if (!md) return io(md.error());
  if (whole && (!md->is_dir() || scan::is_dataless(*md))) return fail(Error::Kind::Changed);
  if (scan::root_identity(*md) != identity) return fail(Error::Kind::Changed);
  std::error_code ec;
  fs::path canonical = fs::canonical(task.source, ec);
  if (ec) return io(ec);
  if (canonical != task.source) return fail(Error::Kind::Changed);
  return {};
}

}  // namespace

Result<std::vector<std::string>> texts(sql::Result<sql::Stmt> q) {
  if (!q) return fail(q.error());
  auto out = sql::collect(*q, [](const sql::Stmt& row) { return row.text(0); });
  if (!out) return fail(out.error());
  return std::move(*out);
}

Result<void> check_root(sql::Connection& db, const Task& task, std::string_view identity, kw_base::Env& env) {
  if (auto r = same_source(task, identity, true, env); !r) return r;
  if (auto r = listable(task.source, env); !r) return r;
  if (auto r = scan::check_mounts(db, task.source, env); !r) return fail(r.error());
  return {};
}

Result<void> check_source(const Task& task, std::string_view identity, std::string_view path, bool expect_absent,
                          kw_base::Env& env) {
  if (!kw_storage::smb::valid_relative(path)) return fail(Error::path(std::string(path)));
  if (auto r = same_source(task, identity, false, env); !r) return r;
  // A valid relative path has at least one name and no empty one.
  const auto parts = kw_base::components(path);
  fs::path at = task.source;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (auto r = listable(at, env); !r) return r;
    at /= parts[i];
    const bool last = i + 1 == parts.size();
    auto md = scan::metadata(at, false, env);
    if (!md) {
      if (!expect_absent || md.error() != std::errc::no_such_file_or_directory) return io(md.error());
      // Gone, as expected, provided the folder it was looked for in is still the source.
      auto root = scan::metadata(task.source, false, env);
      if (!root) return io(root.error());
      if (scan::root_identity(*root) != identity) return fail(Error::Kind::Changed);
      return {};
    }
    if (md->is_symlink() || scan::is_dataless(*md) || !(md->is_dir() || md->is_regular()))
      return fail(Error::Kind::Changed);
    if (md->is_dir() && !last) continue;
    if (expect_absent || !md->is_regular() || !last) return fail(Error::Kind::Changed);
    auto fd = scan::open_source(at, env);
    if (!fd) return io(fd.error());
    scan::Fd close_it(*fd);
    return {};
  }
  return fail(Error::Kind::Changed);
}

Result<void> recheck(sql::Connection& db, const Task& task, std::string_view identity, std::string_view path,
                     bool missing, kw_base::Env& env) {
  Result<void> checked = [&]() -> Result<void> {
    if (auto r = scan::check_mounts(db, task.source, env); !r) return fail(r.error());
    return check_source(task, identity, path, missing, env);
  }();
  if (checked) return {};
  // What the scan said about this path can no longer be trusted: forget the stamp, walk everything next time.
  auto tx = sql::Transaction::begin(db, sql::Begin::Deferred);
  if (!tx) return fail(tx.error());
  if (auto r = db.run("UPDATE entries SET missing_since = NULL WHERE path = ?1", path); !r) return fail(r.error());
  if (auto r = db.run("DELETE FROM journal"); !r) return fail(r.error());
  if (auto r = tx->commit(); !r) return fail(r.error());
  return checked;
}

Result<void> observe_missing(sql::Connection& db, const Task& task, std::string_view identity, std::int64_t now,
                             kw_base::Env& env) {
  auto tx = sql::Transaction::begin(db, sql::Begin::Deferred);
  if (!tx) return fail(tx.error());
  auto paths = texts(db.prepare(R"(SELECT path FROM entries WHERE seen = 0 AND digest IS NOT NULL AND missing_since IS NULL
AND EXISTS (SELECT 1 FROM versions WHERE path = entries.path AND removed_at IS NULL))"));
  if (!paths) return fail(paths.error());
  for (const std::string& path : *paths)
    if (auto r = check_source(task, identity, path, true, env); !r) return r;
  if (auto r = db.run("UPDATE entries SET missing_since = ?1 WHERE seen = 0 AND digest IS NOT NULL AND missing_since IS NULL",
                      now);
      !r)
    return fail(r.error());
  if (auto r = tx->commit(); !r) return fail(r.error());
  return {};
}

}  // namespace kw_backup::cleanup
