// Sftp's batches: many small files' requests in flight together on channel two. The server answers in the order
// asked, so every request of a batch goes out before its answers are read, except where a request needs an
// answer first (a read needs its file's handle): a batch of uploads or reads then costs two round trips and a
// batch of renames one, whatever the number of files. Each file's result means what its single call's would;
// a file the batch cannot settle the simple way is left to the single call (`SmallRead::Found::Alone`).
#include <deque>

#include "storage/direct/files/sftp_io.hpp"
#include "storage/direct/files/ssh.hpp"

namespace kw_storage::direct::files {
namespace {

// The bytes of the reads of a batch in flight at once: the answers stay within the channel's window.
constexpr std::uint64_t kReadBudget = kSftpInFlight * kSftpChunk;

// The ids a batch sent and still owes answers to. When the batch ends early (the connection failed), whatever
// still comes for them is dropped on arrival.
struct Owed {
  raw::RawSftp& raw;
  std::deque<std::uint32_t> ids;
  std::uint32_t ask() {
    ids.push_back(raw.id());
    return ids.back();
  }
  std::expected<raw::Packet, int> answer(std::uint32_t id) {
    std::erase(ids, id);
    return raw.answer(id);
  }
  // A handle nobody reads from again: closed without waiting.
  void close(const std::string& handle) {
    const auto id = raw.id();
    if (raw.send(raw::close_packet(id, handle))) raw.forget(id);
  }
  ~Owed() {
    for (auto id : ids) raw.forget(id);
  }
};

// A batch the session refused as a whole: every result is that failure.
template <class T>
Batch<T> refused(std::size_t n, const TransferError& e) {
  return Batch<T>{std::vector<Result<T>>(n, std::unexpected(e)), false};
}

// Every result from `from` on becomes the connection's failure.
template <class T>
Batch<T> broken_from(Batch<T> batch, std::size_t from) {
  for (std::size_t i = from; i < batch.results.size(); ++i) batch.results[i] = std::unexpected(TransferError::remote());
  batch.broken = true;
  return batch;
}

}  // namespace

Batch<void> Sftp::put_small(std::span<const SmallPut> items) {
  auto lock = lock_session();
  if (!lock) return refused<void>(items.size(), lock.error());
  Batch<void> batch{std::vector<Result<void>>(items.size()), false};
  raw::RawSftp& raw = *raw_;
  Owed owed{raw, {}};
  std::vector<std::uint32_t> opens;
  for (const auto& item : items) {
    opens.push_back(owed.ask());
    if (!raw.send(raw::open_packet(opens.back(), server_path(item.relative),
                                   raw::kOpenWrite | raw::kOpenCreate | raw::kOpenExclusive, 0644))) {
      return broken_from(std::move(batch), 0);
    }
  }
  // As each handle comes, the file's bytes and its close go out behind it.
  struct Sent {
    std::vector<std::uint32_t> writes;
    std::uint32_t close = 0;
  };
  std::vector<std::optional<Sent>> sent(items.size());
  std::vector<std::uint8_t> chunk(kSftpChunk);
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto opened = owed.answer(opens[i]);
    if (!opened) return broken_from(std::move(batch), 0);
    auto handle = raw::handle_of(*opened, opens[i]);
    if (!handle) {
      batch.results[i] = std::unexpected(TransferError::remote());
      continue;
    }
    Sent s;
    std::uint64_t offset = 0;
    bool fed = true;
    for (;;) {
      auto n = items[i].feed(chunk);
      if (!n) {
        batch.results[i] = std::unexpected(TransferError::io_error(n.error()));
        fed = false;
        break;
      }
      if (*n == 0) break;
      s.writes.push_back(owed.ask());
      if (!raw.send(raw::write_packet(s.writes.back(), *handle, offset, std::span(chunk).first(*n)))) {
        return broken_from(std::move(batch), 0);
      }
      offset += *n;
      if (*n < chunk.size()) break;
    }
    if (!fed) {
      owed.close(*handle);
      continue;
    }
    // The close counts, for the server may report a failed flush only there.
    s.close = owed.ask();
    if (!raw.send(raw::close_packet(s.close, *handle))) return broken_from(std::move(batch), 0);
    sent[i] = std::move(s);
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!sent[i]) continue;
    bool written = true;
    for (auto id : sent[i]->writes) {
      auto a = owed.answer(id);
      if (!a) return broken_from(std::move(batch), i);
      written = written && raw::status_code(*a, id) == raw::kOk;
    }
    auto closed = owed.answer(sent[i]->close);
    if (!closed) return broken_from(std::move(batch), i);
    if (!written || raw::status_code(*closed, sent[i]->close) != raw::kOk) {
      batch.results[i] = std::unexpected(io::failure());
    }
  }
  return batch;
}

