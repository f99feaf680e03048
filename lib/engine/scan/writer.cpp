#include "engine/scan/writer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <span>
#include <system_error>

#include <fmt/format.h>

namespace kw_engine::scan {
namespace {

constexpr const char* kCompare = "SELECT digest IS ?2 FROM entries WHERE path = ?1";
constexpr const char* kUpsert =
    "INSERT INTO entries(path, digest, size, seen, mode, modified, created, accessed, observed, stamp)\n"
    "VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, ?8, ?9)\n"
    "ON CONFLICT(path) DO UPDATE SET digest = excluded.digest, size = excluded.size,\n"
    "seen = 1, mode = excluded.mode, dirty = 1, modified = excluded.modified,\n"
    "created = excluded.created, observed = excluded.observed, stamp = excluded.stamp,\n"
    "accessed = CASE WHEN excluded.accessed IS NULL OR excluded.accessed IS entries.observed\n"
    "THEN entries.accessed ELSE max(coalesce(entries.accessed,0), excluded.accessed) END";
// A first scan's row: nothing to meet (a walk meets each path once), so no conflict clause to evaluate.
constexpr const char* kInsert =
    "INSERT INTO entries(path, digest, size, seen, mode, modified, created, accessed, observed, stamp)\n"
    "VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, ?8, ?9)";

// The row stays as it is (dirty included); only the access by someone else is taken in, as the upsert does.
constexpr const char* kKeep =
    "UPDATE entries SET seen = 1,\n"
    "accessed = CASE WHEN ?2 IS NULL OR ?2 IS observed THEN accessed ELSE max(coalesce(accessed,0), ?2) END\n"
    "WHERE path = ?1";

// Writes below this many run in place: a thread is not worth starting for a small subtree.
constexpr std::size_t kInline = 2048;
// Writes handed over at once, and the most that may wait for the thread. The thread takes all that wait at once,
// so a fresh index's rows are sorted over up to that many.
constexpr std::size_t kHandOver = 256;
constexpr std::size_t kQueued = 16384;

using kw_base::sqlite::Error;
using kw_base::sqlite::Result;

Error error_of(sqlite3* db, int rc) {
  return Error{rc & 0xff, sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

// One statement held for the writer's life, prepared when first used. Bindings point into the caller's values
// until the step is done.
class Held {
 public:
  Held(sqlite3* db, const char* sql) : db_(db), sql_(sql) {}
  ~Held() { sqlite3_finalize(stmt_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  Held& text(int i, std::string_view v) {
    if (ready()) note(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
  }
  Held& blob(int i, std::span<const std::uint8_t> v) {
    if (ready()) note(sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_STATIC));
    return *this;
  }
  Held& blob(int i, std::string_view v) {
    return blob(i, std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()));
  }
  Held& integer(int i, std::optional<std::int64_t> v) {
    if (ready()) note(v ? sqlite3_bind_int64(stmt_, i, *v) : sqlite3_bind_null(stmt_, i));
    return *this;
  }
  Held& null(int i) {
    if (ready()) note(sqlite3_bind_null(stmt_, i));
    return *this;
  }
  // One step: SQLITE_ROW or SQLITE_DONE, or the failure (of the preparation or a binding as well).
  int step() {
    if (!ready() || rc_ != SQLITE_OK) return rc_;
    return sqlite3_step(stmt_);
  }
  std::int64_t column(int c) const { return sqlite3_column_int64(stmt_, c); }
  // Ends a step; the next bindings start afresh.
  void done() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    rc_ = SQLITE_OK;
  }
  Error error(int rc) const { return error_of(db_, rc); }

 private:
  bool ready() {
    if (!stmt_ && rc_ == SQLITE_OK) rc_ = sqlite3_prepare_v3(db_, sql_, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    return stmt_ != nullptr;
  }
  void note(int rc) {
    if (rc != SQLITE_OK && rc_ == SQLITE_OK) rc_ = rc;
  }
  sqlite3* db_;
  const char* sql_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Parameters of one row in kInsert/kUpsert.
constexpr int kRowParameters = 9;
// Rows a first scan inserts with one statement: the statement's own steps are paid once for all of them.
constexpr std::size_t kRowsAtOnce = 32;

// kInsert for kRowsAtOnce rows, the parameters of row r numbered from r * kRowParameters + 1.
std::string insert_many() {
  std::string sql = "INSERT INTO entries(path, digest, size, seen, mode, modified, created, accessed, observed, stamp)\n"
                    "VALUES ";
  for (std::size_t r = 0; r < kRowsAtOnce; ++r) {
    const std::size_t b = r * kRowParameters;
    sql += fmt::format("{}(?{}, ?{}, ?{}, 1, ?{}, ?{}, ?{}, ?{}, ?{}, ?{})", r ? ",\n" : "", b + 1, b + 2, b + 3,
                       b + 4, b + 5, b + 6, b + 7, b + 8, b + 9);
  }
  return sql;
}

// Binds a stored row's values to an INSERT with the parameters of kInsert/kUpsert, shifted by `base`.
void bind_row(Held& h, const IndexWrite& w, int base = 0) {
  const Signature* sig = w.signature ? &*w.signature : nullptr;
  h.text(base + 1, w.path);
  if (sig) h.blob(base + 2, sig->digest);
  else h.null(base + 2);
  h.integer(base + 3, static_cast<std::int64_t>(sig ? sig->size : 0));
  const std::optional<std::uint32_t> mode = sig ? sig->mode : std::optional<std::uint32_t>(w.mode);
  h.integer(base + 4, mode ? std::optional<std::int64_t>(*mode) : std::nullopt);
  h.integer(base + 5, w.modified).integer(base + 6, w.created).integer(base + 7, w.accessed);
  h.integer(base + 8, sig ? sig->observed : std::nullopt);
  if (w.stamp.empty()) h.null(base + 9);
  else h.blob(base + 9, std::string_view(w.stamp));
}

Result<void> run_row(Held& h, const IndexWrite& w) {
  bind_row(h, w);
  const int rc = h.step();
  h.done();
  if (rc != SQLITE_DONE) return std::unexpected(h.error(rc));
  return {};
}

// Secondary indexes on entries with the statement that makes each (the table's own key has none).
Result<std::vector<std::pair<std::string, std::string>>> secondary_indexes(kw_base::sqlite::Connection& db) {
  auto q = db.prepare("SELECT name, sql FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'entries' "
                      "AND sql IS NOT NULL");
  if (!q) return std::unexpected(q.error());
  return kw_base::sqlite::collect(*q, [](const kw_base::sqlite::Stmt& row) {
    return std::pair(row.text(0), row.text(1));
  });
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

}  // namespace

struct IndexWriter::Statements {
  explicit Statements(sqlite3* db)
      : many_sql(insert_many()),
        compare(db, kCompare),
        upsert(db, kUpsert),
        insert(db, kInsert),
        keep(db, kKeep),
        many(db, many_sql.c_str()) {}
  const std::string many_sql;
  Held compare, upsert, insert, keep, many;

  // kRowsAtOnce rows of a first scan. False when one of them met a row (none can: a walk meets each path once),
  // with nothing written: the caller then stores them one by one.
  Result<bool> insert_rows(std::span<IndexWrite* const> rows, Counters& counters) {
    for (std::size_t r = 0; r < rows.size(); ++r) bind_row(many, *rows[r], static_cast<int>(r) * kRowParameters);
    const int rc = many.step();
    many.done();
    if (rc == SQLITE_DONE) {
      counters.added += rows.size();
      return true;
    }
    if ((rc & 0xff) == SQLITE_CONSTRAINT) return false;
    return std::unexpected(many.error(rc));
  }

  // A row written as it was examined: counted as added, changed or unchanged against the stored one.
  Result<void> store(const IndexWrite& w, Counters& counters, bool fresh) {
    if (fresh) {
      bind_row(insert, w);
      const int rc = insert.step();
      insert.done();
      if (rc == SQLITE_DONE) {
        ++counters.added;
        return {};
      }
      // Only a row this walk wrote already could be in the way; it is then compared like any other.
      if ((rc & 0xff) != SQLITE_CONSTRAINT) return std::unexpected(insert.error(rc));
    }
    const Signature* sig = w.signature ? &*w.signature : nullptr;
    compare.text(1, w.path);
    if (sig) compare.blob(2, sig->digest);
    else compare.null(2);
    const int rc = compare.step();
    const bool found = rc == SQLITE_ROW;
    const bool same = found && compare.column(0) != 0;
    compare.done();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(compare.error(rc));
    if (!found) ++counters.added;
    else if (same) ++counters.unchanged;
    else ++counters.changed;
    return run_row(upsert, w);
  }

  Result<void> keep_row(const IndexWrite& w) {
    keep.text(1, w.path).integer(2, w.accessed);
    const int rc = keep.step();
    keep.done();
    if (rc != SQLITE_DONE) return std::unexpected(keep.error(rc));
    return {};
  }
};

IndexWriter::IndexWriter(kw_base::sqlite::Connection& db, Counters& counters)
    : statements_(std::make_unique<Statements>(db.raw())), db_(db), counters_(counters) {
  // A first scan writes every row anew: no row to compare with. Unknown (the query failed): compare each.
  auto any = db_.scalar("SELECT EXISTS(SELECT 1 FROM entries)");
  fresh_ = any && *any && **any == 0;
  if (!fresh_) return;
  // Its secondary indexes are built once from the finished table, instead of row by row in random order. They
  // are dropped and made again inside the scan's transaction, so a scan that does not commit leaves them as
  // they were.
  auto indexes = secondary_indexes(db_);
  if (!indexes) return;
  for (auto& [name, sql] : *indexes) {
    if (!db_.exec("DROP INDEX " + quoted_name(name))) break;
    dropped_.push_back(std::move(sql));
  }
}

IndexWriter::~IndexWriter() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    more_.notify_all();
    room_.notify_all();
    thread_.join();
  }
  (void)restore_indexes();  // a walk that ended early is rolled back; the schema is whole either way
}

std::expected<void, ScanError> IndexWriter::restore_indexes() {
  const auto t0 = std::chrono::steady_clock::now();
  std::expected<void, ScanError> r;
  for (const std::string& sql : dropped_) {
    if (auto made = db_.exec(sql); !made && r) r = std::unexpected(ScanError::database(made.error()));
  }
  dropped_.clear();
  database_ += std::chrono::steady_clock::now() - t0;
  return r;
}

void IndexWriter::write(IndexWrite& w) {
  std::expected<void, ScanError> r;
  switch (w.kind) {
    case IndexWrite::Kind::Store:
      if (auto s = statements_->store(w, counters_, fresh_); !s) r = std::unexpected(ScanError::database(s.error()));
      break;
    case IndexWrite::Kind::Keep:
      if (auto s = statements_->keep_row(w); !s) r = std::unexpected(ScanError::database(s.error()));
      else ++counters_.unchanged;
      break;
    case IndexWrite::Kind::Skip:
      r = skip(db_, w.path, w.text);
      break;
    case IndexWrite::Kind::Mount:
      if (auto s = db_.run("INSERT OR IGNORE INTO mounts VALUES (?1, ?2)", w.path, w.text); !s)
        r = std::unexpected(ScanError::database(s.error()));
      break;
  }
  if (!r) note_failure(r.error());
}

void IndexWriter::note_failure(const ScanError& e) {
  std::lock_guard lock(mutex_);
  if (!error_) error_ = e;
  failed_.store(true, std::memory_order_release);
}

void IndexWriter::write_timed(IndexWrite& w) {
  const auto t0 = std::chrono::steady_clock::now();
  write(w);
  database_ += std::chrono::steady_clock::now() - t0;
}

void IndexWriter::write_batch(std::vector<std::vector<IndexWrite>>& batch) {
  // Rows of a first scan land next to each other in the table when inserted in key order. Only runs of rows are
  // reordered (by reference: the writes themselves are large): a skip or a mount stays where the walk put it, and
  // two writes of one path keep their order, so the later one is what the index holds.
  std::vector<IndexWrite*> order;
  std::size_t n = 0;
  for (auto& part : batch) n += part.size();
  order.reserve(n);
  for (auto& part : batch)
    for (auto& w : part) order.push_back(&w);
  auto is_row = [](const IndexWrite* w) { return w->kind == IndexWrite::Kind::Store; };
  if (fresh_) {
    auto by_path = [](const IndexWrite* a, const IndexWrite* b) { return a->path < b->path; };
    for (auto it = order.begin(); it != order.end();) {
      auto end = std::find_if_not(it, order.end(), is_row);
      std::stable_sort(it, end, by_path);
      it = end == order.end() ? end : end + 1;
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < order.size() && !failed();) {
    const auto rows = std::span(order).subspan(i, std::min(kRowsAtOnce, order.size() - i));
    if (fresh_ && rows.size() == kRowsAtOnce && std::ranges::all_of(rows, is_row)) {
      auto inserted = statements_->insert_rows(rows, counters_);
      if (!inserted) {
        note_failure(ScanError::database(inserted.error()));
        break;
      }
      if (!*inserted) {  // one of them met a row: each is stored on its own, and compared
        for (IndexWrite* w : rows)
          if (!failed()) write(*w);
      }
      i += rows.size();
      continue;
    }
    write(*order[i++]);
  }
  database_ += std::chrono::steady_clock::now() - t0;
}

void IndexWriter::push(IndexWrite w) {
  if (!thread_.joinable()) {
    if (written_inline_ < kInline) {
      ++written_inline_;
      if (!failed()) write_timed(w);
      return;
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      written_inline_ = 0;  // no thread to be had: go on in place
      if (!failed()) write_timed(w);
      return;
    }
  }
  if (pending_.capacity() == 0) pending_.reserve(kHandOver);
  pending_.push_back(std::move(w));
  if (pending_.size() >= kHandOver) hand_over();
}

void IndexWriter::hand_over() {
  if (pending_.empty()) return;
  const std::size_t n = pending_.size();
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queued_ < kQueued || stop_; });
    // The writes go over whole, as one vector: the walk's thread moves none of them one by one.
    queue_.push_back(std::move(pending_));
    queued_ += n;
    if (!busy_) more_.notify_one();  // a busy writer looks at the queue again before it sleeps
  }
  pending_ = {};
  pending_.reserve(kHandOver);
}

void IndexWriter::run() {
  std::vector<std::vector<IndexWrite>> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    more_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    batch.swap(queue_);
    queued_ = 0;
    busy_ = true;
    room_.notify_all();
    lock.unlock();
    write_batch(batch);
    batch.clear();
    lock.lock();
    busy_ = false;
    room_.notify_all();
  }
}

bool IndexWriter::failed() const { return failed_.load(std::memory_order_acquire); }

std::expected<void, ScanError> IndexWriter::finish() {
  if (thread_.joinable()) {
    hand_over();
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }
  {
    std::lock_guard lock(mutex_);
    if (error_) return std::unexpected(*error_);
  }
  return restore_indexes();
}

}  // namespace kw_engine::scan
