#pragma once
// Durable local writes: a temporary file in the same folder, written, fsynced, renamed into place, and the folder
// fsynced, so a crash leaves either the old file or the new one, never a torn one.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kw_base::files {

enum class Replace { Allow, Refuse };

// With Replace::Refuse an existing file at `path` is kept and the result is errc::file_exists.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                  Replace replace = Replace::Allow, unsigned mode = 0600);

std::expected<void, std::error_code> fsync_dir(const std::filesystem::path& dir);

}  // namespace kw_base::files
