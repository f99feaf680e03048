#include "engine/scan/driver.hpp"

#include <dirent.h>

#include <cerrno>

#include "base/components.hpp"
#include "base/utf8.hpp"
#include "engine/scan/bind.hpp"
#include "engine/scan/digest.hpp"
#include "engine/scan/metadata.hpp"
#include "engine/scan/stamps.hpp"
#include "engine/scan/walk.hpp"

namespace kw_engine::scan {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kUsablePosition =
    "SELECT checkpoint FROM journal WHERE volume = ?1 AND checkpoint BETWEEN 1 AND ?2\n"
    "AND unixepoch() - full_at >= 0 AND unixepoch() - full_at < 7 * 86400";
constexpr std::string_view kStorePosition =
    "INSERT INTO journal VALUES (?1, ?2, unixepoch())\n"
    "ON CONFLICT(volume) DO UPDATE SET checkpoint = excluded.checkpoint";
// A position stored by another process (the journal's history does not outlive it) whose full walk is less than
// 7 days old: its rows may be trusted by their stamps, and its full_at carried over.
constexpr std::string_view kEarlierProcess =
    "SELECT max(full_at) FROM journal WHERE volume IS NOT ?1\n"
    "AND unixepoch() - full_at >= 0 AND unixepoch() - full_at < 7 * 86400";
constexpr std::string_view kCarryPosition =
    "INSERT INTO journal VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(volume) DO UPDATE SET checkpoint = excluded.checkpoint";

std::unexpected<ScanError> db_error(const kw_base::sqlite::Error& e) { return std::unexpected(ScanError::database(e)); }
std::unexpected<ScanError> io_error(std::error_code ec) { return std::unexpected(ScanError::io_error(ec)); }
std::error_code last_error() { return {errno, std::generic_category()}; }

// The subtree condition's parameters for a relative path.
struct Subtree {
  std::string path, below, after;
  explicit Subtree(std::string_view p) : path(p), below(path + "/"), after(path + "0") {}
};

std::expected<void, std::error_code> list_once(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(last_error());
  ::closedir(d);
  return {};
}

bool plain_relative(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  for (auto c : kw_base::components(p))
    if (c.empty() || c == "." || c == "..") return false;
  return true;
}

std::expected<std::int64_t, ScanError> count(kw_base::sqlite::Connection& db, std::string_view sql,
                                             const Subtree* subtree = nullptr) {
  auto r = subtree ? db.scalar(sql, subtree->path, subtree->below, subtree->after) : db.scalar(sql);
  if (!r) return db_error(r.error());
  return r->value_or(0);
}

// Every row of a query whose columns are all text.
std::expected<std::vector<std::vector<std::string>>, ScanError> text_rows(kw_base::sqlite::Connection& db,
                                                                         std::string_view sql, int columns) {
  auto q = db.prepare(sql);
  if (!q) return db_error(q.error());
  auto rows = kw_base::sqlite::collect(*q, [&](const kw_base::sqlite::Stmt& row) {
    std::vector<std::string> r;
    for (int c = 0; c < columns; ++c) r.push_back(row.text(c));
    return r;
  });
  if (!rows) return db_error(rows.error());
  return std::move(*rows);
}

}  // namespace

std::expected<void, ScanError> check_mounts(kw_base::sqlite::Connection& db, const fs::path& root) {
  auto rows = text_rows(db, "SELECT path, identity FROM mounts", 2);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    const std::string &path = row[0], &stored = row[1];
    const fs::path q = root / path;
    auto md = metadata(q);
    if (!md) return io_error(md.error());
    if (!md->is_dir() || identity(*md) != stored) return std::unexpected(ScanError::changed(q));
    std::error_code ec;
    fs::path canonical = fs::canonical(q, ec);
    if (ec) return io_error(ec);
    if (canonical != q) return std::unexpected(ScanError::changed(q));  // a component became a link
    if (auto l = list_once(q); !l) return io_error(l.error());
  }
  return {};
}

