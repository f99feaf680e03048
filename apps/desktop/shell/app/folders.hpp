#pragma once
// Where the application keeps its files on Linux: the per-user data folder and the per-user runtime folder of
// its sockets. Both are private to the user (0700): the catalog, file lists and cached copies of user files
// must not be readable by other local users.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kw_shell {

// $XDG_DATA_HOME/app.kelpwick.desktop, $XDG_DATA_HOME defaulting to ~/.local/share (a relative value is
// ignored, as the XDG rules say). Fails when no home folder is known.
std::expected<std::filesystem::path, std::string> resolve_data_folder();

// Creates the folder and its missing parents with mode 0700; an existing folder is used unchanged. A path that
// exists but is not a folder fails (ENOTDIR).
std::expected<void, std::error_code> create_private_folder(const std::filesystem::path& folder);

// $XDG_RUNTIME_DIR/app.kelpwick.desktop, created 0700 and checked: a directory (not a link) owned by this user
// with no access for anyone else. Without $XDG_RUNTIME_DIR, a folder of this user's own in the temporary folder.
std::expected<std::filesystem::path, std::string> runtime_folder();

}  // namespace kw_shell
