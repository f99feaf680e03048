/*
 * Runs `same_path` over a table of path pairs and checks the verdict for each. The comparison
 * expected here works on the text alone: repeated or trailing slashes and "." components after the
 * start are ignored, and any other difference makes two paths different.
 */
#include "apps/desktop/shell/commands/paths.hpp"

#include <gtest/gtest.h>

using kw_shell::commands::same_path;

TEST(SamePath, OnlySlashesAndLaterDotsDoNotCount) {
  struct Case {
    const char* picked;
    const char* sent;
    bool same;
  };
  // The "./a" rows belong together: "./a" equals "./a/" but not "a", while the inner dot of
  // "a/./b" drops out.
  const Case cases[] = {
      {"/home/u/Docs", "/home/u/Docs", true},
      {"/home/u/Docs", "/home/u/Docs/", true},
      {"/home/u/Docs", "/home/u//Docs", true},
      {"/home/u/Docs", "//home/u/Docs///", true},
      {"/home/u/Docs", "/home/./u/Docs/.", true},
      {"/home/u/Docs", "/./home/u/Docs", true},
      {"/home/u/Docs", "/home/u/docs", false},          // no case folding
      {"/home/u/Docs", "/home/u/x/../Docs", false},     // ".." is not resolved
      {"/home/u/Docs", "home/u/Docs", false},           // relative is not absolute
      {"/home/u/Docs", "/home/u/Docs ", false},
      {"/home/u/Docs", "/home/u", false},
      {"/home/u/Docs", "", false},
      {"/home/u/Caf\xc3\xa9", "/home/u/Cafe\xcc\x81", false},  // no Unicode normalisation
      {"./a", "./a/", true},
      {"./a", "a", false},                              // a leading "." of a relative path counts
      {"a/./b", "a/b", true},
  };
  // Each pair is compared in both orders, so a rule applied to one argument only fails the second
  // check.
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.picked, c.sent), c.same) << '"' << c.picked << "\" vs \"" << c.sent << '"';
    EXPECT_EQ(same_path(c.sent, c.picked), c.same) << "symmetric: " << c.sent;
  }
}
