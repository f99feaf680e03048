#pragma once
// Opening SMB connections: logging in to one share, connecting to a target folder, and browsing a server for the
// add-target dialog (its disk shares, the sub-folders of a folder, or one new sub-folder).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/smb2/client.hpp"
#include "storage/error.hpp"

namespace kw_storage::smb {

// At most this many folder names are collected by browse; the dialog shows one fewer and marks the list as cut.
inline constexpr std::size_t kBrowseLimit = 501;

// Connects to the server on the port, logs in with the typed user name and connects the share of `share_root`
// (its folder part is not used). The password is wiped whatever the outcome. Failure: "connect", nothing left open.
std::expected<kw_platform::smb2::Client, ProbeError> login(const kw_platform::smb2::Unc& share_root, std::uint16_t port,
                                                           std::string_view user, std::string password);

// Checks the target's path (server, a share other than IPC$, every folder piece a valid name) before anything is
// sent ("invalid"), then logs in to its share. The folder itself is not opened here.
std::expected<kw_platform::smb2::Client, ProbeError> connect(const kw_platform::smb2::Unc& target, std::uint16_t port,
                                                             std::string_view user, std::string password);

// path empty: the server's disk shares. Otherwise "share/folder…": its sub-folders (at most kBrowseLimit), or, with
// `create`, makes that one new folder there and returns its name.
std::expected<std::vector<std::string>, ProbeError> browse(std::string_view server, std::string_view path,
                                                           std::optional<std::string> create, std::uint16_t port,
                                                           std::string_view user, std::string password);

// The checks connect applies to a target path.
bool valid_target(const kw_platform::smb2::Unc& target);

}  // namespace kw_storage::smb
