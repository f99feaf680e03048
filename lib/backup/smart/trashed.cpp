/*
 * Remembers files that go to the Trash and works out how many of their bytes are still there, so
 * that a free-space goal does not ask for them again. note_trashed stores identity and size;
 * trashed_bytes compares the stored rows with what lies in the folders from trash_folders, and its
 * sum is meant as the in_trash argument of byte_goal. A sum taken between noting a file and moving
 * it would drop that row.
 */
#include "backup/smart/trashed.hpp"

#include <unistd.h>

#include <cstdlib>
#include <set>

namespace kw_backup::smart {

namespace fs = std::filesystem;
namespace scan = kw_engine::scan;

namespace {
// Both database functions run this first, so either may be the first call on an index.
constexpr const char* kTable =
    "CREATE TABLE IF NOT EXISTS smart_trashed(identity TEXT PRIMARY KEY, size INTEGER NOT NULL) WITHOUT ROWID";
}

std::uint64_t byte_goal(std::uint32_t free_gb, std::uint64_t available, std::uint64_t in_trash) {
  const std::uint64_t want = std::uint64_t(free_gb) * 1'000'000'000ull;
  // Compares against the remaining room before adding, because the unsigned sum would wrap.
  const std::uint64_t have = available > ~std::uint64_t{0} - in_trash ? ~std::uint64_t{0} : available + in_trash;
  return want > have ? want - have : 0;
}

Result<void> note_trashed(kw_base::sqlite::Connection& db, const scan::Metadata& md) {
  if (auto r = db.exec(kTable); !r) return fail(r.error());
  // REPLACE lets a file be noted again with its current size instead of failing on the primary
  // key.
  if (auto r = db.run("INSERT OR REPLACE INTO smart_trashed VALUES (?1, ?2)", scan::identity(md),
                      static_cast<std::int64_t>(md.size));
      !r)
    return fail(r.error());
  return {};
}

std::vector<fs::path> trash_folders(const fs::path& source) {
  std::vector<fs::path> out;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) out.push_back(fs::path(x) / "Trash/files");
  else if (const char* h = std::getenv("HOME"); h && *h) out.push_back(fs::path(h) / ".local/share/Trash/files");
  // The top of the source's volume: the last folder upwards on the same device.
  auto md = scan::metadata(source, true);
  if (!md) return out;
  fs::path top = source;
  while (top.has_parent_path() && top.parent_path() != top) {
    auto up = scan::metadata(top.parent_path(), true);
    // With a volume mounted at /mnt/disk, a source of /mnt/disk/a/b climbs to /mnt/disk and stops,
    // as /mnt is on another device.
    if (!up || up->dev != md->dev) break;
    top = top.parent_path();
  }
  const auto uid = std::to_string(::getuid());
  out.push_back(top / ".Trash" / uid / "files");
  out.push_back(top / (".Trash-" + uid) / "files");
  return out;
}

Result<std::uint64_t> trashed_bytes(kw_base::sqlite::Connection& db, const fs::path& source) {
  if (auto r = db.exec(kTable); !r) return fail(r.error());
  std::set<std::string> present;
  for (const auto& folder : trash_folders(source)) {
    std::error_code ec;
    // A folder that is missing or unreadable sets ec and is skipped.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto md = scan::metadata(it->path(), false); md && md->is_regular()) present.insert(scan::identity(*md));
    }
  }
  auto q = db.prepare("SELECT identity, size FROM smart_trashed");
  if (!q) return fail(q.error());
  std::uint64_t bytes = 0;
  // Collected first and deleted after the loop, so the table does not change under the running
  // SELECT.
  std::vector<std::string> gone;
  auto read = kw_base::sqlite::each_row(*q, [&](const kw_base::sqlite::Stmt& row) {
    auto identity = row.text(0);
    if (present.count(identity)) bytes += static_cast<std::uint64_t>(row.i64(1));
    else gone.push_back(std::move(identity));
  });
  if (!read) return fail(read.error());
  for (const auto& g : gone) {
    if (auto r = db.run("DELETE FROM smart_trashed WHERE identity = ?1", g); !r) return fail(r.error());
  }
  return bytes;
}

}  // namespace kw_backup::smart
