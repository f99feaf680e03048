// Decoding and answering as the page meets them: names matched exactly, absent vs null, integer literals only,
// ranges, enum names, failures as bare strings, modes.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <thread>

#include "apps/desktop/shell/app/fake_desktop.hpp"
#include "apps/desktop/shell/dispatch/dispatch.hpp"

namespace kw_shell::dispatch {
namespace {

// Keeps the result and the error in separate slots, with a count and the answering thread, so a
// test can tell which way a call was settled, how often and where.
struct Recorded : Answer {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> ok, err;
  int settled = 0;
  std::thread::id thread;
  void resolve(std::string json) override { done(&ok, std::move(json)); }
  void reject(std::string json) override { done(&err, std::move(json)); }
  // resolve and reject both end here, possibly on a worker. Slot, count and thread change under
  // one lock, so a waiter that sees settled above 0 also sees the other two.
  void done(std::optional<std::string>* slot, std::string json) {
    std::lock_guard l(m);
    *slot = std::move(json);
    ++settled;
    thread = std::this_thread::get_id();
    cv.notify_all();
  }
  // The condition is checked before sleeping, so an answer that came before this call returns at
  // once. There is no time limit: a call that is never answered blocks the test.
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return settled > 0; });
  }
};

// The order matters: name() gives the index, so pause is 0, resume 1 and cancel 2.
constexpr std::array<std::string_view, 3> kActions{"pause", "resume", "cancel"};

// A table shaped like the real one: each command echoes what it decoded.
Table table() {
  Table t;
  // The handlers marked Execute here only decode and echo, without kw_shell::execute, so no data
  // folder or job guard is involved. dispatch() sends every mode but Inline to a worker alike.
  t.add("history", Mode::Execute, [](Context& c) -> Outcome {
    auto o = c.args.u64("offset");
    if (!o) return std::unexpected(o.error());
    return Json(*o);
  });
  t.add("issues", Mode::Execute, [](Context& c) -> Outcome {
    auto r = c.args.i64("run");
    if (!r) return std::unexpected(r.error());
    return Json(*r);
  });
  t.add("smart_preview", Mode::Execute, [](Context& c) -> Outcome {
    auto d = c.args.u32("days");
    if (!d) return std::unexpected(d.error());
    return Json(*d);
  });
  t.add("backup", Mode::Execute, [](Context& c) -> Outcome {
    auto full = c.args.boolean("full");
    if (!full) return std::unexpected(full.error());
    auto approval = c.args.optional_text("approval");
    if (!approval) return std::unexpected(approval.error());
    // A missing approval and a null one both decode to an empty optional and echo as null:
    // {"full":true} gives [true,null].
    return Json::array({*full, approval->has_value() ? Json(**approval) : Json(nullptr)});
  });
  t.add("control_backup", Mode::Inline, [](Context& c) -> Outcome {
    auto a = c.args.name("action", kActions);
    if (!a) return std::unexpected(a.error());
    return Json(*a);
  });
  t.add("review_duplicates", Mode::Future, [](Context& c) -> Outcome {
    auto ids = c.args.u64s("ids");
    if (!ids) return std::unexpected(ids.error());
    return Json(*ids);
  });
  t.add("fails", Mode::Blocking, [](Context&) -> Outcome { return fail("busy"); });
  // run() catches this and answers "interrupted"; the exception's own text is dropped.
  t.add("throws", Mode::Blocking, [](Context&) -> Outcome { throw std::runtime_error("boom"); });
  // The byte 0xff cannot occur in UTF-8, so the handler succeeds but the strict dump in settle()
  // throws, and the call is rejected with the unserializable text.
  t.add("bad_utf8", Mode::Inline, [](Context&) -> Outcome { return Json(std::string("/home/\xff")); });
  // The keys go in out of alphabetical order, so the echoed text shows whether Json keeps
  // insertion order.
  t.add("ordered", Mode::Inline, [](Context&) -> Outcome {
    Json j = Json::object();
    j["tasks"] = Json::array();
    j["targets"] = Json::array();
    j["runs"] = Json::array();
    return j;
  });
  return t;
}

struct Outcomes {
  std::optional<std::string> ok, err;
  bool taken;
};

