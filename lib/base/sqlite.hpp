#pragma once
// A thin RAII layer over SQLite: one connection, statements cached by their text, positional ?N parameters,
// and a transaction guard that rolls back unless it was committed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kw_base::sqlite {

struct Error {
  int code = 0;      // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
  int extended = 0;  // extended result code
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

class Connection;

// A borrowed, cached statement. Destroying it resets the statement and clears its bindings so the cache can
// hand it out again. While one is alive, preparing the same text again gives a private statement instead, so
// nested use of one query never resets a statement under its reader. A binding failure is remembered and
// reported by the next step().
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Stmt& bind(int index, std::uint32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
  Stmt& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Stmt& bind(int index, double value);
  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, std::nullopt_t);
  template <class T>
  Stmt& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }
  Stmt& bind_blob(int index, std::span<const std::uint8_t> bytes);

  // Binds ?1, ?2, ... in order.
  template <class... A>
  Stmt& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done; for statements that return no rows.
  Result<void> run();

  bool is_null(int col) const;
  std::int64_t i64(int col) const;
  double f64(int col) const;
  std::string text(int col) const;
  std::vector<std::uint8_t> blob(int col) const;
  std::optional<std::int64_t> opt_i64(int col) const;
  std::optional<std::string> opt_text(int col) const;
  int column_count() const;

 private:
  friend class Connection;
  Stmt(sqlite3_stmt* stmt, sqlite3* db, bool* in_use) : stmt_(stmt), db_(db), in_use_(in_use) {}
  void note(int rc);

  sqlite3_stmt* stmt_;
  sqlite3* db_;
  bool* in_use_;  // the cache entry's flag; null for a private statement, which is finalized instead
  int bind_rc_ = 0;
};

namespace detail {
// What a row callback returns: nothing or a plain value (it cannot fail), or std::expected<T, E>.
template <class R>
struct Outcome {
  using value = R;
  using error = Error;
  static constexpr bool fallible = false;
};
template <class T, class E>
struct Outcome<std::expected<T, E>> {
  using value = T;
  using error = E;
  static constexpr bool fallible = true;
};
}  // namespace detail

// Steps through every row of `stmt` in query order, handing each to `visit(row)`. `visit` returns nothing, or
// std::expected<void, E> for an error type E that can be made from Error; a failed step or visit ends the walk
// and is returned.
template <class Visit>
auto each_row(Stmt& stmt, Visit&& visit) {
  using R = std::invoke_result_t<Visit&, Stmt&>;
  using Done = std::expected<void, typename detail::Outcome<R>::error>;
  for (;;) {
    auto more = stmt.step();
    if (!more) return Done(std::unexpect, more.error());
    if (!*more) return Done();
    if constexpr (std::is_void_v<R>) {
      visit(stmt);
    } else if (auto r = visit(stmt); !r) {
      return Done(std::unexpect, std::move(r.error()));
    }
  }
}

// Every row of `stmt` read by `read(row)`, in query order. `read` returns the value, or std::expected<T, E> (as
// for each_row) whose first failure ends the reading and is returned.
template <class Read>
auto collect(Stmt& stmt, Read&& read) {
  using O = detail::Outcome<std::invoke_result_t<Read&, Stmt&>>;
  using Rows = std::expected<std::vector<typename O::value>, typename O::error>;
  std::vector<typename O::value> out;
  auto done = each_row(stmt, [&](Stmt& row) -> std::expected<void, typename O::error> {
    if constexpr (O::fallible) {
      auto item = read(row);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    } else {
      out.push_back(read(row));
    }
    return {};
  });
  if (!done) return Rows(std::unexpect, std::move(done.error()));
  return Rows(std::move(out));
}

enum class Open { ReadWriteCreate, ReadWrite, ReadOnly };
// Journal modes of a database file (they persist in the file).
enum class Journal { Rollback, Wal };

class Connection {
 public:
  static Result<Connection> open(const std::filesystem::path& path, Open mode = Open::ReadWriteCreate);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  // Runs several statements separated by semicolons (no parameters).
  Result<void> exec(std::string_view sql);
  // The cached statement for this text, ready for binding.
  Result<Stmt> prepare(std::string_view sql);
  // prepare + bind_all.
  template <class... A>
  Result<Stmt> query(std::string_view sql, const A&... args) {
    auto s = prepare(sql);
    if (s) s->bind_all(args...);
    return s;
  }
  // Runs a statement that returns no rows.
  template <class... A>
  Result<void> run(std::string_view sql, const A&... args) {
    auto s = query(sql, args...);
    if (!s) return std::unexpected(s.error());
    return s->run();
  }
  // The first column of the first row, or nullopt when there is no row.
  template <class... A>
  Result<std::optional<std::int64_t>> scalar(std::string_view sql, const A&... args) {
    auto s = query(sql, args...);
    if (!s) return std::unexpected(s.error());
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || s->is_null(0)) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{s->i64(0)};
  }

  Result<std::int64_t> user_version();
  Result<void> set_user_version(std::int64_t v);
  // Asks for a journal mode of the main database; true when the file is in that mode afterwards (a switch out
  // of WAL needs the only connection to the file, so it can be refused while another one is open).
  Result<bool> set_journal(Journal mode);
  // Whether the main database is in write-ahead-log mode.
  Result<bool> wal();
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Connection(sqlite3* db, std::filesystem::path path);
  Error error(int rc) const;
  void close();

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  struct Finalize {
    void operator()(sqlite3_stmt* s) const;
  };
  struct Cached {
    std::unique_ptr<sqlite3_stmt, Finalize> stmt;
    std::unique_ptr<bool> in_use = std::make_unique<bool>(false);
  };
  std::unordered_map<std::string, Cached> cache_;
};

enum class Begin { Deferred, Immediate };

// Begins a transaction; rolls it back on destruction unless commit() succeeded.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& db, Begin mode = Begin::Deferred);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();
  Result<void> rollback();

 private:
  explicit Transaction(Connection* db) : db_(db) {}
  Connection* db_;
};

// Result code helpers.
bool is_busy(const Error& e);
bool is_constraint(const Error& e);

}  // namespace kw_base::sqlite
