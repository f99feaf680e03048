#pragma once
// Which names the program may store on a target, and which names count as the same there.
#include <string>
#include <string_view>

namespace kw_protocol {

// The key under which two names are the same on a case-insensitive target: Unicode NFC, then full upper case
// with the root locale (so "ß" becomes "SS"). Keys are compared by exact equality. Bytes that are not UTF-8
// are folded as U+FFFD.
std::string fold(std::string_view name);

// The path rule for anything stored on a target: the SMB name rule for every component, and no component whose
// stem (the text before its first ".", trailing spaces removed) is a Windows device name.
bool valid_source_name(std::string_view path);

// The portable form of a relative path: "/" between components. Linux paths already have it.
std::string portable(std::string_view path);

// The platform's path separator, the one `portable` replaces.
inline constexpr std::string_view kSeparator = "/";

}  // namespace kw_protocol
