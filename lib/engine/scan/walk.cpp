#include "engine/scan/walk.hpp"

#include "base/identity.hpp"
#include "base/utf8.hpp"
#include "engine/scan/digest.hpp"
#include "engine/scan/metadata.hpp"

namespace kw_engine::scan {
namespace fs = std::filesystem;
namespace {

// Files up to this size are digested while they are examined, on READERS.
constexpr std::uint64_t kSmallFile = 65536;

constexpr std::string_view kCompare = "SELECT digest IS ?2 FROM entries WHERE path = ?1";
constexpr std::string_view kUpsert =
    "INSERT INTO entries(path, digest, size, seen, mode, modified, created, accessed, observed)\n"
    "VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, ?8)\n"
    "ON CONFLICT(path) DO UPDATE SET digest = excluded.digest, size = excluded.size,\n"
    "seen = 1, mode = excluded.mode, dirty = 1, modified = excluded.modified,\n"
    "created = excluded.created, observed = excluded.observed,\n"
    "accessed = CASE WHEN excluded.accessed IS NULL OR excluded.accessed IS entries.observed\n"
    "THEN entries.accessed ELSE max(coalesce(entries.accessed,0), excluded.accessed) END";

struct Classified {
  std::expected<Metadata, std::error_code> md = std::unexpected(std::error_code());
  std::string_view code;                                 // a skip code found on examination
  std::optional<std::expected<Signature, ScanError>> digest;  // small files, digested during examination
};

Classified classify(const TraversalEntry& e) {
  Classified c;
  c.md = metadata(e.path);
  if (!c.md) return c;
  if (c.md->is_symlink())
    c.code = "sourceLink";
  else if (is_dataless(*c.md))
    c.code = "offlineFile";
  else if (!c.md->is_regular() && !c.md->is_dir())
    c.code = "specialFile";
  else if (e.type == EntryType::Regular && c.md->is_regular() && c.md->size <= kSmallFile &&
           kw_base::utf8::valid(e.path.native()))
    c.digest = signature(e.path, *c.md);
  return c;
}

std::unexpected<ScanError> db_error(const kw_base::sqlite::Error& e) { return std::unexpected(ScanError::database(e)); }

// Writes one folder (no signature) or file row and counts it as added, changed or unchanged.
std::expected<void, ScanError> store(kw_base::sqlite::Connection& db, const std::string& rel, const Metadata& md,
                                     const Signature* sig, Counters& counters) {
  std::span<const std::uint8_t> digest;
  if (sig) digest = sig->digest;
  {
    auto q = db.prepare(kCompare);
    if (!q) return db_error(q.error());
    q->bind(1, rel);
    if (sig) q->bind_blob(2, digest);
    else q->bind(2, std::nullopt);
    auto row = q->step();
    if (!row) return db_error(row.error());
    if (!*row) ++counters.added;
    else if (q->i64(0) != 0) ++counters.unchanged;
    else ++counters.changed;
  }
  auto up = db.prepare(kUpsert);
  if (!up) return db_error(up.error());
  up->bind(1, rel);
  if (sig) up->bind_blob(2, digest);
  else up->bind(2, std::nullopt);
  up->bind(3, static_cast<std::int64_t>(sig ? sig->size : 0))
      .bind(4, sig ? sig->mode : std::optional<std::uint32_t>(md.permissions()))
      .bind(5, timestamp(md.modified))
      .bind(6, timestamp(md.created))
      .bind(7, timestamp(md.accessed))
      .bind(8, sig ? sig->observed : std::nullopt);
  if (auto r = up->run(); !r) return db_error(r.error());
  return {};
}

}  // namespace

std::expected<void, ScanError> walk(kw_base::sqlite::Connection& db, const fs::path& root, const fs::path& start,
                                    Counters& counters, bool& replayable, ScanProgress& progress) {
  auto root_md = metadata(root, true);
  if (!root_md) return std::unexpected(ScanError::io_error(root_md.error()));
  const std::uint64_t root_dev = root_md->dev;
  const std::string& root_text = root.native();
  const std::size_t cut = root_text.ends_with('/') ? root_text.size() : root_text.size() + 1;
  auto relative = [&](const fs::path& p) { return p.native().size() > cut ? p.native().substr(cut) : std::string(); };

  const bool at_root = start == root;
  SourceWalk<Classified> source(Traversal(start, !at_root));
  auto skip_timed = [&](std::string_view rel, std::string_view code) {
    DatabaseTimer t(progress);
    return skip(db, rel, code);
  };

  while (auto item = source.next_checked(classify)) {
    ++progress.entries;
    if (!progress.report()) return std::unexpected(ScanError::cancelled());

    if (auto* err = std::get_if<TraversalError>(&*item)) {
      if (!err->path || *err->path == root) return std::unexpected(ScanError::walk(err->io, err->path));
      auto code = err->io ? source_code(err->io) : std::string_view("readFailed");
      if (auto r = skip_timed(kw_base::utf8::lossy(relative(*err->path)), code); !r) return r;
      continue;
    }
    auto& [entry, c] = std::get<typename SourceWalk<Classified>::Checked>(*item);
    const std::string rel = relative(entry.path);
    const bool listed_dir = entry.type == EntryType::Dir;
    auto leave_out = [&](std::string_view path, std::string_view code) {
      if (listed_dir) source.traversal().skip_descend();
      return skip_timed(path, code);
    };
    if (!kw_base::utf8::valid(rel)) {
      replayable = false;
      if (auto r = leave_out(quoted_form(rel), "invalidName"); !r) return r;
      continue;
    }
    if (!c.md) {
      if (auto r = leave_out(rel, source_code(c.md.error())); !r) return r;
      continue;
    }
    std::string_view code = c.code;
    if (code.empty() && listed_dir != c.md->is_dir()) code = "changed";
    if (!code.empty()) {
      if (auto r = leave_out(rel, code); !r) return r;
      continue;
    }
    const Metadata& md = *c.md;
    std::optional<Signature> sig;
    if (md.is_dir()) {
      if (md.dev != root_dev) {
        replayable = false;
        auto parent = metadata(entry.path.parent_path(), true);
        if (!parent) return std::unexpected(ScanError::io_error(parent.error()));
        if (parent->dev != md.dev) {
          DatabaseTimer t(progress);
          if (auto r = db.run("INSERT OR IGNORE INTO mounts VALUES (?1, ?2)", rel, identity(md)); !r)
            return db_error(r.error());
        }
      }
    } else {
      if (md.dev != root_dev || md.nlink != 1) replayable = false;
      std::expected<Signature, ScanError> d = std::unexpected(ScanError::cancelled());
      if (c.digest) {
        d = std::move(*c.digest);
        if (d) {
          progress.bytes += d->size;
          if (!progress.report()) return std::unexpected(ScanError::cancelled());
        }
      } else {
        d = signature_with_progress(entry.path, md, progress);
      }
      if (!d) {
        if (d.error().kind == ScanError::Kind::Io) {
          if (auto r = skip_timed(rel, source_code(d.error().io)); !r) return r;
          continue;
        }
        if (d.error().kind == ScanError::Kind::Changed) {
          if (auto r = skip_timed(rel, "changed"); !r) return r;
          continue;
        }
        return std::unexpected(d.error());
      }
      counters.bytes += d->size;
      sig = std::move(*d);
    }
    DatabaseTimer t(progress);
    if (auto r = store(db, rel, md, sig ? &*sig : nullptr, counters); !r) return r;
  }
  return {};
}

}  // namespace kw_engine::scan
