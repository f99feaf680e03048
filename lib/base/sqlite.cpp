/*
 * Wraps the SQLite C API so that failures come back as Error values. A Connection compiles SQL,
 * keeps the statements by text and lends them out as Stmt objects, which bind, step and hand the
 * statement back when destroyed. A Stmt holds raw pointers to the connection's handle and cache
 * flag, so it must not outlive the Connection. A Transaction holds the Connection's address, so
 * that object must stay where it is until the transaction ends. Connections are opened without
 * SQLite's mutex, so two threads must not use one at the same time.
 */
#include "base/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace kw_base::sqlite {

namespace {
constexpr int kBusyTimeoutMs = 5000;

Error make_error(sqlite3* db, int rc) {
  Error e;
  // The low byte of an extended code is the primary one: 2067 (SQLITE_CONSTRAINT_UNIQUE) & 0xff is
  // 19 (SQLITE_CONSTRAINT).
  e.code = rc & 0xff;
  e.extended = db ? sqlite3_extended_errcode(db) : rc;
  e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return e;
}
}  // namespace

// ---- Stmt ----

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(other.stmt_), db_(other.db_), in_use_(other.in_use_), bind_rc_(other.bind_rc_) {
  // A null stmt_ makes the moved-from destructor return at once, so the statement is handed back
  // only once.
  other.stmt_ = nullptr;
}

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  if (in_use_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // A reset keeps the bound values, so they are cleared separately; otherwise the next borrower
  // would inherit them. The flag is dropped last, when the statement is ready for reuse.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *in_use_ = false;
}

