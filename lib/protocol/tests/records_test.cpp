/*
 * Fixes the wire format in both directions. Requests are built as structs, serialized and compared
 * with exact text, so key order, spacing and number form all count. Receipts go the other way:
 * literal reply bodies are parsed and compared with expected variants, or must be refused. The
 * last test checks the variant equality that the receipt comparisons rely on.
 */
#include "protocol/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kp = kw_protocol;
namespace ka = kw_protocol::action;
namespace kr = kw_protocol::receipt;

TEST(Requests, GoldenTextPerAction) {
  const std::string d(64, 'a');
  const std::string e(64, 'b');
  // Each action has its exact text, including the extremes of the unsigned fields, which must not
  // turn into negative or floating-point numbers. Publish appears with and without a previous
  // digest because the absent one is still written, as null. The mode is octal in the source and
  // decimal on the wire: 0100644 is 32768 + 420 = 33188.
  const std::pair<kp::Request, std::string> cases[] = {
      {{"", ka::Root{}}, R"({"path":"","op":"root"})"},
      {{".kw-test-1", ka::Probe{"QUJD"}}, R"({"path":".kw-test-1","op":"probe","content":"QUJD"})"},
      {{"a/b", ka::Directory{true}}, R"({"path":"a/b","op":"directory","create":true})"},
      {{"a/b", ka::Directory{false}}, R"({"path":"a/b","op":"directory","create":false})"},
      {{"f", ka::Digest{}}, R"({"path":"f","op":"digest"})"},
      {{"f", ka::Read{18446744073709551615ull, 4294967295u}},
       R"({"path":"f","op":"read","offset":18446744073709551615,"length":4294967295})"},
      {{"s", ka::Stage{4, "", d}}, R"({"path":"s","op":"stage","offset":4,"content":"","digest":")" + d + "\"}"},
      {{"s", ka::Discard{}}, R"({"path":"s","op":"discard"})"},
      {{"s", ka::Publish{"dst", d, std::nullopt}},
       R"({"path":"s","op":"publish","destination":"dst","digest":")" + d + R"(","previous":null})"},
      {{"s", ka::Publish{"dst", d, e}},
       R"({"path":"s","op":"publish","destination":"dst","digest":")" + d + R"(","previous":")" + e + "\"}"},
      {{"c", ka::Archive{"v/1", d}}, R"({"path":"c","op":"archive","destination":"v/1","digest":")" + d + "\"}"},
      {{"c", ka::Remove{d}}, R"({"path":"c","op":"remove","digest":")" + d + "\"}"},
      {{"c", ka::Permissions{d, 0100644}}, R"({"path":"c","op":"permissions","digest":")" + d + R"(","mode":33188})"},
  };
  for (const auto& [req, text] : cases) EXPECT_EQ(kp::to_json(req).dump(), text);
  std::vector<kp::Request> two{{"", ka::Root{}}, {"f", ka::Digest{}}};
  EXPECT_EQ(kp::write_requests(two), R"([{"path":"","op":"root"},{"path":"f","op":"digest"}])");
  // An empty list is still a valid body, an empty array and not null.
  EXPECT_EQ(kp::write_requests({}), "[]");
  // Non-ASCII paths travel as UTF-8, not as escapes.
  EXPECT_EQ(kp::to_json({"caf\xC3\xA9", ka::Digest{}}).dump(), "{\"path\":\"caf\xC3\xA9\",\"op\":\"digest\"}");
}

