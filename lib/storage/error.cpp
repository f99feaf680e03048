/*
 * Turns the kind of a transfer or probe error into a short code string, folding several kinds into
 * one code, so details such as an SMB status or an I/O error code never show in it.
 */
#include "storage/error.hpp"

namespace kw_storage {

std::string_view TransferError::code() const noexcept {
  switch (kind) {
    case Kind::Invalid: return "invalid";
    case Kind::Conflict: return "conflict";
    case Kind::Checksum: return "checksum";
    case Kind::Smb:
    case Kind::Io:
    case Kind::Cancelled:
    case Kind::Remote: return "transfer";
    case Kind::Connect: return "connect";
    case Kind::Cleanup: return "cleanup";
    case Kind::Unsupported: return "unsupported";
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return "transfer";
}

std::string_view ProbeError::code() const noexcept {
  switch (kind) {
    case Kind::Invalid: return "invalid";
    case Kind::Connect: return "connect";
    case Kind::Directory: return "directory";
    case Kind::Random:
    case Kind::Write:
    case Kind::WriteIo: return "write";
    case Kind::Read:
    case Kind::ReadIo:
    // Read failures and differing content share one code.
    case Kind::Mismatch: return "checksum";
    case Kind::Cleanup: return "cleanup";
  }
  return "connect";
}

}  // namespace kw_storage
