// Removing one stored version for the cleanup: never blindly. The content is proven first, the caller announces
// the removal, and only then is the file deleted (conditionally where the backend can).
#include "protocol/paths.hpp"
#include "storage/smb/client_error.hpp"
#include "storage/share/detail.hpp"

namespace kw_storage {

namespace blake3 = kw_base::blake3;
namespace transfer = smb::transfer;
using Step = std::function<kw_backup::Result<void>()>;

namespace {

kw_backup::Result<void> failed(TransferError e) { return kw_backup::fail(kw_backup::Error(std::move(e))); }

kw_backup::Result<void> smb_remove(transfer::Share& share, std::string_view location, const Digest& digest,
                                   const Step& before_delete) {
  if (!kw_protocol::removable(location)) return failed(TransferError::invalid());
  auto found = share.reader(location, true);
  if (!found) return failed(found.error());
  if (!*found) return failed(TransferError::conflict());
  transfer::OpenFile& file = **found;
  // The handle stays open from the proof to the deletion: it shares reading only, so nobody can write or
  // replace the file over SMB in between.
  auto hashed = detail::read_remote(file, {}, {});
  if (!hashed) return failed(hashed.error());
  if (!blake3::equal(*hashed, digest)) return failed(TransferError::conflict());
  if (before_delete) {
    if (auto r = before_delete(); !r) return r;
  }
  auto marked = file.connection().set_delete_pending(file.handle(), true);
  auto shut = file.close();
  if (!marked) return failed(smb::smb_error(marked.error()));
  if (!shut) return failed(smb::smb_error(shut.error()));
  auto after = share.digest(location);
  if (!after) return failed(after.error());
  if (*after) return failed(TransferError::conflict());
  return {};
}

}  // namespace

kw_backup::Result<void> Share::remove_backup(std::string_view location, const Digest& digest, const Step& before_delete) {
  if (!detail::valid_path(location) || !kw_protocol::removable(location)) return failed(TransferError::invalid());
  if (auto* s = smb()) return smb_remove(*s, location, digest, before_delete);
  if (auto* s = server()) {
    if (before_delete) {
      if (auto r = before_delete(); !r) return r;
    }
    auto r = s->expect(std::string(location), kw_protocol::action::Remove{detail::hex(digest)},
                       kw_protocol::receipt::Absent{});
    if (!r) return failed(r.error());
    return {};
  }
  if (auto* d = direct()) {
    // SFTP and FTP cannot make a deletion depend on the content: nothing is read or run there.
    if (d->files() != nullptr) return failed(TransferError::unsupported());
    auto seen = d->inspect(location);
    if (!seen) return failed(seen.error());
    if (!*seen || !blake3::equal((*seen)->first, digest)) return failed(TransferError::conflict());
    if (before_delete) {
      if (auto r = before_delete(); !r) return r;
    }
    // The ETag just read: a file replaced since the proof makes the server refuse the delete.
    if (auto r = d->delete_(location, (*seen)->second); !r) return failed(r.error());
    return {};
  }
  return failed(detail::closed());
}

}  // namespace kw_storage
