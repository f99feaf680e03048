/*
 * Tests paths purely as text and keeps no state. valid_component holds the rules for one name, and
 * valid_relative applies them to each part of a path. removable and temporary instead match fixed
 * folder layouts by component count, literal names and lengths of hex parts, and leave the free
 * components unexamined.
 */
#include "protocol/paths.hpp"

#include "base/components.hpp"
#include "base/utf8.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kw_protocol {

namespace {

constexpr std::size_t kMaxUnits = 255;
constexpr std::string_view kReserved = "\\/*:?\"<>|";

bool hex_digits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// One or more decimal digits after an optional single "+", in 1..2^64-1.
bool version_number(std::string_view s) {
  // Only one sign is dropped: "+007" passes as 7, while "++7" stops at the second plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && end == s.data() + s.size() && v != 0;
}

}  // namespace

bool valid_component(std::string_view name) {
  if (name.empty() || name.back() == ' ' || name.back() == '.') return false;
  // Must come before the loop: in well-formed UTF-8 a C2 byte can only lead a two-byte sequence.
  if (!kw_base::utf8::valid(name)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || kReserved.find(static_cast<char>(c)) != std::string_view::npos) return false;
    // U+0080-U+009F are the two-byte sequences C2 80 .. C2 9F of well-formed UTF-8.
    if (c == 0xc2 && i + 1 < name.size()) {
      auto d = static_cast<unsigned char>(name[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return false;
    }
  }
  // Counts UTF-16 units, not bytes: 128 characters outside the basic plane take 256 units and are
  // refused.
  return kw_base::utf8::utf16_length(name) <= kMaxUnits;
}

bool valid_relative(std::string_view path) {
  if (path.empty()) return false;
  for (auto part : kw_base::components(path)) {
    if (!valid_component(part)) return false;
  }
  return true;
}

bool removable(std::string_view path) {
  auto p = kw_base::components(path);
  // At least four parts, so the two hex folders themselves never match, while files nested deeper
  // below them do.
  if (p.size() >= 4 && p[0] == "data" && hex_digits(p[1], 16) && hex_digits(p[2], 32)) return true;
  return p.size() == 5 && p[0] == ".kelpwick" && hex_digits(p[1], 32) && p[2] == "versions" &&
         hex_digits(p[3], 64) && version_number(p[4]);
}

bool temporary(std::string_view path) {
  auto p = kw_base::components(path);
  return p.size() == 4 && p[0] == ".kelpwick" && hex_digits(p[1], 32) && p[2] == "temporary";
}

}  // namespace kw_protocol
