// The catalog side of moving a duplicate copy away: protections in every task index whose source holds it.
#include "backup/organizer/protection.hpp"
#include "backup/pipeline/tables.hpp"
#include "base/utf8.hpp"
#include "engine/scan/bind.hpp"
#include "protocol/names.hpp"

namespace kw_backup {

namespace sql = kw_base::sqlite;
namespace fs = std::filesystem;
using organizer::Protection;

namespace {

constexpr const char* kCreate = R"(
CREATE TABLE organized(path TEXT PRIMARY KEY, through INTEGER NOT NULL) WITHOUT ROWID;
PRAGMA user_version = 4;)";

// A task's side of one protection, with the task already locked.
Result<Protection> protect(const fs::path& index, const Task& task, const std::string& relative, Lock lock) {
  auto db = sql::Connection::open(index, sql::Open::ReadWrite);
  if (!db) return fail(Error::Kind::Database);
  if (auto r = pipeline::check_binding(*db, task); !r) return fail(r.error());

  std::string stored = relative;
  {
    auto q = db->query("SELECT path FROM names WHERE folded = ?1", kw_protocol::fold(relative));
    if (!q) return fail(q.error());
    auto row = q->step();
    if (!row) return fail(row.error());
    if (*row) stored = q->text(0);
  }
  // An upload or a removal of this path in flight belongs to a run that will come back to it.
  auto busy = db->scalar(
      "SELECT EXISTS(SELECT 1 FROM pending WHERE path IN (?1, ?2)) "
      "OR EXISTS(SELECT 1 FROM removals WHERE path IN (?1, ?2))",
      relative, stored);
  if (!busy) return fail(busy.error());
  if (busy->value_or(0) != 0) return fail(Error::Kind::Busy);

  auto version = pipeline::binding_version(*db, task);
  if (!version) return fail(version.error());
  if (*version < organizer::kIndexVersion) {
    auto tx = sql::Transaction::begin(*db, sql::Begin::Immediate);
    if (!tx) return fail(tx.error());
    if (auto r = db->exec(kCreate); !r) return fail(r.error());
    if (auto r = tx->commit(); !r) return fail(r.error());
  }
  auto previous = db->scalar("SELECT through FROM organized WHERE path = ?1", stored);
  if (!previous) return fail(previous.error());
  return Protection{*previous, std::move(stored), std::move(*db), std::move(lock)};
}

}  // namespace

Result<std::vector<Protection>> Workspace::protections(const fs::path& path) {
  auto all = tasks();
  if (!all) return fail(all.error());
  std::vector<Protection> out;
  for (const Task& task : *all) {
    if (!kw_engine::scan::within(path, task.source)) continue;
    std::string relative = path.lexically_relative(task.source).generic_string();
    if (relative.empty() || relative == ".") continue;  // the source folder itself holds no versions
    if (!kw_base::utf8::valid(relative)) return fail(Error::Kind::Invalid);
    auto held = lock(lock_path(task.id));
    if (!held) return fail(held.error());
    auto p = protect(index(task.id), task, relative, std::move(*held));
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Result<void> Workspace::with_protection(const fs::path& path, const std::function<Result<void>()>& action,
                                        const std::function<bool()>& still_in_place) {
  auto held = protections(path);
  if (!held) return fail(held.error());
  Result<void> result;
  for (Protection& p : *held) {
    result = p.record();
    if (!result) break;
  }
  if (result) result = action();
  // The file is still where it was: nothing left the source, so the protections are taken back. A file that
  // has gone keeps them, whatever the action answered.
  if (still_in_place()) {
    for (Protection& p : *held) {
      if (auto r = p.undo(); !r) {
        result = std::move(r);
        break;
      }
    }
  }
  return result;
}

namespace organizer {

Result<void> Protection::record() {
  auto r = db.run(
      "INSERT INTO organized(path, through) SELECT path, max(number) FROM versions "
      "WHERE path = ?1 AND removed_at IS NULL GROUP BY path "
      "ON CONFLICT(path) DO UPDATE SET through = max(through, excluded.through)",
      path);
  if (!r) return fail(r.error());
  return {};
}

Result<void> Protection::undo() {
  auto r = previous ? db.run("UPDATE organized SET through = ?2 WHERE path = ?1", path, *previous)
                    : db.run("DELETE FROM organized WHERE path = ?1", path);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace organizer
}  // namespace kw_backup
