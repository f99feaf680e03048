/*
 * Checks the compiled label table in two ways: with fixed examples for lookups, language codes and
 * out-of-range indices, and row by row against the JSON file at KW_TEXTS_SOURCE. The row
 * comparison does its own placeholder substitution through replaced(), so it doesn't rely on the
 * table's.
 */
#include "apps/desktop/texts/texts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

nlohmann::ordered_json source() {
  // A missing or malformed file makes parse throw, which fails the calling test.
  std::ifstream in(KW_TEXTS_SOURCE);
  return nlohmann::ordered_json::parse(in);
}

std::string replaced(std::string text, const std::string& product) {
  // Each search restarts at the beginning, so the loop ends only if product doesn't itself contain
  // the placeholder; the - 1 drops the literal's terminating NUL.
  for (std::size_t at; (at = text.find("{productName}")) != std::string::npos;)
    text.replace(at, sizeof("{productName}") - 1, product);
  return text;
}

}  // namespace

TEST(Labels, Lookups) {
  struct Case {
    std::uint64_t language;
    const char* key;
    const char* text;
  } cases[] = {
      {2, "menuQuit", "Quit Kelpwick"},
      {2, "openApp", "Open Kelpwick"},
      {2, "menuServices", "Services"},
      {2, "runPaused", "Backup paused"},
      {0, "productName", "Kelpwick"},
      {5, "productName", "Kelpwick"},
      {9, "productName", "Kelpwick"},
  };
  for (const auto& c : cases) EXPECT_EQ(kw_texts::label(c.language, c.key), c.text) << c.language << " " << c.key;
  // A hand-edited language beyond the last column reads the Arabic one.
  EXPECT_EQ(kw_texts::label(9, "menuQuit"), kw_texts::label(kw_texts::Arabic, "menuQuit"));
  // The largest 64-bit value is clamped to column 5, not truncated.
  EXPECT_EQ(kw_texts::label(UINT64_MAX, "cancelled"), kw_texts::label(5, "cancelled"));
  EXPECT_FALSE(kw_texts::find_label(2, "noSuchLabel"));
  EXPECT_FALSE(kw_texts::find_label(2, ""));
}

TEST(Labels, LanguageCodes) {
  const char* codes[] = {"zh-CN", "zh-TW", "en", "ja", "ko", "ar"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(kw_texts::language_code(i), codes[i]);
    EXPECT_EQ(kw_texts::language_of(codes[i]), i);
  }
  EXPECT_EQ(kw_texts::language_code(42), "ar");
  // Codes match whole and case-sensitively, so neither a prefix nor upper case is accepted.
  EXPECT_FALSE(kw_texts::language_of("zh"));
  EXPECT_FALSE(kw_texts::language_of("EN"));
}

// The compiled table is the source's label rows, key for key in order and text for text, with the product name
// of the same column in place of every "{productName}".
TEST(Labels, SameRowsAsTheSource) {
  auto rows = source()["labels"];
  auto keys = kw_texts::label_keys();
  // ASSERT stops here on a mismatch, because the loop below indexes keys by the source's row
  // number.
  ASSERT_EQ(keys.size(), rows.size());
  // Adding or removing a label means changing this count too.
  ASSERT_EQ(keys.size(), 82u);
  const char* columns[] = {"zh-CN", "zh-TW", "en", "ja", "ko", "ar"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string key = rows[i]["key"];
    ASSERT_EQ(keys[i], key) << "row " << i;
    for (std::size_t l = 0; l < 6; ++l) {
      // Row 0 of the source must hold the product name, since its text in each column fills that
      // column's placeholders.
      std::string product = rows[0][columns[l]];
      std::string text(kw_texts::label(l, key));
      EXPECT_EQ(text, replaced(rows[i][columns[l]], product)) << key << " " << columns[l];
      EXPECT_EQ(text.find("{productName}"), std::string::npos) << key << " " << columns[l];
    }
  }
}

// The last argument is matched against the dying process's stderr, so the message must name the
// key.
TEST(LabelsDeathTest, UnknownKeyIsFatal) { EXPECT_DEATH((void)kw_texts::label(2, "noSuchLabel"), "noSuchLabel"); }
