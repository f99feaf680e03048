// The four operations through which a backup changes a target: staging, publishing, archiving and permissions.
// Each proves by digest what the target holds before it reports success.
#include "storage/smb/client_error.hpp"
#include "storage/share/detail.hpp"

namespace kw_storage {

using detail::closed;
using detail::fail;
namespace blake3 = kw_base::blake3;
namespace transfer = smb::transfer;
using namespace kw_protocol;

namespace {

// Hashes the source while it is being uploaded, so the digest compared at the end covers the bytes
// read here. The stored file itself is read back later, when smb_publish proves it before the
// rename.
Result<void> smb_stage(transfer::Share& share, std::string_view stage, Source& source, const Digest& expected,
                       const Progress& progress) {
  auto file = share.create_stage(stage);
  if (!file) return fail(file.error());
  blake3::Hasher hasher;
  const std::uint64_t total = source.expected_size();
  std::uint64_t written = 0;
  // The fill callback can only answer with a count or nullopt, so the reason for stopping is kept
  // here for run() to report.
  std::optional<TransferError> stopped;
  // The client keeps several writes in flight across the whole file; the source is still read, hashed and
  // reported in 64 KiB blocks as it is handed over.
  auto fill = [&](std::span<std::uint8_t> out) -> std::optional<std::size_t> {
    std::size_t given = 0;
    // Fills the client's buffer in blocks of at most 64 KiB: a buffer of 150000 bytes asks the
    // source for 65536, 65536 and then 18928 bytes.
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
      // Leaves only the loop: the bytes gathered so far are still returned, and they are already
      // counted and hashed.
      if (*n < piece.size()) break;  // the end of the source
    }
    return given;
  };
  // Kept as a lambda so that each early return inside it still passes through the close below.
  auto run = [&]() -> Result<void> {
    auto accepted = file->connection().upload(file->handle(), 0, fill);
    // Looked at before the upload's own result, so a cancellation or a failed source read is
    // reported as itself and not as whatever the client made of the aborted upload.
    if (stopped) return fail(*stopped);
    if (!accepted) return fail(TransferError::io_error(smb::io_code(accepted.error())));
    // An upload can return without an error and still have stored less than the source gave; that
    // counts as a failed write.
    if (*accepted < written) return fail(TransferError::io_error(smb::write_zero()));
    // finalize() is valid here because fill has finished: all the bytes read from the source have
    // gone through the hasher by now.
    if (!blake3::equal(hasher.finalize(), expected)) return fail(TransferError::checksum());
    auto flushed = file->connection().flush(file->handle());
    if (!flushed) return fail(TransferError::io_error(smb::io_code(flushed.error())));
    return {};
  };
  auto result = run();
  // The handle is closed whether or not the upload worked. An error from run() takes precedence,
  // and a failed close still turns a good upload into a failure.
  auto shut = file->close();
  if (!result) return result;
  if (!shut) return fail(smb::smb_error(shut.error()));
  return {};
}

// Hashes a local file from its start; it is rewound again afterwards.
Result<Digest> hash_local(LocalFile& f) {
  // Callers come here straight after writing the file, when its position is at the end; without
  // the rewind the loop would read nothing and yield the digest of empty input.
  if (auto r = f.rewind(); !r) return fail(TransferError::io_error(r.error()));
  std::vector<std::uint8_t> buffer(blake3::kReadChunk);
  blake3::Hasher hasher;
  for (;;) {
    auto n = f.read_full(buffer);
    if (!n) return fail(TransferError::io_error(n.error()));
    if (*n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer).first(*n));
  }
  if (auto r = f.rewind(); !r) return fail(TransferError::io_error(r.error()));
  return hasher.finalize();
}

// Uploads a local copy whose digest was proven to a staging path, replacing what an earlier attempt left there.
Result<void> put_stage(direct::Direct& d, std::string_view stage, LocalFile& copy) {
  // A discard that fails ends the attempt before anything is uploaded.
  if (auto r = d.discard(stage); !r) return r;
  return d.put(stage, copy, std::nullopt);
}

}  // namespace

