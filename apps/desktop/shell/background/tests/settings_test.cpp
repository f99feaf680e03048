// The settings file: what the reader accepts and refuses, the exact bytes of a save, and a save that fails
// leaving the old file and no temporary file behind.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apps/desktop/shell/background/settings.hpp"
#include "apps/desktop/texts/texts.hpp"
#include "apps/desktop/shell/background/tests/fakes.hpp"
#include "tests/support/peer.hpp"

using background_test::slurp;

namespace fs = std::filesystem;
using background::Settings;

// Each text goes through the reader alone and must give exactly the expected settings or be
// refused as a whole. Accepted texts start from the defaults: a key that is absent keeps its
// default, and an unknown key is skipped, even with a nested value.
TEST(Settings, ReaderTable) {
  Settings seven;
  seven.language = 7;
  Settings some;
  some.closeMode = "";
  some.pauseUntil = -1;
  some.notifySuccess = true;
  Settings big;
  // The largest value an int64 holds must be accepted; the table also has the number one above it,
  // which must be refused rather than wrapped or cut to fit.
  big.pauseUntil = INT64_MAX;
  struct Case {
    const char* text;
    std::optional<Settings> read;  // nothing: refused
  };
  const Case cases[] = {
      {"{}", Settings{}},
      {"{}\n", Settings{}},
      {" {} \r\n\t", Settings{}},
      {R"({"unknown":[1,{"x":2}]})", Settings{}},
      {R"({"language":7})", seven},
      {R"({"closeMode":"","pauseUntil":-1,"notifySuccess":true})", some},
      {R"({"pauseUntil":9223372036854775807})", big},
      {"", std::nullopt},
      {"{", std::nullopt},
      {"[]", std::nullopt},
      {"null", std::nullopt},
      {"{}{}", std::nullopt},
      {"{} x", std::nullopt},
      {R"({"language":-1})", std::nullopt},
      {R"({"language":1.0})", std::nullopt},
      {R"({"language":"2"})", std::nullopt},
      {R"({"silent":true,"silent":true})", std::nullopt},
      {R"({"showTray":"yes"})", std::nullopt},
      {R"({"showTray":1})", std::nullopt},
      {R"({"closeMode":null})", std::nullopt},
      {R"({"pauseUntil":9223372036854775808})", std::nullopt},
      {R"({"pauseUntil":1e3})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Settings::read(c.text);
    EXPECT_EQ(r.has_value(), c.read.has_value()) << c.text;
    // The EXPECT_EQ above does not stop the test, so both sides are checked again before either is
    // dereferenced.
    if (r && c.read) {
      EXPECT_EQ(*r, *c.read) << c.text;
    }
  }
}

TEST(Settings, SavedFileIsCompactOrderedAndReadsBack) {
  const fs::path dir = kw_test_support::scratch("settings");
  ASSERT_TRUE(Settings{}.save(dir));
  const std::string defaults = slurp(dir / "background.json");
  EXPECT_EQ(defaults.size(), 197u);
  EXPECT_EQ(defaults,
            R"({"language":0,"closeMode":"ask","showTray":true,"silent":true,"pauseUntil":0,"chargingOnly":false,)"
            R"("batterySafe":false,"keepAwake":true,"notifyFailure":true,"notifySuccess":false,"notifyStale":true})");

  // Each field gets a value other than its default, so a field that the writer or the reader
  // dropped would come back as the default and fail the comparison.
  Settings s;
  s.language = 3;
  s.closeMode = "a \"quoted\"\n\u00e9";
  s.pauseUntil = -1;
  s.chargingOnly = s.batterySafe = s.notifySuccess = true;
  s.keepAwake = s.notifyFailure = s.notifyStale = s.showTray = s.silent = false;
  ASSERT_TRUE(s.save(dir));
  EXPECT_EQ(Settings::read(slurp(dir / "background.json")), s);
  // The second save replaced the first file: one entry means no temporary stayed next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(Settings, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
  const fs::path dir = kw_test_support::scratch("settings-fail");
  // A folder where the file should be: the write succeeds, the rename fails, and the temporary must go.
  fs::create_directories(dir / "background.json" / "x");
  EXPECT_EQ(Settings{}.save(dir), std::unexpected(std::string_view("preferencesFailed")));
  // The one entry is the folder background.json itself; a temporary left behind would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(Settings{}.save(dir / "missing"), std::unexpected(std::string_view("preferencesFailed")));
  // A save does not create the folder it is given.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Settings, TextsInTheSettingsLanguageAboveFiveAsFive) {
  Settings s;
  s.language = 2;
  EXPECT_EQ(s.text("productName"), "Kelpwick");
  // The reader accepts 7 as a stored language; it is the lookup of a text that falls back to 5.
  s.language = 7;
  EXPECT_EQ(s.text("runningNow"), kw_texts::label(5, "runningNow"));
}
