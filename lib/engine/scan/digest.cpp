/*
 * Hashes source files and checks, before and after reading, that each is still the file the walk
 * saw. The public signature functions differ in how the file is reached and in who is told of
 * progress; they all end in `digest`, which uses `Where` to open the file and to examine it again.
 * `skip` and `record_read` keep the scan tables in step with what was left out or read, and
 * `quoted_form` gives paths that are not UTF-8 a printable text.
 */
#include "engine/scan/digest.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace kw_engine::scan {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kChunk = kProgressChunk;

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 when there is none.
std::size_t sequence(std::string_view s) {
  // `b` does not check the range, so `s` must not be empty, and `cont` has to succeed for an index
  // before `b` reads it.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned c = b(0);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF only continue a sequence, so
  // these fall through to the final 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) return 0;  // overlong, surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) return 0;  // overlong, above U+10FFFF
    return 4;
  }
  return 0;
}

// Where a file is reached: by its path, or by its name inside an open folder (`dir` >= 0).
struct Where {
  std::string_view path;
  int dir = -1;
  const char* name = nullptr;

  std::expected<int, std::error_code> open(Env& env) const {
    return dir >= 0 ? open_source_at(dir, name, env) : open_source(fs::path(path), env);
  }
  std::expected<Metadata, std::error_code> examine(Env& env) const {
    return dir >= 0 ? metadata_at(dir, name, env) : metadata(fs::path(path), false, env);
  }
  std::unexpected<ScanError> changed() const { return std::unexpected(ScanError::changed(fs::path(path))); }
};

std::expected<Signature, ScanError> digest(const Where& where, const Metadata& walked, const ChunkSink* sink,
                                           Env& env) {
  auto opened = where.open(env);
  if (!opened) return std::unexpected(ScanError::io_error(opened.error()));
  Fd fd(*opened);
  auto held = metadata(fd.get(), env);
  if (!held) return std::unexpected(ScanError::io_error(held.error()));
  // Checked on the open descriptor before the first read: another file put in this place between
  // the walk and the open is not hashed.
  if (identity(*held) != identity(walked) || !held->is_regular()) return where.changed();

  // 64 KiB reads keep the buffer in L2, where the hasher runs at full speed.
  thread_local std::array<std::uint8_t, kw_base::blake3::kReadChunk> buffer;
  kw_base::blake3::Hasher hasher;
  std::uint64_t total = 0;
  for (bool end = false; !end;) {
    // A chunk is filled until it is full or a read returns nothing: a short read is not the end of the file
    // (network and FUSE file systems, signals).
    std::size_t chunk = 0;
    while (chunk < kChunk) {
      // Keeps a full chunk at exactly 1 MiB after a short read: with 10 bytes and then fifteen
      // reads of 65,536, 983,050 bytes are in, and the next read asks for 65,526.
      const std::size_t want = std::min(buffer.size(), kChunk - chunk);
      auto n = env.read(fd.get(), std::span(buffer.data(), want));
      if (!n) {
        if (n.error() == std::errc::interrupted) continue;
        return std::unexpected(ScanError::io_error(n.error()));
      }
      if (*n == 0) {
        end = true;
        break;
      }
      hasher.update(std::span(buffer.data(), *n));
      chunk += *n;
      total += *n;
      // Stops at a file that has grown, rather than following it to its new end.
      if (total > walked.size) return where.changed();
    }
    // A file of exactly 2 MiB ends in a third pass with `chunk` at 0, which is not reported; 2.5
    // MiB gives 1 MiB, 1 MiB and 512 KiB.
    if (sink && chunk > 0 && !(*sink)(chunk)) return std::unexpected(ScanError::cancelled());
  }
  fd = Fd();
  // Examined by path or name again, not through the descriptor, so a file replaced under the same
  // name during the read is noticed.
  auto after = where.examine(env);
  if (!after) return std::unexpected(ScanError::io_error(after.error()));
  if (!walked.modified || !after->modified)
    return std::unexpected(ScanError::io_error(std::make_error_code(std::errc::no_message_available)));
  // `total` catches a read that ended early, such as 80 bytes for a walked size of 100.
  if (identity(*after) != identity(walked) || after->size != walked.size || total != walked.size ||
      *after->modified != *walked.modified)
    return where.changed();
  return Signature{walked.size, hasher.finalize(), after->permissions(), timestamp(after->accessed)};
}

}  // namespace

