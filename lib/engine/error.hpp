#pragma once
// The scan engine's error and the skip codes of local I/O errors.
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/sqlite.hpp"

namespace kw_engine {

namespace scan {
// The skip code of a local I/O error: "sourceDenied", "sourceMissing" or "readFailed".
std::string_view source_code(const std::error_code& ec) noexcept;
}  // namespace scan

struct ScanError {
  enum class Kind { Cancelled, Io, Index, Walk, Database, UnsupportedRoot, Changed, IndexInSource };

  Kind kind = Kind::Cancelled;
  std::error_code io;                              // Io, Index, Walk (empty for a Walk error without one)
  std::optional<std::filesystem::path> path;       // Walk (when it names one), UnsupportedRoot, Changed
  kw_base::sqlite::Error sqlite;                   // Database

  static ScanError cancelled() { return {Kind::Cancelled, {}, {}, {}}; }
  static ScanError io_error(std::error_code ec) { return {Kind::Io, ec, {}, {}}; }
  static ScanError index(std::error_code ec) { return {Kind::Index, ec, {}, {}}; }
  // A traversal error; `ec` empty for one that carries no I/O error (a loop of links).
  static ScanError walk(std::error_code ec, std::optional<std::filesystem::path> p) { return {Kind::Walk, ec, std::move(p), {}}; }
  static ScanError database(kw_base::sqlite::Error e) { return {Kind::Database, {}, {}, std::move(e)}; }
  static ScanError unsupported_root(std::filesystem::path p) { return {Kind::UnsupportedRoot, {}, std::move(p), {}}; }
  static ScanError changed(std::filesystem::path p) { return {Kind::Changed, {}, std::move(p), {}}; }
  static ScanError index_in_source() { return {Kind::IndexInSource, {}, {}, {}}; }

  // The catalog's code for this error.
  std::string_view code() const noexcept;
};

}  // namespace kw_engine
