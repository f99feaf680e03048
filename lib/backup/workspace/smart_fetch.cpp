// Bringing released content back: a verified download of the stored version, the cache of fetched copies, the
// checkout that puts a file back at its own place without ever replacing anything, and pinning.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>


#include "backup/pipeline/layout.hpp"
#include "backup/pipeline/pending.hpp"
#include "backup/pipeline/tables.hpp"
#include "backup/smart/smart.hpp"
#include "backup/workspace.hpp"
#include "engine/scan/digest.hpp"
#include "protocol/names.hpp"
#include "storage/local_file.hpp"
#include "storage/share/share.hpp"

namespace kw_backup {

namespace sql = kw_base::sqlite;
namespace fs = std::filesystem;
namespace scan = kw_engine::scan;
using kw_storage::LocalFile;

namespace {

// Must be called directly after the failed system call, before anything else can overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// A named temporary file that is removed unless it was kept (moved into place or adopted as a cache file).
class TempFile {
 public:
  // mkostemp writes the final name over the X characters in place, hence the mutable string, and
  // creates the file exclusively, so an existing file is never opened. The caller picks dir so
  // that a later rename stays within one filesystem.
  static Result<TempFile> create(const fs::path& dir, std::string_view prefix) {
    std::string name = (dir / (std::string(prefix) + "XXXXXX")).string();
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(last_error());
    return TempFile(fs::path(name), fd);
  }
  // The source is marked as kept, otherwise its destructor would remove the file that the new
  // object now owns.
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), file_(std::move(o.file_)), keep_(o.keep_) { o.keep_ = true; }
  // Unlinking removes only the name. A duplicated descriptor still reads the content, which
  // smart_fetch relies on when it keeps no cache.
  ~TempFile() {
    if (!keep_) ::unlink(path_.c_str());
  }
  LocalFile& file() { return file_; }
  const fs::path& path() const { return path_; }
  // Call it only once the file has its final name or a database row refers to it; before that, an
  // early return would leave a stray file behind.
  void keep() { keep_ = true; }

