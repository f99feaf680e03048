// The SMB name rule: which names the program will create on a target.
#include <gtest/gtest.h>

#include <string>

#include "storage/smb/names.hpp"

namespace {

using kw_storage::smb::valid_component;
using kw_storage::smb::valid_relative;

// The count n is of copies, not bytes: 127 copies of the four-byte astral string make 508 bytes
// but 254 UTF-16 units.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SmbNames, Component) {
  const std::string astral = "\xf0\x9f\x98\x80";  // U+1F600: two UTF-16 code units
  // The length limit is 255 UTF-16 units, not bytes or characters. With astral, 127 copies give
  // 254 units and pass, adding "a" gives 255 and passes, while "ab" or a 128th copy gives 256 and
  // fails.
  const std::pair<std::string, bool> cases[] = {
      {"", false}, {".", false}, {"..", false}, {"name.", false}, {"name ", false}, {" name", true},
      {"a:b", false}, {"a*b", false}, {"a|b", false}, {"a\\b", false}, {"a/b", false}, {"a?b", false},
      {"a\"b", false}, {"a<b", false}, {"a>b", false}, {"tab\tname", false}, {std::string("a\0b", 3), false},
      {"del\x7f", false}, {"next\xc2\x85line", false}, {"nbsp\xc2\xa0ok", true}, {"CON", true},
      {".hidden", true}, {"\xc3\xa4pfel", true},
      {repeat("a", 255), true}, {repeat("a", 256), false},
      {repeat(astral, 127), true}, {repeat(astral, 128), false}, {repeat(astral, 127) + "a", true}, {repeat(astral, 127) + "ab", false},
      {"bad\xff", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(valid_component(name), valid) << "'" << name << "'";
}

TEST(SmbNames, Relative) {
  // Every piece between slashes must be a valid component, so "a/b./c" fails for its middle piece
  // alone. A leading, trailing or doubled slash leaves an empty piece and is refused.
  const std::pair<std::string, bool> cases[] = {
      {"a/b", true}, {"a", true}, {"", false}, {"/a", false}, {"a/", false}, {"a//b", false}, {"a/./b", false},
      {"a/../b", false}, {"a/b./c", false}, {".kelpwick/temporary/x", true}};
  for (const auto& [path, valid] : cases) EXPECT_EQ(valid_relative(path), valid) << "'" << path << "'";
}

}  // namespace
