// The SMB backend's writing operations: staging through the client's pipelined upload, publishing by renaming the
// proven stage's own handle, and archiving by a server-side copy into a companion stage.
#include "storage/smb/client_error.hpp"
#include "storage/smb/share_backend.hpp"

namespace kw_storage::smb {

using detail::fail;
namespace blake3 = kw_base::blake3;
namespace smb2 = kw_platform::smb2;

namespace {

// Publishes SMB staging files, each verified by digest, its destination checked against its `previous`, then
// renamed; the messages of every step go out for all the moves together. One answer per move, in order, for a
// leading part of them: a refusal of the progress callback ends the answers there, and so does a step that could
// answer only a leading part of the moves it was asked for (the caller asks again for the rest).
std::vector<Result<void>> publish_stages(transfer::Share& share, std::span<const Move> moves,
                                         const Progress& progress) {
  std::vector<Result<void>> out(moves.size());
  std::vector<smb2::Unc> targets(moves.size());
  std::vector<std::size_t> valid;
  std::vector<std::string_view> stages;
  for (std::size_t i = 0; i < moves.size(); ++i) {
    auto target = share.path(moves[i].destination);
    if (!target) {
      out[i] = fail(target.error());
      continue;
    }
    targets[i] = std::move(*target);
    valid.push_back(i);
    stages.push_back(moves[i].stage);
  }
  // Opened with delete access: the rename goes through this very handle, so what was proven is what moves.
  auto opened = share.readers(stages, true);
  std::size_t answered = opened.size() < valid.size() ? valid[opened.size()] : moves.size();
  std::vector<std::optional<transfer::OpenFile>> files(moves.size());
  for (std::size_t k = 0; k < opened.size(); ++k) {
    const std::size_t i = valid[k];
    auto& staged = opened[k];
    if (!staged) {
      out[i] = fail(staged.error());
      continue;
    }
    if (!*staged) {
      out[i] = fail(TransferError::conflict());
      continue;
    }
    auto hashed = read_remote(**staged, {}, progress);
    if (!hashed) {
      out[i] = fail(hashed.error());
      if (hashed.error().is(TransferError::Kind::Cancelled)) {
        answered = i + 1;
        break;
      }
      continue;
    }
    if (!blake3::equal(*hashed, moves[i].digest)) {
      out[i] = fail(TransferError::checksum());
      continue;
    }
    files[i] = std::move(**staged);
  }
  opened.clear();  // the handles not taken over are closed
  std::vector<std::size_t> replacing;
  std::vector<std::string_view> destinations;
  for (std::size_t i = 0; i < answered; ++i) {
    if (files[i] && moves[i].previous) {
      replacing.push_back(i);
      destinations.push_back(moves[i].destination);
    }
  }
  if (!replacing.empty()) {
    auto there = share.digests(destinations);
    if (there.size() < replacing.size()) answered = replacing[there.size()];
    for (std::size_t k = 0; k < there.size(); ++k) {
      const std::size_t i = replacing[k];
      if (!there[k]) {
        out[i] = fail(there[k].error());
      } else if (!*there[k] || !blake3::equal(there[k]->value(), *moves[i].previous)) {
        out[i] = fail(TransferError::conflict());
      } else {
        continue;
      }
      files[i].reset();
    }
  }
  // The rename and the close of each travel in one message; the close runs whatever the rename's answer.
  std::vector<std::size_t> moving;
  std::vector<transfer::OpenFile*> handles;
  std::vector<std::vector<smb2::Step>> chains;
  for (std::size_t i = 0; i < answered; ++i) {
    if (!files[i]) continue;
    moving.push_back(i);
    handles.push_back(&*files[i]);
    chains.push_back({smb2::step::Rename{targets[i].folder, moves[i].previous.has_value()}, smb2::step::Close{}});
  }
  auto done = transfer::OpenFile::finish_all(handles, chains);
  if (done.chains.size() < moving.size()) {
    // The moves after the answered ones were not sent (or their answers were lost with the connection).
    const std::size_t first = moving[done.chains.size()];
    if (first > 0) {
      answered = first;
    } else {
      out[first] = fail(smb_error(*done.stopped));
      answered = 1;
    }
  }
  for (std::size_t k = 0; k < done.chains.size(); ++k) {
    const std::size_t i = moving[k];
    if (const auto& moved = done.chains[k][0]; !moved.ok()) {
      // Without a previous digest the destination must not exist, and the server refused to replace it.
      out[i] = smb2::is_status(*moved.error, smb2::STATUS_OBJECT_NAME_COLLISION) ? fail(TransferError::conflict())
                                                                                 : fail(smb_error(*moved.error));
    } else if (!done.chains[k][1].ok()) {
      out[i] = fail(smb_error(*done.chains[k][1].error));
    }
  }
  out.resize(answered);
  return out;
}

Result<void> publish_stage(transfer::Share& share, std::string_view stage, std::string_view destination,
                           const Digest& digest, const std::optional<Digest>& previous, const Progress& progress) {
  const Move one{stage, destination, digest, previous};
  return publish_stages(share, std::span(&one, 1), progress).front();
}

// Whether a source fits one message: it is then read and proven first, and created, written, flushed and closed in
// one message.
bool fits_one_message(const transfer::Share& share, const Source& source) {
  return source.limit() <= blake3::kReadChunk && source.limit() <= share.connection->connection.max_write_size();
}

// A small source whose read failed: the separate steps would have made the empty stage before the read failed.
Result<void> read_failed(transfer::Share& share, std::string_view path, std::error_code ec) {
  auto made = share.create_stage(path);
  if (!made) return fail(made.error());
  (void)made->close();
  return fail(TransferError::io_error(ec));
}

std::optional<Result<void>> stage_small(transfer::Share& share, std::string_view path, Source& source,
                                        const Digest& expected) {
  if (!fits_one_message(share, source)) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(source.limit()));
  auto n = source.read(bytes);
  if (!n) return read_failed(share, path, n.error());
  bytes.resize(*n);
  return share.write_stage(path, bytes, blake3::equal(blake3::hash(bytes), expected));
}

}  // namespace

