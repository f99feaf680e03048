#include "engine/scan/driver.hpp"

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

// The subtree condition's parameters for a relative path.
struct Subtree {
  std::string path, below, after;
  explicit Subtree(std::string_view p) : path(p), below(path + "/"), after(path + "0") {}
};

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

std::expected<void, ScanError> check_mounts(kw_base::sqlite::Connection& db, const fs::path& root, Env& env) {
  auto rows = text_rows(db, "SELECT path, identity FROM mounts", 2);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    const std::string &path = row[0], &stored = row[1];
    const fs::path q = root / path;
    auto md = metadata(q, false, env);
    if (!md) return io_error(md.error());
    if (!md->is_dir() || identity(*md) != stored) return std::unexpected(ScanError::changed(q));
    std::error_code ec;
    fs::path canonical = fs::canonical(q, ec);
    if (ec) return io_error(ec);
    if (canonical != q) return std::unexpected(ScanError::changed(q));  // a component became a link
    if (auto l = list_once(q, env); !l) return io_error(l.error());
  }
  return {};
}

std::expected<void, ScanError> apply_changes(kw_base::sqlite::Connection& db, const fs::path& root,
                                             const events::ChangeSet& changes, Counters& counters, bool& replayable,
                                             ScanProgress& progress, kw_base::Env& env) {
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
      auto md = metadata(q, false, env);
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
        if (auto r = walk(db, root, q, counters, replayable, progress, nullptr, env); !r) return r;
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

namespace {

// The identity the source root had when it was bound ("" before the first scan).
std::expected<std::string, ScanError> stored_identity(kw_base::sqlite::Connection& db) {
  auto q = db.prepare("SELECT identity FROM source");
  if (!q) return db_error(q.error());
  auto row = q->step();
  if (!row) return db_error(row.error());
  return *row ? q->text(0) : std::string();
}

// The paths changed since the position this index stored, when the journal can still replay from it (and there
// are not too many), with the paths an earlier scan skipped for a reason that may have gone away. `last` is
// raised to the replay's last event.
std::expected<std::optional<events::ChangeSet>, ScanError> replayed_changes(kw_base::sqlite::Connection& db,
                                                                           events::Journal& journal,
                                                                           const fs::path& root,
                                                                           const events::Position& position,
                                                                           std::uint64_t& last) {
  std::optional<std::int64_t> stored;
  {
    auto q = db.prepare(kUsablePosition);
    if (!q) return db_error(q.error());
    q->bind_blob(1, position.volume).bind(2, static_cast<std::int64_t>(position.id));
    auto row = q->step();
    if (!row) return db_error(row.error());
    if (*row) stored = q->i64(0);
  }
  if (!stored) return std::nullopt;
  auto replayed = journal.replay(root, static_cast<std::uint64_t>(*stored), last);
  if (!replayed) return std::nullopt;
  // Earlier problems are retried with the changes; links and special files stay what they were.
  auto retry = text_rows(db, "SELECT path FROM skipped WHERE code NOT IN ('sourceLink','specialFile') LIMIT 16385", 1);
  if (!retry) return std::unexpected(retry.error());
  for (auto& row : *retry) {
    if (!plain_relative(row[0])) return std::unexpected(ScanError::changed(row[0]));
    replayed->insert(std::move(row[0]));
  }
  if (replayed->size() > events::kMaxChanges) return std::nullopt;
  return replayed;
}

// What a full walk of another process left that this one may trust: the time of its full verification, carried
// over, and the rows' stamps. Nothing when no such walk is less than 7 days old.
struct EarlierWalk {
  std::optional<std::int64_t> full_at;
  std::shared_ptr<const Stamps> known;
};

std::expected<EarlierWalk, ScanError> earlier_walk(kw_base::sqlite::Connection& db, const events::Position& position,
                                                   ScanProgress& progress) {
  auto q = db.prepare(kEarlierProcess);
  if (!q) return db_error(q.error());
  q->bind_blob(1, position.volume);
  auto row = q->step();
  if (!row) return db_error(row.error());
  if (!*row || q->is_null(0)) return EarlierWalk{};
  EarlierWalk earlier{q->i64(0), nullptr};
  DatabaseTimer t(progress);
  auto loaded = Stamps::load(db);
  if (!loaded) return std::unexpected(loaded.error());
  earlier.known = std::make_shared<const Stamps>(std::move(*loaded));
  return earlier;
}

// Walks the whole source with every row unseen, takes in what changed while it ran (or marks the journal
// unusable when that cannot be replayed) and counts the missing rows.
std::expected<void, ScanError> walk_everything(kw_base::sqlite::Connection& db, const fs::path& root,
                                               events::Journal& journal,
                                               const std::optional<events::Position>& position, std::uint64_t& last,
                                               std::shared_ptr<const Stamps> known, Counters& counters,
                                               bool& replayable, ScanProgress& progress, kw_base::Env& env) {
  // Every row of an index that had none is written by this walk as seen (or marked skipped): none can be
  // missing unless changes taken in after the walk unsee some.
  bool may_miss = true;
  {
    DatabaseTimer t(progress);
    auto any = db.scalar("SELECT EXISTS(SELECT 1 FROM entries)");
    if (!any) return db_error(any.error());
    may_miss = any->value_or(1) != 0;
    if (auto r = db.exec("DELETE FROM skipped; UPDATE entries SET seen = 0;"); !r) return db_error(r.error());
  }
  if (auto r = walk(db, root, root, counters, replayable, progress, std::move(known), env); !r) return r;
  if (auto r = progress.checkpoint(); !r) return std::unexpected(r.error());
  if (position && replayable) {
    // What changed while the walk ran.
    if (auto during = journal.replay(root, position->id, last)) {
      may_miss = may_miss || !during->empty();
      if (auto r = apply_changes(db, root, *during, counters, replayable, progress, env); !r) return r;
    } else {
      replayable = false;
    }
  }
  counters.missing = 0;
  if (may_miss) {
    auto missing = count(db, "SELECT count(*) FROM entries WHERE seen = 0");
    if (!missing) return std::unexpected(missing.error());
    counters.missing = static_cast<std::uint64_t>(*missing);
  }
  return {};
}

// The root is still the folder the index was bound to, with every mount inside it in place.
std::expected<void, ScanError> confirm_root(kw_base::sqlite::Connection& db, const fs::path& root,
                                            std::string_view bound_to, kw_base::Env& env) {
  auto root_md = metadata(root, false, env);
  if (!root_md) return io_error(root_md.error());
  if (root_identity(*root_md) != bound_to) return std::unexpected(ScanError::changed(root));
  return check_mounts(db, root, env);
}

// Forgets the stored position unless the scan replayed changes and stayed replayable; a replayable scan with a
// position stores the journal's last event (carrying over an earlier process's full_at).
std::expected<void, ScanError> store_position(kw_base::sqlite::Connection& db,
                                              const std::optional<events::Position>& position, std::uint64_t last,
                                              bool incremental, bool replayable,
                                              const std::optional<std::int64_t>& carried_full_at) {
  if (!incremental || !replayable)
    if (auto r = db.run("DELETE FROM journal"); !r) return db_error(r.error());
  if (!position || !replayable) return {};
  auto q = db.prepare(carried_full_at ? kCarryPosition : kStorePosition);
  if (!q) return db_error(q.error());
  q->bind_blob(1, position->volume).bind(2, static_cast<std::int64_t>(last));
  if (carried_full_at) q->bind(3, *carried_full_at);
  if (auto r = q->run(); !r) return db_error(r.error());
  return {};
}

}  // namespace

std::expected<ScanResult, ScanError> discover_with_progress(const fs::path& root, const fs::path& index, bool full,
                                                            const ProgressCallback& callback) {
  return discover_with_progress(root, index, full, callback, events::system());
}

std::expected<ScanResult, ScanError> discover_with_progress(const fs::path& root, const fs::path& index, bool full,
                                                            const ProgressCallback& callback,
                                                            events::Journal& journal, kw_base::Env& env) {
  auto bound = bind_source(root, index, env);
  if (!bound) return std::unexpected(bound.error());
  auto& db = bound->db;
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return io_error(ec);
  if (auto l = list_once(canonical, env); !l) return io_error(l.error());  // an unreadable root fails here

  auto tx = kw_base::sqlite::Transaction::begin(db);
  if (!tx) return db_error(tx.error());
  if (auto r = check_mounts(db, canonical, env); !r) return std::unexpected(r.error());
  auto bound_to = stored_identity(db);
  if (!bound_to) return std::unexpected(bound_to.error());

  ScanProgress progress{callback};
  Counters counters;
  const auto position = journal.checkpoint(canonical, index);
  std::uint64_t last = position ? position->id : 0;
  bool replayable = position.has_value();
  std::optional<events::ChangeSet> changes;
  if (!full && position) {
    auto replayed = replayed_changes(db, journal, canonical, *position, last);
    if (!replayed) return std::unexpected(replayed.error());
    changes = std::move(*replayed);
  }
  // A walk forced only because this process has no journal history compares each row's stamp instead of
  // reading the file again; the full verification keeps its 7-day rhythm.
  EarlierWalk earlier;
  if (!full && position && !changes) {
    auto found = earlier_walk(db, *position, progress);
    if (!found) return std::unexpected(found.error());
    earlier = std::move(*found);
  }
  if (auto r = progress.checkpoint(); !r) return std::unexpected(r.error());

  if (changes) {
    if (auto r = apply_changes(db, canonical, *changes, counters, replayable, progress, env); !r)
      return std::unexpected(r.error());
  } else {
    if (auto r = walk_everything(db, canonical, journal, position, last, earlier.known, counters, replayable,
                                 progress, env);
        !r)
      return std::unexpected(r.error());
  }

  if (auto r = confirm_root(db, canonical, *bound_to, env); !r) return std::unexpected(r.error());
  auto skipped = count(db, "SELECT count(*) FROM skipped");
  if (!skipped) return std::unexpected(skipped.error());
  counters.skipped = static_cast<std::uint64_t>(*skipped);
  if (auto r = store_position(db, position, last, changes.has_value(), replayable, earlier.full_at); !r)
    return std::unexpected(r.error());
  if (auto r = progress.checkpoint(); !r) return std::unexpected(r.error());
  {
    DatabaseTimer t(progress);
    if (auto r = tx->commit(); !r) return db_error(r.error());
  }
  return ScanResult{counters, changes.has_value(), progress.database};
}

}  // namespace kw_engine::scan
