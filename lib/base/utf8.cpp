/*
 * Validates, repairs and measures UTF-8 text, all through one decoder that reads a single sequence
 * and returns its length. A length of 0 means ill-formed, and each caller picks its own answer:
 * reject, replace or count a replacement character.
 */
#include "base/utf8.hpp"

#include <cstdint>

namespace kw_base::utf8 {

namespace {
// Length of the well-formed sequence at s[i], or 0 when it is ill-formed. Sets cp.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = 0;
  std::uint32_t min = 0;
  if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is ill-formed; checking first keeps the loop inside
  // the view.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3f);
  }
  // The minimum catches overlong forms: C0 AF decodes to 0x2F, below the 0x80 a two-byte sequence
  // must reach.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}
}  // namespace

bool valid(std::string_view bytes) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = decode(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = decode(bytes, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so ED A0 80 turns into three replacement characters.
      i += 1;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode(text, i, cp);
    if (n == 0) n = 1, cp = 0xfffd;
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

}  // namespace kw_base::utf8
