#pragma once
// An SMB target as the catalog uses it: the connection test that proves it works before it is stored (and
// whenever the user asks again), and the transfer share a run opens on it.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/smb2/client.hpp"
#include "storage/error.hpp"
#include "storage/smb/transfer.hpp"

namespace kw_storage::smb {

// Receives the step keys of the test in order: "checkFolder", "checkWrite", "checkRead", "checkDelete".
using Steps = std::function<void(std::string_view step)>;

// Logs in (as connect does), then proves the target's folder: a folder that opens, a new test file written,
// flushed and read back through a second handle byte for byte, then deleted and confirmed gone. A test file
// that could not be removed is named in the "cleanup" error. The password is wiped whatever the outcome.
std::expected<void, ProbeError> probe(const kw_platform::smb2::Unc& target, std::uint16_t port, std::string_view user,
                                      std::string password, const Steps& steps);

// Logs in (as connect does) and hands the connection to a transfer share on the target's folder.
std::expected<std::unique_ptr<transfer::Share>, ProbeError> open(const kw_platform::smb2::Unc& target,
                                                                 std::uint16_t port, std::string_view user,
                                                                 std::string password);

}  // namespace kw_storage::smb
