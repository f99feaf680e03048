// The SMB side of the write operations: reading a stored file back block by block, and publishing a staging file
// by renaming its open handle.
#include "storage/smb/client_error.hpp"
#include "storage/share/detail.hpp"

namespace kw_storage::detail {

namespace smb2 = kw_platform::smb2;
namespace transfer = smb::transfer;
namespace blake3 = kw_base::blake3;

Result<Digest> read_remote(transfer::OpenFile& from, const transfer::BlockSink& copy, const Progress& progress) {
  std::vector<std::uint8_t> buffer(blake3::kReadChunk);
  const std::uint64_t size = from.size();
  return transfer::stream(from, buffer, [&](std::span<const std::uint8_t> block, std::uint64_t offset) -> Result<void> {
    if (copy) {
      if (auto r = copy(block, offset); !r) return r;
    }
    const std::uint64_t done = offset + block.size();
    if (progress && done < size && !progress("verify", done, size)) return fail(TransferError::cancelled());
    return {};
  });
}

Result<void> smb_publish(transfer::Share& share, std::string_view stage, std::string_view destination,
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
  auto moved = file.connection().rename(file.handle(), target->folder, previous.has_value());
  auto shut = file.close();
  if (!moved) {
    // Without a previous digest the destination must not exist, and the server refused to replace it.
    if (smb2::is_status(moved.error(), smb2::STATUS_OBJECT_NAME_COLLISION)) return fail(TransferError::conflict());
    return fail(smb::smb_error(moved.error()));
  }
  if (!shut) return fail(smb::smb_error(shut.error()));
  return {};
}

}  // namespace kw_storage::detail
