// The SMB backend's reading and tidying operations: folders, digests, downloads, discarding stages, removals.
#include "storage/smb/share_backend.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "storage/smb/client_error.hpp"

namespace kw_storage::smb {

using detail::fail;
namespace blake3 = kw_base::blake3;
namespace smb2 = kw_platform::smb2;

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

Capabilities SmbBackend::capabilities() const {
  // Removals are safe without conditions: the proving handle shares reading only until the deletion.
  return {.removals = true,
          .conditional_writes = false,
          .ranged_resume = false,
          .batched_stage = false,
          .atomic_publish = true,
          .connection_test = false};
}

Result<void> SmbBackend::dir(std::string_view path, bool create) {
  return share_->open_directory(path, create ? smb2::Disposition::FILE_OPEN_IF : smb2::Disposition::FILE_OPEN);
}

Result<std::optional<Digest>> SmbBackend::digest(std::string_view path, const Progress& progress) {
  if (!progress) return share_->digest(path);
  auto found = share_->reader(path, false);
  if (!found) return fail(found.error());
  if (!*found) return std::optional<Digest>{};
  auto hashed = read_remote(**found, {}, progress);
  auto shut = (*found)->close();
  if (!shut) return fail(smb_error(shut.error()));
  if (!hashed) return fail(hashed.error());
  return std::optional<Digest>{*hashed};
}

std::vector<Result<std::optional<Digest>>> SmbBackend::digest_many(std::span<const std::string> paths) {
  std::vector<std::string_view> relatives(paths.begin(), paths.end());
  return share_->digests(relatives);
}

Result<void> SmbBackend::download(std::string_view path, LocalFile& writer, std::uint64_t size,
                                  const Digest& expected) {
  auto found = share_->reader(path, false);
  if (!found) return fail(found.error());
  if (!*found) return fail(TransferError::conflict());
  transfer::OpenFile& file = **found;
  // The size at open bounds the reads: a file of another size is refused before a byte is copied.
  if (file.size() != size) return fail(TransferError::checksum());
  auto hashed = read_remote(
      file,
      [&](std::span<const std::uint8_t> block, std::uint64_t) -> Result<void> {
        if (auto w = writer.write_all(block); !w) return fail(TransferError::io_error(w.error()));
        return {};
      },
      {});
  auto shut = file.close();
  if (!hashed) return fail(hashed.error());
  if (!shut) return fail(smb_error(shut.error()));
  if (!blake3::equal(*hashed, expected)) return fail(TransferError::checksum());
  return {};
}

Result<void> SmbBackend::discard_stage(std::string_view path) { return share_->discard_stage(path); }

Result<void> SmbBackend::permissions(std::string_view, const Digest&, std::uint32_t) {
  return {};  // an SMB share has nothing to record permission bits in
}

Result<void> SmbBackend::remove(std::string_view location, const Digest& digest, const BeforeDelete& before_delete) {
  if (auto r = remove_unconfirmed(location, digest, before_delete); !r) return r;
  auto after = share_->digest(location);
  if (!after) return fail(after.error());
  if (*after) return fail(TransferError::conflict());
  return {};
}

Result<void> SmbBackend::remove_unconfirmed(std::string_view location, const Digest& digest,
                                            const BeforeDelete& before_delete) {
  auto found = share_->reader(location, true);
  if (!found) return fail(found.error());
  if (!*found) return fail(TransferError::conflict());
  transfer::OpenFile& file = **found;
  // The handle stays open from the proof to the deletion: it shares reading only, so nobody can write or
  // replace the file over SMB in between.
  auto hashed = read_remote(file, {}, {});
  if (!hashed) return fail(hashed.error());
  if (!blake3::equal(*hashed, digest)) return fail(TransferError::conflict());
  if (auto r = detail::announce(before_delete); !r) return r;
  // The mark and the close travel in one message; the close runs whatever the mark's answer.
  smb2::Step steps[] = {smb2::step::DeletePending{true}, smb2::step::Close{}};
  auto done = file.finish(steps);
  if (!done) return fail(smb_error(done.error()));
  if (!(*done)[0].ok()) return fail(smb_error(*(*done)[0].error));
  if (!(*done)[1].ok()) return fail(smb_error(*(*done)[1].error));
  return {};
}

Result<void> SmbBackend::confirm_removed(std::span<const std::string> locations) {
  // A missing name costs the server a look through the whole folder (it matches names regardless of case), so
  // each folder is listed once and every name looked for in the listing, as the server would match it. A name
  // whose match the listing cannot tell for sure (beyond ASCII, or one that may be a short 8.3 alias) is asked
  // for on its own. The listing asks only for the names that begin as all of them do: the server matches that
  // pattern as it matches a name (regardless of case where it ignores case) and looks up nothing else.
  struct Names {
    std::string prefix;
    bool first = true;
    std::vector<std::string> folded;
  };
  std::map<std::string, Names, std::less<>> by_folder;
  for (const auto& l : locations) {
    if (l.find('~') != std::string::npos ||
        std::ranges::any_of(l, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      auto there = share_->digest(l);
      if (!there) return fail(there.error());
      if (*there) return fail(TransferError::conflict());
      continue;
    }
    const auto slash = l.rfind('/');
    const std::string name = slash == std::string::npos ? l : l.substr(slash + 1);
    Names& in = by_folder[slash == std::string::npos ? std::string() : l.substr(0, slash)];
    if (in.first) in.prefix = name;
    in.first = false;
    in.prefix.resize(static_cast<std::size_t>(std::ranges::mismatch(in.prefix, name).in1 - in.prefix.begin()));
    in.folded.push_back(transfer::ascii_fold(name));
  }
  for (const auto& [folder, in] : by_folder) {
    auto listed = share_->names(folder, in.prefix + "*");
    if (!listed) return fail(listed.error());
    for (const auto& n : in.folded)
      if (listed->contains(n)) return fail(TransferError::conflict());
  }
  return {};
}

void SmbBackend::close() { (void)share_->close(); }

}  // namespace kw_storage::smb
