#include "base/components.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Path checks rest on every name being seen, so the empty names of "a//b", "/a" and "a/" must not be dropped.
TEST(Components, EveryNameBetweenSlashesIncludingEmptyOnes) {
  struct Case {
    std::string path;
    std::vector<std::string_view> names;
  };
  const std::vector<Case> cases = {
      {"", {""}},
      {"a", {"a"}},
      {"a/bc/d", {"a", "bc", "d"}},
      {"a//b", {"a", "", "b"}},
      {"/a", {"", "a"}},
      {"a/", {"a", ""}},
      {"/", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(kw_base::components(c.path), c.names) << c.path;
}
