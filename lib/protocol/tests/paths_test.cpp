/*
 * Checks the path predicates by feeding them literal and assembled paths and comparing the
 * verdict. The general rule for relative paths comes first, then the same rule for a single
 * component, then the two narrower shapes: what may be removed and what counts as a staging file.
 * The narrower tests build their paths from shared id constants and spoil one part at a time, so a
 * failure points at that part.
 */
#include "protocol/paths.hpp"

#include <gtest/gtest.h>

#include <string>

using kw_protocol::removable;
using kw_protocol::temporary;
using kw_protocol::valid_component;
using kw_protocol::valid_relative;

namespace {
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
const std::string kAstral = "\xF0\x9F\x90\x9F";  // U+1F41F, two UTF-16 units
// Sixteen hex digits; cases that need a malformed id drop the first one with substr(1).
const std::string kDevice = "0123456789abcdef";
// Thirty-two hex digits in both cases, so the accepted paths below also show that upper-case
// digits pass.
const std::string kTask = "0123456789abcdef0123456789ABCDEF";
const std::string kDigest = repeat("a1", 32);
}  // namespace

TEST(ValidRelative, AcceptsAndRefuses) {
  struct Case {
    std::string path;
    bool ok;
  };
  // Length counts UTF-16 units per component, not bytes: 127 astral characters are 508 bytes but
  // 254 units and pass, while 128 make 256 units and fail. The NUL case passes its length
  // explicitly, since a plain literal would end at the NUL and leave the valid path "a".
  const Case cases[] = {
      {"a", true},
      {"data/x/y.txt", true},
      {"caf\xC3\xA9 ok/\xE6\x97\xA5\xE6\x9C\xAC", true},
      {".hidden", true},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {".", false},
      {"a/../b", false},
      {"a/b.", false},
      {"a /b", false},
      {"a:b", false},
      {"a\\b", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {std::string("a\0b", 3), false},
      {"a\x1f" "b", false},
      {"a\x7f" "b", false},
      {"a\xC2\x85" "b", false},   // U+0085 NEXT LINE
      {"a\xC2\x9F" "b", false},   // U+009F
      {"a\xC2\xA0" "b", true},    // U+00A0 is not a control character
      {"a\xFF" "b", false},       // not UTF-8
      {"a\xC0\xAF", false},       // overlong "/"
      {repeat("x", 255), true},
      {repeat("x", 256), false},
      {repeat("x", 255) + "/" + repeat("y", 255), true},
      {repeat(kAstral, 127), true},   // 254 units
      {repeat(kAstral, 127) + "x", true},   // 255 units
      {repeat(kAstral, 128), false},  // 256 units
  };
  for (const auto& c : cases) EXPECT_EQ(valid_relative(c.path), c.ok) << '"' << c.path << '"';
}

TEST(ValidRelative, ComponentRuleIsTheSameRule) {
  EXPECT_TRUE(valid_component("name.txt"));
  EXPECT_FALSE(valid_component("a/b"));
  EXPECT_FALSE(valid_component(""));
  EXPECT_FALSE(valid_component("end "));
  EXPECT_FALSE(valid_component(repeat(kAstral, 128)));
}

TEST(Removable, CurrentCopiesAndVersions) {
  const std::string base = ".kelpwick/" + kTask + "/versions/" + kDigest + "/";
  struct Case {
    std::string path;
    bool ok;
  };
  // The last part is a number from 1 to 18446744073709551615 with at most one plus sign. Overflow
  // has to be detected, not wrapped: twenty nines modulo 2^64 is still nonzero, so a test for zero
  // alone would let it through.
  const Case cases[] = {
      {"data/" + kDevice + "/" + kTask + "/f", true},
      {"data/" + kDevice + "/" + kTask + "/a/b/c/d", true},
      {"data/" + kDevice.substr(1) + "/" + kTask + "/f", false},  // 15-digit device id
      {"data/" + kDevice + "/" + kTask, false},
      {"Data/" + kDevice + "/" + kTask + "/f", false},
      {"data/" + kDevice + "/" + kTask.substr(1) + "g/f", false},
      {base + "1", true},
      {base + "+7", true},
      {base + "18446744073709551615", true},
      {base + "0", false},
      {base + "+0", false},
      {base + "-1", false},
      {base + "++1", false},
      {base + "+", false},
      {base, false},
      {base + "18446744073709551616", false},
      {base + repeat("9", 20), false},
      {base + "1/x", false},
      {".kelpwick/" + kTask + "/versions/" + kDigest.substr(1) + "/1", false},
      {".kelpwick/" + kTask + "/temporary/" + kDigest + "/1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(removable(c.path), c.ok) << c.path;
}

// Exactly one name must follow the temporary folder; neither the bare folder nor a deeper path
// qualifies.
TEST(Temporary, StagingFolderOnly) {
  EXPECT_TRUE(temporary(".kelpwick/" + kTask + "/temporary/anything"));
  EXPECT_FALSE(temporary(".kelpwick/" + kTask + "/versions/anything"));
  EXPECT_FALSE(temporary(".kelpwick/" + kTask + "/temporary/a/b"));
  EXPECT_FALSE(temporary(".kelpwick/" + kTask.substr(1) + "/temporary/a"));
  EXPECT_FALSE(temporary(".kelpwick/" + kTask + "/temporary"));
}