Outcomes call(std::string_view name, std::string_view args_json) {
  auto desktop = std::make_shared<FakeDesktop>();
  App app(desktop, {});
  Dispatcher d(app, table());
  auto answer = std::make_shared<Recorded>();
  auto args = kw_base::json::parse_strict(args_json);
  EXPECT_TRUE(args) << args_json;
  bool taken = d.dispatch(Call{std::string(name), *args, answer, {}});
  // A worker uses app by reference, so the answer must be in before app goes out of scope. Waiting
  // also makes the reads below see the finished slots.
  answer->wait();
  EXPECT_EQ(answer->settled, 1);
  return {answer->ok, answer->err, taken};
}

TEST(Dispatch, DecodingTable) {
  struct Case {
    std::string_view command, args;
    std::optional<std::string_view> ok;   // the result's JSON
    std::string_view rejected = {};        // text that the rejection contains
  };
  // The number rows sit on the edges of each type: 18446744073709551615 is 2^64-1 and 4294967295
  // is 2^32-1, both accepted, and one more is refused. 9223372036854775808 is 2^63, which fits u64
  // but is one above the largest i64.
  const Case cases[] = {
      {"history", R"({"offset":0})", "0"},
      {"history", R"({"offset":18446744073709551615})", "18446744073709551615"},
      {"history", R"({"offset":-1})", {}, "invalid args `offset` for command `history`: invalid value: integer `-1`"},
      {"history", R"({"offset":1.0})", {}, "floating point"},
      {"history", R"({"offset":1e2})", {}, "floating point"},
      {"history", R"({"offset":"5"})", {}, "invalid type: string \"5\""},
      {"history", R"({"offset":null})", {}, "invalid type: null"},
      {"history", R"({})", {}, "invalid args `offset` for command `history`: missing required key"},
      {"history", R"({"offset":18446744073709551616})", {}, "floating point"},  // past u64 the literal is no integer
      {"smart_preview", R"({"days":4294967295})", "4294967295"},
      {"smart_preview", R"({"days":4294967296})", {}, "expected u32"},
      {"issues", R"({"run":-9223372036854775808})", "-9223372036854775808"},
      {"issues", R"({"run":9223372036854775808})", {}, "expected i64"},
      {"backup", R"({"full":true})", "[true,null]"},
      {"backup", R"({"full":false,"approval":null})", "[false,null]"},
      {"backup", R"({"full":true,"approval":"t"})", "[true,\"t\"]"},
      {"backup", R"({"approval":"t"})", {}, "invalid args `full` for command `backup`: missing required key"},
      {"backup", R"({"full":1})", {}, "invalid type: integer `1`, expected a boolean"},
      {"backup", R"({"full":true,"approval":7})", {}, "`approval`"},
      {"control_backup", R"({"action":"resume"})", "1"},
      {"control_backup", R"({"action":"Pause"})", {}, "unknown variant \"Pause\", expected one of `pause`, `resume`, `cancel`"},
      {"control_backup", R"({"action":"quit"})", {}, "unknown variant"},
      {"review_duplicates", R"({"ids":[1,2,3]})", "[1,2,3]"},
      {"review_duplicates", R"({"ids":[1,-2]})", {}, "`ids`"},
      {"fails", R"({})", {}, "busy"},
      {"throws", R"({})", {}, "interrupted"},
      {"bad_utf8", R"({})", {}, "failed to serialize the answer of command bad_utf8"},
      {"ordered", R"({})", R"({"tasks":[],"targets":[],"runs":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
    auto r = call(c.command, c.args);
    EXPECT_TRUE(r.taken);
    if (c.ok) {
      EXPECT_EQ(r.ok, std::string(*c.ok)) << r.err.value_or("");
    } else {
      // ASSERT rather than EXPECT, since the next lines dereference err; a failure here ends the
      // whole table, not only this row.
      ASSERT_TRUE(r.err);
      // Every failure reaches the page as one bare JSON string, never an object.
      auto parsed = kw_base::json::parse_strict(*r.err);
      ASSERT_TRUE(parsed && parsed->is_string()) << *r.err;
      EXPECT_NE(parsed->get<std::string>().find(c.rejected), std::string::npos) << *r.err;
    }
  }
  // A code is sent exactly as it is, with nothing added.
  EXPECT_EQ(call("fails", "{}").err, "\"busy\"");
}

TEST(Dispatch, NamesMatchExactly) {
  // Each differs from the registered history by case, a space, a cut or an added letter, or is
  // empty; the lookup neither trims nor folds case.
  for (std::string_view name : {"History", "history ", " history", "hist", "historyx", ""}) {
    auto r = call(name, R"({"offset":0})");
    EXPECT_FALSE(r.taken) << name;
    ASSERT_TRUE(r.err);
    EXPECT_EQ(*r.err, kw_base::json::dump(Json(not_found(name))));
  }
}

TEST(Dispatch, InlineAnswersOnTheCallingThreadOthersOnAWorker) {
  auto desktop = std::make_shared<FakeDesktop>();
  App app(desktop, {});
  Dispatcher d(app, table());
  auto inline_answer = std::make_shared<Recorded>();
  d.dispatch(Call{"control_backup", Json::parse(R"({"action":"pause"})"), inline_answer, {}});
  EXPECT_EQ(inline_answer->settled, 1);  // before dispatch returned
  EXPECT_EQ(inline_answer->thread, std::this_thread::get_id());
  auto worker_answer = std::make_shared<Recorded>();
  d.dispatch(Call{"history", Json::parse(R"({"offset":3})"), worker_answer, {}});
  worker_answer->wait();
  EXPECT_NE(worker_answer->thread, std::this_thread::get_id());
}

TEST(Dispatch, WorkersGrowWhileOthersAreHeld) {
  // A command that holds its worker (a long backup) must not keep the next one waiting.
  auto desktop = std::make_shared<FakeDesktop>();
  App app(desktop, {});
  Table t;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // Blocks its worker until release is set. It captures m, cv and release by reference, so they
  // must outlive each run of this handler.
  t.add("hold", Mode::Blocking, [&](Context&) -> Outcome {
    std::unique_lock l(m);
    cv.wait(l, [&] { return release; });
    return Json(nullptr);
  });
  t.add("quick", Mode::Blocking, [](Context&) -> Outcome { return Json(1); });
  Dispatcher d(app, std::move(t));
  std::vector<std::shared_ptr<Recorded>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_shared<Recorded>());
    d.dispatch(Call{"hold", Json::object(), held.back(), {}});
  }
  auto quick = std::make_shared<Recorded>();
  d.dispatch(Call{"quick", Json::object(), quick, {}});
  // release is still false, so the four held workers stay blocked. A pool that stopped at four
  // threads would leave this wait hanging instead of failing a check.
  quick->wait();
  EXPECT_EQ(quick->ok, "1");
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  // Each answer comes after its handler has returned, so past this loop no handler still uses m,
  // cv or release, which are destroyed before app.
  for (auto& h : held) h->wait();
}

