#pragma once
// The walk's writes to the index, on one thread. A long walk hands them to a thread of their own, so that the
// statements run while the walk examines the next entries; a short one runs them in place. Writes keep their
// traversal order, except that a first scan's rows (an index without rows) are inserted sorted by path in each
// batch, several to a statement, with the table's secondary indexes built once at the end: all within the walk's
// transaction.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite.hpp"
#include "engine/error.hpp"
#include "engine/scan/digest.hpp"
#include "engine/scan/progress.hpp"

namespace kw_engine::scan {

struct IndexWrite {
  // Keep: a row whose stamp vouches for it, seen again without being read.
  enum class Kind { Store, Keep, Skip, Mount };
  Kind kind = Kind::Store;
  std::string path;              // relative
  std::string text;              // Skip: the code; Mount: the identity
  std::uint32_t mode = 0;        // Store: the row's values
  std::optional<std::int64_t> modified, created, accessed;
  std::optional<Signature> signature;  // Store: absent for a folder
  std::string stamp;                   // Store: recorded with the row (empty: none)
};

class IndexWriter {
 public:
  // `counters` receives added, changed and unchanged; nothing else is touched while the writer lives.
  IndexWriter(kw_base::sqlite::Connection& db, Counters& counters);
  ~IndexWriter();  // abandons what was not written; the caller rolls the transaction back
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  void push(IndexWrite w);
  // True once a write failed; the walk may stop early.
  bool failed() const;
  // Waits until everything pushed was written; the first failure.
  std::expected<void, ScanError> finish();
  // Time spent in statements so far (complete after finish()).
  std::chrono::nanoseconds database() const { return database_; }

 private:
  void run();
  void write(IndexWrite& w);
  void write_timed(IndexWrite& w);  // write() with its time added to database_
  void note_failure(const ScanError& e);
  void write_batch(std::vector<std::vector<IndexWrite>>& batch);
  void hand_over();
  std::expected<void, ScanError> restore_indexes();

  // The row statements, prepared once for the writer's life (a walk runs them hundreds of thousands of times).
  struct Statements;
  std::unique_ptr<Statements> statements_;

  kw_base::sqlite::Connection& db_;
  Counters& counters_;
  std::chrono::nanoseconds database_{0};
  bool fresh_ = false;  // the index had no rows when the walk began
  std::vector<std::string> dropped_;  // a fresh index's secondary indexes on entries, to be built at the end
  std::size_t written_inline_ = 0;
  std::vector<IndexWrite> pending_;  // not yet handed to the thread

  mutable std::mutex mutex_;
  std::condition_variable more_, room_;
  std::vector<std::vector<IndexWrite>> queue_;  // handed over, in order
  std::size_t queued_ = 0;                       // writes in queue_
  bool busy_ = false, stop_ = false;
  std::optional<ScanError> error_;
  std::atomic<bool> failed_{false};  // error_ is set: read without the lock, once per write
  std::thread thread_;
};

}  // namespace kw_engine::scan