std::expected<void, ScanError> apply_changes(kw_base::sqlite::Connection& db, const fs::path& root,
                                             const events::ChangeSet& changes, Counters& counters, bool& replayable,
                                             ScanProgress& progress) {
  for (const std::string& p : changes) {
    if (!progress.report()) return std::unexpected(ScanError::cancelled());
    bool covered = false;
    for (std::size_t slash = p.find('/'); slash != std::string::npos && !covered; slash = p.find('/', slash + 1))
      covered = changes.contains(std::string_view(p).substr(0, slash));
    if (covered) continue;  // the ancestor's walk takes this path in
    if (!kw_base::utf8::valid(p)) {
      if (auto r = skip(db, quoted_form(p), "invalidName"); !r) return r;
      replayable = false;
      continue;
    }
    const Subtree sub(p);
    {
      DatabaseTimer t(progress);
      auto r = db.run("DELETE FROM skipped WHERE path = ?1 OR (path >= ?2 AND path < ?3)", sub.path, sub.below,
                      sub.after);
      if (r)
        r = db.run("UPDATE entries SET seen = 0 WHERE path = ?1 OR (path >= ?2 AND path < ?3)", sub.path, sub.below,
                   sub.after);
      if (!r) return db_error(r.error());
    }
    const auto parts = kw_base::components(p);
    fs::path q = root;
    std::string rel;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      q /= parts[i];
      if (i) rel += '/';
      rel += parts[i];
      auto md = metadata(q);
      if (!md) {
        // Gone: its rows stay unseen, that is missing. A prefix that became a file fails with "not a directory".
        if (md.error() != std::errc::no_such_file_or_directory)
          if (auto r = skip(db, p, source_code(md.error())); !r) return r;
        break;
      }
      std::string_view code;
      if (md->is_symlink()) code = "sourceLink";
      else if (is_dataless(*md)) code = "offlineFile";
      else if (!md->is_regular() && !md->is_dir()) code = "specialFile";
      if (!code.empty()) {
        if (auto r = skip(db, rel, code); !r) return r;
        break;
      }
      if (i + 1 == parts.size()) {
        if (auto r = walk(db, root, q, counters, replayable, progress); !r) return r;
        break;
      }
    }
    auto missing = count(db, "SELECT count(*) FROM entries WHERE seen = 0 AND\n(path = ?1 OR (path >= ?2 AND path < ?3))",
                         &sub);
    if (!missing) return std::unexpected(missing.error());
    counters.missing += static_cast<std::uint64_t>(*missing);
  }
  return {};
}

std::expected<ScanResult, ScanError> discover_with_progress(const fs::path& root, const fs::path& index, bool full,
                                                            const ProgressCallback& callback) {
  return discover_with_progress(root, index, full, callback, events::system());
}

