// Downloading one stored version into a local file, proven by size and digest. A target never gets to write
// more than the expected size into the local file: the transfer stops with "checksum" at the first byte over.
#include "base/encoding.hpp"
#include "protocol/paths.hpp"
#include "storage/smb/client_error.hpp"
#include "storage/share/detail.hpp"

namespace kw_storage {

using detail::fail;
namespace blake3 = kw_base::blake3;
using namespace kw_protocol;

namespace {

// Largest range asked of the device server in one Read, small enough for the 32-bit length of the
// request. A 10 MiB file is fetched as 4, 4 and 2 MiB.
constexpr std::uint64_t kReadChunk = 4u * 1024 * 1024;

Result<void> write(LocalFile& writer, std::span<const std::uint8_t> bytes) {
  if (auto w = writer.write_all(bytes); !w) return fail(TransferError::io_error(w.error()));
  return {};
}

// Copies through one open handle. read_remote hashes the same blocks it hands to the local file,
// so the proof needs no second read. After a failure, blocks already written stay in the local
// file.
Result<void> from_smb(smb::transfer::Share& share, std::string_view path, LocalFile& writer, std::uint64_t size,
                      const Digest& expected) {
  auto found = share.reader(path, false);
  if (!found) return fail(found.error());
  if (!*found) return fail(TransferError::conflict());
  smb::transfer::OpenFile& file = **found;
  // The size at open bounds the reads: a file of another size is refused before a byte is copied.
  if (file.size() != size) return fail(TransferError::checksum());
  auto hashed = detail::read_remote(file, [&](std::span<const std::uint8_t> block, std::uint64_t) { return write(writer, block); }, {});
  // Closed before the outcome of the read is looked at, so a failed copy gives its handle back
  // too. A read error is reported ahead of a close error.
  auto shut = file.close();
  if (!hashed) return fail(hashed.error());
  if (!shut) return fail(smb::smb_error(shut.error()));
  if (!blake3::equal(*hashed, expected)) return fail(TransferError::checksum());
  return {};
}

Result<void> from_server(server::Server& s, std::string_view path, LocalFile& writer, std::uint64_t size,
                         const Digest& expected) {
  blake3::Hasher hasher;
  std::uint64_t offset = 0;
  // The body runs at least once, so an empty file is still asked for. With size 0 the chunk is 0,
  // the request asks for 1 byte, and the answer must report size 0 and carry no bytes.
  do {
    const std::uint64_t chunk = std::min(size - offset, kReadChunk);
    auto got = s.call(std::string(path), action::Read{offset, static_cast<std::uint32_t>(chunk == 0 ? 1 : chunk)});
    if (!got) return fail(got.error());
    auto* data = std::get_if<receipt::Data>(&*got);
    if (data == nullptr) return fail(TransferError::conflict());
    // Checked on each answer, so a file whose size changes between two ranges is caught here.
    if (data->size != size) return fail(TransferError::checksum());
    auto bytes = kw_base::encoding::unbase64(data->content);
    // A range must come back at its exact length. That is what lets offset advance by chunk and
    // keeps the hash in file order without gaps.
    if (!bytes || bytes->size() != chunk) return fail(TransferError::checksum());
    if (auto r = write(writer, *bytes); !r) return r;
    hasher.update(*bytes);
    offset += chunk;
  } while (offset < size);
  if (!blake3::equal(hasher.finalize(), expected)) return fail(TransferError::checksum());
  return {};
}

Result<void> from_direct(direct::Direct& d, std::string_view path, LocalFile& writer, std::uint64_t size,
                         const Digest& expected) {
  std::uint64_t received = 0;
  bool too_long = false;
  auto sink = [&](std::span<const std::uint8_t> bytes) -> std::expected<void, std::error_code> {
    // Compared by subtraction, which cannot wrap because received never exceeds size. With size
    // 100 and 90 received, a block of 10 passes and one of 11 is refused whole, before any of it
    // is written.
    if (bytes.size() > size - received) {
      too_long = true;
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    received += bytes.size();
    return writer.write_all(bytes);
  };
  auto got = std::visit([&](auto& b) { return b.fetch(path, sink); }, d.backend());
  // Looked at before the fetch result, since the sink's refusal could otherwise surface as a fetch
  // failure and not as a checksum mismatch.
  if (too_long) return fail(TransferError::checksum());
  if (!got) return fail(got.error());
  if (!*got) return fail(TransferError::conflict());
  if (received != size) return fail(TransferError::checksum());
  // The proof is made on what the local file now holds, read back from its start.
  if (auto r = writer.rewind(); !r) return fail(TransferError::io_error(r.error()));
  std::vector<std::uint8_t> buffer(blake3::kReadChunk);
  blake3::Hasher hasher;
  std::uint64_t read = 0;
  for (;;) {
    auto n = writer.read_full(buffer);
    if (!n) return fail(TransferError::io_error(n.error()));
    if (*n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer).first(*n));
    read += *n;
  }
  if (read != size || !blake3::equal(hasher.finalize(), expected)) return fail(TransferError::checksum());
  return {};
}

}  // namespace

Result<void> Share::download(std::string_view path, LocalFile& writer, std::uint64_t size, const Digest& digest) {
  if (!detail::valid_path(path) || !kw_protocol::removable(path)) return fail(TransferError::invalid());
  auto held = writer.size();
  if (!held) return fail(TransferError::io_error(held.error()));
  if (*held != 0) return fail(TransferError::invalid());
  if (auto r = writer.rewind(); !r) return fail(TransferError::io_error(r.error()));
  // The answer for a share that has none of the three backends; a matching branch replaces it.
  Result<void> done = fail(detail::closed());
  if (auto* s = smb()) {
    done = from_smb(*s, path, writer, size, digest);
  } else if (auto* s = server()) {
    done = from_server(*s, path, writer, size, digest);
  } else if (auto* d = direct()) {
    done = from_direct(*d, path, writer, size, digest);
  }
  if (!done) return done;
  if (auto r = writer.rewind(); !r) return fail(TransferError::io_error(r.error()));
  return {};
}

}  // namespace kw_storage
