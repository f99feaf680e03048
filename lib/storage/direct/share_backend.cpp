// The URL targets' share operations: folders, digests, downloads and removals through `Direct`.
#include "storage/direct/share_backend.hpp"

#include <type_traits>

namespace kw_storage::direct {

using detail::fail;
namespace blake3 = kw_base::blake3;

Capabilities DirectBackend::capabilities() const {
  // HTTP stores make writes and deletes conditional on the ETag; SFTP and FTP cannot, so nothing is removed there.
  // A WebDAV server's ETag of a fresh write is weak (Apache: for a second); an S3 store's is strong at once.
  const auto* h = direct_->http();
  const bool http = h != nullptr;
  return {.removals = http,
          .conditional_writes = http,
          .ranged_resume = false,
          .batched_stage = false,
          .atomic_publish = false,
          .connection_test = true,
          .settling_writes = http && !h->s3_mode()};
}

Result<void> DirectBackend::dir(std::string_view path, bool create) {
  return std::visit([&](auto& b) { return b.directory(path, create); }, direct_->backend());
}

Result<std::optional<Digest>> DirectBackend::digest(std::string_view path, const Progress&) {
  return direct_->digest(path);
}

Result<void> DirectBackend::download(std::string_view path, LocalFile& writer, std::uint64_t size,
                                     const Digest& expected) {
  std::uint64_t received = 0;
  bool too_long = false;
  auto sink = [&](std::span<const std::uint8_t> bytes) -> std::expected<void, std::error_code> {
    if (bytes.size() > size - received) {
      too_long = true;
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    received += bytes.size();
    return writer.write_all(bytes);
  };
  auto got = std::visit([&](auto& b) { return b.fetch(path, sink); }, direct_->backend());
  if (too_long) return fail(TransferError::checksum());
  if (!got) return fail(got.error());
  if (!*got) return fail(TransferError::conflict());
  if (received != size) return fail(TransferError::checksum());
  // The proof is made on what the local file now holds, read back from its start.
  auto held = blake3::hash_fd(writer.fd());
  if (!held) return fail(TransferError::io_error(held.error()));
  if (held->size != size || !blake3::equal(held->digest, expected)) return fail(TransferError::checksum());
  return {};
}

Result<void> DirectBackend::discard_stage(std::string_view path) { return direct_->discard(path); }

Result<void> DirectBackend::permissions(std::string_view, const Digest&, std::uint32_t) {
  return {};  // these targets have nothing to record permission bits in
}

Result<void> DirectBackend::remove(std::string_view location, const Digest& digest,
                                   const BeforeDelete& before_delete) {
  auto seen = direct_->inspect(location);
  if (!seen) return fail(seen.error());
  if (!*seen || !blake3::equal((*seen)->first, digest)) return fail(TransferError::conflict());
  if (auto r = detail::announce(before_delete); !r) return r;
  // The ETag just read: a file replaced since the proof makes the server refuse the delete.
  return direct_->delete_(location, (*seen)->second);
}

Result<std::vector<std::string>> DirectBackend::folders(const std::optional<std::string>& create) {
  return std::visit(
      [&](auto& b) -> Result<std::vector<std::string>> {
        if (create) {
          Result<void> made;
          if constexpr (std::is_same_v<std::decay_t<decltype(b)>, Files>) {
            made = b.make_folder(*create);
          } else {
            made = b.create_folder(*create);
          }
          if (!made) return fail(made.error());
        }
        return b.folders();
      },
      direct_->backend());
}

}  // namespace kw_storage::direct
