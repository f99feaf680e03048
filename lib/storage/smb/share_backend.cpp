// The SMB backend's reading and tidying operations: folders, digests, downloads, discarding stages, removals.
#include "storage/smb/share_backend.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "storage/smb/client_error.hpp"
#include "storage/smb/names.hpp"

namespace kw_storage::smb {

using detail::fail;
namespace blake3 = kw_base::blake3;
namespace smb2 = kw_platform::smb2;

namespace {

// The locations of one folder looked for in one listing of it. The listing asks only for the names that begin as
// all of them do: the server matches that pattern as it matches a name (regardless of case where it ignores case)
// and looks up nothing else.
struct FolderLook {
  std::string prefix;
  std::vector<std::size_t> items;  // indices of the locations
  std::vector<std::string> folded;  // their names, ASCII letters in lower case, as the listing holds them
};

// The locations by folder, for those whose presence a listing can tell for sure; the others (a name beyond ASCII,
// one that may be a short 8.3 alias, an invalid one) are left in `alone`, to be asked for on their own.
std::map<std::string, FolderLook, std::less<>> by_folder(std::span<const std::string> locations,
                                                         std::vector<std::size_t>& alone) {
  std::map<std::string, FolderLook, std::less<>> out;
  for (std::size_t i = 0; i < locations.size(); ++i) {
    const std::string& l = locations[i];
    if (!valid_relative(l) || l.find('~') != std::string::npos ||
        std::ranges::any_of(l, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      alone.push_back(i);
      continue;
    }
    const auto slash = l.rfind('/');
    const std::string name = slash == std::string::npos ? l : l.substr(slash + 1);
    FolderLook& in = out[slash == std::string::npos ? std::string() : l.substr(0, slash)];
    if (in.items.empty()) in.prefix = name;
    in.prefix.resize(static_cast<std::size_t>(std::ranges::mismatch(in.prefix, name).in1 - in.prefix.begin()));
    in.items.push_back(i);
    in.folded.push_back(transfer::ascii_fold(name));
  }
  return out;
}

// A folder holding fewer of the names looked for is not listed: its names are opened as they are. A listing costs
// the server about seven times what one missing name does, per entry of the folder.
constexpr std::size_t kListFrom = 8;

}  // namespace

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
  // Most names a first backup looks for are absent, and a missing name costs the server a look through its whole
  // folder (it ignores case): where a folder holds several of them, one listing tells which are absent, and only
  // the names it holds are opened and read. A folder that cannot be listed is looked at name by name.
  std::vector<std::size_t> alone;
  std::vector<bool> absent(paths.size(), false);
  for (const auto& [folder, look] : by_folder(paths, alone)) {
    if (look.items.size() < kListFrom) continue;
    auto listed = share_->names(folder, look.prefix + "*");
    if (!listed) continue;
    for (std::size_t k = 0; k < look.items.size(); ++k) absent[look.items[k]] = !listed->contains(look.folded[k]);
  }
  std::vector<std::size_t> asked;
  std::vector<std::string_view> relatives;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (absent[i]) continue;
    asked.push_back(i);
    relatives.push_back(paths[i]);
  }
  auto found = share_->digests(relatives);
  // Absent unless answered otherwise; the answers end where those of the names opened do.
  std::vector<Result<std::optional<Digest>>> out(paths.size());
  for (std::size_t k = 0; k < found.size(); ++k) out[asked[k]] = std::move(found[k]);
  if (found.size() < asked.size()) out.resize(asked[found.size()]);
  return out;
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
  // each folder is listed once and every name looked for in the listing, as the server would match it.
  std::vector<std::size_t> alone;
  const auto folders = by_folder(locations, alone);
  for (std::size_t i : alone) {
    auto there = share_->digest(locations[i]);
    if (!there) return fail(there.error());
    if (*there) return fail(TransferError::conflict());
  }
  for (const auto& [folder, look] : folders) {
    auto listed = share_->names(folder, look.prefix + "*");
    if (!listed) return fail(listed.error());
    for (const auto& n : look.folded)
      if (listed->contains(n)) return fail(TransferError::conflict());
  }
  return {};
}

void SmbBackend::close() { (void)share_->close(); }

}  // namespace kw_storage::smb
