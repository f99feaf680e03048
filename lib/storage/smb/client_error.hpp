#pragma once
// How failures of the SMB client become the storage layer's errors: the client's error travels whole (status and
// description) so that logs and tests can tell an absent file from a refused one.
#include <system_error>

#include "platform/smb2/client.hpp"
#include "storage/error.hpp"

namespace kw_storage::smb {

SmbDetail detail(const kw_platform::smb2::Error& e);
TransferError smb_error(const kw_platform::smb2::Error& e);
ProbeError probe_error(ProbeError::Kind kind, const kw_platform::smb2::Error& e);

// The input/output error of a failed block read or write: the closest system error for what the client reported.
std::error_code io_code(const kw_platform::smb2::Error& e);
// The server took fewer bytes than it was given.
std::error_code write_zero();

}  // namespace kw_storage::smb
