/*
 * Checks the change journal at three levels: the rules by which a path enters a `ChangeSet`, the
 * order that set keeps, and the cycle of checkpoint and replay. The cycle runs first against
 * `Scripted`, which the test drives by hand, and then against the system journal on real folders.
 * In both, the position from a checkpoint is the start of a later replay, and a position that no
 * longer holds makes the replay return nothing.
 */
#include "engine/events/events.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
using namespace kw_engine::events;

namespace {

// Trailing slashes are the one difference between given and stored text: `a/b///` is kept as
// `a/b`, while `///` has nothing left and is refused. A refusal must also leave the set untouched.
TEST(Record, AcceptsPlainRelativePathsOnly) {
  struct Case {
    std::string path;
    bool ok;
    std::string stored;
  };
  const Case cases[] = {
      {"a/b", true, "a/b"},     {"a/b///", true, "a/b"},   {"///", false, ""},        {"", false, ""},
      {"/a", false, ""},        {"a/../b", false, ""},     {"./a", false, ""},        {"a//b", false, ""},
      {"bad\xff", false, ""},   {"\xc3\xa9t\xc3\xa9", true, "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    ChangeSet set;
    EXPECT_EQ(record(set, c.path), c.ok) << c.path;
    if (c.ok) EXPECT_TRUE(set.contains(c.stored)) << c.path;
    else EXPECT_TRUE(set.empty());
  }
}

TEST(Record, HoldsAtMostSixteenThousandPaths) {
  ChangeSet set;
  for (std::size_t i = 0; i < kMaxChanges; ++i) ASSERT_TRUE(record(set, "p" + std::to_string(i)));
  EXPECT_FALSE(record(set, "p0")) << "a full set refuses even a path it holds";
  EXPECT_FALSE(record(set, "one-more"));
  EXPECT_EQ(set.size(), kMaxChanges);
}

// Plain byte order would put `a-b` and `a.txt` before `a/b`, since `-` (0x2D) and `.` (0x2E) sort
// below `/` (0x2F).
TEST(ChangeSetOrder, FolderComesRightBeforeItsContents) {
  ChangeSet set{"a-b", "a/b", "a", "a/b/c", "a.txt", "b"};
  std::vector<std::string> order(set.begin(), set.end());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a/b", "a/b/c", "a-b", "a.txt", "b"}));
}

TEST(Scripted, ReplaysFromItsLogAndForgetsOnInvalidateAndRestart) {
  Scripted j;
  auto pos = j.checkpoint("/r", "/i");
  ASSERT_TRUE(pos);
  j.change("x/y");
  j.change("z");
  // `last` goes in as the start position and comes back moved to the journal's current one.
  std::uint64_t last = pos->id;
  auto set = j.replay("/r", pos->id, last);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (ChangeSet{"x/y", "z"}));
  EXPECT_EQ(last, j.current());

  auto pos2 = j.checkpoint("/r", "/i");
  j.invalidate();
  EXPECT_FALSE(j.replay("/r", pos2->id, last));
  auto pos3 = j.checkpoint("/r", "/i");
  j.restart();
  EXPECT_NE(j.volume(), pos3->volume);
  EXPECT_FALSE(j.replay("/r", pos3->id, last));
  j.set_available(false);
  EXPECT_FALSE(j.checkpoint("/r", "/i"));
}

// The system journal end to end: the barrier inside each checkpoint makes the replay deterministic.
TEST(SystemJournal, CheckpointBarrierAndReplay) {
  fs::path base = fs::canonical(kw_test_support::scratch("events"));
  fs::path root = base / "src";
  fs::path data = base / "data";
  fs::create_directories(root / "d");
  fs::create_directories(data);
  fs::path index = data / "task.sqlite";

  auto pos = checkpoint(root, index);
  ASSERT_TRUE(pos);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // second checkpoint.
  std::ofstream(root / "d" / "new") << "x";
  auto pos2 = checkpoint(root, index);
  ASSERT_TRUE(pos2);
  EXPECT_EQ(pos2->volume, pos->volume);
  std::uint64_t last = pos2->id;
  auto set = replay(root, pos->id, last);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->contains("d/new"));
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 0) << "temporary folder left";

  // Without the index's folder no barrier can be placed, so no position is taken.
  EXPECT_FALSE(checkpoint(root, base / "missing" / "task.sqlite"));
  EXPECT_FALSE(replay(root / "unwatched", pos->id, last));
}

}  // namespace
