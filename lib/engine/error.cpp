/*
 * Turns engine errors into the fixed code strings reported for them. An I/O error is sorted by its
 * errno value, and a scan error by its kind, falling back on the I/O sorting where it carries such
 * an error.
 */
#include "engine/error.hpp"

#include <cerrno>

namespace kw_engine {

std::string_view scan::source_code(const std::error_code& ec) noexcept {
  // The same number means something else in other categories, so those go straight to
  // "readFailed".
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    switch (ec.value()) {
      case EPERM:
      case EACCES: return "sourceDenied";
      case ENOENT:
      case ENOTDIR:
      case ENETUNREACH:
      case ENOTCONN: return "sourceMissing";
      default: break;
    }
  }
  return "readFailed";
}

std::string_view ScanError::code() const noexcept {
  switch (kind) {
    case Kind::Cancelled: return "cancelled";
    case Kind::Io: return scan::source_code(io);
    case Kind::Index: return "database";
    // An empty error code tests false: the walk failed without an I/O error.
    case Kind::Walk: return io ? scan::source_code(io) : std::string_view("sourceUnsupported");
    case Kind::Database: return "database";
    case Kind::UnsupportedRoot: return "unsupportedRoot";
    case Kind::Changed: return "changed";
    case Kind::IndexInSource: return "indexInSource";
  }
  return "database";
}

}  // namespace kw_engine
