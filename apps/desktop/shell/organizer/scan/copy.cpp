/*
 * Records which file a path leads to and later proves that it is still that file with the same
 * bytes. scan::open() is the gate for the rest: CopyInfo::make() takes device, inode, size and
 * times from it, and checked() passes through it again to compare them. compare() calls checked()
 * on both copies, reads them in step through the descriptors it got, then calls checked() on both
 * once more.
 */
#include "apps/desktop/shell/organizer/scan/copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/identity.hpp"

namespace organizer {

namespace fs = std::filesystem;
using kw_backup::Error;
using kw_backup::fail;
using kw_backup::Result;

namespace {

Error io(int err) { return Error(std::error_code(err, std::generic_category())); }

}  // namespace

namespace scan {

bool same_path(const fs::path& a, const fs::path& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

Result<OpenedCopy> open(const fs::path& path) {
  auto md = kw_engine::scan::metadata(path, false);
  if (!md) return fail(md.error());
  if (!md->is_regular()) return fail(Error::Kind::Changed);
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(ec);
  // A path through a link, or a relative one, is not the path that was listed.
  if (!same_path(canonical, path)) return fail(Error::Kind::Changed);
  // The path may have been replaced since the checks above: O_NOFOLLOW refuses a link as its last
  // component, and O_NONBLOCK keeps the open from waiting on a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(io(errno));
  kw_base::Fd file(fd);
  // Taken from the descriptor, so it describes the file really opened; hence the second test for a
  // regular file.
  auto opened = kw_engine::scan::metadata(fd);
  if (!opened) return fail(opened.error());
  if (!opened->is_regular()) return fail(Error::Kind::Changed);
  if (opened->nlink != 1) return fail(Error::Kind::Access);
  if (!opened->modified) return fail(io(EIO));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return OpenedCopy{std::move(file), opened->dev, opened->ino, opened->size, opened->created, *opened->modified};
}

Result<void> read_exact(int fd, std::uint8_t* buffer, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, buffer, n);
    if (got < 0) {
      // A signal came before any byte was read; buffer and n are unchanged, so the same read is
      // repeated.
      if (errno == EINTR) continue;
      return fail(io(errno));
    }
    if (got == 0) return fail(io(EIO));  // the file is shorter than it was
    buffer += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace scan

std::int64_t microseconds(const FileTime& t) {
  // nsec is in [0, 1e9): below zero the whole value rounds up toward zero.
  std::int64_t us = t.sec * 1000000 + static_cast<std::int64_t>(t.nsec / 1000);
  // For sec = -1 and nsec = 999999500 the sum is -1000000 + 999999 = -1; the remaining 500 ns
  // raise it to 0.
  if (us < 0 && t.nsec % 1000 != 0) ++us;
  return us;
}

Result<CopyInfo> CopyInfo::make(const std::string& path, std::uint64_t id, const kw_base::blake3::Digest& digest) {
  auto opened = scan::open(path);
  if (!opened) return fail(opened.error());
  CopyInfo c;
  c.id = id;
  c.path = path;
  c.bytes = c.size = opened->size;
  c.category = scan::category(path);
  c.modified = !opened->created.has_value();
  c.time = microseconds(opened->created.value_or(opened->modified));
  // Stored as the caller gives it, without reading the file; compare() tests it against the bytes.
  c.digest = digest;
  c.dev = opened->dev;
  c.ino = opened->ino;
  c.created = opened->created;
  c.mtime = opened->modified;
  return c;
}

Result<scan::OpenedCopy> CopyInfo::checked() const {
  auto opened = scan::open(path);
  if (!opened) return fail(opened.error());
  // Compares the times as recorded, not `time`, which has lost everything below a microsecond.
  if (opened->dev != dev || opened->ino != ino || opened->size != size || !(opened->modified == mtime) ||
      opened->created != created)
    return fail(Error::Kind::Changed);
  return opened;
}

std::string CopyInfo::identity() const { return kw_base::identity(dev, ino); }

kw_base::json::Value CopyInfo::json() const {
  kw_base::json::Value v = kw_base::json::Value::object();
  v["id"] = id;
  v["path"] = path;
  v["bytes"] = bytes;
  v["category"] = std::string(name(category));
  v["time"] = time;
  v["modified"] = modified;
  return v;
}

Result<void> compare(const CopyInfo& first, const CopyInfo& other, scan::Context* context) {
  // Two records of one inode are refused, since a file compared with itself proves nothing about a
  // second copy.
  if (first.identity() == other.identity() || first.bytes != other.bytes) return fail(Error::Kind::Changed);
  auto a = first.checked();
  if (!a) return fail(a.error());
  auto b = other.checked();
  if (!b) return fail(b.error());
  // For 300000 bytes the reads are 131072, 131072 and 37856. For an empty file the chunk is 0 and
  // the loop never runs.
  const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(first.bytes, scan::kChunk));
  std::vector<std::uint8_t> x(chunk), y(chunk);
  kw_base::blake3::Hasher hasher;
  for (std::uint64_t left = first.bytes; left > 0;) {
    if (context) {
      if (auto r = context->check(); !r) return r;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk));
    if (auto r = scan::read_exact(a->file.get(), x.data(), n); !r) return r;
    if (auto r = scan::read_exact(b->file.get(), y.data(), n); !r) return r;
    if (std::memcmp(x.data(), y.data(), n) != 0) return fail(Error::Kind::Changed);
    // Hashing one side is enough, as both buffers have just been found equal.
    hasher.update(std::span<const std::uint8_t>(x.data(), n));
    left -= n;
  }
  if (hasher.finalize() != first.digest || first.digest != other.digest) return fail(Error::Kind::Changed);
  // Opens both paths afresh, so a file replaced or altered in size or times during the reading
  // fails the comparison.
  if (auto r = first.checked(); !r) return fail(r.error());
  if (auto r = other.checked(); !r) return fail(r.error());
  return {};
}

}  // namespace organizer
