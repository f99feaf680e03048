/*
 * Pins down, through tables of literal names, how kw_protocol folds a name for comparison and
 * which source names it refuses. Each table loop prints the input that failed.
 */
#include "protocol/names.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Fold, ComposesThenUpperCasesWithFullMappings) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a.txt", "A.TXT"},
      {"Straße", "STRASSE"},                  // full mapping lengthens the text
      {"e\xcc\x81t\xc3\xa9", "\xc3\x89T\xc3\x89"},  // NFD é and NFC é fold alike, to É
      {"\xef\xac\x81le", "FILE"},             // the ligature ﬁ
      {"dir/sub/\xc3\xa4.md", "DIR/SUB/\xc3\x84.MD"},
      {"istanbul", "ISTANBUL"},               // root locale: no Turkish dotted I
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kw_protocol::fold(c.in), c.out) << c.in;
  // Composed é and e followed by U+0301 must give one key across case too, while the next check
  // keeps the accent significant.
  EXPECT_EQ(kw_protocol::fold("caf\xc3\xa9"), kw_protocol::fold("CAFE\xcc\x81"));
  EXPECT_NE(kw_protocol::fold("cafe"), kw_protocol::fold("caf\xc3\xa9"));
}

TEST(ValidSourceName, RefusesWindowsDeviceStemsAndWhatTheSmbRuleRefuses) {
  const char* refused[] = {
      "con.txt", "Con .log", "LPT9", "COM\xc2\xb2", "COM\xc2\xb9.txt", "lpt\xc2\xb3", "nul", "AUX.tar.gz",
      "CONIN$", "conout$.x", "docs/prn.doc", "a/CON/b",
      // the SMB name rule
      "", "/a", "a/", "a//b", "a:b", "trailing.", "trailing ", "q?", "..", "ctl\x01",
  };
  for (const char* p : refused) EXPECT_FALSE(kw_protocol::valid_source_name(p)) << p;
  // Near misses that mark the edge of the device rule: COM² is refused, but COM²x has one
  // character too many, and .con has an empty stem before its dot.
  const char* allowed[] = {
      "CONSOLE.txt", "COM0", "com10", "LPT", "LPT0.x", "CO", ".con", "con2", "COM\xc2\xb2x", "COM\xc2\xb4",
      "docs/notes.md", "CONOUT", "x.con", "caf\xc3\xa9/e\xcc\x81",
  };
  for (const char* p : allowed) EXPECT_TRUE(kw_protocol::valid_source_name(p)) << p;
}

}  // namespace
