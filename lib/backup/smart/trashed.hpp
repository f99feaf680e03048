#pragma once
// Files that releasing moved to the Trash. On the same volume they free no space until the Trash is emptied,
// so a free-space goal counts those still in a Trash folder as already freed.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "backup/error.hpp"
#include "base/sqlite.hpp"
#include "engine/scan/metadata.hpp"

namespace kw_backup::smart {

// Bytes still to free: free_gb × 10^9 minus what is available and what sits in the Trash (never below 0).
std::uint64_t byte_goal(std::uint32_t free_gb, std::uint64_t available, std::uint64_t in_trash);

// Remembers a file about to be moved to the Trash (by identity, with its size).
Result<void> note_trashed(kw_base::sqlite::Connection& db, const kw_engine::scan::Metadata& md);

// The Trash folders' "files" folders that may hold files of `source`: the home Trash and the Trash folders at
// the top of the source's volume.
std::vector<std::filesystem::path> trash_folders(const std::filesystem::path& source);

// The bytes of remembered files still found (same identity) at the top of a Trash folder; the others are
// forgotten (the Trash was emptied or they were restored).
Result<std::uint64_t> trashed_bytes(kw_base::sqlite::Connection& db, const std::filesystem::path& source);

}  // namespace kw_backup::smart
