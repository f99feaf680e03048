#include "engine/scan/writer.hpp"

#include <system_error>

namespace kw_engine::scan {
namespace {

constexpr std::string_view kCompare = "SELECT digest IS ?2 FROM entries WHERE path = ?1";
constexpr std::string_view kUpsert =
    "INSERT INTO entries(path, digest, size, seen, mode, modified, created, accessed, observed, stamp)\n"
    "VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, ?8, ?9)\n"
    "ON CONFLICT(path) DO UPDATE SET digest = excluded.digest, size = excluded.size,\n"
    "seen = 1, mode = excluded.mode, dirty = 1, modified = excluded.modified,\n"
    "created = excluded.created, observed = excluded.observed, stamp = excluded.stamp,\n"
    "accessed = CASE WHEN excluded.accessed IS NULL OR excluded.accessed IS entries.observed\n"
    "THEN entries.accessed ELSE max(coalesce(entries.accessed,0), excluded.accessed) END";

// The row stays as it is (dirty included); only the access by someone else is taken in, as the upsert does.
constexpr std::string_view kKeep =
    "UPDATE entries SET seen = 1,\n"
    "accessed = CASE WHEN ?2 IS NULL OR ?2 IS observed THEN accessed ELSE max(coalesce(accessed,0), ?2) END\n"
    "WHERE path = ?1";

// Writes below this many run in place: a thread is not worth starting for a small subtree.
constexpr std::size_t kInline = 2048;
// Writes handed over at once, and the most that may wait for the thread.
constexpr std::size_t kHandOver = 256;
constexpr std::size_t kQueued = 8192;

using kw_base::sqlite::Result;

// `fresh`: the index had no rows when the walk began, so every row is new (a walk meets each path once).
Result<void> store(kw_base::sqlite::Connection& db, const IndexWrite& w, Counters& counters, bool fresh) {
  const Signature* sig = w.signature ? &*w.signature : nullptr;
  std::span<const std::uint8_t> digest;
  if (sig) digest = sig->digest;
  if (fresh) {
    ++counters.added;
  } else {
    auto q = db.prepare(kCompare);
    if (!q) return std::unexpected(q.error());
    q->bind(1, w.path);
    if (sig) q->bind_blob(2, digest);
    else q->bind(2, std::nullopt);
    auto row = q->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) ++counters.added;
    else if (q->i64(0) != 0) ++counters.unchanged;
    else ++counters.changed;
  }
  auto up = db.prepare(kUpsert);
  if (!up) return std::unexpected(up.error());
  up->bind(1, w.path);
  if (sig) up->bind_blob(2, digest);
  else up->bind(2, std::nullopt);
  up->bind(3, static_cast<std::int64_t>(sig ? sig->size : 0))
      .bind(4, sig ? sig->mode : std::optional<std::uint32_t>(w.mode))
      .bind(5, w.modified)
      .bind(6, w.created)
      .bind(7, w.accessed)
      .bind(8, sig ? sig->observed : std::nullopt)
      .bind(9, w.stamp.empty() ? std::nullopt : std::optional<std::string>(w.stamp));
  return up->run();
}

}  // namespace

IndexWriter::IndexWriter(kw_base::sqlite::Connection& db, Counters& counters) : db_(db), counters_(counters) {
  // A first scan writes every row anew: no row to compare with. Unknown (the query failed): compare each.
  auto any = db_.scalar("SELECT EXISTS(SELECT 1 FROM entries)");
  fresh_ = any && *any && **any == 0;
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
}

void IndexWriter::write(IndexWrite& w) {
  const auto t0 = std::chrono::steady_clock::now();
  std::expected<void, ScanError> r;
  switch (w.kind) {
    case IndexWrite::Kind::Store:
      if (auto s = store(db_, w, counters_, fresh_); !s) r = std::unexpected(ScanError::database(s.error()));
      break;
    case IndexWrite::Kind::Keep:
      if (auto s = db_.run(kKeep, w.path, w.accessed); !s) r = std::unexpected(ScanError::database(s.error()));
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
  database_ += std::chrono::steady_clock::now() - t0;
  if (!r) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = r.error();
  }
}

void IndexWriter::push(IndexWrite w) {
  if (!thread_.joinable()) {
    if (written_inline_ < kInline) {
      ++written_inline_;
      if (!failed()) write(w);
      return;
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      written_inline_ = 0;  // no thread to be had: go on in place
      if (!failed()) write(w);
      return;
    }
  }
  pending_.push_back(std::move(w));
  if (pending_.size() >= kHandOver) hand_over();
}

void IndexWriter::hand_over() {
  if (pending_.empty()) return;
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return queue_.size() < kQueued || stop_; });
  for (auto& w : pending_) queue_.push_back(std::move(w));
  pending_.clear();
  more_.notify_one();
}

void IndexWriter::run() {
  std::vector<IndexWrite> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    more_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    batch.swap(queue_);
    busy_ = true;
    room_.notify_all();
    lock.unlock();
    for (auto& w : batch) {
      if (failed()) break;
      write(w);
    }
    batch.clear();
    lock.lock();
    busy_ = false;
    room_.notify_all();
  }
}

bool IndexWriter::failed() const {
  std::lock_guard lock(mutex_);
  return error_.has_value();
}

std::expected<void, ScanError> IndexWriter::finish() {
  if (thread_.joinable()) {
    hand_over();
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace kw_engine::scan
