#pragma once
// One copy of a duplicate group, with what the scan recorded when it listed the copy, so that later steps can
// prove the file at that path is still the one that was read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "apps/desktop/shell/organizer/category.hpp"
#include "apps/desktop/shell/organizer/scan/context.hpp"
#include "backup/error.hpp"
#include "base/blake3.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"
#include "engine/scan/metadata.hpp"

namespace organizer {

using kw_engine::scan::FileTime;

namespace scan {

// A regular file with exactly one link, opened for reading at its canonical path, and its metadata from the
// open file.
struct OpenedCopy {
  kw_base::Fd file;
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::optional<FileTime> created;  // absent where the file system keeps no creation time
  FileTime modified;
};

// "changed" for anything but a regular file at exactly this canonical path, "access" for a file with another
// hard link, "source" when it cannot be read.
kw_backup::Result<OpenedCopy> open(const std::filesystem::path& path);

// Equal component by component ("/a/b" and "/a/b/" are the same folder).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Reads exactly `n` bytes ("source" on a short read or an error).
kw_backup::Result<void> read_exact(int fd, std::uint8_t* buffer, std::size_t n);

// The largest read of the scan and of comparisons.
inline constexpr std::size_t kChunk = 131072;

}  // namespace scan

struct CopyInfo {
  std::uint64_t id = 0;
  std::string path;  // absolute, canonical
  std::uint64_t bytes = 0;
  Category category = Category::Other;
  std::int64_t time = 0;  // microseconds since 1970 of the creation time, else of the modification time
  bool modified = false;  // `time` is the modification time

  // Kept in memory only.
  kw_base::blake3::Digest digest{};
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::optional<FileTime> created;
  FileTime mtime;

  // Opens the file once to record it.
  static kw_backup::Result<CopyInfo> make(const std::string& path, std::uint64_t id,
                                          const kw_base::blake3::Digest& digest);
  // The file opened again, when it is still the one recorded (same identity, size and times), else "changed".
  kw_backup::Result<scan::OpenedCopy> checked() const;
  // "device:inode", the identity shared with the rest of the program.
  std::string identity() const;
  kw_base::json::Value json() const;
};

// Proves `other` byte for byte equal to `first`, and both equal to their recorded digest. With a context, the
// pause, progress and cancel point runs before every chunk; without one nothing waits or stops.
kw_backup::Result<void> compare(const CopyInfo& first, const CopyInfo& other, scan::Context* context);

// Microseconds since 1970, truncated toward zero.
std::int64_t microseconds(const FileTime& t);

}  // namespace organizer