Result<void> SmbBackend::stage(std::string_view path, Source& source, const Digest& expected,
                               const Progress& progress) {
  if (auto small = stage_small(*share_, path, source, expected)) return *small;
  auto file = share_->create_stage(path);
  if (!file) return fail(file.error());
  blake3::Hasher hasher;
  const std::uint64_t total = source.expected_size();
  std::uint64_t written = 0;
  std::optional<TransferError> stopped;
  // The client keeps several writes in flight across the whole file; the source is still read, hashed and
  // reported in 64 KiB blocks as it is handed over.
  auto fill = [&](std::span<std::uint8_t> out) -> std::optional<std::size_t> {
    std::size_t given = 0;
    while (given < out.size()) {
      auto piece = out.subspan(given, std::min(blake3::kReadChunk, out.size() - given));
      auto n = source.read(piece);
      if (!n) {
        stopped = TransferError::io_error(n.error());
        return std::nullopt;
      }
      if (*n == 0) break;
      hasher.update(piece.first(*n));
      given += *n;
      written += *n;
      // Never after the last, short block, and never with the total itself: the caller's "done" is the result.
      if (*n == blake3::kReadChunk && written < total && progress && !progress("upload", written, total)) {
        stopped = TransferError::cancelled();
        return std::nullopt;
      }
      if (*n < piece.size()) break;  // the end of the source
    }
    return given;
  };
  auto run = [&]() -> Result<void> {
    auto accepted = file->connection().upload(file->handle(), 0, fill);
    if (stopped) return fail(*stopped);
    if (!accepted) return fail(TransferError::io_error(io_code(accepted.error())));
    if (*accepted < written) return fail(TransferError::io_error(write_zero()));
    if (!blake3::equal(hasher.finalize(), expected)) return fail(TransferError::checksum());
    auto flushed = file->connection().flush(file->handle());
    if (!flushed) return fail(TransferError::io_error(io_code(flushed.error())));
    return {};
  };
  auto result = run();
  auto shut = file->close();
  if (!result) return result;
  if (!shut) return fail(smb_error(shut.error()));
  return {};
}