std::expected<ScanResult, ScanError> discover_with_progress(const fs::path& root, const fs::path& index, bool full,
                                                            const ProgressCallback& callback,
                                                            events::Journal& journal) {
  auto bound = bind_source(root, index);
  if (!bound) return std::unexpected(bound.error());
  auto& db = bound->db;
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return io_error(ec);
  if (auto l = list_once(canonical); !l) return io_error(l.error());  // an unreadable root fails here

  auto tx = kw_base::sqlite::Transaction::begin(db);
  if (!tx) return db_error(tx.error());
  if (auto r = check_mounts(db, canonical); !r) return std::unexpected(r.error());
  std::string stored_identity;
  {
    auto q = db.prepare("SELECT identity FROM source");
    if (!q) return db_error(q.error());
    auto row = q->step();
    if (!row) return db_error(row.error());
    if (*row) stored_identity = q->text(0);
  }

  ScanProgress progress{callback};
  Counters counters;
  const auto position = journal.checkpoint(canonical, index);
  std::uint64_t last = position ? position->id : 0;
  bool replayable = position.has_value();
  std::optional<events::ChangeSet> changes;

  if (!full && position) {
    std::optional<std::int64_t> stored;
    {
      auto q = db.prepare(kUsablePosition);
      if (!q) return db_error(q.error());
      q->bind_blob(1, position->volume).bind(2, static_cast<std::int64_t>(position->id));
      auto row = q->step();
      if (!row) return db_error(row.error());
      if (*row) stored = q->i64(0);
    }
    if (stored) {
      auto replayed = journal.replay(canonical, static_cast<std::uint64_t>(*stored), last);
      if (replayed) {
        // Earlier problems are retried with the changes; links and special files stay what they were.
        auto retry =
            text_rows(db, "SELECT path FROM skipped WHERE code NOT IN ('sourceLink','specialFile') LIMIT 16385", 1);
        if (!retry) return std::unexpected(retry.error());
        for (auto& row : *retry) {
          if (!plain_relative(row[0])) return std::unexpected(ScanError::changed(row[0]));
          replayed->insert(std::move(row[0]));
        }
        if (replayed->size() <= events::kMaxChanges) changes = std::move(replayed);
      }
    }
  }
  // A walk forced only because this process has no journal history compares each row's stamp instead of
  // reading the file again; the full verification keeps its 7-day rhythm.
  std::optional<std::int64_t> carried_full_at;
  std::optional<Stamps> known;
  if (!full && position && !changes) {
    auto q = db.prepare(kEarlierProcess);
    if (!q) return db_error(q.error());
    q->bind_blob(1, position->volume);
    auto row = q->step();
    if (!row) return db_error(row.error());
    if (*row && !q->is_null(0)) {
      carried_full_at = q->i64(0);
      DatabaseTimer t(progress);
      auto loaded = Stamps::load(db);
      if (!loaded) return std::unexpected(loaded.error());
      known = std::move(*loaded);
    }
  }
  if (auto r = progress.checkpoint(); !r) return std::unexpected(r.error());

  if (changes) {
    if (auto r = apply_changes(db, canonical, *changes, counters, replayable, progress); !r)
      return std::unexpected(r.error());
  } else {
    {
      DatabaseTimer t(progress);
      if (auto r = db.exec("DELETE FROM skipped; UPDATE entries SET seen = 0;"); !r) return db_error(r.error());
    }
    if (auto r = walk(db, canonical, canonical, counters, replayable, progress, known ? &*known : nullptr); !r)
      return std::unexpected(r.error());
    if (auto r = progress.checkpoint(); !r) return std::unexpected(r.error());
    if (position && replayable) {
      // What changed while the walk ran.
      if (auto during = journal.replay(canonical, position->id, last)) {
        if (auto r = apply_changes(db, canonical, *during, counters, replayable, progress); !r)
          return std::unexpected(r.error());
      } else {
        replayable = false;
      }
    }
    auto missing = count(db, "SELECT count(*) FROM entries WHERE seen = 0");
    if (!missing) return std::unexpected(missing.error());
    counters.missing = static_cast<std::uint64_t>(*missing);
  }

  auto root_md = metadata(canonical);
  if (!root_md) return io_error(root_md.error());
  if (root_identity(*root_md) != stored_identity) return std::unexpected(ScanError::changed(canonical));
  if (auto r = check_mounts(db, canonical); !r) return std::unexpected(r.error());
  auto skipped = count(db, "SELECT count(*) FROM skipped");
  if (!skipped) return std::unexpected(skipped.error());
  counters.skipped = static_cast<std::uint64_t>(*skipped);

  if (!changes || !replayable)
    if (auto r = db.run("DELETE FROM journal"); !r) return db_error(r.error());
  if (position && replayable) {
    auto q = db.prepare(carried_full_at ? kCarryPosition : kStorePosition);
    if (!q) return db_error(q.error());
    q->bind_blob(1, position->volume).bind(2, static_cast<std::int64_t>(last));
    if (carried_full_at) q->bind(3, *carried_full_at);
    if (auto r = q->run(); !r) return db_error(r.error());
  }
  if (auto r = progress.checkpoint(); !r) return std::unexpected(r.error());
  {
    DatabaseTimer t(progress);
    if (auto r = tx->commit(); !r) return db_error(r.error());
  }
  return ScanResult{counters, changes.has_value(), progress.database};
}

}  // namespace kw_engine::scan
