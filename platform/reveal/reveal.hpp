#pragma once
// Showing files and folders in the desktop's file manager: the FileManager1 interface on the session bus, else
// `xdg-open` of the folder, started with a fixed argument list (never through a shell).
#include <expected>
#include <filesystem>
#include <system_error>

namespace kw_platform::reveal {

// Shows `item` selected in its folder (FileManager1 ShowItems); without a file manager on the bus, opens the
// folder that holds it. The path must be absolute. Fails when neither way worked (xdg-open missing or exiting
// with a non-zero status).
std::expected<void, std::error_code> show(const std::filesystem::path& item);

// Opens `folder` itself (FileManager1 ShowFolders), else `xdg-open` of it. The path must be absolute.
std::expected<void, std::error_code> open(const std::filesystem::path& folder);

}  // namespace kw_platform::reveal
