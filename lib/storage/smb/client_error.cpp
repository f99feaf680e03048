/*
 * Translates errors of the SMB client into the storage layer's types. Transfer and probe errors
 * carry the status and message along, while block reads and writes are reduced to a
 * std::error_code.
 */
#include "storage/smb/client_error.hpp"

#include <cerrno>
#include <string>

namespace kw_storage::smb {

namespace smb2 = kw_platform::smb2;

SmbDetail detail(const smb2::Error& e) { return SmbDetail{e.status, e.message()}; }

TransferError smb_error(const smb2::Error& e) { return TransferError::smb_error(detail(e)); }

ProbeError probe_error(ProbeError::Kind kind, const smb2::Error& e) { return ProbeError::with_smb(kind, detail(e)); }

// The kind is decided first, and the status is consulted only for errors the server itself
// answered with. Several statuses share one code: a closed file, a deleted share connection and an
// expired session all become connection_reset.
std::error_code io_code(const smb2::Error& e) {
  using K = smb2::ErrorKind;
  switch (e.kind) {
    case K::Timeout: return std::make_error_code(std::errc::timed_out);
    case K::Closed: return std::make_error_code(std::errc::connection_aborted);
    case K::Connect: return std::make_error_code(std::errc::connection_refused);
    case K::Invalid: return std::make_error_code(std::errc::invalid_argument);
    case K::Status:
      switch (e.status) {
        case smb2::STATUS_ACCESS_DENIED:
        case smb2::STATUS_NETWORK_ACCESS_DENIED: return std::make_error_code(std::errc::permission_denied);
        case smb2::STATUS_DISK_FULL: return std::make_error_code(std::errc::no_space_on_device);
        case smb2::STATUS_FILE_CLOSED:
        case smb2::STATUS_NETWORK_NAME_DELETED:
        case smb2::STATUS_USER_SESSION_DELETED:
        case smb2::STATUS_NETWORK_SESSION_EXPIRED: return std::make_error_code(std::errc::connection_reset);
        default: break;
      }
      break;
    default: break;
  }
  // Reached by kinds and statuses without a closer match.
  return std::error_code(EIO, std::generic_category());
}

namespace {
class WriteZeroCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "smb write"; }
  std::string message(int) const override { return "write zero: the server accepted fewer bytes than given"; }
  // Lets callers compare the code with std::errc::io_error without knowing this category.
  std::error_condition default_error_condition(int) const noexcept override {
    return std::errc::io_error;
  }
};
}  // namespace

std::error_code write_zero() {
  // Static because an error_code keeps a pointer to its category, and categories compare by
  // address.
  static const WriteZeroCategory category;
  // The value is 1 because an error_code of 0 tests as no error.
  return std::error_code(1, category);
}

}  // namespace kw_storage::smb