 private:
  TempFile(fs::path p, int fd) : path_(std::move(p)), file_(LocalFile::adopt(fd)) {}
  fs::path path_;
  LocalFile file_;
  bool keep_ = false;
};

// What is needed to find a version on the target and to verify it after the download.
struct Stored {
  std::string path;
  std::int64_t number = 0;
  bool archived = false;
  kw_base::blake3::Digest digest{};
  std::uint64_t size = 0;
};

// Gives a conflict when the item is unknown, its version is marked removed, or any removal is
// recorded for its path, even for another version of it. No download starts for content that is on
// its way out.
Result<Stored> stored_version(sql::Connection& db, std::uint64_t item) {
  auto q = db.query(
      "SELECT i.path, i.number, v.archived, v.digest, v.size FROM smart_items i "
      "JOIN versions v ON v.path = i.path AND v.number = i.number "
      "WHERE i.id = ?1 AND v.removed_at IS NULL AND NOT EXISTS(SELECT 1 FROM removals r WHERE r.path = i.path)",
      static_cast<std::int64_t>(item));
  if (!q) return fail(q.error());
  auto row = q->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(kw_storage::TransferError::conflict());
  Stored s{q->text(0), q->i64(1), q->i64(2) != 0, {}, static_cast<std::uint64_t>(q->i64(4))};
  auto d = pipeline::file_digest_column(*q, 3);
  if (!d) return fail(d.error());
  s.digest = *d;
  return s;
}

// Fills the empty `writer` with the verified content of the item's stored version; the caller holds the lock.
Result<void> fetch_locked(Workspace& ws, sql::Connection& db, const Task& t, std::uint64_t item, LocalFile& writer,
                          const CredentialLoader& credentials) {
  auto s = stored_version(db, item);
  if (!s) return fail(s.error());
  std::string portable = kw_protocol::portable(s->path);
  // A version that has been archived lies in the task's history folder under its number; the
  // current one lies at its ordinary place below the destination.
  std::string remote = s->archived ? pipeline::history_path(t.id, portable, static_cast<std::uint64_t>(s->number))
                                   : t.destination + "/" + portable;
  auto target = ws.target(t.target);
  if (!target) return fail(target.error());
  auto password = credentials(t.target);
  if (!password) return fail(password.error());
  auto share = target->endpoint.open(std::move(*password));
  if (!share) return fail(share.error());
  // Size and digest go along so that the download is checked against the index. The share is
  // closed before the result is looked at, so that it happens on success and failure alike.
  auto r = share->download(remote, writer, s->size, s->digest);
  share->close();
  if (!r) return fail(r.error());
  return {};
}

Result<bool> same_digest(LocalFile& f, const kw_base::blake3::Digest& want, std::uint64_t size) {
  auto held = kw_base::blake3::hash_fd(f.fd());
  if (!held) return fail(held.error());
  // Hashing leaves the file read through; rewinding lets the caller read the content from the
  // start.
  if (auto r = f.rewind(); !r) return fail(r.error());
  return held->size == size && held->digest == want;
}

Result<std::optional<LocalFile>> cached(Workspace& ws, sql::Connection& db, std::uint64_t item);

// Removes an item's cached copy, if it has one, and forgets its name. An unknown item is a
// Database error, while an item without a cache is a success.
Result<void> discard_cache(Workspace& ws, sql::Connection& db, std::uint64_t item) {
  auto q = db.query("SELECT cache FROM smart_items WHERE id = ?1", static_cast<std::int64_t>(item));
  if (!q) return fail(q.error());
  auto row = q->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(Error::Kind::Database);
  auto name = q->opt_text(0);
  if (!name) return {};
  // The name comes from the database and is about to be unlinked below the root, so one that
  // cache_name refuses stops here.
  if (!smart::cache_name(*name)) return fail(Error::Kind::Database);
  // The file goes before the column is cleared. If the second step fails, the row still names the
  // file, and a repeat passes over ENOENT and clears it; the other order could leave a file that
  // no row knows.
  if (::unlink((ws.root() / *name).c_str()) != 0 && errno != ENOENT) return fail(last_error());
  if (auto r = db.run("UPDATE smart_items SET cache = NULL WHERE id = ?1", static_cast<std::int64_t>(item)); !r)
    return fail(r.error());
  return {};
}

// Looks for a usable cached copy: an open file positioned at its start, an empty optional when
// there is none, or an error. A copy that is missing, has the wrong size or has the wrong digest
// is discarded, so the caller can fetch it anew as if it had never been cached.
Result<std::optional<LocalFile>> cached(Workspace& ws, sql::Connection& db, std::uint64_t item) {
  auto q = db.query(
      "SELECT i.cache, v.size, v.digest FROM smart_items i JOIN versions v ON v.path = i.path AND v.number = i.number "
      "WHERE i.id = ?1 AND i.cache IS NOT NULL AND v.removed_at IS NULL "
      "AND NOT EXISTS(SELECT 1 FROM removals r WHERE r.path = i.path)",
      static_cast<std::int64_t>(item));
  if (!q) return fail(q.error());
  auto row = q->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<LocalFile>{};
  std::string name = q->text(0);
  auto size = static_cast<std::uint64_t>(q->i64(1));
  auto d = pipeline::file_digest_column(*q, 2);
  if (!smart::cache_name(name) || !d) return fail(Error::Kind::Database);
  const kw_base::blake3::Digest want = *d;
  auto md = scan::metadata(ws.root() / name, false);
  // The size comparison is cheap and spares hashing a file that cannot match.
  if (md && md->is_regular() && md->size == size) {
    if (auto fd = scan::open_source(ws.root() / name)) {
      auto file = LocalFile::adopt(*fd);
      auto same = same_digest(file, want, size);
      if (!same) return fail(same.error());
      if (*same) return std::optional<LocalFile>(std::move(file));
    }
  }
  if (auto r = discard_cache(ws, db, item); !r) return fail(r.error());
  return std::optional<LocalFile>{};
}

// Holds a locked task for the length of one operation. Members are destroyed in reverse order, so
// the database closes before the lock is released; keep the lock declared before the connection.
struct Locked {
  Task task;
  Lock lock;
  sql::Connection db;
};

// The first read only confirms the task and gives the id for the lock file. Waiting for the lock
// can take time, so the task is read again under it and only that second reading is used. With
// init set, the smart tables are also initialized.
Result<Locked> lock_task(Workspace& ws, std::string_view id, bool init) {
  auto first = ws.task(id);
  if (!first) return fail(first.error());
  auto held = lock(ws.lock_path(first->id));
  if (!held) return fail(held.error());
  auto t = ws.task(id);
  if (!t) return fail(t.error());
  auto db = smart::index(ws, *t);
  if (!db) return fail(db.error());
  if (init) {
    if (auto r = smart::initialize(*db, *t); !r) return fail(r.error());
  }
  return Locked{std::move(*t), std::move(*held), std::move(*db)};
}

}  // namespace

