#pragma once
// UTF-8 <-> UTF-16LE as SMB puts names on the wire.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kw_platform::smb2::text {

// Strict: invalid UTF-8 (overlong, surrogates, truncated) gives nullopt.
std::optional<std::vector<std::uint8_t>> to_utf16le(std::string_view utf8);
// Lone surrogates become U+FFFD and set *lossy; an odd trailing byte is dropped the same way.
std::string from_utf16le(std::span<const std::uint8_t> bytes, bool* lossy = nullptr);
// Unicode simple upper case of each code point (what NTLM applies to the user name).
std::string upper(std::string_view utf8);

}  // namespace kw_platform::smb2::text
