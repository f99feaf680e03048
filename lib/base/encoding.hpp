#pragma once
// Hexadecimal and base64 (standard alphabet, "=" padding) text forms of bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kw_base::encoding {

// Lowercase hexadecimal.
std::string hex(std::span<const std::uint8_t> bytes);
// Accepts upper and lower case; nullopt for an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view text);

std::string base64(std::span<const std::uint8_t> bytes);
// Strict: standard alphabet, length a multiple of 4, padding only at the end, unused bits zero.
std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text);

// The value of one hexadecimal digit of either case; -1 for any other character.
int hex_value(char c);

// "%XX" sequences become their bytes; a "%" without two hexadecimal digits stays as it is (as URL parsers do).
std::string percent_decode(std::string_view text);

// Percent-encoding with uppercase digits: ASCII letters and digits and the bytes in `keep` pass unchanged, every
// other byte (NUL always) becomes "%XX".
std::string percent_encode(std::string_view text, std::string_view keep);

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace kw_base::encoding