TEST(Dispatch, ChannelsComeFromTheCall) {
  struct Sink : Channel {
    std::vector<Json> got;
    void send(const Json& m) override { got.push_back(m); }
  };
  auto sink = std::make_shared<Sink>();
  ChannelOpener open = [&](std::uint64_t id) -> std::shared_ptr<Channel> { return id == 7 ? sink : nullptr; };
  struct Case {
    std::string_view args;
    bool ok;
  };
  // Only the first decodes: id 8 is not open, a bare 7 is not a channel object, an extra key
  // spoils the object, and the last has no channel key.
  for (auto [text, ok] : {Case{R"({"channel":{"__kwChannel":7}})", true}, Case{R"({"channel":{"__kwChannel":8}})", false},
                          Case{R"({"channel":7})", false}, Case{R"({"channel":{"__kwChannel":7,"x":1}})", false},
                          Case{R"({})", false}}) {
    Json j = Json::parse(text);
    // Args keeps a reference to j, not a copy, so the parsed object has to stay a named local for
    // as long as args is used.
    Args args("add_target", j, open);
    auto ch = args.channel("channel");
    EXPECT_EQ(ch.has_value(), ok) << text;
    if (ch) (*ch)->send(Json("checkConnection"));
  }
  EXPECT_EQ(sink->got.size(), 1u);
}

}  // namespace
}  // namespace kw_shell::dispatch