// Returns a handle to an item's content, from the cache or by download. The lock is held
// throughout, so two fetches of the same item do not download side by side.
Result<kw_base::Fd> Workspace::smart_fetch(std::string_view id, std::uint64_t item, const CredentialLoader& credentials) {
  auto l = lock_task(*this, id, true);
  if (!l) return fail(l.error());
  auto& db = l->db;
  auto hit = cached(*this, db, item);
  if (!hit) return fail(hit.error());
  if (*hit) {
    // Recording the opening postpones the expiry, which smart_expire_cache measures from this
    // time.
    if (auto r = db.run("UPDATE smart_items SET opened = unixepoch() WHERE id = ?1", static_cast<std::int64_t>(item)); !r)
      return fail(r.error());
    // The cached file object ends with this function, so the caller gets a descriptor of its own.
    return kw_base::Fd(::dup((*hit)->fd()));
  }
  // Created directly in the root because that is where cached and discard_cache look for the
  // recorded name.
  auto tmp = TempFile::create(root(), ".kw-cache-");
  if (!tmp) return fail(tmp.error());
  if (auto r = fetch_locked(*this, db, l->task, item, tmp->file(), credentials); !r) return fail(r.error());
  auto p = smart::policy(db, l->task);
  if (!p) return fail(p.error());
  // The download stays as a cache only under a policy with the Recent basis. Otherwise name stays
  // empty, NULL is stored and the temporary file is removed on return.
  const bool stays = *p && (*p)->basis == smart::Basis::Recent;
  std::optional<std::string> name;
  if (stays) name = tmp->path().filename().string();
  if (auto r = db.run("UPDATE smart_items SET fetched = unixepoch(), opened = unixepoch(), cache = ?2 WHERE id = ?1",
                      static_cast<std::int64_t>(item), name);
      !r)
    return fail(r.error());
  // Only after the row names the file: if the update fails, the destructor still removes it.
  if (stays) tmp->keep();
  return kw_base::Fd(::dup(tmp->file().fd()));  // without a cache name the content lives on in this handle
}

// Drops cached copies that have gone unopened for the policy's number of days.
Result<void> Workspace::smart_expire_cache(std::string_view id) {
  auto l = lock_task(*this, id, false);
  if (!l) return fail(l.error());
  auto v = pipeline::binding_version(l->db, l->task);
  if (!v) return fail(v.error());
  // Below this index version the query is not tried and there is nothing to expire.
  if (*v < 6) return {};
  // Both limits must have passed. With days = 30, protection = 7 and now = 10000000, a copy goes
  // if it was opened before 7408000 and fetched at or before 9395200. Without a smart_policy row
  // the join is empty and nothing expires.
  auto q = l->db.query(
      "SELECT i.id FROM smart_items i, smart_policy p WHERE i.cache IS NOT NULL "
      "AND i.opened < ?1 - p.days * 86400 AND i.fetched <= ?1 - p.protection * 86400 ORDER BY i.id",
      smart::now());
  if (!q) return fail(q.error());
  // The ids are collected first, because discard_cache changes the same table the query reads.
  auto ids = sql::collect(*q, [](const sql::Stmt& r) -> Result<std::int64_t> { return r.i64(0); });
  if (!ids) return fail(ids.error());
  for (auto item : *ids) {
    if (auto r = discard_cache(*this, l->db, static_cast<std::uint64_t>(item)); !r) return r;
  }
  return {};
}