TEST(Receipts, EveryVariantReads) {
  const std::string d(64, 'c');
  // One reply holds all eleven variants, so this also checks that order is kept. The offset is the
  // largest 64-bit unsigned value, which a reader going through a signed integer or a double would
  // change.
  auto got = kp::read_receipts(
      R"([{"result":"root","name":"R"},{"result":"ok"},{"result":"probe","size":344,"digest":")" + d +
      R"(","cleanup":true},{"result":"absent"},{"result":"file","size":0,"digest":")" + d +
      R"("},{"result":"offset","next":18446744073709551615},{"result":"data","content":"","size":7},)"
      R"({"result":"conflict"},{"result":"denied"},{"result":"failed"},{"result":"cleanup"}])");
  // Must be an ASSERT: the code below dereferences the result, which is undefined when it holds an
  // error.
  ASSERT_TRUE(got) << got.error().why;
  std::vector<kp::Receipt> want{kr::Root{"R"}, kr::Ok{}, kr::Probe{344, d, true}, kr::Absent{}, kr::File{0, d},
                                kr::Offset{18446744073709551615ull}, kr::Data{"", 7}, kr::Conflict{}, kr::Denied{},
                                kr::Failed{}, kr::Cleanup{}};
  EXPECT_EQ(*got, want);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(kp::result_name((*got)[i]), kp::result_name(want[i]));
}

TEST(Receipts, TagAnywhereExtraKeysIgnored) {
  auto got = kp::read_receipts(R"([{"size":5,"extra":{"deep":[1,2]},"digest":"x","result":"file"}])");
  ASSERT_TRUE(got) << got.error().why;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], kp::Receipt(kr::File{5, "x"}));
  // A key of another variant is just an extra key.
  got = kp::read_receipts(R"([{"result":"ok","name":7}])");
  // The name is a number here, which a root receipt would refuse; for ok it is not looked at.
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0], kp::Receipt(kr::Ok{}));
}

TEST(Receipts, StrictTypesAndShapes) {
  // Numbers are judged by their JSON type and not by their value: 5.0 and 5e0 equal five but are
  // floats, and 18446744073709551616 is 2^64, one past the largest size. One bad element refuses
  // the whole reply, even where another part of the text is a valid receipt, as in the
  // trailing-data case.
  const char* bad[] = {
      R"([{"result":"file","size":5}])",                  // digest missing
      R"([{"result":"file","size":"5","digest":"x"}])",   // size as text
      R"([{"result":"file","size":5.0,"digest":"x"}])",   // size as float
      R"([{"result":"file","size":5e0,"digest":"x"}])",
      R"([{"result":"file","size":-1,"digest":"x"}])",
      R"([{"result":"file","size":18446744073709551616,"digest":"x"}])",  // beyond 64 bits
      R"([{"result":"file","size":5,"digest":null}])",
      R"([{"result":"probe","size":1,"digest":"x","cleanup":1}])",  // flag as number
      R"([{"result":"root"}])",
      R"([{"result":"offset","next":true}])",
      R"([{"result":"data","content":"","size":null}])",
      R"([{"result":"OK"}])",                             // unknown name
      R"([{"result":null}])",
      R"([{"ok":true}])",
      R"([{}])",
      R"(["ok"])",
      R"([[]])",
      R"({"result":"ok"})",                               // not an array
      R"([{"result":"ok"}] [])",                          // trailing data
      R"([{"result":"ok","result":"failed"}])",           // duplicate key
      R"([{"result":"ok"},])",
      "[{\"result\":\"root\",\"name\":\"\xFF\"}]",       // invalid UTF-8
      "",
      "null",
      "<html>",
  };
  // Only the refusal is checked, so the wording of the error can change without touching this
  // test.
  for (const char* text : bad) EXPECT_FALSE(kp::read_receipts(text)) << text;
  // Whitespace around and inside the array is allowed, and no receipts is a success with an empty
  // list, distinct from the refused empty text.
  auto empty = kp::read_receipts(" [ ] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Receipts, EqualityIsByVariantAndFields) {
  EXPECT_EQ(kp::Receipt(kr::File{1, "a"}), kp::Receipt(kr::File{1, "a"}));
  EXPECT_NE(kp::Receipt(kr::File{1, "a"}), kp::Receipt(kr::File{1, "A"}));
  EXPECT_NE(kp::Receipt(kr::File{1, "a"}), kp::Receipt(kr::File{2, "a"}));
  EXPECT_NE(kp::Receipt(kr::Ok{}), kp::Receipt(kr::Absent{}));
  // A shorter list that is a prefix of the other is still unequal.
  std::vector<kp::Receipt> a{kr::Ok{}}, b{kr::Ok{}, kr::Ok{}};
  EXPECT_NE(a, b);
}
