// Reading the placeholder tree and its change feed: no task lock, pages of at most 50 by key.
#include "backup/pipeline/tables.hpp"
#include "backup/smart/smart.hpp"
#include "backup/workspace.hpp"

namespace kw_backup {

namespace sql = kw_base::sqlite;

namespace {

// The task's index and its version; below 5 there are no smart tables to read.
Result<std::pair<sql::Connection, std::int32_t>> open_tree(Workspace& ws, std::string_view id) {
  auto t = ws.task(id);
  if (!t) return fail(t.error());
  auto db = smart::index(ws, *t);
  if (!db) return fail(db.error());
  auto v = pipeline::binding_version(*db, *t);
  if (!v) return fail(v.error());
  return std::pair<sql::Connection, std::int32_t>(std::move(*db), *v);
}

}  // namespace

// An item id takes precedence over a parent; with neither, all items that have a number are
// listed. The after key applies in every case, so asking for item 7 with after at 7 or higher
// finds nothing.
Result<std::vector<smart::Item>> Workspace::smart_items(std::string_view id, std::optional<std::uint64_t> parent,
                                                        std::uint64_t after, std::optional<std::uint64_t> item) {
  auto opened = open_tree(*this, id);
  if (!opened) return fail(opened.error());
  auto& [db, version] = *opened;
  // An index without smart tables yields an empty list instead of an error, so callers need not
  // know its version.
  if (version <= 4) return std::vector<smart::Item>{};
  std::string condition = item ? "i.id = ?2" : parent ? "i.parent = ?2" : "i.number IS NOT NULL AND i.id > ?2";
  // In the unfiltered case ?2 is bound to 0, which keeps the same two parameters for all three
  // conditions.
  std::int64_t value = item ? std::int64_t(*item) : parent ? std::int64_t(*parent) : 0;
  // Version 5 lacks these two columns. Selecting NULL in their place keeps the column positions
  // that Item::read relies on.
  std::string times = version >= 6 ? "i.fetched, i.opened" : "NULL, NULL";
  // The left join keeps an item whose version row is missing and gives it size 0. Only fixed text
  // is concatenated; the values are bound.
  auto q = db.query("SELECT i.id, i.parent, i.path, i.name, i.number, coalesce(v.size, 0), i.modified, " + times +
                        " FROM smart_items i LEFT JOIN versions v ON v.path = i.path AND v.number = i.number "
                        "WHERE i.id > ?1 AND " + condition + " ORDER BY i.id LIMIT 50",
                    static_cast<std::int64_t>(after), value);
  if (!q) return fail(q.error());
  return sql::collect(*q, [](const sql::Stmt& row) -> Result<smart::Item> { return smart::Item::read(row); });
}

// Each change is joined to the item as it is now, not as it was then, so two changes of one item
// carry the same record. Pass the last sequence received as after to get the next page.
Result<std::vector<smart::Change>> Workspace::smart_changes(std::string_view id, std::uint64_t after) {
  auto opened = open_tree(*this, id);
  if (!opened) return fail(opened.error());
  auto& [db, version] = *opened;
  if (version <= 4) return std::vector<smart::Change>{};
  // The item columns start at index 4 in the order smart_items uses, with NULL for the last two,
  // so the same reader serves both queries.
  auto q = db.query(
      "SELECT c.sequence, c.item, c.parent, c.path, i.id, i.parent, i.path, i.name, i.number, coalesce(v.size, 0), "
      "i.modified, NULL, NULL FROM smart_changes c "
      "LEFT JOIN smart_items i ON i.id = c.item AND c.deleted = 0 "
      "LEFT JOIN versions v ON v.path = i.path AND v.number = i.number "
      "WHERE c.sequence > ?1 ORDER BY c.sequence LIMIT ?2",
      static_cast<std::int64_t>(after), static_cast<std::int64_t>(smart::kPage));
  if (!q) return fail(q.error());
  return sql::collect(*q, [](const sql::Stmt& row) -> Result<smart::Change> {
    smart::Change c;
    c.sequence = static_cast<std::uint64_t>(row.i64(0));
    c.item = static_cast<std::uint64_t>(row.i64(1));
    c.parent = static_cast<std::uint64_t>(row.i64(2));
    c.removed = row.opt_text(3);
    // No record is set for a deletion, because the join requires deleted = 0, nor for an item that
    // has since left smart_items.
    if (!row.is_null(4)) c.record = smart::Item::read(row, 4);
    return c;
  });
}

// Gives the newest sequence number, or 0 when there are no changes. Passed to smart_changes as
// after, it selects only changes recorded later.
Result<std::uint64_t> Workspace::smart_anchor(std::string_view id) {
  auto opened = open_tree(*this, id);
  if (!opened) return fail(opened.error());
  auto& [db, version] = *opened;
  if (version <= 4) return std::uint64_t{0};
  auto n = db.scalar("SELECT coalesce(max(sequence), 0) FROM smart_changes");
  if (!n) return fail(n.error());
  return static_cast<std::uint64_t>(n->value_or(0));
}

}  // namespace kw_backup
