// Staging on a device server: requests of at most 4 MiB, resuming a partial staging file when its bytes are the
// source's own first bytes.
#include "base/encoding.hpp"
#include "storage/server/share_backend.hpp"

namespace kw_storage::server {

using detail::fail;
namespace blake3 = kw_base::blake3;
using namespace kw_protocol;

namespace {
constexpr std::size_t kStageChunk = 4u * 1024 * 1024;
}

Result<void> stage_resuming(Server& s, std::string_view stage, Source& source, const Digest& expected) {
  const std::string path(stage);
  auto there = s.call(path, action::Digest{});
  if (!there) return fail(there.error());

  blake3::Hasher hasher;
  std::uint64_t offset = 0;
  bool resumed = false;
  std::vector<std::uint8_t> buffer(kStageChunk);
  if (auto* file = std::get_if<receipt::File>(&*there)) {
    // The prefix is read from the source itself, so a resume is never based on what the server claims alone.
    std::uint64_t want = file->size;
    while (offset < want) {
      auto n = source.read(std::span(buffer).first(static_cast<std::size_t>(std::min<std::uint64_t>(want - offset, kStageChunk))));
      if (!n) return fail(TransferError::io_error(n.error()));
      if (*n == 0) break;
      hasher.update(std::span(buffer).first(*n));
      offset += *n;
    }
    auto claimed = digest_of_hex(file->digest);
    if (offset != want || !claimed || !blake3::equal(hasher.finalize(), *claimed)) {
      // Someone else's bytes, or an older content: start over next time from an empty staging file.
      if (auto r = s.expect(path, action::Discard{}, receipt::Ok{}); !r) return r;
      return fail(TransferError::checksum());
    }
    resumed = true;
  }

  bool sent = false;
  for (;;) {
    auto n = source.read(buffer);
    if (!n) return fail(TransferError::io_error(n.error()));
    if (*n == 0 && (sent || resumed)) break;
    auto bytes = std::span<const std::uint8_t>(buffer).first(*n);
    const Request request = stage_request(path, offset, bytes);
    hasher.update(bytes);
    offset += *n;
    auto got = s.send(std::span(&request, 1));
    if (!got) return fail(got.error());
    if (got->size() != 1 || (*got)[0] != Receipt{receipt::Offset{offset}}) return fail(TransferError::checksum());
    sent = true;
    if (*n == 0) break;  // the one request of an empty source
  }
  if (!blake3::equal(hasher.finalize(), expected)) return fail(TransferError::checksum());
  return {};
}

}  // namespace kw_storage::server
