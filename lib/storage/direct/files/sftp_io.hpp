#pragma once
// What the single transfers (sftp_io.cpp) and the batches (sftp_batch.cpp) on channel two share.
#include <cstdint>
#include <system_error>

#include "storage/error.hpp"

namespace kw_storage::direct::files::io {

inline TransferError failure() { return TransferError::io_error(std::make_error_code(std::errc::io_error)); }

// The file-type bits of the permissions field, as in POSIX.
inline constexpr std::uint32_t kTypeMask = 0170000, kRegular = 0100000;

}  // namespace kw_storage::direct::files::io
