#include <gtest/gtest.h>

#include "backup/schedule/schedule.hpp"

namespace sc = kw_backup::schedule;

TEST(ScheduleJson, WritesEachVariantInItsFieldOrder) {
  EXPECT_EQ(sc::text(sc::Manual{}), R"({"frequency":"manual"})");
  EXPECT_EQ(sc::text(sc::Interval{30, sc::Unit::Minutes}), R"({"frequency":"interval","interval":30,"unit":"minutes"})");
  EXPECT_EQ(sc::text(sc::Interval{9999, sc::Unit::Hours}), R"({"frequency":"interval","interval":9999,"unit":"hours"})");
  EXPECT_EQ(sc::text(sc::Daily{"02:00"}), R"({"frequency":"daily","time":"02:00"})");
  EXPECT_EQ(sc::text(sc::Weekly{"2:00", {4, 0, 4}}), R"({"frequency":"weekly","time":"2:00","days":[4,0,4]})");
  EXPECT_EQ(sc::text(sc::Monthly{"23:59", 0}), R"({"frequency":"monthly","time":"23:59","monthDay":0})");
}

TEST(ScheduleJson, InterfaceObjectKeepsOnlyTheNamedVariant) {
  // The interface always sends all six keys; only the frequency's own fields count, wherever the tag stands.
  const std::string rest = R"("interval":1,"unit":"hours","time":"02:00","days":[0,1,2,3,4],"monthDay":1)";
  const std::pair<const char*, const char*> cases[] = {
      {"manual", R"({"frequency":"manual"})"},
      {"interval", R"({"frequency":"interval","interval":1,"unit":"hours"})"},
      {"daily", R"({"frequency":"daily","time":"02:00"})"},
      {"weekly", R"({"frequency":"weekly","time":"02:00","days":[0,1,2,3,4]})"},
      {"monthly", R"({"frequency":"monthly","time":"02:00","monthDay":1})"},
  };
  for (auto [tag, written] : cases) {
    for (const std::string& doc : {"{\"frequency\":\"" + std::string(tag) + "\"," + rest + "}",
                                   "{" + rest + ",\"frequency\":\"" + std::string(tag) + "\"}"}) {
      auto s = sc::parse(doc);
      ASSERT_TRUE(s) << doc << ": " << s.error().message;
      EXPECT_EQ(sc::text(*s), written);
      EXPECT_EQ(sc::parse(written).value(), *s);
    }
  }
  // Keys of other variants are not looked at, whatever they hold.
  EXPECT_EQ(sc::parse(R"({"frequency":"daily","time":"1:00","days":"x","interval":-4})").value(), sc::Schedule(sc::Daily{"1:00"}));
}

TEST(ScheduleJson, ArrayForm) {
  EXPECT_EQ(sc::parse(R"(["manual"])").value(), sc::Schedule());
  EXPECT_EQ(sc::parse(R"(["interval",30,"minutes"])").value(), sc::Schedule(sc::Interval{30, sc::Unit::Minutes}));
  EXPECT_EQ(sc::parse(R"(["weekly","02:00",[1,0]])").value(), sc::Schedule(sc::Weekly{"02:00", {1, 0}}));
  EXPECT_EQ(sc::parse(R"(["monthly","02:00",31])").value(), sc::Schedule(sc::Monthly{"02:00", 31}));
  for (const char* bad : {R"([])", R"(["daily"])", R"(["daily","02:00","x"])", R"(["interval",30])",
                          R"(["manual",1])", R"([1,"02:00"])"}) {
    EXPECT_FALSE(sc::parse(bad)) << bad;
  }
}

TEST(ScheduleJson, RangesAreLeftToNext) {
  // Decoding takes any value of the field's type; `next` refuses what is out of range.
  for (const char* doc : {R"({"frequency":"interval","interval":0,"unit":"minutes"})",
                          R"({"frequency":"interval","interval":65535,"unit":"hours"})",
                          R"({"frequency":"weekly","time":"02:00","days":[255]})",
                          R"({"frequency":"weekly","time":"02:00","days":[]})",
                          R"({"frequency":"monthly","time":"x","monthDay":255})"}) {
    auto s = sc::parse(doc);
    ASSERT_TRUE(s) << doc;
    EXPECT_EQ(sc::text(*s), doc);
    auto next = s->next(1'700'000'000, 0, false);
    ASSERT_FALSE(next) << doc;
    EXPECT_EQ(next.error().code(), "invalid");
  }
}

TEST(ScheduleJson, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"time":"02:00"})", "missing field `frequency`"},
      {R"({"frequency":"yearly"})", "unknown variant `yearly`"},
      {R"({"frequency":3})", "expected variant identifier"},
      {R"("daily")", "expected internally tagged enum Schedule"},
      {R"({"frequency":"daily"})", "missing field `time`"},
      {R"({"frequency":"weekly","time":"02:00"})", "missing field `days`"},
      {R"({"frequency":"interval","unit":"hours"})", "missing field `interval`"},
      {R"({"frequency":"daily","time":"01:00","time":"02:00"})", "duplicate key"},
      {R"({"frequency":"manual","frequency":"manual"})", "duplicate key"},
      {R"({"frequency":"interval","interval":-1,"unit":"hours"})", "invalid value: integer `-1`, expected u16"},
      {R"({"frequency":"interval","interval":65536,"unit":"hours"})", "expected u16"},
      {R"({"frequency":"interval","interval":1.0,"unit":"hours"})", "invalid type: floating point"},
      {R"({"frequency":"interval","interval":"1","unit":"hours"})", "invalid type: string"},
      {R"({"frequency":"interval","interval":1,"unit":"days"})", "unknown variant `days`"},
      {R"({"frequency":"interval","interval":1,"unit":null})", "expected variant identifier"},
      {R"({"frequency":"weekly","time":"02:00","days":[256]})", "expected u8"},
      {R"({"frequency":"weekly","time":"02:00","days":0})", "expected a sequence"},
      {R"({"frequency":"monthly","time":"02:00","monthDay":256})", "expected u8"},
      {R"({"frequency":"monthly","time":"02:00","monthDay":-1})", "expected u8"},
      {R"({"frequency":"daily","time":200})", "expected a string"},
      {R"({"frequency":"manual"} {})", ""},
  };
  for (auto [doc, message] : cases) {
    auto s = sc::parse(doc);
    ASSERT_FALSE(s) << doc;
    EXPECT_NE(s.error().message.find(message), std::string::npos) << doc << ": " << s.error().message;
  }
}

TEST(ScheduleJson, EqualityIsStructural) {
  EXPECT_NE(sc::Schedule(sc::Weekly{"02:00", {0, 1}}), sc::Schedule(sc::Weekly{"02:00", {1, 0}}));
  EXPECT_NE(sc::Schedule(sc::Daily{"2:00"}), sc::Schedule(sc::Daily{"02:00"}));
  EXPECT_NE(sc::Schedule(sc::Interval{1, sc::Unit::Hours}), sc::Schedule(sc::Interval{1, sc::Unit::Minutes}));
  EXPECT_EQ(sc::Schedule(sc::Monthly{"02:00", 3}), sc::Schedule(sc::Monthly{"02:00", 3}));
}