// Puts a released file back at its own path. The content is prepared in a temporary file,
// verified, given its time and mode, synced and moved into place; only then does the index record
// that the file is local again.
Result<fs::path> Workspace::smart_checkout(std::string_view id, std::uint64_t item_id, const CredentialLoader& credentials) {
  auto l = lock_task(*this, id, true);
  if (!l) return fail(l.error());
  auto& db = l->db;
  const Task& t = l->task;
  auto p = smart::policy(db, t);
  if (!p) return fail(p.error());
  // Days for which the returned file is kept; 7 when the task has no policy.
  const std::int64_t keep_days = *p ? (*p)->protection : 7;
  auto items = smart_items(t.id, std::nullopt, 0, item_id);
  if (!items) return fail(items.error());
  if (items->empty() || !items->front().number) return fail(Error::Kind::Invalid);
  const smart::Item item = items->front();
  auto local = smart::checked_path(db, t, item.path, true);
  if (!local) return fail(local.error());
  std::optional<std::uint32_t> mode;
  kw_base::blake3::Digest digest{};
  {
    auto q = db.query("SELECT digest, mode FROM versions WHERE path = ?1 AND number = ?2 AND removed_at IS NULL",
                      item.path, static_cast<std::int64_t>(*item.number));
    if (!q) return fail(q.error());
    auto row = q->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(Error::Kind::Database);
    auto d = pipeline::file_digest_column(*q, 0);
    if (!d) return fail(d.error());
    digest = *d;
    if (auto m = q->opt_i64(1)) mode = static_cast<std::uint32_t>(*m);
  }
  // Resolves the path again and compares it with the first answer. A download can take long, and a
  // folder may have been moved or replaced meanwhile; the checkout then ends as Changed instead of
  // writing elsewhere.
  auto same_place = [&]() -> Result<void> {
    auto again = smart::checked_path(db, t, item.path, false);
    if (!again || *again != *local) return fail(Error::Kind::Changed);
    return {};
  };
  struct stat st {};
  // lstat does not follow a link, so even a dangling symbolic link counts as something in the way.
  if (::lstat(local->c_str(), &st) == 0) {
    auto md = smart::local_copy(*local, item.size, item.modified);
    if (!md) return fail(md.error());
    auto sig = scan::signature(*local, *md);
    if (!sig) return fail(sig.error());
    // A file already there is accepted only if size, content and mode all equal the stored
    // version. This also lets a repeat succeed after a checkout that placed the file but failed
    // before the index was updated.
    if (sig->size != item.size || sig->digest != digest || sig->mode != mode) return fail(Error::Kind::Changed);
    if (auto r = same_place(); !r) return fail(r.error());
  } else if (errno != ENOENT) {
    return fail(last_error());
  } else {
    // The temporary file lives in the user's folder until the move: every failure below removes it.
    auto tmp = TempFile::create(local->parent_path(), ".kw-checkout-");
    if (!tmp) return fail(tmp.error());
    auto hit = cached(*this, db, item_id);
    if (!hit) return fail(hit.error());
    if (*hit) {
      // The cached copy is copied rather than moved: it belongs to the cache until the checkout
      // has succeeded, and it may lie on another filesystem.
      std::vector<std::uint8_t> buf(kw_base::blake3::kReadChunk);
      for (;;) {
        auto n = (*hit)->read_full(buf);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        if (auto w = tmp->file().write_all(std::span<const std::uint8_t>(buf.data(), *n)); !w) return fail(w.error());
      }
      // Checks what was actually written, not just the cached source that cached has already
      // verified.
      auto same = same_digest(tmp->file(), digest, item.size);
      if (!same) return fail(same.error());
      if (!*same) return fail(Error::Kind::Changed);
    } else if (auto r = fetch_locked(*this, db, t, item_id, tmp->file(), credentials); !r) {
      return fail(r.error());
    }
    // The access time is left alone and the modification time is set to the recorded second.
    timespec times[2] = {{0, UTIME_OMIT}, {item.modified, 0}};
    if (::futimens(tmp->file().fd(), times) != 0) return fail(last_error());
    // Only the permission bits are restored: a stored 04755 becomes 0755, without the setuid bit.
    if (mode && ::fchmod(tmp->file().fd(), *mode & 0777) != 0) return fail(last_error());
    // Content and attributes must reach the disk before the rename, or a crash could leave the
    // final name on an incomplete file.
    if (auto r = tmp->file().sync(); !r) return fail(r.error());
    if (auto r = same_place(); !r) return fail(r.error());
    // RENAME_NOREPLACE closes the gap since the lstat above: if a file has appeared at the path by
    // now, the move fails and that file stays untouched.
    if (::renameat2(AT_FDCWD, tmp->path().c_str(), AT_FDCWD, local->c_str(), RENAME_NOREPLACE) != 0)
      return fail(last_error());
    tmp->keep();
  }
  {
    // Syncing the folder makes the new name itself durable before the index is told that the file
    // is back.
    kw_base::Fd dir(::open(local->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) return fail(last_error());
  }
  const std::int64_t t_now = smart::now();
  // The keep time only ever grows: with until = 2000000 stored and 1000000 + 7 * 86400 = 1604800
  // computed, 2000000 stays. An existing pin is not changed.
  if (auto r = db.run("INSERT INTO smart_keep(path, pinned, until, downloaded) VALUES (?1, 0, ?2, ?3) "
                      "ON CONFLICT(path) DO UPDATE SET until = max(until, excluded.until), downloaded = excluded.downloaded",
                      item.path, t_now + keep_days * 86400, t_now);
      !r)
    return fail(r.error());
  if (auto r = db.run("UPDATE entries SET missing_since = NULL WHERE path = ?1", item.path); !r) return fail(r.error());
  // discard_cache needs the item's row to find the cache name, so it runs before the item is
  // unpublished.
  if (auto r = discard_cache(*this, db, item_id); !r) return fail(r.error());
  if (auto r = smart::unpublish(db, item_id); !r) return fail(r.error());
  return *local;
}

// Pins or unpins up to kPage paths, all or none. The task must have a policy. Unpinning keeps the
// row and only clears its flag.
Result<void> Workspace::smart_pin(std::string_view id, const std::vector<std::string>& paths, bool pinned) {
  auto l = lock_task(*this, id, false);
  if (!l) return fail(l.error());
  if (paths.empty() || paths.size() > smart::kPage) return fail(Error::Kind::Invalid);
  auto p = smart::policy(l->db, l->task);
  if (!p) return fail(p.error());
  if (!*p) return fail(Error::Kind::Invalid);
  auto tx = sql::Transaction::begin(l->db, sql::Begin::Immediate);
  if (!tx) return fail(tx.error());
  for (const auto& path : paths) {
    // The SELECT yields a row only for an entry that was seen, has a digest and is not a smart
    // item. An existing row has just its pin changed and keeps its until time, so a path listed
    // twice does no harm.
    auto r = l->db.run(
        "INSERT INTO smart_keep(path, pinned, until) SELECT path, ?2, 0 FROM entries WHERE path = ?1 AND seen = 1 "
        "AND digest IS NOT NULL AND NOT EXISTS(SELECT 1 FROM smart_items WHERE path = ?1) "
        "ON CONFLICT(path) DO UPDATE SET pinned = excluded.pinned",
        path, pinned);
    if (!r) return fail(r.error());
    // No change means the path did not qualify. Returning here skips the commit for the whole
    // list, including the paths already handled.
    if (l->db.changes() != 1) return fail(Error::Kind::Changed);
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return {};
}

}  // namespace kw_backup