namespace detail {

// Spools the source into a local temporary file first, because the digest has to be known before
// the target is touched. A failed read, a full local disk or a wrong digest therefore leaves the
// target as it was, including a stage from an earlier attempt.
Result<void> direct_stage(direct::Direct& d, std::string_view stage, Source& source, const Digest& expected) {
  auto temp = LocalFile::temporary();
  if (!temp) return fail(TransferError::io_error(temp.error()));
  std::vector<std::uint8_t> buffer(blake3::kReadChunk);
  for (;;) {
    auto n = source.read(buffer);
    if (!n) return fail(TransferError::io_error(n.error()));
    // A read of zero bytes is the end. An empty source gives an empty file, which is still hashed
    // and compared like any other.
    if (*n == 0) break;
    if (auto w = temp->write_all(std::span<const std::uint8_t>(buffer).first(*n)); !w) {
      return fail(TransferError::io_error(w.error()));
    }
  }
  // What is hashed is the copy on disk, the very bytes the upload then sends.
  auto hashed = hash_local(*temp);
  if (!hashed) return fail(hashed.error());
  if (!blake3::equal(*hashed, expected)) return fail(TransferError::checksum());
  return put_stage(d, stage, *temp);
}

}  // namespace detail

Result<void> Share::stage_with_progress(std::string_view stage, Source source, const Digest& expected,
                                        const Progress& progress) {
  // The path is checked before the backend is chosen, so a bad stage path gives "invalid" even on
  // a closed share. After that the first accessor that returns a backend decides the route, and a
  // share with none is reported as closed. Progress is passed on for SMB alone.
  if (!detail::valid_stage(stage)) return fail(TransferError::invalid());
  if (auto* s = smb()) return smb_stage(*s, stage, source, expected, progress);
  if (auto* s = server()) return detail::server_stage(*s, stage, source, expected);
  if (auto* d = direct()) return detail::direct_stage(*d, stage, source, expected);
  return fail(closed());
}

Result<void> Share::stage(std::string_view stage, std::span<const std::uint8_t> bytes, const Digest& expected) {
  // The empty Progress is allowed: smb_stage tests it before calling it.
  return stage_with_progress(stage, Source::bytes(bytes), expected, {});
}

Result<void> Share::publish_with_progress(std::string_view stage, std::string_view destination, const Digest& digest,
                                          const std::optional<Digest>& previous, const Progress& progress) {
  // Both paths are checked up front, and the stage must satisfy the staging rule, so an ordinary
  // stored file cannot be passed as the source of the move.
  if (!detail::valid_stage(stage) || !detail::valid_path(destination)) return fail(TransferError::invalid());
  if (auto* s = smb()) return detail::smb_publish(*s, stage, destination, digest, previous, progress);
  if (auto* s = server()) {
    std::optional<std::string> before;
    // Stays empty when there is no previous digest, so the request carries the same distinction as
    // the parameter: replace that known version, or expect none.
    if (previous) before = detail::hex(*previous);
    auto got = s->call(std::string(stage), action::Publish{std::string(destination), detail::hex(digest), before});
    if (!got) return fail(got.error());
    auto* file = std::get_if<receipt::File>(&*got);
    // The server has to answer with a file receipt naming the digest that was asked for; another
    // kind of receipt is treated like a wrong digest.
    if (file == nullptr || file->digest != detail::hex(digest)) return fail(TransferError::checksum());
    return {};
  }
  if (auto* d = direct()) return d->publish(stage, destination, digest, previous);
  return fail(closed());
}

Result<void> Share::publish(std::string_view stage, std::string_view destination, const Digest& digest,
                            const std::optional<Digest>& previous) {
  return publish_with_progress(stage, destination, digest, previous, {});
}

