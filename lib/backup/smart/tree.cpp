// The placeholder tree: a released file and its folders appear together in one transaction and leave together;
// the triggers record every insert and delete in the change feed.
#include "backup/smart/smart.hpp"

namespace kw_backup::smart {

namespace sql = kw_base::sqlite;
namespace json = kw_base::json;

namespace {
json::Value opt(const std::optional<std::int64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
}  // namespace

// Expects nine columns from position f on, in the order of the reads below; f lets an item follow
// other columns in the same row.
Item Item::read(const sql::Stmt& row, int f) {
  Item i;
  i.id = static_cast<std::uint64_t>(row.i64(f));
  i.parent = static_cast<std::uint64_t>(row.i64(f + 1));
  i.path = row.text(f + 2);
  i.name = row.text(f + 3);
  // NULL marks a folder: publish stores a number for the last path component and for no other.
  if (auto n = row.opt_i64(f + 4)) i.number = static_cast<std::uint64_t>(*n);
  i.size = static_cast<std::uint64_t>(row.i64(f + 5));
  i.modified = row.i64(f + 6);
  i.downloaded = row.opt_i64(f + 7);
  i.accessed = row.opt_i64(f + 8);
  return i;
}

json::Value Item::to_json() const {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["parent"] = parent;
  v["path"] = path;
  v["name"] = name;
  v["number"] = number ? json::Value(*number) : json::Value(nullptr);
  v["size"] = size;
  v["modified"] = modified;
  v["downloaded"] = opt(downloaded);
  v["accessed"] = opt(accessed);
  return v;
}

json::Value Change::to_json() const {
  json::Value v = json::Value::object();
  v["sequence"] = sequence;
  v["item"] = item;
  v["parent"] = parent;
  v["removed"] = removed ? json::Value(*removed) : json::Value(nullptr);
  v["record"] = record ? record->to_json() : json::Value(nullptr);
  return v;
}

// Walks the path from the top and makes sure of a row for each prefix: "a/b/c.txt" gives a, a/b
// and a/b/c.txt, each with the id before it as parent, starting from 0. Returns the id of the
// file's row.
Result<std::uint64_t> publish(sql::Connection& db, const Candidate& c) {
  auto tx = sql::Transaction::begin(db, sql::Begin::Immediate);
  if (!tx) return fail(tx.error());
  std::int64_t parent = 0;
  std::string built;
  std::string_view rest = c.path;
  while (true) {
    auto slash = rest.find('/');
    // Without a slash, find returns npos, and substr then takes the whole remainder.
    auto component = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (!built.empty()) built += '/';
    built += component;
    std::optional<std::int64_t> number;
    if (last) number = static_cast<std::int64_t>(c.number);
    // An existing row is left untouched, so publishing again records no new insert.
    if (auto r = db.run("INSERT INTO smart_items(parent, path, name, number, modified) VALUES (?1, ?2, ?3, ?4, ?5) "
                        "ON CONFLICT(path) DO NOTHING",
                        parent, built, std::string(component), number, c.modified);
        !r)
      return fail(r.error());
    // Finds the row whether new or old. IS is needed because a folder's number is NULL, which =
    // never matches. A row with another number or parent is not found, and the publish is refused.
    auto id = db.scalar("SELECT id FROM smart_items WHERE path = ?1 AND number IS ?2 AND parent = ?3", built, number,
                        parent);
    if (!id) return fail(id.error());
    if (!*id) return fail(Error::Kind::Database);  // the transaction rolls back
    parent = **id;
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return static_cast<std::uint64_t>(parent);
}

// Removes the item, then climbs through parents for as long as each has become empty. Reaching
// parent 0 ends the climb.
Result<void> unpublish(sql::Connection& db, std::uint64_t item) {
  auto tx = sql::Transaction::begin(db, sql::Begin::Immediate);
  if (!tx) return fail(tx.error());
  auto id = static_cast<std::int64_t>(item);
  while (id != 0) {
    auto next = db.scalar(
        "DELETE FROM smart_items WHERE id = ?1 AND NOT EXISTS(SELECT 1 FROM smart_items WHERE parent = ?1) "
        "RETURNING parent",
        id);
    if (!next) return fail(next.error());
    // No returned row means that the item has children or does not exist. That is no failure: what
    // was deleted so far is committed.
    if (!*next) break;
    id = **next;
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return {};
}

}  // namespace kw_backup::smart
