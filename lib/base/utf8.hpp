#pragma once
// UTF-8 checks and the text form of local paths.
#include <filesystem>
#include <string>
#include <string_view>

namespace kw_base::utf8 {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid(std::string_view bytes);

// Replaces every ill-formed sequence with U+FFFD, so the result is always valid UTF-8.
std::string lossy(std::string_view bytes);

// Number of UTF-16 code units of valid UTF-8 text.
std::size_t utf16_length(std::string_view text);

}  // namespace kw_base::utf8
