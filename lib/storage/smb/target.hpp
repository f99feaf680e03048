#pragma once
// The connection test of an SMB target, which proves it works before it is stored and whenever the user asks
// again.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/smb2/client.hpp"
#include "storage/error.hpp"

namespace kw_storage::smb {

// Receives the step keys of the test in order: "checkFolder", "checkWrite", "checkRead", "checkDelete".
using Steps = std::function<void(std::string_view step)>;

// Logs in (as connect does), then proves the target's folder: a folder that opens, a new test file written,
// flushed and read back through a second handle byte for byte, then deleted and confirmed gone. A test file
// that could not be removed is named in the "cleanup" error. The password is wiped whatever the outcome.
std::expected<void, ProbeError> probe(const kw_platform::smb2::Unc& target, std::uint16_t port, std::string_view user,
                                      std::string password, const Steps& steps);

}  // namespace kw_storage::smb
