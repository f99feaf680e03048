#pragma once
// Content digests of source files with their re-checks, skipped paths, and the access-time bookkeeping.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/blake3.hpp"
#include "base/sqlite.hpp"
#include "engine/error.hpp"
#include "engine/scan/metadata.hpp"
#include "engine/scan/progress.hpp"

namespace kw_engine::scan {

// Progress is reported, and a cancel can stop a digest, once per chunk of this size.
inline constexpr std::size_t kProgressChunk = 1024 * 1024;

struct Signature {
  std::uint64_t size = 0;
  kw_base::blake3::Digest digest{};
  std::optional<std::uint32_t> mode;
  std::optional<std::int64_t> observed;  // access time right after this read
};

// The digest of the file at `path`, which the walk saw with `walked`; fails with ScanError::Changed when the file is
// not the one walked or changed while it was read.
std::expected<Signature, ScanError> signature(const std::filesystem::path& path, const Metadata& walked,
                                              Env& env = Env::real());
// The same, reporting every 1 MiB read to `progress` (a refusal stops within one such chunk).
std::expected<Signature, ScanError> signature_with_progress(const std::filesystem::path& path, const Metadata& walked,
                                                            ScanProgress& progress, Env& env = Env::real());

// Called after every 1 MiB chunk (the last may be shorter) with its size; false stops the digest (cancelled).
using ChunkSink = std::function<bool(std::size_t chunk)>;
std::expected<Signature, ScanError> signature_with_chunks(const std::filesystem::path& path, const Metadata& walked,
                                                          const ChunkSink& sink, Env& env = Env::real());

// The same two for a file reached by its name inside an open folder (a walk's Folder); `path` names it in errors.
std::expected<Signature, ScanError> signature_at(int dir, const char* name, std::string_view path,
                                                 const Metadata& walked, Env& env = Env::real());
std::expected<Signature, ScanError> signature_with_chunks_at(int dir, const char* name, std::string_view path,
                                                             const Metadata& walked, const ChunkSink& sink,
                                                             Env& env = Env::real());

// Records `relative` (and everything below it) as left out by the scan with `code`.
std::expected<void, ScanError> skip(kw_base::sqlite::Connection& db, std::string_view relative, std::string_view code);

// Keeps `accessed` at the latest access by someone else after the program itself read the file.
kw_base::sqlite::Result<void> record_read(kw_base::sqlite::Connection& db, std::string_view relative,
                                          const Metadata& before, const Metadata& after);

// The text form of a path that is not UTF-8: between double quotes, bytes outside valid UTF-8 as "\xHH",
// backslash, double quote and control characters escaped.
std::string quoted_form(std::string_view bytes);

}  // namespace kw_engine::scan
