/*
 * Turns the three calls a backend offers into whole operations that check their own outcome.
 * Uploads, downloads and deletions are dispatched by visiting `backend_`, the only state; full
 * reads go through `stream`, except content-only reads over HTTP, and are hashed as the chunks
 * pass. A staged upload becomes visible through `publish`, which proves the stage, compares the
 * destination with what the caller believes, moves the content and reads the result back.
 */
#include "storage/direct/direct.hpp"

#include "storage/direct/files/ssh.hpp"

namespace kw_storage::direct {

// The backends expect the file at its start, whatever position writing or hashing left it at.
Result<void> Direct::put(std::string_view path, LocalFile& source, const std::optional<ETag>& precondition) {
  if (auto r = source.rewind(); !r) return std::unexpected(TransferError::io_error(r.error()));
  return std::visit([&](auto& b) { return b.put(path, source, precondition); }, backend_);
}

Result<std::optional<ETag>> Direct::stream(std::string_view path, const Sink& sink, bool expected) {
  // Only `Files` has a second way to read, so for HTTP `expected` changes nothing.
  if (auto* f = files(); f != nullptr && expected) return f->fetch_expected(path, sink);
  return std::visit([&](auto& b) { return b.fetch(path, sink); }, backend_);
}

Result<std::optional<ETag>> Direct::fetch(std::string_view path, LocalFile& target) {
  auto got = stream(path, [&](std::span<const std::uint8_t> bytes) { return target.write_all(bytes); });
  // A failure returns before the rewind, and `target` may then hold part of the content.
  if (!got) return got;
  if (auto r = target.rewind(); !r) return std::unexpected(TransferError::io_error(r.error()));
  return got;
}

Result<bool> Direct::read(std::string_view path, const Sink& sink, bool expected) {
  if (auto* h = http()) return h->read(path, sink);
  auto got = stream(path, sink, expected);
  if (!got) return std::unexpected(got.error());
  // Presence is told by the optional, not by its text: FTP returns an empty ETag for a file that
  // exists.
  return got->has_value();
}

Result<std::optional<std::pair<Digest, ETag>>> Direct::inspect(std::string_view path) {
  return inspect_as(path, false);
}

Result<std::optional<std::pair<Digest, ETag>>> Direct::inspect_as(std::string_view path, bool expected) {
  kw_base::blake3::Hasher hasher;
  auto got = stream(path, [&](std::span<const std::uint8_t> bytes) -> std::expected<void, std::error_code> {
    hasher.update(bytes);
    return {};
  }, expected);
  if (!got) return std::unexpected(got.error());
  // Absent is not the same as empty: an empty file still yields an ETag value and gets the digest
  // of zero bytes.
  if (!*got) return std::optional<std::pair<Digest, ETag>>{};
  return std::optional<std::pair<Digest, ETag>>{std::pair{hasher.finalize(), std::move(**got)}};
}

Result<std::optional<Digest>> Direct::digest(std::string_view path) { return digest_as(path, false); }

Result<std::optional<Digest>> Direct::digest_as(std::string_view path, bool expected) {
  kw_base::blake3::Hasher hasher;
  auto got = read(path, [&](std::span<const std::uint8_t> bytes) -> std::expected<void, std::error_code> {
    hasher.update(bytes);
    return {};
  }, expected);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::optional<Digest>{};
  return std::optional<Digest>{hasher.finalize()};
}

// The proof is a read by `digest`, so its failure is returned as an error even though the deletion
// itself may have gone through.
Result<void> Direct::delete_(std::string_view path, const ETag& etag) {
  if (auto r = std::visit([&](auto& b) { return b.delete_(path, etag); }, backend_); !r) return r;
  auto after = digest(path);
  if (!after) return std::unexpected(after.error());
  if (*after) return std::unexpected(TransferError::conflict());
  return {};
}

Result<void> Direct::discard(std::string_view path) {
  // This full read supplies the ETag `delete_` needs. A path that vanishes between the two calls
  // makes the deletion fail instead of counting as absent.
  auto got = inspect(path);
  if (!got) return std::unexpected(got.error());
  if (!*got) return {};
  return delete_(path, (*got)->second);
}

bool Direct::stages_from_feed() const {
  // `files()` is not const, so the variant is asked directly.
  const auto* f = std::get_if<Files>(&backend_);
  return f != nullptr && f->is_sftp();
}

Result<void> Direct::stage_from(std::string_view stage, const Feed& feed, const Digest& expected) {
  auto* f = files();
  auto* sftp = f != nullptr ? f->sftp() : nullptr;
  if (sftp == nullptr) return std::unexpected(TransferError::invalid());
  kw_base::blake3::Hasher hasher;
  bool fed = false;
  const Feed hashing = [&](std::span<std::uint8_t> out) -> std::expected<std::size_t, std::error_code> {
    // Set before the feed is called, so a read that fails or gives 0 bytes also counts as having
    // touched the source.
    fed = true;
    auto n = feed(out);
    // Only the part filled is hashed: 100 bytes given into a buffer of 4096 add 100 bytes to the
    // digest.
    if (n) hasher.update(out.first(*n));
    return n;
  };
  auto up = sftp->put(stage, hashing);
  // A retry is possible only while `fed` is false: a feed cannot be rewound, and the hasher would
  // already hold the first attempt's bytes.
  if (!up && !fed) {
    // The create is exclusive: refused before the source was touched, it most likely met a stage an interrupted attempt
    // left. That one is removed (and proven gone), then the upload is tried once more. Asking first would cost
    // every upload a round trip.
    if (auto r = discard(stage); !r) return r;
    up = sftp->put(stage, hashing);
  }
  if (!up) return up;
  if (!kw_base::blake3::equal(hasher.finalize(), expected)) return std::unexpected(TransferError::checksum());
  return {};
}

Result<void> Direct::publish(std::string_view stage, std::string_view destination, const Digest& expected,
                             const std::optional<Digest>& previous) {
  // An HTTP backend uploads the stage again, so it keeps a local copy and proves exactly the bytes it then sends;
  // a file server renames the stage in place, so its bytes are hashed as they stream in, without a copy.
  const bool http = std::holds_alternative<Http>(backend_);
  // Both outlive the block below: the copy is uploaded to the destination later, and the tag
  // limits the final deletion to the version read here.
  std::optional<LocalFile> temp;
  std::optional<ETag> stage_tag;
  if (http) {
    auto made = LocalFile::temporary();
    if (!made) return std::unexpected(TransferError::io_error(made.error()));
    temp.emplace(std::move(*made));
    auto got = fetch(stage, *temp);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected(TransferError::conflict());
    stage_tag = std::move(**got);
    auto held = kw_base::blake3::hash_fd(temp->fd());
    if (!held) return std::unexpected(TransferError::io_error(held.error()));
    if (!kw_base::blake3::equal(held->digest, expected)) return std::unexpected(TransferError::checksum());
  } else {
    // The stage was written by this operation: a file server reads it without asking first whether it exists.
    auto got = inspect_as(stage, true);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected(TransferError::conflict());
    if (!kw_base::blake3::equal((*got)->first, expected)) return std::unexpected(TransferError::checksum());
  }

  auto dest = inspect(destination);
  if (!dest) return std::unexpected(dest.error());
  // With `previous` given, the destination must exist and match it; without it, the destination
  // must be absent. So a missing file fails against a given digest, and an existing one fails
  // against nullopt even if it already holds `expected`.
  const bool as_believed = previous ? (*dest && kw_base::blake3::equal((*dest)->first, *previous)) : !*dest;
  if (!as_believed) return std::unexpected(TransferError::conflict());

  if (auto* f = std::get_if<Files>(&backend_)) {
    // After the check above, `previous.has_value()` also says whether a file is there to be
    // replaced.
    if (auto r = f->rename(stage, destination, previous.has_value()); !r) return r;
  }
  if (http) {
    std::optional<ETag> condition;
    // The tag comes from the same read as the digest just compared, so a change made since then
    // fails the upload. Left empty, it demands that the path still be absent.
    if (*dest) condition = (*dest)->second;
    if (auto r = put(destination, *temp, condition); !r) return r;
  }

  auto final_digest = digest_as(destination, true);
  if (!final_digest) return std::unexpected(final_digest.error());
  // A destination that is missing after the move counts as a checksum failure; testing that first
  // also keeps the dereference valid.
  if (!*final_digest || !kw_base::blake3::equal(**final_digest, expected)) {
    return std::unexpected(TransferError::checksum());
  }
  // Only HTTP still has a stage, as the rename consumed it elsewhere. It goes last, so a failed
  // check above leaves it in place; an error here comes after the destination is already
  // published.
  if (http) {
    if (auto r = delete_(stage, *stage_tag); !r) return r;
  }
  return {};
}

}  // namespace kw_storage::direct