std::expected<Signature, ScanError> signature(const fs::path& path, const Metadata& walked, Env& env) {
  return digest(Where{path.native()}, walked, nullptr, env);
}

std::expected<Signature, ScanError> signature_at(int dir, const char* name, std::string_view path,
                                                 const Metadata& walked, Env& env) {
  return digest(Where{path, dir, name}, walked, nullptr, env);
}

std::expected<Signature, ScanError> signature_with_chunks_at(int dir, const char* name, std::string_view path,
                                                             const Metadata& walked, const ChunkSink& sink,
                                                             Env& env) {
  return digest(Where{path, dir, name}, walked, &sink, env);
}

std::expected<Signature, ScanError> signature_with_progress(const fs::path& path, const Metadata& walked,
                                                            ScanProgress& progress, Env& env) {
  const ChunkSink sink = [&](std::size_t chunk) {
    // What `report` returns becomes the sink's answer, so false ends the digest as cancelled.
    progress.bytes += chunk;
    return progress.report();
  };
  return digest(Where{path.native()}, walked, &sink, env);
}

std::expected<Signature, ScanError> signature_with_chunks(const fs::path& path, const Metadata& walked,
                                                          const ChunkSink& sink, Env& env) {
  return digest(Where{path.native()}, walked, &sink, env);
}

std::expected<void, ScanError> skip(kw_base::sqlite::Connection& db, std::string_view relative, std::string_view code) {
  auto r = db.run("INSERT OR REPLACE INTO skipped(path, code) VALUES (?1, ?2)", relative, code);
  if (r) {
    // `0` is the byte after `/`, so the range from `a/` up to `a0` holds `a/x` and `a/b/c` but not
    // `a-b` or `ab`. Setting `seen` to 2 also takes the rows out of the `changed_paths` index.
    const std::string below = std::string(relative) + "/", after = std::string(relative) + "0";
    r = db.run("UPDATE entries SET seen = 2 WHERE path = ?1 OR (path >= ?2 AND path < ?3)", relative, below, after);
  }
  if (!r) return std::unexpected(ScanError::database(r.error()));
  return {};
}

kw_base::sqlite::Result<void> record_read(kw_base::sqlite::Connection& db, std::string_view relative,
                                          const Metadata& before, const Metadata& after) {
  // An access time equal to the stored `observed` was left by the program's own last read and
  // changes nothing. With `accessed` 100 and `observed` 150, a time of 150 before the read keeps
  // 100, while 170 stores 170. `observed` in the CASE is still the old value, as SQLite evaluates
  // the right-hand sides before assigning.
  return db.run(
      "UPDATE entries SET accessed = CASE WHEN ?2 IS observed OR ?2 IS NULL THEN accessed\n"
      "ELSE max(coalesce(accessed,0),?2) END, observed = ?3 WHERE path = ?1",
      relative, timestamp(before.accessed), timestamp(after.accessed));
}

std::string quoted_form(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = sequence(bytes.substr(i));
    // One bad byte is escaped and decoding resumes at the next: E9 74 gives `\xE9t`.
    if (n == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    std::string_view seq = bytes.substr(i, n);
    // Advanced before the switch, because its `continue` statements go straight to the next round
    // of the loop.
    i += n;
    const unsigned char c = static_cast<unsigned char>(seq[0]);
    if (n == 1) {
      switch (c) {
        case '\\': out += "\\\\"; continue;
        case '"': out += "\\\""; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\n': out += "\\n"; continue;
        case '\0': out += "\\0"; continue;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
            continue;
          }
      }
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(seq[1]) <= 0x9F) {  // U+0080..U+009F
      // After the lead byte 0xC2 the code point equals the second byte: C2 85 is U+0085.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(seq[1]));
      continue;
    }
    out += seq;
  }
  out += '"';
  return out;
}

}  // namespace kw_engine::scan
