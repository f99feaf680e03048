/*
 * Decides whether a path may be stored on a target, and computes the key under which two names
 * collide there. valid_source_name applies the general path rule first and then looks at each
 * component for a reserved device stem. fold works apart from it, through ICU: UTF-8 to UTF-16,
 * NFC, upper case and back. It reports no error, since a step that fails hands its input on
 * unchanged.
 */
#include "protocol/names.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "base/components.hpp"
#include "protocol/paths.hpp"

namespace kw_protocol {

namespace {

// Windows refuses these stems whatever follows the first dot.
bool reserved_stem(std::string_view component) {
  // Without a dot, find gives npos and the whole component is the stem. "nul .tar.gz" gives "nul
  // ", then "nul", and is refused.
  auto stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (stem.size() < 3) return false;
  std::string up(stem);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view s = up;
  if (s.size() == 3) return s == "CON" || s == "PRN" || s == "AUX" || s == "NUL";
  if (s == "CONIN$" || s == "CONOUT$") return true;
  if (!s.starts_with("COM") && !s.starts_with("LPT")) return false;
  // COM1 to COM9 are reserved; COM0 is not, nor is COM10, which fails the superscript test below.
  if (s.size() == 4) return s[3] >= '1' && s[3] <= '9';
  // Superscript one, two and three: C2 B9, C2 B2, C2 B3.
  if (s.size() == 5) {
    auto lead = static_cast<unsigned char>(s[3]), tail = static_cast<unsigned char>(s[4]);
    return lead == 0xc2 && (tail == 0xb9 || tail == 0xb2 || tail == 0xb3);
  }
  return false;
}

}  // namespace

std::string fold(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  icu::UnicodeString composed;
  if (U_SUCCESS(status)) composed = nfc->normalize(text, status);
  if (U_FAILURE(status)) composed = text;

  // Full upper-case mapping can lengthen the text ("ß" -> "SS", "ŉ" -> "ʼN"): ask for the size first.
  status = U_ZERO_ERROR;
  int32_t need = u_strToUpper(nullptr, 0, composed.getBuffer(), composed.length(), "", &status);
  icu::UnicodeString upper;
  if (status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status)) {
    // The size query normally ends in U_BUFFER_OVERFLOW_ERROR, and ICU functions do nothing when
    // handed a failure status, so it is cleared before the real conversion.
    status = U_ZERO_ERROR;
    UChar* buf = upper.getBuffer(need);
    int32_t len = u_strToUpper(buf, need, composed.getBuffer(), composed.length(), "", &status);
    upper.releaseBuffer(U_SUCCESS(status) ? len : 0);
  }
  if (U_FAILURE(status)) upper = composed;
  std::string out;
  upper.toUTF8String(out);
  return out;
}

bool valid_source_name(std::string_view path) {
  if (!valid_relative(path)) return false;
  for (auto name : kw_base::components(path))
    if (reserved_stem(name)) return false;
  return true;
}

std::string portable(std::string_view path) { return std::string(path); }

}  // namespace kw_protocol
