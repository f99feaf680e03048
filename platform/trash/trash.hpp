#pragma once
// Moving files to the desktop's Trash (the freedesktop trash, through GIO). A file that cannot be moved there
// stays where it is: nothing here ever deletes.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kw_platform::trash {

struct Failure {
  std::error_code io;  // invalid_argument for a path GIO cannot name, io_error for a refusal of the Trash
  std::string message;  // GIO's description, for logs
};

// Moves the file or folder at `path` (absolute) into the Trash of its volume; the item's place in the Trash is
// not reported.
std::expected<void, Failure> move(const std::filesystem::path& path);

// The home Trash folder ($XDG_DATA_HOME/Trash, as GIO resolves it for this process).
std::filesystem::path home();

}  // namespace kw_platform::trash
