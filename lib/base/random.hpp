#pragma once
// The system's cryptographic random source (getrandom).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>

namespace kw_base::random {

std::expected<void, std::error_code> fill(std::span<std::uint8_t> out);
// 2*bytes lowercase hexadecimal digits of fresh randomness.
std::expected<std::string, std::error_code> hex(std::size_t bytes);

}  // namespace kw_base::random