void Stmt::note(int rc) {
  // Keeps the first failing code, so chained bind calls can go on and step() still reports a
  // failure.
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  note(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}
Stmt& Stmt::bind(int index, double value) {
  note(sqlite3_bind_double(stmt_, index, value));
  return *this;
}
Stmt& Stmt::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer may go away before
  // step().
  note(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Stmt& Stmt::bind(int index, std::nullopt_t) {
  note(sqlite3_bind_null(stmt_, index));
  return *this;
}
Stmt& Stmt::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob must still be a blob, not NULL: SQLite binds NULL for a null pointer.
  static const std::uint8_t empty = 0;
  const void* p = bytes.empty() ? &empty : bytes.data();
  note(sqlite3_bind_blob64(stmt_, index, p, bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Result<bool> Stmt::step() {
  if (bind_rc_ != 0) return std::unexpected(make_error(db_, bind_rc_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(make_error(db_, rc));
}

Result<void> Stmt::run() {
  // Rows, if there are any, are stepped over and dropped.
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Stmt::i64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::f64(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Stmt::text(int col) const {
  // The text is fetched before its size, because fetching may convert the value and the size must
  // be that of the UTF-8 form. NULL reads as an empty string; opt_text tells the two apart.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}
std::vector<std::uint8_t> Stmt::blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an
  // empty vector.
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}
std::optional<std::int64_t> Stmt::opt_i64(int col) const {
  if (is_null(col)) return std::nullopt;
  return i64(col);
}
std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}
int Stmt::column_count() const { return sqlite3_column_count(stmt_); }

// ---- Connection ----

void Connection::Finalize::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

Connection::Connection(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), path_(std::move(o.path_)), cache_(std::move(o.cache_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // Finalizes this connection's cached statements and closes its handle before the other's are
    // taken over.
    close();
    db_ = std::exchange(o.db_, nullptr);
    path_ = std::move(o.path_);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // The cached statements belong to the handle, so they are finalized before it is closed.
  cache_.clear();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<Connection> Connection::open(const std::filesystem::path& path, Open mode) {
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  switch (mode) {
    case Open::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case Open::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case Open::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = make_error(db, rc);
    // A failed open usually still yields a handle that must be closed. The error is built first
    // because its message is read from that handle.
    sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  // A locked database is retried for up to five seconds before SQLITE_BUSY comes back.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  return Connection(db, path);
}

Error Connection::error(int rc) const { return make_error(db_, rc); }

Result<void> Connection::exec(std::string_view sql) {
  // The copy supplies the terminating NUL that sqlite3_exec needs and a string_view does not
  // promise.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<Stmt> Connection::prepare(std::string_view sql) {
  std::string key(sql);
  // Compiles the first statement in the text; the null last argument means the position of any
  // remainder is not reported.
  auto compile = [&](unsigned flags) -> Result<sqlite3_stmt*> {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), flags, &s, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(s);
      return std::unexpected(error(rc));
    }
    return s;
  };
  auto it = cache_.find(key);
  // The cached statement is lent out, so this caller gets a private one. Its null flag tells the
  // destructor to finalize it.
  if (it != cache_.end() && *it->second.in_use) {
    auto s = compile(0);
    if (!s) return std::unexpected(s.error());
    return Stmt(*s, db_, nullptr);
  }
  if (it == cache_.end()) {
    // The persistent flag tells SQLite that the statement will be kept for a long time and reused.
    auto s = compile(SQLITE_PREPARE_PERSISTENT);
    if (!s) return std::unexpected(s.error());
    Cached entry;
    entry.stmt.reset(*s);
    // The key is moved only now, because compile reads it.
    it = cache_.emplace(std::move(key), std::move(entry)).first;
  }
  *it->second.in_use = true;
  // The flag has its own heap allocation, so this pointer stays valid when the map grows and
  // rehashes.
  return Stmt(it->second.stmt.get(), db_, it->second.in_use.get());
}

Result<std::int64_t> Connection::user_version() {
  auto v = scalar("PRAGMA user_version");
  if (!v) return std::unexpected(v.error());
  return v->value_or(0);
}

Result<void> Connection::set_user_version(std::int64_t v) {
  // PRAGMA takes no parameters; the value is an integer we produced, never outside input.
  return exec("PRAGMA user_version = " + std::to_string(v));
}

namespace {
// Runs a journal_mode pragma and tells whether its answer (the mode the file is in afterwards) is `mode`.
Result<bool> journal_answer(Connection& db, std::string_view pragma, std::string_view mode) {
  auto s = db.prepare(pragma);
  if (!s) return std::unexpected(s.error());
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  // When SQLite keeps the old mode, it can answer with that mode's name instead of an error, which
  // gives false here. The comparison relies on SQLite's lowercase names.
  return *row && s->text(0) == mode;
}
}  // namespace

Result<bool> Connection::set_journal(Journal mode) {
  if (mode == Journal::Wal) return journal_answer(*this, "PRAGMA main.journal_mode = WAL", "wal");
  return journal_answer(*this, "PRAGMA main.journal_mode = DELETE", "delete");
}

Result<bool> Connection::wal() { return journal_answer(*this, "PRAGMA main.journal_mode", "wal"); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
// Autocommit is off from a successful BEGIN until the transaction ends.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& db, Begin mode) {
  // Immediate takes the write lock now, so contention shows up here; Deferred takes no lock until
  // the first statement that needs one.
  auto r = db.exec(mode == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return std::unexpected(r.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  // SQLite ends a transaction by itself on some errors, and a ROLLBACK would then fail, hence the
  // check. A destructor cannot return an error, so the result is dropped.
  if (db_ != nullptr && db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  // A null db_ means the transaction was already finished or moved away, so the call does nothing
  // and succeeds.
  if (db_ == nullptr) return {};
  auto r = db_->exec("COMMIT");
  if (!r) return r;  // still open: the destructor rolls back
  db_ = nullptr;
  return {};
}

Result<void> Transaction::rollback() {
  if (db_ == nullptr) return {};
  // Cleared before the ROLLBACK, so the destructor does not try again even if it fails.
  Connection* db = std::exchange(db_, nullptr);
  if (!db->in_transaction()) return {};
  return db->exec("ROLLBACK");
}

// Compares primary codes, so extended variants such as SQLITE_BUSY_SNAPSHOT count too.
bool is_busy(const Error& e) { return e.code == SQLITE_BUSY || e.code == SQLITE_LOCKED; }
bool is_constraint(const Error& e) { return e.code == SQLITE_CONSTRAINT; }

}  // namespace kw_base::sqlite
