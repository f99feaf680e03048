// The smart tables' schema steps, the smart connection and the policy record.
#include <algorithm>
#include <chrono>


#include "backup/pipeline/tables.hpp"
#include "backup/smart/smart.hpp"
#include "backup/workspace.hpp"

namespace kw_backup::smart {

namespace sql = kw_base::sqlite;
namespace json = kw_base::json;

namespace {

// The CHECK limits smart_policy to a single row. The two triggers fill smart_changes on each
// insert and delete, so code that edits smart_items must not write the feed itself; a deletion
// also records the path, because the item's row is gone by then. AUTOINCREMENT keeps the id of a
// deleted item from being given to a new one, which would confuse the feed. An item's number may
// be NULL, in which case SQLite does not enforce the foreign key.
constexpr const char* kVersion5 = R"(
CREATE TABLE IF NOT EXISTS organized(path TEXT PRIMARY KEY, through INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE smart_policy(singleton INTEGER PRIMARY KEY CHECK(singleton = 1), days INTEGER, automatic INTEGER,
  protection INTEGER NOT NULL, free_gb INTEGER NOT NULL, mirror TEXT, cursor INTEGER DEFAULT 0, warning TEXT);
CREATE TABLE smart_copies(path TEXT, number INTEGER, PRIMARY KEY(path, number),
  FOREIGN KEY(path, number) REFERENCES versions(path, number)) WITHOUT ROWID;
CREATE TABLE smart_keep(path TEXT PRIMARY KEY, pinned INTEGER NOT NULL, until INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE smart_items(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, path TEXT UNIQUE NOT NULL,
  name TEXT NOT NULL, number INTEGER, modified INTEGER NOT NULL,
  FOREIGN KEY(path, number) REFERENCES versions(path, number));
CREATE INDEX smart_children ON smart_items(parent, id);
CREATE UNIQUE INDEX smart_names ON smart_items(parent, name);
CREATE TABLE smart_changes(sequence INTEGER PRIMARY KEY, item INTEGER NOT NULL, parent INTEGER NOT NULL,
  deleted INTEGER NOT NULL, path TEXT);
CREATE TRIGGER smart_add AFTER INSERT ON smart_items BEGIN
  INSERT INTO smart_changes(item, parent, deleted) VALUES (new.id, new.parent, 0); END;
CREATE TRIGGER smart_remove AFTER DELETE ON smart_items BEGIN
  INSERT INTO smart_changes(item, parent, deleted, path) VALUES (old.id, old.parent, 1, old.path); END;
PRAGMA user_version = 5;)";

// Existing policies get basis 0, which is Modified, the only rule they had before. SQLite accepts
// a new NOT NULL column only with such a default. Old keep marks take their until time as the
// download time, the same substitute the candidate query uses for version 5.
constexpr const char* kVersion6 = R"(
ALTER TABLE smart_policy ADD COLUMN basis INTEGER NOT NULL DEFAULT 0;
ALTER TABLE smart_keep ADD COLUMN downloaded INTEGER;
UPDATE smart_keep SET downloaded = until WHERE until > 0;
ALTER TABLE smart_items ADD COLUMN fetched INTEGER;
ALTER TABLE smart_items ADD COLUMN opened INTEGER;
ALTER TABLE smart_items ADD COLUMN cache TEXT;
PRAGMA user_version = 6;)";

// Begins as Immediate to take the write lock before the first statement. The batch sets
// user_version inside the same transaction, so the version number cannot get ahead of the tables.
// A failing statement returns before the commit.
Result<void> step(sql::Connection& db, const char* batch) {
  auto tx = sql::Transaction::begin(db, sql::Begin::Immediate);
  if (!tx) return fail(tx.error());
  if (auto r = db.exec(batch); !r) return fail(r.error());
  if (auto r = tx->commit(); !r) return fail(r.error());
  return {};
}

std::unexpected<json::ParseError> missing(std::string_view key) {
  return json::refuse("missing field `" + std::string(key) + "`");
}

// The limit is inclusive: 4294967295 is accepted, 4294967296 is refused.
std::expected<std::uint32_t, json::ParseError> u32(const json::Value& v) {
  auto n = json::as_u64(v);
  if (!n || *n > 0xFFFFFFFFull) return json::invalid_type(v, "u32");
  return static_cast<std::uint32_t>(*n);
}

std::expected<bool, json::ParseError> boolean(const json::Value& v) {
  if (!v.is_boolean()) return json::invalid_type(v, "a boolean");
  return v.get<bool>();
}

std::expected<std::optional<std::string>, json::ParseError> text_or_null(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return json::invalid_type(v, "a string");
  return std::optional<std::string>(v.get<std::string>());
}

}  // namespace

// These strings are stored in policy JSON and hashed into preview tokens, and basis_named() must
// accept each of them. The final return covers a value outside the enum.
std::string_view name(Basis b) {
  switch (b) {
    case Basis::Modified: return "modified";
    case Basis::Recent: return "recent";
    case Basis::Accessed: return "accessed";
  }
  return "modified";
}

std::optional<Basis> basis_named(std::string_view n) {
  if (n == "modified") return Basis::Modified;
  if (n == "recent") return Basis::Recent;
  if (n == "accessed") return Basis::Accessed;
  return std::nullopt;
}

// In the object form only the key counts and its value is ignored, so {"recent": null} means
// Recent.
std::optional<Basis> basis_from_json(const json::Value& v) {
  if (v.is_string()) return basis_named(v.get<std::string>());
  if (v.is_object() && v.size() == 1) return basis_named(v.begin().key());
  return std::nullopt;
}

json::Value Policy::to_json() const {
  json::Value v = json::Value::object();
  v["basis"] = std::string(name(basis));
  v["days"] = days;
  v["automatic"] = automatic;
  v["protection"] = protection;
  v["free_gb"] = free_gb;
  v["mirror"] = mirror ? json::Value(*mirror) : json::Value(nullptr);
  return v;
}

// Both accepted shapes are first reduced to six pointers in the order of kKeys, and one set of
// checks then serves both. The pointers refer into `v`, which must outlive them.
std::expected<Policy, json::ParseError> Policy::from_json(const json::Value& v) {
  static constexpr std::string_view kKeys[] = {"basis", "days", "automatic", "protection", "free_gb", "mirror"};
  const json::Value* field[6] = {};
  if (v.is_array()) {
    if (v.size() != 6) return json::refuse("invalid length " + std::to_string(v.size()) + ", expected 6 elements");
    for (std::size_t i = 0; i < 6; ++i) field[i] = &v[i];
  } else if (v.is_object()) {
    // Duplicate keys were refused by the strict reader that built `v`.
    for (std::size_t i = 0; i < 6; ++i) {
      auto it = v.find(std::string(kKeys[i]));
      // "mirror" is last in kKeys, so index 5 alone may be absent; its pointer then stays null and
      // the policy has no mirror. The array form must have all six entries, with null for no
      // mirror.
      if (it != v.end()) field[i] = &*it;
      else if (i < 5) return missing(kKeys[i]);
    }
  } else {
    return json::invalid_type(v, "struct Policy");
  }
  Policy p;
  auto b = basis_from_json(*field[0]);
  if (!b) return json::refuse("unknown variant " + json::describe(*field[0]) + ", expected one of `modified`, `recent`, `accessed`");
  p.basis = *b;
  // The numbers are only checked to fit 32 bits here. The range of 1 to 3650 days is enforced by
  // candidates().
  auto days = u32(*field[1]);
  if (!days) return std::unexpected(days.error());
  auto automatic = boolean(*field[2]);
  if (!automatic) return std::unexpected(automatic.error());
  auto protection = u32(*field[3]);
  if (!protection) return std::unexpected(protection.error());
  auto free_gb = u32(*field[4]);
  if (!free_gb) return std::unexpected(free_gb.error());
  p.days = *days;
  p.automatic = *automatic;
  p.protection = *protection;
  p.free_gb = *free_gb;
  if (field[5]) {
    auto m = text_or_null(*field[5]);
    if (!m) return std::unexpected(m.error());
    p.mirror = std::move(*m);
  }
  return p;
}

std::expected<Policy, json::ParseError> Policy::parse(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return std::unexpected(v.error());
  return from_json(*v);
}

Result<sql::Connection> index(const Workspace& ws, const Task& task) {
  auto db = sql::Connection::open(ws.index(task.id), sql::Open::ReadWrite);
  if (!db) return fail(Error::Kind::Database);
  // The version itself is not needed; the call is made so that an index failing the binding check
  // is never handed out.
  if (auto v = pipeline::binding_version(*db, task); !v) return fail(v.error());
  return std::move(*db);
}

// Safe to repeat: an index already at version 6 passes through without running a step.
Result<void> initialize(sql::Connection& db, const Task& task) {
  if (auto r = pipeline::check_binding(db, task); !r) return r;
  auto v = pipeline::binding_version(db, task);
  if (!v) return fail(v.error());
  if (*v <= 4) {
    if (auto r = step(db, kVersion5); !r) return r;
  }
  // The version is read again instead of assumed, so an index just raised to 5 and one that was
  // already there take the same second step.
  v = pipeline::binding_version(db, task);
  if (!v) return fail(v.error());
  if (*v == 5) {
    if (auto r = step(db, kVersion6); !r) return r;
  }
  return {};
}

Result<std::optional<Policy>> policy(sql::Connection& db, const Task& task) {
  auto v = pipeline::binding_version(db, task);
  if (!v) return fail(v.error());
  if (*v <= 4) return std::optional<Policy>{};
  // Version 5 has no basis column. The constant 0 takes its place, so column 5 exists in both
  // forms and reads as Modified.
  auto q = db.prepare(*v == 5 ? "SELECT days, automatic, protection, free_gb, mirror, 0 FROM smart_policy"
                              : "SELECT days, automatic, protection, free_gb, mirror, basis FROM smart_policy");
  if (!q) return fail(q.error());
  auto row = q->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Policy>{};
  // Gives nothing for NULL or for a value outside 32 bits: SQLite integers have 64 bits, and the
  // schema lets days be NULL. The caller treats this as a database error and does not fall back to
  // a default.
  auto in32 = [&](int col) -> std::optional<std::uint32_t> {
    if (q->is_null(col)) return std::nullopt;
    auto n = q->i64(col);
    if (n < 0 || n > 0xFFFFFFFFll) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  };
  auto days = in32(0), protection = in32(2), free_gb = in32(3);
  auto basis = q->i64(5);
  // The basis must be known to lie in 0 to 2 before the cast below turns it into the enum. A NULL
  // mirror is valid and simply means none.
  if (!days || !protection || !free_gb || q->is_null(1) || basis < 0 || basis > 2) return fail(Error::Kind::Database);
  Policy p;
  p.days = *days;
  p.automatic = q->i64(1) != 0;
  p.protection = *protection;
  p.free_gb = *free_gb;
  p.mirror = q->opt_text(4);
  p.basis = static_cast<Basis>(basis);
  return std::optional<Policy>(std::move(p));
}

// Each entry becomes a two-element array, path first and code second, in the order of the input.
json::Value to_json(const ReleaseResult& r) {
  json::Value out = json::Value::array();
  for (const auto& [path, code] : r) out.push_back(json::Value::array({path, code}));
  return out;
}

// The form of std::equal with both ends also compares the lengths, so a path does not equal its
// own parent. Nothing is looked up on disk: "/a//b" equals "/a/b", but "/a/./b" does not.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Result<bool> has_column(sql::Connection& db, std::string_view table, std::string_view column) {
  auto n = db.scalar("SELECT count(*) FROM pragma_table_info(?1) WHERE name = ?2", table, column);
  if (!n) return fail(n.error());
  return n->value_or(0) > 0;
}

// This is wall-clock time, comparable with file times but able to jump when the clock is set.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Without a slash the name cannot lead out of the folder it is joined to, and a NUL would cut it
// short in system calls.
bool cache_name(std::string_view n) {
  return n.starts_with(".kw-cache-") && n.find('/') == std::string_view::npos && n.find('\0') == std::string_view::npos;
}

}  // namespace kw_backup::smart