std::vector<Result<void>> SmbBackend::stage_many(std::span<const StageUpload> items, const Progress& progress) {
  std::vector<Result<void>> out;
  out.reserve(items.size());
  std::size_t i = 0;
  while (i < items.size()) {
    // A run of small sources: each read and proven, then all of them staged with their messages in flight.
    std::vector<std::vector<std::uint8_t>> contents;
    std::optional<std::error_code> unread;  // the read of the source that ends the run failed
    std::size_t end = i;
    for (; end < items.size() && fits_one_message(*share_, items[end].source); ++end) {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(items[end].source.limit()));
      auto n = items[end].source.read(bytes);
      if (!n) {
        unread = n.error();
        break;
      }
      bytes.resize(*n);
      contents.push_back(std::move(bytes));
    }
    if (end > i) {
      std::vector<transfer::Share::StageWrite> writes;
      writes.reserve(end - i);
      for (std::size_t k = i; k < end; ++k) {
        const auto& bytes = contents[k - i];
        writes.push_back({items[k].path, bytes, blake3::equal(blake3::hash(bytes), items[k].expected)});
      }
      // Their sources are read, so every one of them is answered here, in as many rounds as it takes (each
      // answers at least one).
      for (std::span<const transfer::Share::StageWrite> rest(writes); !rest.empty();) {
        auto written = share_->write_stages(rest);
        rest = rest.subspan(written.size());
        for (auto& w : written) out.push_back(std::move(w));
      }
      i = end;
      // A connection lost on the way: the caller asks again for the rest, which are not begun. The source that
      // ended the run was read (and failed), so it is answered here too.
      if (!share_->connection->connection.usable()) {
        if (unread) out.push_back(read_failed(*share_, items[i].path, *unread));
        return out;
      }
    }
    if (i == items.size()) break;
    out.push_back(unread ? read_failed(*share_, items[i].path, *unread)
                         : stage(items[i].path, items[i].source, items[i].expected, progress));
    ++i;
  }
  return out;
}

std::vector<Result<void>> SmbBackend::publish_many(std::span<const Move> moves, const Progress& progress) {
  return publish_stages(*share_, moves, progress);
}

Result<void> SmbBackend::publish(std::string_view stage, std::string_view destination, const Digest& digest,
                                 const std::optional<Digest>& previous, const Progress& progress) {
  return publish_stage(*share_, stage, destination, digest, previous, progress);
}

Result<void> SmbBackend::archive(std::string_view current, std::string_view companion, std::string_view history,
                                 const Digest& previous) {
  auto kept = share_->digest(history);
  if (!kept) return fail(kept.error());
  if (*kept) return blake3::equal(**kept, previous) ? Result<void>{} : fail(TransferError::conflict());
  auto from = share_->reader(current, false);
  if (!from) return fail(from.error());
  if (!*from) return fail(TransferError::conflict());
  auto to = share_->create_stage(companion);
  if (!to) return fail(to.error());
  auto copied = read_remote(
      **from,
      [&](std::span<const std::uint8_t> block, std::uint64_t offset) { return transfer::write_block(*to, block, offset); },
      {});
  Result<void> flushed;
  if (copied) {
    if (auto f = to->connection().flush(to->handle()); !f) flushed = fail(TransferError::io_error(io_code(f.error())));
  }
  auto shut_to = to->close();
  (void)(*from)->close();
  if (!copied) return fail(copied.error());
  if (!flushed) return flushed;
  if (!shut_to) return fail(smb_error(shut_to.error()));
  if (!blake3::equal(*copied, previous)) return fail(TransferError::conflict());
  return publish_stage(*share_, companion, history, previous, std::nullopt, {});
}

}  // namespace kw_storage::smb
