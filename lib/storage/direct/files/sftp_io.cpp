// Sftp's file transfers, on channel two with their requests in flight together: the kind of a file and its
// handle are asked for at once, the reads up to a file's known size go out before the first answer is read, the
// writes of an upload go out with its close, and the close of a read handle is not waited for. A small file
// costs two round trips to upload and three to read back, where one per request cost three and five.
#include <deque>
#include <optional>

#include "storage/direct/files/sftp_io.hpp"
#include "storage/direct/files/ssh.hpp"

namespace kw_storage::direct::files {
namespace {

using io::kRegular;
using io::kTypeMask;
TransferError io_failure() { return io::failure(); }

// One request in flight and what it asked for.
struct Asked {
  std::uint32_t id;
  std::uint64_t offset;
  std::uint32_t length;
};

// Whatever way a transfer ends, the answers still in flight are dropped when they arrive and an open handle is
// closed without waiting: nothing that follows depends on either (an upload waits for its own close itself).
struct InFlight {
  raw::RawSftp& raw;
  std::optional<std::string> handle;
  std::deque<Asked> asked;
  ~InFlight() {
    for (const auto& a : asked) raw.forget(a.id);
    if (!handle) return;
    const auto id = raw.id();
    if (raw.send(raw::close_packet(id, *handle))) raw.forget(id);
  }
};

}  // namespace

Result<void> Sftp::put(std::string_view relative, LocalFile& source) {
  return put(relative, [&](std::span<std::uint8_t> out) { return source.read_full(out); });
}

Result<void> Sftp::put(std::string_view relative, const Feed& feed) {
  auto lock = lock_session();
  if (!lock) return std::unexpected(lock.error());
  const auto path = server_path(relative);
  raw::RawSftp& raw = *raw_;
  const auto open_id = raw.id();
  if (!raw.send(raw::open_packet(open_id, path, raw::kOpenWrite | raw::kOpenCreate | raw::kOpenExclusive, 0644))) {
    return std::unexpected(TransferError::remote());
  }
  auto opened = raw.answer(open_id);
  if (!opened) return std::unexpected(TransferError::remote());
  InFlight flight{raw, raw::handle_of(*opened, open_id), {}};
  if (!flight.handle) return std::unexpected(TransferError::remote());

  // Each answer is awaited only once the window is full, so the writes go out back to back.
  auto settle_oldest = [&]() -> Result<void> {
    const auto id = flight.asked.front().id;
    flight.asked.pop_front();
    auto a = raw.answer(id);
    if (!a || raw::status_code(*a, id) != raw::kOk) return std::unexpected(io_failure());
    return {};
  };
  std::vector<std::uint8_t> chunk(kSftpChunk);
  std::uint64_t offset = 0;
  for (;;) {
    auto n = feed(chunk);
    if (!n) return std::unexpected(TransferError::io_error(n.error()));
    if (*n == 0) break;
    const auto id = raw.id();
    if (!raw.send(raw::write_packet(id, *flight.handle, offset, std::span(chunk).first(*n)))) {
      return std::unexpected(io_failure());
    }
    flight.asked.push_back({id, offset, static_cast<std::uint32_t>(*n)});
    offset += *n;
    if (flight.asked.size() >= kSftpInFlight) {
      if (auto r = settle_oldest(); !r) return r;
    }
    if (*n < chunk.size()) break;
  }
  // The close goes out behind the last writes; it counts, for the server may report a failed flush only here.
  const auto close_id = raw.id();
  if (!raw.send(raw::close_packet(close_id, *flight.handle))) return std::unexpected(io_failure());
  flight.handle.reset();
  while (!flight.asked.empty()) {
    if (auto r = settle_oldest(); !r) {
      raw.forget(close_id);
      return r;
    }
  }
  auto closed = raw.answer(close_id);
  if (!closed || raw::status_code(*closed, close_id) != raw::kOk) return std::unexpected(io_failure());
  return {};
}

Result<std::optional<ETag>> Sftp::fetch(std::string_view relative, const Sink& sink) {
  auto lock = lock_session();
  if (!lock) return std::unexpected(lock.error());
  const auto path = server_path(relative);
  raw::RawSftp& raw = *raw_;
  // What is there (lstat: a link is not followed) and a handle on it, in one round trip. What is not a file is
  // refused on the lstat's word; the handle on it is closed unread.
  const auto stat_id = raw.id(), open_id = raw.id();
  if (!raw.send(raw::lstat_packet(stat_id, path)) || !raw.send(raw::open_packet(open_id, path, raw::kOpenRead, {}))) {
    return std::unexpected(TransferError::remote());
  }
  auto stat = raw.answer(stat_id);
  if (!stat) return std::unexpected(TransferError::remote());
  auto opened = raw.answer(open_id);
  if (!opened) return std::unexpected(TransferError::remote());
  InFlight flight{raw, raw::handle_of(*opened, open_id), {}};
  auto attrs = raw::attributes_of(*stat, stat_id);
  if (!attrs) {
    if (raw::status_code(*stat, stat_id) == raw::kNoSuchFile) return std::optional<ETag>{};
    return std::unexpected(TransferError::remote());
  }
  if (!attrs->permissions || (*attrs->permissions & kTypeMask) != kRegular) {
    return std::unexpected(TransferError::conflict());
  }
  if (!flight.handle) return std::unexpected(TransferError::remote());

  // Reads up to the known size in chunks, all in flight together; then, once their data is in, one past the
  // size that should come back "end of file" (sent after the data was taken, so a file that grew meanwhile is
  // read whole, one read at a time past the size). Answers come in the order asked; a short one (the file
  // changed under the read) makes the reads after it worthless, so they are dropped and the reading goes on
  // from where the data ended.
  const std::optional<std::uint64_t> size = attrs->size;
  std::uint64_t next = 0, got = 0;
  auto ask = [&]() -> bool {
    while (flight.asked.size() < kSftpInFlight) {
      const bool past = !size || next >= *size;
      if (past && !flight.asked.empty()) return true;
      // Without a size from the server every read is past it: whole chunks then, one at a time.
      const std::uint64_t length =
          !size ? kSftpChunk : past ? kSftpTailRead : std::min<std::uint64_t>(kSftpChunk, *size - next);
      const auto id = raw.id();
      if (!raw.send(raw::read_packet(id, *flight.handle, next, static_cast<std::uint32_t>(length)))) return false;
      flight.asked.push_back({id, next, static_cast<std::uint32_t>(length)});
      next += length;
      if (past) return true;
    }
    return true;
  };
  for (;;) {
    if (!ask()) return std::unexpected(io_failure());
    const Asked a = flight.asked.front();
    flight.asked.pop_front();
    auto answer = raw.answer(a.id);
    if (!answer) return std::unexpected(io_failure());
    if (a.offset != got) return std::unexpected(io_failure());
    if (raw::status_code(*answer, a.id) == raw::kEof) break;
    auto data = raw::data_of(*answer, a.id);
    if (!data || data->size() > a.length || data->empty()) return std::unexpected(io_failure());
    got += data->size();
    if (auto w = sink(*data); !w) return std::unexpected(TransferError::io_error(w.error()));
    if (data->size() < a.length) {
      for (const auto& later : flight.asked) {
        auto dropped = raw.answer(later.id);
        if (!dropped) return std::unexpected(io_failure());
      }
      flight.asked.clear();
      next = got;
    }
  }
  return std::optional<ETag>{ETag{}};
}

}  // namespace kw_storage::direct::files
