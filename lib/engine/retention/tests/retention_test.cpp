/*
 * Pins down the text form of retention policies from both sides. `every_policy` supplies the valid
 * combinations, which are written, read back and compared, and which also serve to count the
 * policies that remove nothing. Literal texts fix what the writer produces, and further literals
 * show which other forms the reader takes and which it refuses, with a part of the message
 * expected.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/retention/retention.hpp"

namespace rt = kw_engine::retention;

namespace {
// Keep is added once per change rule, outside the scope loop, because it has no scope; adding it
// per scope would give equal policies and break the distinct-text check. Each rule thus gives 1 +
// 2 * 2 = 5 policies, and the four rules give 20.
std::vector<rt::Retention> every_policy() {
  std::vector<rt::Retention> out;
  for (auto change : {rt::OnChange::All, rt::OnChange::LastTen, rt::OnChange::LastThirtyDays, rt::OnChange::LatestOnly}) {
    out.push_back({rt::OnDelete::keep(), change});
    for (auto scope : {rt::DeleteScope::CurrentOnly, rt::DeleteScope::CurrentAndHistory}) {
      out.push_back({rt::OnDelete::after_thirty_days(scope), change});
      out.push_back({rt::OnDelete::next_backup(scope), change});
    }
  }
  return out;
}
}  // namespace

TEST(Retention, EveryPolicyRoundTripsThroughItsText) {
  auto all = every_policy();
  ASSERT_EQ(all.size(), 20u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string t = rt::text(all[i]);
    auto back = rt::parse(t);
    // `error()` may be called only when there is no value; GoogleTest evaluates the streamed
    // message only when the assertion fails.
    ASSERT_TRUE(back) << t << ": " << back.error().message;
    EXPECT_EQ(*back, all[i]) << t;
    EXPECT_EQ(rt::text(*back), t);
    // Comparing with each earlier index covers every pair once, 190 pairs for 20 policies.
    for (std::size_t k = 0; k < i; ++k) EXPECT_NE(rt::text(all[k]), t);  // distinct policies, distinct texts
  }
}

// A round trip still passes when a spelling changes in writer and reader together; these literals
// do not. Between them they use each delete rule, both scopes and each change rule at least once.
TEST(Retention, WrittenTextIsFixed) {
  // The catalog's default text, and the text that enters the preview token.
  EXPECT_EQ(rt::text({rt::OnDelete::keep(), rt::OnChange::All}), R"({"on_delete":{"when":"keep"},"on_change":"all"})");
  EXPECT_EQ(rt::text({rt::OnDelete::next_backup(rt::DeleteScope::CurrentOnly), rt::OnChange::LastTen}),
            R"({"on_delete":{"when":"nextBackup","scope":"currentOnly"},"on_change":"lastTen"})");
  EXPECT_EQ(rt::text({rt::OnDelete::after_thirty_days(rt::DeleteScope::CurrentAndHistory), rt::OnChange::LatestOnly}),
            R"({"on_delete":{"when":"afterThirtyDays","scope":"currentAndHistory"},"on_change":"latestOnly"})");
  EXPECT_EQ(rt::text({rt::OnDelete::keep(), rt::OnChange::LastThirtyDays}),
            R"({"on_delete":{"when":"keep"},"on_change":"lastThirtyDays"})");
}

TEST(Retention, OtherAcceptedForms) {
  const rt::Retention next_current{rt::OnDelete::next_backup(rt::DeleteScope::CurrentOnly), rt::OnChange::All};
  // The three forms are keys in reverse order, arrays at both levels, and an array inside an
  // object; array elements follow the written key order.
  for (const char* doc : {R"({"on_change":"all","on_delete":{"scope":"currentOnly","when":"nextBackup"}})",
                          R"([["nextBackup","currentOnly"],"all"])",
                          R"({"on_delete":["nextBackup","currentOnly"],"on_change":"all"})"}) {
    auto r = rt::parse(doc);
    ASSERT_TRUE(r) << doc << ": " << r.error().message;
    EXPECT_EQ(*r, next_current) << doc;
  }
  // For keep, a null scope counts as none, in the object form and in the array form.
  for (const char* doc : {R"({"on_delete":{"when":"keep","scope":null},"on_change":"all"})",
                          R"({"on_delete":["keep",null],"on_change":"all"})"}) {
    auto r = rt::parse(doc);
    ASSERT_TRUE(r) << doc << ": " << r.error().message;
    EXPECT_TRUE(r->keeps_everything());
  }
}

TEST(Retention, Refusals) {
  // An absent scope and a null one fail at different steps: the first as a missing field, the
  // second after the presence check as a wrong type.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"on_delete":{"when":"keep"},"on_change":"all","extra":1})", "unknown field `extra`"},
      {R"({"on_delete":{"when":"keep"}})", "missing field `on_change`"},
      {R"({"on_change":"all"})", "missing field `on_delete`"},
      {R"({"on_delete":{"when":"keep"},"on_change":"all","on_change":"all"})", "duplicate key"},
      {R"({"on_delete":{"when":"afterThirtyDays"},"on_change":"all"})", "missing field `scope`"},
      {R"({"on_delete":{"when":"nextBackup","scope":null},"on_change":"all"})", "invalid type: null"},
      {R"({"on_delete":{"when":"keep","scope":"currentOnly"},"on_change":"all"})", "invalid type: string"},
      {R"({"on_delete":{"scope":"currentOnly"},"on_change":"all"})", "missing field `when`"},
      {R"({"on_delete":{"when":"keep","why":1},"on_change":"all"})", "unknown field `why`"},
      {R"({"on_delete":{"when":"never"},"on_change":"all"})", "unknown variant `never`"},
      {R"({"on_delete":{"when":"nextBackup","scope":"everything"},"on_change":"all"})", "unknown variant `everything`"},
      {R"({"on_delete":{"when":"keep"},"on_change":"lastFive"})", "unknown variant `lastFive`"},
      {R"({"on_delete":{"when":"keep"},"on_change":"All"})", "unknown variant `All`"},
      {R"({"on_delete":{"when":"keep"},"on_change":0})", "expected variant identifier"},
      {R"({"on_delete":"keep","on_change":"all"})", "expected adjacently tagged enum OnDelete"},
      {R"({"on_delete":["keep"],"on_change":"all"})", "invalid length 1"},
      {R"([{"when":"keep"}])", "invalid length 1"},
      {R"([{"when":"keep"},"all","all"])", "invalid length 3"},
      {R"("all")", "expected struct Retention"},
      {R"({"on_delete":{"when":"keep"},"on_change":"all"}x)", ""},
  };
  for (auto [doc, message] : cases) {
    auto r = rt::parse(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_NE(r.error().message.find(message), std::string::npos) << doc << ": " << r.error().message;
  }
}

TEST(Retention, RemovesNothingOnlyWhenKeepingAll) {
  int keeping = 0;
  // Keeping deleted files is not enough: keep with `LastTen` still trims the history, so just one
  // of the 20 policies qualifies.
  for (const auto& r : every_policy()) keeping += r.keeps_everything() ? 1 : 0;
  EXPECT_EQ(keeping, 1);
  EXPECT_TRUE((rt::Retention{rt::OnDelete::keep(), rt::OnChange::All}).keeps_everything());
}
