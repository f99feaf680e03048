/*
 * Pins down the text encodings: base64 and hex must round-trip and refuse malformed input, and the
 * UTF-8 helpers must reject ill-formed bytes, repair them and count UTF-16 units.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace enc = kw_base::encoding;

TEST(Encoding, Base64RoundTripAndStrictness) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto e = enc::base64(enc::bytes_of(s));
    auto d = enc::unbase64(e);
    ASSERT_TRUE(d) << e;
    EXPECT_EQ(std::string(d->begin(), d->end()), s);
  }
  EXPECT_EQ(enc::base64(enc::bytes_of("foobar")), "Zm9vYmFy");
  // Besides missing or misplaced padding, leftover bits must be zero: "Zh==" decodes to the byte
  // of "Zg==" but its last four bits are 0001.
  for (const char* bad : {"Zg", "Zg=", "Zm9v!A==", "Zh==", "Zm9=", "=AAA", "Zg==Zg=="}) {
    EXPECT_FALSE(enc::unbase64(bad)) << bad;
  }
}

TEST(Encoding, HexAndUtf8) {
  std::vector<std::uint8_t> b{0x00, 0xab, 0xff};
  EXPECT_EQ(enc::hex(b), "00abff");
  EXPECT_EQ(*enc::unhex("00ABff"), b);
  EXPECT_FALSE(enc::unhex("0"));
  EXPECT_FALSE(enc::unhex("zz"));
  using kw_base::utf8::valid;
  EXPECT_TRUE(valid("h\xC3\xA9"));
  EXPECT_FALSE(valid("\xC0\xAF"));          // overlong
  EXPECT_FALSE(valid("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(valid("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_EQ(kw_base::utf8::lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // The four-byte character needs a surrogate pair, so 2 + 1 units.
  EXPECT_EQ(kw_base::utf8::utf16_length("\xF0\x9F\x98\x80x"), 3u);
}
