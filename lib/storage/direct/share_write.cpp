// The URL targets' writing operations: staging (SFTP: straight from the source, hashed as it is sent; the others
// through a local copy whose digest is proven before it is sent) and archiving through such a copy, publishing
// through `Direct::publish`.
#include "storage/direct/share_backend.hpp"

namespace kw_storage::direct {

using detail::fail;
namespace blake3 = kw_base::blake3;

namespace {

// Hashes a local file from its start; it is left rewound, ready to be uploaded.
Result<Digest> hash_local(LocalFile& f) {
  auto held = blake3::hash_fd(f.fd());
  if (!held) return fail(TransferError::io_error(held.error()));
  if (auto r = f.rewind(); !r) return fail(TransferError::io_error(r.error()));
  return held->digest;
}

// Uploads a local copy whose digest was proven to a staging path, replacing what an earlier attempt left there.
Result<void> put_stage(Direct& d, std::string_view stage, LocalFile& copy) {
  // An HTTP store (If-None-Match: *) and an FTP server (after its existence test) create the stage only where
  // nothing is, and say "conflict" otherwise. A refusal most likely met a stage an interrupted attempt left, which
  // is removed (and proven gone) before the one retry. Asking first would cost every upload a request. SFTP's
  // exclusive create does not tell such a refusal from others, so there the leftover is removed first.
  const bool sftp = d.files() != nullptr && d.files()->is_sftp();
  if (!sftp) {
    auto up = d.put(stage, copy, std::nullopt);
    if (up || !up.error().is(TransferError::Kind::Conflict)) return up;
  }
  if (auto r = d.discard(stage); !r) return r;
  return d.put(stage, copy, std::nullopt);
}

}  // namespace

Result<void> DirectBackend::stage(std::string_view path, Source& source, const Digest& expected, const Progress&) {
  if (direct_->stages_from_feed()) {
    return direct_->stage_from(path, [&](std::span<std::uint8_t> out) { return source.read(out); }, expected);
  }
  auto temp = LocalFile::temporary();
  if (!temp) return fail(TransferError::io_error(temp.error()));
  std::vector<std::uint8_t> buffer(blake3::kReadChunk);
  for (;;) {
    auto n = source.read(buffer);
    if (!n) return fail(TransferError::io_error(n.error()));
    if (*n == 0) break;
    if (auto w = temp->write_all(std::span<const std::uint8_t>(buffer).first(*n)); !w) {
      return fail(TransferError::io_error(w.error()));
    }
  }
  // What is hashed is the copy on disk, the very bytes the upload then sends.
  auto hashed = hash_local(*temp);
  if (!hashed) return fail(hashed.error());
  if (!blake3::equal(*hashed, expected)) return fail(TransferError::checksum());
  return put_stage(*direct_, path, *temp);
}

Result<void> DirectBackend::publish(std::string_view stage, std::string_view destination, const Digest& digest,
                                    const std::optional<Digest>& previous, const Progress&) {
  return direct_->publish(stage, destination, digest, previous);
}

Result<void> DirectBackend::archive(std::string_view current, std::string_view companion, std::string_view history,
                                    const Digest& previous) {
  auto kept = direct_->digest(history);
  if (!kept) return fail(kept.error());
  if (*kept) return blake3::equal(**kept, previous) ? Result<void>{} : fail(TransferError::conflict());
  auto temp = LocalFile::temporary();
  if (!temp) return fail(TransferError::io_error(temp.error()));
  auto fetched = direct_->fetch(current, *temp);
  if (!fetched) return fail(fetched.error());
  if (!*fetched) return fail(TransferError::conflict());
  // A current copy that is not the version the index knows is the target's state, not a failed transfer.
  auto hashed = hash_local(*temp);
  if (!hashed) return fail(hashed.error());
  if (!blake3::equal(*hashed, previous)) return fail(TransferError::conflict());
  if (auto r = put_stage(*direct_, companion, *temp); !r) return r;
  return direct_->publish(companion, history, previous, std::nullopt);
}

}  // namespace kw_storage::direct
