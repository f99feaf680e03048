#pragma once
// Protection of a file's backed-up versions while the duplicate organizer moves the file away: every task whose
// source holds the path records, in its index table `organized`, the newest version that cleanup must keep for
// good. The task's lock is held from the reading of the old value to the end of the move, so no run, cleanup
// or preview of that task sees the path half protected.
#include <cstdint>
#include <optional>
#include <string>

#include "backup/workspace.hpp"
#include "base/sqlite.hpp"

namespace kw_backup::organizer {

// The index version that brings the `organized` table.
inline constexpr std::int32_t kIndexVersion = 4;

// One pending protection of one path in one task's index; dropping it closes the index and releases the lock.
struct Protection {
  std::optional<std::int64_t> previous;  // `through` before this protection; none when the path had no row
  std::string path;                      // the path as the index stores it
  kw_base::sqlite::Connection db;        // the task's index, read-write
  Lock lock;                             // the task's lock file, locked

  // Raises `through` to the newest version of the path not yet removed, keeping a higher earlier value; writes
  // no row when the index holds no such version.
  Result<void> record();
  // Puts back `previous` (or deletes the row when there was none).
  Result<void> undo();
};

}  // namespace kw_backup::organizer
