#pragma once
// The login item on Linux: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<name>.desktop, that the session
// starts at login with the program and one fixed argument.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kw_platform::autostart {

// $XDG_CONFIG_HOME/autostart ($XDG_CONFIG_HOME defaulting to ~/.config; a relative value is ignored, as the
// XDG rules say). Fails when no home folder is known.
std::expected<std::filesystem::path, std::error_code> folder();

// The entry's file for `name` ("Kelpwick" -> .../autostart/Kelpwick.desktop).
std::expected<std::filesystem::path, std::error_code> entry(std::string_view name);

// Whether the session starts the entry: it exists and is not switched off (Hidden=true, or the GNOME key set to
// false). A file that cannot be read is an error, not "off".
std::expected<bool, std::error_code> enabled(std::string_view name);

// Writes the entry durably: `program` started with the single argument `argument`. The program path is quoted
// by the entry rules, so spaces, quotes, dollars and backslashes in it start the same file; a path with a line
// break or other control character cannot be written (invalid_argument).
std::expected<void, std::error_code> enable(std::string_view name, const std::filesystem::path& program,
                                            std::string_view argument);

// Removes the entry; no entry is success.
std::expected<void, std::error_code> disable(std::string_view name);

// The Exec value that starts `program` with `argument` (exposed for its tests).
std::expected<std::string, std::error_code> exec_line(const std::filesystem::path& program, std::string_view argument);

// The running program's own path (/proc/self/exe).
std::expected<std::filesystem::path, std::error_code> self();

}  // namespace kw_platform::autostart
