/*
 * Turns statx results into one Metadata value and derives from it the texts and numbers that a
 * scan stores or compares. Lookups by path, by folder entry and by descriptor share one field mask
 * and one conversion, so they differ only in how the file is found. A time the file system does
 * not report stays absent instead of becoming zero. The open helpers hand back a raw descriptor,
 * which the caller has to close.
 */
#include "engine/scan/metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <span>

#include "base/blake3.hpp"
#include "base/identity.hpp"

namespace kw_engine::scan {
namespace {

// Short enough to stay inside a std::string without an allocation (the walk makes one per file).
constexpr std::size_t kStampBytes = 12;
// A final link fails instead of being followed, and a FIFO does not block the open.
constexpr int kSourceFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;

constexpr unsigned kMask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_MTIME |
                           STATX_CTIME | STATX_ATIME | STATX_BTIME;

// Call this directly after the failed system call, since another call may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

Metadata convert(const struct statx& sx) {
  Metadata md;
  md.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  md.ino = sx.stx_ino;
  md.mode = sx.stx_mode;
  md.nlink = sx.stx_nlink;
  md.size = sx.stx_size;
  auto time = [&](unsigned bit, const statx_timestamp& t) -> std::optional<FileTime> {
    // An unsupported field is left out of stx_mask though the call succeeds; reading it anyway
    // would pass for a time in 1970.
    if (!(sx.stx_mask & bit)) return std::nullopt;
    return FileTime{t.tv_sec, t.tv_nsec};
  };
  md.modified = time(STATX_MTIME, sx.stx_mtime);
  md.accessed = time(STATX_ATIME, sx.stx_atime);
  md.created = time(STATX_BTIME, sx.stx_btime);
  md.changed = time(STATX_CTIME, sx.stx_ctime);
  return md;
}

}  // namespace

bool Metadata::is_dir() const { return S_ISDIR(mode); }
bool Metadata::is_regular() const { return S_ISREG(mode); }
bool Metadata::is_symlink() const { return S_ISLNK(mode); }

std::expected<Metadata, std::error_code> metadata(const std::filesystem::path& path, bool follow, Env& env) {
  auto sx = env.stat(path.c_str(), follow, kMask);
  if (!sx) return std::unexpected(sx.error());
  return convert(*sx);
}

std::expected<Metadata, std::error_code> metadata_at(int dir, const char* name, Env& env) {
  auto sx = env.stat_at(dir, name, false, kMask);
  if (!sx) return std::unexpected(sx.error());
  return convert(*sx);
}

std::expected<Metadata, std::error_code> metadata(int fd, Env& env) {
  auto sx = env.stat(fd, kMask);
  if (!sx) return std::unexpected(sx.error());
  return convert(*sx);
}

bool is_dataless(const Metadata&) { return false; }

std::string identity(const Metadata& md) { return kw_base::identity(md.dev, md.ino); }

std::string stamp(const Metadata& md) {
  // Without both times a rewrite of equal size could leave the other facts the same, so no stamp
  // is given.
  if (!md.modified || !md.changed) return {};
  // Seven 64-bit values make 56 bytes without padding, so equal facts hash equally. Changing their
  // order or width changes every stamp, and stored ones no longer match.
  const std::uint64_t facts[] = {md.dev,
                                 md.ino,
                                 md.size,
                                 static_cast<std::uint64_t>(md.modified->sec),
                                 md.modified->nsec,
                                 static_cast<std::uint64_t>(md.changed->sec),
                                 md.changed->nsec};
  const auto d = kw_base::blake3::hash(std::span(reinterpret_cast<const std::uint8_t*>(facts), sizeof facts));
  // The length is passed because the digest is binary and may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(d.data()), kStampBytes);
}
std::string root_identity(const Metadata& md) { return identity(md); }

std::optional<std::int64_t> timestamp(const std::optional<FileTime>& time) {
  // Second 0 is kept and only negative seconds are dropped; 5 s and 900000000 ns give 5.
  if (!time || time->sec < 0) return std::nullopt;
  return time->sec;
}

std::expected<int, std::error_code> open_source(const std::filesystem::path& path, Env& env) {
  return env.open(path.c_str(), kSourceFlags, 0666);
}

std::expected<int, std::error_code> open_source_at(int dir, const char* name, Env& env) {
  return env.open_at(dir, name, kSourceFlags, 0666);
}

std::expected<void, std::error_code> list_once(const std::filesystem::path& dir, Env& env) {
  auto fd = env.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  auto listing = env.list(*fd);
  if (!listing) {
    ::close(*fd);
    return std::unexpected(listing.error());
  }
  env.close(*listing);
  return {};
}

std::expected<std::uint64_t, std::error_code> available_bytes(const std::filesystem::path& path) {
  // c_str() would end at an embedded NUL, and statvfs would then answer for a shorter path.
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  struct statvfs vfs{};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::unexpected(last_error());
  const std::uint64_t frsize = vfs.f_frsize, avail = vfs.f_bavail;
  // Dividing first detects an overflow before the product can wrap, and a zero frsize skips the
  // division and yields 0. For example, 1000 free blocks of 4096 bytes give 4096000.
  if (frsize != 0 && avail > std::numeric_limits<std::uint64_t>::max() / frsize)
    return std::numeric_limits<std::uint64_t>::max();
  return frsize * avail;
}


}  // namespace kw_engine::scan
