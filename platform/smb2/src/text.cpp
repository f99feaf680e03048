/*
 * Converts names between UTF-8 and UTF-16LE and upper-cases them, one code point at a time. next()
 * decodes and validates UTF-8 for both to_utf16le and upper, while put_utf8 and put_unit write the
 * result. Bad input is treated differently by each caller: to_utf16le refuses it, from_utf16le
 * substitutes U+FFFD, and upper passes the bytes through.
 */
#include "platform/smb2/src/text.hpp"

#include <unicode/uchar.h>

namespace kw_platform::smb2::text {
namespace {

// Decodes one code point; nullopt on any malformed sequence.
std::optional<char32_t> next(std::string_view s, std::size_t& i) {
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise widen to a huge
  // unsigned value. The caller guarantees i < s.size().
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int n;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  // The lead byte counts among those left, so n + 1 are needed: an E2 lead (n = 2) with two bytes
  // left is refused.
  if (s.size() - i <= static_cast<std::size_t>(n)) return std::nullopt;
  for (int k = 1; k <= n; ++k) {
    unsigned t = b(i + k);
    if ((t & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (t & 0x3F);
  }
  // Smallest code point allowed for n continuation bytes. C0 80 decodes to 0 with n = 1, which is
  // below 0x80 and therefore overlong.
  static constexpr char32_t min[] = {0, 0x80, 0x800, 0x10000};
  if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += n + 1;
  return cp;
}

void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void put_unit(std::vector<std::uint8_t>& out, unsigned u) {
  out.push_back(static_cast<std::uint8_t>(u & 0xFF));
  out.push_back(static_cast<std::uint8_t>(u >> 8));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> to_utf16le(std::string_view utf8) {
  std::vector<std::uint8_t> out;
  // Enough for any input: sequences of one to three bytes become two bytes, and four stay four.
  out.reserve(utf8.size() * 2);
  for (std::size_t i = 0; i < utf8.size();) {
    auto cp = next(utf8, i);
    if (!cp) return std::nullopt;
    if (*cp >= 0x10000) {
      // U+1F600 gives v = 0xF600, hence the units D83D and DE00.
      char32_t v = *cp - 0x10000;
      put_unit(out, 0xD800 + (v >> 10));
      put_unit(out, 0xDC00 + (v & 0x3FF));
    } else {
      put_unit(out, *cp);
    }
  }
  return out;
}

std::string from_utf16le(std::span<const std::uint8_t> bytes, bool* lossy) {
  std::string out;
  bool bad = false;
  std::size_t n = bytes.size() / 2;
  if (bytes.size() % 2) bad = true;
  auto unit = [&](std::size_t k) { return static_cast<unsigned>(bytes[2 * k] | (bytes[2 * k + 1] << 8)); };
  for (std::size_t k = 0; k < n; ++k) {
    unsigned u = unit(k);
    // The k + 1 < n test must come before unit(k + 1), which does no bounds check of its own.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
      put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put_utf8(out, 0xFFFD);
      bad = true;
    } else {
      put_utf8(out, u);
    }
  }
  // n leaves out an odd last byte, so it is represented here by one final U+FFFD.
  if (bad && bytes.size() % 2) put_utf8(out, 0xFFFD);
  if (lossy) *lossy = bad;
  return out;
}

std::string upper(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto cp = next(utf8, i);
    if (!cp) {  // callers pass validated text; keep bytes as they are otherwise
      // next() leaves i alone on failure, so this step is what moves the loop past the bad byte.
      out += utf8[i++];
      continue;
    }
    // The mapping is one code point to one, so characters whose upper case is a longer string,
    // such as ß, stay unchanged.
    put_utf8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(*cp))));
  }
  return out;
}

}  // namespace kw_platform::smb2::text
