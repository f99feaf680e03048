/*
 * Pins down what the strict JSON layer refuses, such as repeated keys, trailing text and invalid
 * UTF-8, and how parsed numbers keep their integer or floating form.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace js = kw_base::json;

TEST(StrictJson, RefusesWhatLenientParsersAccept) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":[1,2]})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"x":{"a":1,"a":1}})", false},
      {R"([{"a":1},{"a":1}])", true},  // same key in two objects is fine
      {R"({"a":1} x)", false},
      {R"({"a":1}   )", true},
      {"\"\xff\"", false},
      {"", false},
      {"[1,]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(js::parse_strict(c.text).has_value(), c.ok) << c.text;
  std::string deep(100, '[');
  deep += std::string(100, ']');
  // The brackets balance, so the depth of 100 is the only ground for refusal.
  EXPECT_FALSE(js::parse_strict(deep).has_value());
}

TEST(StrictJson, NumbersKeepTheirForm) {
  auto v = js::parse_strict(R"({"i":5,"n":-3,"f":5.0,"e":1e3,"b":true,"s":"5"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(js::as_i64((*v)["i"]), 5);
  EXPECT_EQ(js::as_i64((*v)["n"]), -3);
  // 5.0 and 1e3 are whole values but written in floating form, so no integer comes back.
  EXPECT_FALSE(js::as_i64((*v)["f"]));
  EXPECT_FALSE(js::as_i64((*v)["e"]));
  EXPECT_FALSE(js::as_i64((*v)["b"]));
  EXPECT_FALSE(js::as_i64((*v)["s"]));
  EXPECT_FALSE(js::as_u64((*v)["n"]));
  // Sorted keys would put "b" first.
  EXPECT_EQ(js::dump(*v).substr(0, 5), R"({"i":)");  // key order kept
}
