// The capabilities a share declares are what the pipeline, the cleanup and run control decide by instead of the
// kind of target: each is checked here against what the kind really does on its peer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tests/storage/targets.hpp"

namespace kw_storage_test {
namespace {

class Capabilities : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { target = std::make_unique<Target>(GetParam()); }
  const Row& row() const { return GetParam(); }
  std::unique_ptr<Target> target;
};

TEST_P(Capabilities, RemovalsAndTheConnectionTestAreWhereTheyRun) {
  auto share = target->share();
  const auto can = share.capabilities();
  EXPECT_EQ(can.removals, row().removes);
  EXPECT_EQ(can.connection_test, row().probes);
  // Only the HTTP stores and the device server refuse a write whose condition no longer holds.
  EXPECT_EQ(can.conditional_writes, row().http || row().peer == Peer::Device);
  // A closed share can do nothing.
  share.close();
  const auto none = share.capabilities();
  EXPECT_FALSE(none.removals || none.conditional_writes || none.ranged_resume || none.batched_stage ||
               none.atomic_publish || none.connection_test || none.settling_writes);
}

TEST_P(Capabilities, BatchedStagingOnlyWhereDeclared) {
  auto share = target->share();
  target->layout(share);
  const std::string a = "the first small file", b = "the second";
  const std::vector<kw_storage::StageItem> items = {{target->stage("a"), bytes(a)}, {target->stage("b"), bytes(b)}};
  if (share.capabilities().batched_stage) {
    ASSERT_EQ(code(share.stage_batch(items)), "ok");
    EXPECT_EQ(share.digest(target->stage("a")).value(), digest_of(a));
    EXPECT_EQ(share.digest(target->stage("b")).value(), digest_of(b));
  } else {
    EXPECT_EQ(code(share.stage_batch(items)), "invalid");
    EXPECT_FALSE(target->get(target->stage("a")));
  }
  // A path outside the staging folder is refused before anything is sent, whatever the kind.
  const std::vector<kw_storage::StageItem> outside = {{target->stage("c"), bytes(a)}, {target->current(), bytes(b)}};
  EXPECT_EQ(code(share.stage_batch(outside)), "invalid");
  EXPECT_FALSE(target->get(target->stage("c")));
}

// The pipeline keeps a stage across attempts only where the target resumes it: a stage that begins with the
// source's bytes is continued, one that does not is discarded with "checksum" so the next attempt starts over.
// Elsewhere a stage is always written anew.
TEST_P(Capabilities, RangedResumeContinuesOnlyAPrefix) {
  auto share = target->share();
  target->layout(share);
  const std::string path = target->stage();
  const std::string whole = pattern(100'000);
  const std::string head = whole.substr(0, 40'000);
  ASSERT_EQ(code(share.stage(path, bytes(head), digest_of(head))), "ok");
  EXPECT_EQ(code(share.stage(path, bytes(whole), digest_of(whole))), "ok");
  EXPECT_EQ(share.digest(path).value(), digest_of(whole));

  const std::string other = pattern(100'000, 2);
  const auto again = share.stage(path, bytes(other), digest_of(other));
  if (share.capabilities().ranged_resume) {
    EXPECT_EQ(code(again), "checksum");
    EXPECT_FALSE(target->get(path)) << "the foreign stage is discarded";
    EXPECT_EQ(code(share.stage(path, bytes(other), digest_of(other))), "ok");
  } else {
    EXPECT_EQ(code(again), "ok");
  }
  EXPECT_EQ(share.digest(path).value(), digest_of(other));
}

// Where fresh writes settle, the exact name a publish needs comes only once the stage's write is a while past:
// a stage the server keeps calling fresh (its time an hour ahead on the peer's disk) is never published. Elsewhere
// the time of a stage plays no part.
TEST_P(Capabilities, FreshWritesSettleOnlyWhereDeclared) {
  auto share = target->share();
  target->layout(share);
  const std::string content = "staged a moment ago";
  ASSERT_EQ(code(share.stage(target->stage(), bytes(content), digest_of(content))), "ok");
  const auto on_disk = target->local(target->stage());
  if (std::filesystem::exists(on_disk)) {
    const auto later = std::filesystem::file_time_type::clock::now() + std::chrono::hours(1);
    std::filesystem::last_write_time(on_disk, later);
  }
  const auto published = share.publish(target->stage(), target->current(), digest_of(content), std::nullopt);
  EXPECT_EQ(code(published), share.capabilities().settling_writes ? "unsupported" : "ok");
}

INSTANTIATE_TEST_SUITE_P(Backends, Capabilities, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return row_name(info.param); });

}  // namespace
}  // namespace kw_storage_test
