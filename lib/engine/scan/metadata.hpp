#pragma once
// File metadata as the scan engine uses it (statx, never following a final link unless asked), the identity text
// that recognises a folder or file across time, and file times.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/env.hpp"
#include "base/fd.hpp"

namespace kw_engine::scan {

struct FileTime {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  bool operator==(const FileTime&) const = default;
};

struct Metadata {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint32_t mode = 0;  // st_mode: type and permission bits
  std::uint64_t nlink = 0;
  std::uint64_t size = 0;
  std::optional<FileTime> modified;  // absent when the file system reports no such time
  std::optional<FileTime> accessed;
  std::optional<FileTime> created;
  std::optional<FileTime> changed;  // status change (ctime): moves with every write, chmod, rename and link

  bool is_dir() const;
  bool is_regular() const;
  bool is_symlink() const;
  std::uint32_t permissions() const { return mode & 0777; }
};

using Env = kw_base::Env;

// Metadata of a path; `follow` false reads a final symbolic link itself.
std::expected<Metadata, std::error_code> metadata(const std::filesystem::path& path, bool follow = false,
                                                  Env& env = Env::real());
std::expected<Metadata, std::error_code> metadata(int fd, Env& env = Env::real());
// Metadata of the entry `name` inside the open folder `dir`, never following a final link.
std::expected<Metadata, std::error_code> metadata_at(int dir, const char* name, Env& env = Env::real());

// Whether the entry is a cloud placeholder whose content is not on the disk. Linux has no such files.
bool is_dataless(const Metadata& md);

// "device:inode" in decimal, both as full unsigned 64-bit numbers.
std::string identity(const Metadata& md);
// The same for a source root; it never fails.
std::string root_identity(const Metadata& md);

// The facts that change whenever a file's content or attributes may have changed: device, inode, size and the
// modification and status-change times in nanoseconds, as 12 bytes of their BLAKE3 digest (an index row carries
// one, so it is kept short); "" when the system reports either time not.
std::string stamp(const Metadata& md);

// Whole seconds since 1970: absent when the time was not read or lies before 1970.
std::optional<std::int64_t> timestamp(const std::optional<FileTime>& time);

// Opens a source file read-only without following a final link and without blocking on a FIFO.
std::expected<int, std::error_code> open_source(const std::filesystem::path& path, Env& env = Env::real());
// The same for the entry `name` inside the open folder `dir`.
std::expected<int, std::error_code> open_source_at(int dir, const char* name, Env& env = Env::real());

// Opens the folder's listing and closes it again, following links as opendir(3) does: a folder that cannot be
// listed would hide its files from any scan.
std::expected<void, std::error_code> list_once(const std::filesystem::path& dir, Env& env = Env::real());

// Free bytes of the path's volume for unprivileged use, saturating.
std::expected<std::uint64_t, std::error_code> available_bytes(const std::filesystem::path& path);

using Fd = kw_base::Fd;

}  // namespace kw_engine::scan
