// The SMB backend's writing operations: staging through the client's pipelined upload, publishing by renaming the
// proven stage's own handle, and archiving by a server-side copy into a companion stage.
#include "storage/smb/client_error.hpp"
#include "storage/smb/share_backend.hpp"

namespace kw_storage::smb {

using detail::fail;
namespace blake3 = kw_base::blake3;
namespace smb2 = kw_platform::smb2;

namespace {

// Publishes an SMB staging file: verified by digest, destination checked against `previous`, then renamed.
Result<void> publish_stage(transfer::Share& share, std::string_view stage, std::string_view destination,
                           const Digest& digest, const std::optional<Digest>& previous, const Progress& progress) {
  auto target = share.path(destination);
  if (!target) return fail(target.error());
  // Opened with delete access: the rename goes through this very handle, so what was proven is what moves.
  auto staged = share.reader(stage, true);
  if (!staged) return fail(staged.error());
  if (!*staged) return fail(TransferError::conflict());
  transfer::OpenFile& file = **staged;
  auto hashed = read_remote(file, {}, progress);
  if (!hashed) return fail(hashed.error());
  if (!blake3::equal(*hashed, digest)) return fail(TransferError::checksum());
  if (previous) {
    auto there = share.digest(destination);
    if (!there) return fail(there.error());
    if (!*there || !blake3::equal(**there, *previous)) return fail(TransferError::conflict());
  }
  // The rename and the close travel in one message; the close runs whatever the rename's answer.
  smb2::Step steps[] = {smb2::step::Rename{target->folder, previous.has_value()}, smb2::step::Close{}};
  auto done = file.finish(steps);
  if (!done) return fail(smb_error(done.error()));
  if (const auto& moved = (*done)[0]; !moved.ok()) {
    // Without a previous digest the destination must not exist, and the server refused to replace it.
    if (smb2::is_status(*moved.error, smb2::STATUS_OBJECT_NAME_COLLISION)) return fail(TransferError::conflict());
    return fail(smb_error(*moved.error));
  }
  if (!(*done)[1].ok()) return fail(smb_error(*(*done)[1].error));
  return {};
}

// A source that fits one block is read and proven first, then created, written, flushed and closed in one message.
std::optional<Result<void>> stage_small(transfer::Share& share, std::string_view path, Source& source,
                                        const Digest& expected) {
  const std::uint64_t limit = source.limit();
  if (limit > blake3::kReadChunk || limit > share.connection->connection.max_write_size()) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(limit));
  auto n = source.read(bytes);
  if (!n) {
    // The separate steps would have made the empty stage before the first read failed.
    auto made = share.create_stage(path);
    if (!made) return fail(made.error());
    (void)made->close();
    return fail(TransferError::io_error(n.error()));
  }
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

Result<void> SmbBackend::stage_batch(std::span<const StageItem> items) {
  // The caller read each content whole and proved it against its file's digest: each stage is flushed. Their
  // messages go out together, each stage still answered on its own; the first refusal is the batch's answer, once
  // every stage sent was answered (no handle stays open).
  std::vector<transfer::Share::StageWrite> stages;
  stages.reserve(items.size());
  for (const auto& item : items) stages.push_back({item.path, item.content, true});
  auto written = share_->write_stages(stages);
  if (!written) return fail(written.error());
  for (auto& w : *written)
    if (!w) return w;
  return {};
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
