#pragma once
// The walk of a source folder into the scan tables, and the batching walker of the source inspection.
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/sqlite.hpp"
#include "engine/error.hpp"
#include "engine/scan/progress.hpp"
#include "engine/scan/readers.hpp"
#include "engine/scan/traversal.hpp"

namespace kw_engine::scan {

// A traversal plus a buffer of already examined entries, handed out in traversal order. A regular file starts a
// batch of up to 64 items that ends after the first item that is an error or not a regular file; a batch of 8 or
// more is examined on READERS.
template <class R>
class SourceWalk {
 public:
  struct Checked {
    TraversalEntry entry;
    R result;
  };
  using Item = std::variant<Checked, TraversalError>;
  using Check = std::function<R(const TraversalEntry&)>;

  static constexpr std::size_t kBatch = 64;
  static constexpr std::size_t kPoolFrom = 8;

  explicit SourceWalk(Traversal traversal, Readers* pool = Readers::get())
      : traversal_(std::move(traversal)), pool_(pool) {}

  Traversal& traversal() { return traversal_; }

  std::optional<Item> next_checked(const Check& check) {
    if (!buffer_.empty()) return pop();
    auto first = traversal_.next();
    if (!first) return std::nullopt;
    if (auto* err = std::get_if<TraversalError>(&*first)) return Item(std::move(*err));
    auto& entry = std::get<TraversalEntry>(*first);
    if (entry.type != EntryType::Regular) {
      R r = check(entry);
      return Item(Checked{std::move(entry), std::move(r)});
    }
    std::vector<TraversalItem> batch;
    batch.push_back(std::move(*first));
    while (batch.size() < kBatch) {
      auto item = traversal_.next();
      if (!item) break;
      const auto* e = std::get_if<TraversalEntry>(&*item);
      const bool last = !e || e->type != EntryType::Regular;
      batch.push_back(std::move(*item));
      if (last) break;
    }
    std::vector<std::optional<R>> results(batch.size());
    auto examine = [&](std::size_t i) {
      if (auto* e = std::get_if<TraversalEntry>(&batch[i])) results[i].emplace(check(*e));
    };
    if (pool_ && batch.size() >= kPoolFrom) {
      pool_->run(batch.size(), examine);
    } else {
      for (std::size_t i = 0; i < batch.size(); ++i) examine(i);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (auto* e = std::get_if<TraversalEntry>(&batch[i]))
        buffer_.push_back(Item(Checked{std::move(*e), std::move(*results[i])}));
      else
        buffer_.push_back(Item(std::move(std::get<TraversalError>(batch[i]))));
    }
    return pop();
  }

 private:
  Item pop() {
    Item item = std::move(buffer_.front());
    buffer_.pop_front();
    return item;
  }

  Traversal traversal_;
  Readers* pool_;
  std::deque<Item> buffer_;
};

// Takes `start` (the root, or a folder or file below it) into the scan tables; `replayable` is cleared when the
// change journal cannot be trusted for what the walk met. Entries are examined and digested on READERS well ahead
// of the one being written (large files each on a reader of their own, their progress reported chunk by chunk in
// order), and the index is written in traversal order by one thread. With `known`, an entry whose row was recorded
// with its present stamp is neither read nor marked changed (its row keeps its `dirty`); the readers share it, as
// a walk that ends early returns before the last of them has finished. The source is read, and the time taken,
// through `env`.
class Stamps;
std::expected<void, ScanError> walk(kw_base::sqlite::Connection& db, const std::filesystem::path& root,
                                    const std::filesystem::path& start, Counters& counters, bool& replayable,
                                    ScanProgress& progress, std::shared_ptr<const Stamps> known = nullptr,
                                    kw_base::Env& env = kw_base::Env::real());

}  // namespace kw_engine::scan