Batch<SmallRead> Sftp::fetch_small(std::span<const std::string> relatives, bool likely_missing) {
  auto lock = lock_session();
  if (!lock) return refused<SmallRead>(relatives.size(), lock.error());
  Batch<SmallRead> batch{std::vector<Result<SmallRead>>(relatives.size()), false};
  raw::RawSftp& raw = *raw_;
  Owed owed{raw, {}};
  std::vector<std::size_t> looked;  // the items asked for what is there and a handle on it
  if (likely_missing) {
    // Where nothing is likely to be there, an lstat alone settles most paths; what is there after all is asked for
    // again below, with its handle in the same breath as for any other file.
    std::vector<std::uint32_t> stats;
    for (const auto& relative : relatives) {
      stats.push_back(owed.ask());
      if (!raw.send(raw::lstat_packet(stats.back(), server_path(relative)))) return broken_from(std::move(batch), 0);
    }
    for (std::size_t i = 0; i < relatives.size(); ++i) {
      auto stat = owed.answer(stats[i]);
      if (!stat) return broken_from(std::move(batch), 0);
      if (raw::attributes_of(*stat, stats[i])) {
        looked.push_back(i);
      } else if (raw::status_code(*stat, stats[i]) == raw::kNoSuchFile) {
        batch.results[i] = SmallRead{};
      } else {
        batch.results[i] = std::unexpected(TransferError::remote());
      }
    }
  } else {
    for (std::size_t i = 0; i < relatives.size(); ++i) looked.push_back(i);
  }
  // What is there (lstat: a link is not followed) and a handle on it, for every file at once.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;
  for (auto i : looked) {
    const auto path = server_path(relatives[i]);
    const auto stat_id = owed.ask(), open_id = owed.ask();
    asked.emplace_back(stat_id, open_id);
    if (!raw.send(raw::lstat_packet(stat_id, path)) || !raw.send(raw::open_packet(open_id, path, raw::kOpenRead, {}))) {
      return broken_from(std::move(batch), 0);
    }
  }
  // Then one read of the known size and one past it that should come back "end of file", with the close behind
  // them; a file that is shorter or longer than its size said is left to the single read.
  struct Reading {
    std::size_t item;
    std::uint64_t size;
    std::uint32_t data, tail;
  };
  std::deque<Reading> reading;
  std::uint64_t in_flight = 0;
  auto take = [&]() -> bool {
    const Reading r = reading.front();
    reading.pop_front();
    in_flight -= r.size;
    SmallRead got{SmallRead::Found::Whole, {}};
    if (r.size > 0) {
      auto a = owed.answer(r.data);
      if (!a) return false;
      auto data = raw::data_of(*a, r.data);
      if (data && data->size() == r.size) {
        got.bytes.assign(data->begin(), data->end());
      } else {
        got.found = SmallRead::Found::Alone;
      }
    }
    auto t = owed.answer(r.tail);
    if (!t) return false;
    if (raw::status_code(*t, r.tail) != raw::kEof) got.found = SmallRead::Found::Alone;
    if (got.found == SmallRead::Found::Alone) got.bytes.clear();
    batch.results[r.item] = std::move(got);
    return true;
  };
  for (std::size_t k = 0; k < looked.size(); ++k) {
    const std::size_t i = looked[k];
    const auto [stat_id, open_id] = asked[k];
    auto stat = owed.answer(stat_id);
    if (!stat) return broken_from(std::move(batch), reading.empty() ? i : reading.front().item);
    auto opened = owed.answer(open_id);
    if (!opened) return broken_from(std::move(batch), reading.empty() ? i : reading.front().item);
    auto handle = raw::handle_of(*opened, open_id);
    auto attrs = raw::attributes_of(*stat, stat_id);
    auto settled = [&](Result<SmallRead> r) {
      if (handle) owed.close(*handle);
      batch.results[i] = std::move(r);
    };
    if (!attrs) {
      if (raw::status_code(*stat, stat_id) == raw::kNoSuchFile) {
        settled(SmallRead{});
      } else {
        settled(std::unexpected(TransferError::remote()));
      }
      continue;
    }
    if (!attrs->permissions || (*attrs->permissions & io::kTypeMask) != io::kRegular) {
      settled(std::unexpected(TransferError::conflict()));
      continue;
    }
    if (!handle) {
      settled(std::unexpected(TransferError::remote()));
      continue;
    }
    if (!attrs->size || *attrs->size > kSftpChunk) {
      settled(SmallRead{SmallRead::Found::Alone, {}});
      continue;
    }
    while (!reading.empty() && in_flight + *attrs->size > kReadBudget) {
      // `take` drops the read it waits for from the queue: the one that failed is the one that was in front.
      const std::size_t from = reading.front().item;
      if (!take()) return broken_from(std::move(batch), from);
    }
    Reading r{i, *attrs->size, 0, 0};
    if (r.size > 0) {
      r.data = owed.ask();
      if (!raw.send(raw::read_packet(r.data, *handle, 0, static_cast<std::uint32_t>(r.size)))) {
        return broken_from(std::move(batch), reading.empty() ? i : reading.front().item);
      }
    }
    r.tail = owed.ask();
    if (!raw.send(raw::read_packet(r.tail, *handle, r.size, kSftpTailRead))) {
      return broken_from(std::move(batch), reading.empty() ? i : reading.front().item);
    }
    owed.close(*handle);
    reading.push_back(r);
    in_flight += r.size;
  }
  while (!reading.empty()) {
    const std::size_t from = reading.front().item;
    if (!take()) return broken_from(std::move(batch), from);
  }
  return batch;
}

Batch<void> Sftp::rename_many(std::span<const Rename> items) {
  auto lock = lock_session();
  if (!lock) return refused<void>(items.size(), lock.error());
  Batch<void> batch{std::vector<Result<void>>(items.size()), false};
  raw::RawSftp& raw = *raw_;
  Owed owed{raw, {}};
  std::vector<std::uint32_t> ids;
  for (const auto& item : items) {
    ids.push_back(owed.ask());
    const auto a = server_path(item.from), b = server_path(item.to);
    // Without replacing, version 3's plain rename, which refuses an existing destination.
    if (!raw.send(item.replace ? raw::posix_rename_packet(ids.back(), a, b) : raw::rename_packet(ids.back(), a, b))) {
      return broken_from(std::move(batch), 0);
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto a = owed.answer(ids[i]);
    if (!a) return broken_from(std::move(batch), i);
    if (!raw::status_ok(*a, ids[i])) batch.results[i] = std::unexpected(TransferError::remote());
  }
  return batch;
}

}  // namespace kw_storage::direct::files