// Keeps the current copy as a history version: it is copied to the companion path, proven against
// `previous`, and then published under the history name. The current file is only read on the SMB
// and direct routes, so a failure there leaves it in place. The device server gets the whole job
// as one request.
Result<void> Share::archive(std::string_view current, std::string_view companion, std::string_view history,
                            const Digest& previous) {
  if (!detail::valid_path(current) || !detail::valid_path(companion) || !detail::valid_path(history)) {
    return fail(TransferError::invalid());
  }
  if (auto* s = server()) {
    return s->expect(std::string(current), action::Archive{std::string(history), detail::hex(previous)},
                     receipt::Ok{});
  }
  if (auto* s = smb()) {
    auto kept = s->digest(history);
    if (!kept) return fail(kept.error());
    // A history file that already has the right content means an earlier run got this far, so
    // repeating the call succeeds without copying. Different content is a conflict and is not
    // overwritten.
    if (*kept) return blake3::equal(**kept, previous) ? Result<void>{} : fail(TransferError::conflict());
    auto from = s->reader(current, false);
    if (!from) return fail(from.error());
    if (!*from) return fail(TransferError::conflict());
    auto to = s->create_stage(companion);
    if (!to) return fail(to.error());
    // One pass does both jobs: each block read from the current copy is written to the companion
    // at the same offset, and the digest that comes back is that of the blocks read.
    auto copied = detail::read_remote(
        **from, [&](std::span<const std::uint8_t> block, std::uint64_t offset) { return transfer::write_block(*to, block, offset); },
        {});
    Result<void> flushed;
    if (copied) {
      if (auto f = to->connection().flush(to->handle()); !f) flushed = fail(TransferError::io_error(smb::io_code(f.error())));
    }
    // Both handles are closed before any result is examined, so the error returns below leave none
    // open, and smb_publish can then open the companion itself.
    auto shut_to = to->close();
    (void)(*from)->close();
    if (!copied) return fail(copied.error());
    if (!flushed) return flushed;
    if (!shut_to) return fail(smb::smb_error(shut_to.error()));
    // Checked after the copy because the digest is known only then. On a mismatch the companion
    // has been written but nothing appears under the history name.
    if (!blake3::equal(*copied, previous)) return fail(TransferError::conflict());
    // Reads the companion back, which proves what was written and not just what was read. Passing
    // no previous digest means history must still be absent: a file that appeared there since the
    // check above makes the rename collide and gives a conflict.
    return detail::smb_publish(*s, companion, history, previous, std::nullopt, {});
  }
  if (auto* d = direct()) {
    // The same order as for SMB, with the copy going through a local temporary file: fetched,
    // hashed, uploaded to the companion, then published.
    auto kept = d->digest(history);
    if (!kept) return fail(kept.error());
    if (*kept) return blake3::equal(**kept, previous) ? Result<void>{} : fail(TransferError::conflict());
    auto temp = LocalFile::temporary();
    if (!temp) return fail(TransferError::io_error(temp.error()));
    auto fetched = d->fetch(current, *temp);
    if (!fetched) return fail(fetched.error());
    if (!*fetched) return fail(TransferError::conflict());
    // A current copy that is not the version the index knows is the target's state, not a failed transfer.
    auto hashed = hash_local(*temp);
    if (!hashed) return fail(hashed.error());
    if (!blake3::equal(*hashed, previous)) return fail(TransferError::conflict());
    // hash_local left the file rewound, so the bytes just proven are the ones handed to the
    // upload.
    if (auto r = put_stage(*d, companion, *temp); !r) return r;
    return d->publish(companion, history, previous, std::nullopt);
  }
  return fail(closed());
}

Result<void> Share::permissions(std::string_view path, const Digest& digest, std::uint32_t mode) {
  if (!detail::valid_path(path)) return fail(TransferError::invalid());
  if (auto* s = server()) {
    return s->expect(std::string(path), action::Permissions{detail::hex(digest), mode}, receipt::Ok{});
  }
  // Only the device server keeps permission bits; the other kinds have nothing to record them in.
  if (smb() == nullptr && direct() == nullptr) return fail(closed());
  // Reports success without contacting the target, so callers need not ask which kind they are
  // writing to; digest and mode are ignored here.
  return {};
}

}  // namespace kw_storage
