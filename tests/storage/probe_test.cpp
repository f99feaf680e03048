// The connection test on every kind of target, and on stores that break the promises it checks.
#include <gtest/gtest.h>

#include "tests/storage/targets.hpp"
#include "tests/support/peer.hpp"

namespace kw_storage_test {
namespace {

namespace fs = std::filesystem;

class Probe : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { target = std::make_unique<Target>(GetParam()); }
  const Row& row() const { return GetParam(); }

  kw_storage::Result<bool> probe(kw_storage::Share& share, const std::function<void(std::string_view)>& also = {}) {
    steps.clear();
    return share.probe_with([&](std::string_view s) {
      steps.emplace_back(s);
      if (also) also(s);
    });
  }
  // Test files left in the target folder (the device server keeps its test files to itself).
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> found;
    if (row().peer == Peer::Device || !fs::exists(target->local())) return found;
    for (const auto& e : fs::directory_iterator(target->local()))
      if (e.path().filename().string().starts_with(".kw-test-")) found.push_back(e.path());
    return found;
  }

  std::unique_ptr<Target> target;
  std::vector<std::string> steps;
};

TEST_P(Probe, StepsAndAnswer) {
  auto share = target->share();
  auto r = probe(share);
  if (!row().probes) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "invalid");
    EXPECT_TRUE(steps.empty());
    return;
  }
  ASSERT_TRUE(r) << r.error().code();
  EXPECT_EQ(*r, row().removals);
  EXPECT_EQ(steps, row().steps);
  EXPECT_TRUE(leftovers().empty());
  // Every test draws a new name: a second run right after the first passes as well.
  EXPECT_TRUE(share.probe());
}

// Only HTTP stores take write and delete conditions.
class HttpProbe : public Probe {};

TEST_P(HttpProbe, AStoreThatIgnoresIfNoneMatchIsUnsupported) {
  Front front(*target, "ignore-if-none-match");
  auto opened = target->open(front.port());
  ASSERT_TRUE(opened) << opened.error().code();
  auto r = probe(*opened);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "unsupported");
  EXPECT_EQ(steps, row().steps);  // the test file was still removed at the end
}

TEST_P(HttpProbe, AStoreThatDeletesUnconditionallyPermitsNoRemovals) {
  Front front(*target, "unconditional-delete");
  auto opened = target->open(front.port());
  ASSERT_TRUE(opened) << opened.error().code();
  auto r = probe(*opened);
  ASSERT_TRUE(r) << r.error().code();
  EXPECT_FALSE(*r);
  EXPECT_EQ(steps, row().steps);
  EXPECT_TRUE(leftovers().empty());
}

class CleanupProbe : public Probe {};

TEST_P(CleanupProbe, AFailedCleanupOutranksEveryOtherOutcome) {
  switch (row().cleanup_fault) {
    case CleanupFault::None: FAIL() << "no way to make the removal fail";
    case CleanupFault::LockFolder: {
      auto share = target->share();
      // After the upload the test file is altered (a checksum failure), then its folder locked.
      auto r = probe(share, [&](std::string_view step) {
        if (step == "checkRead")
          for (const auto& f : leftovers()) target->put(f.filename().string(), "altered");
        if (step == "checkDelete") target->lock(true);
      });
      target->lock(false);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), "cleanup");
      EXPECT_EQ(leftovers().size(), 1u);
      break;
    }
    case CleanupFault::FrontFails: {
      Front front(*target, "fail-delete");
      auto opened = target->open(front.port());
      ASSERT_TRUE(opened);
      auto r = probe(*opened);  // the refused conditional delete fails first, then the removal
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), "cleanup");
      break;
    }
    case CleanupFault::Receipt: {
      target->faults({{{"body", R"([{"result":"cleanup"}])"}}});
      auto share = target->share();
      auto r = probe(share);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), "cleanup");
      break;
    }
  }
}

const auto kName = [](const auto& info) { return row_name(info.param); };
INSTANTIATE_TEST_SUITE_P(Backends, Probe, ::testing::ValuesIn(rows()), kName);
INSTANTIATE_TEST_SUITE_P(Backends, HttpProbe, ::testing::ValuesIn(rows_where([](const Row& r) { return r.http; })),
                         kName);
INSTANTIATE_TEST_SUITE_P(Backends, CleanupProbe, ::testing::ValuesIn(rows_where([](const Row& r) {
                           return r.cleanup_fault != CleanupFault::None;
                         })),
                         kName);

// An SFTP server that replaces an existing file despite the exclusive-create flag (as some do) would let every
// later "never replace" pass silently: the test refuses it and leaves no test file behind.
TEST(SftpProbe, AServerThatReplacesOnExclusiveCreateIsUnsupported) {
  const Row& row = *std::find_if(rows().begin(), rows().end(), [](const Row& r) { return r.peer == Peer::Sftp; });
  Target target(row);
  const auto port = static_cast<std::uint16_t>(std::stoi(kw_test_support::peer_value("sshd", "SSHD_NO_EXCLUSIVE_PORT")));
  auto opened = target.open(port);
  ASSERT_TRUE(opened) << opened.error().code();
  std::vector<std::string> steps;
  auto r = opened->probe_with([&](std::string_view s) { steps.emplace_back(s); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "unsupported");
  EXPECT_EQ(steps, (std::vector<std::string>{"checkWrite", "checkDelete"}));
  for (const auto& e : fs::directory_iterator(target.local()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".kw-test-")) << e.path();
}

// The device server answers the test with one receipt, which must be the one asked for.
TEST(DeviceProbe, TheReceiptMustBeTheTestsOwn) {
  const Row& row = *std::find_if(rows().begin(), rows().end(), [](const Row& r) { return r.peer == Peer::Device; });
  Target target(row);
  auto share = target.share();
  target.faults({{{"body", R"([{"result":"ok"}])"}},
                 {{"body", R"([{"result":"denied"}])"}},
                 {{"body", R"([{"result":"probe","size":344,"digest":")" + std::string(64, '0') +
                                R"(","cleanup":true}])"}}});
  EXPECT_EQ(share.probe().error().code(), "checksum");
  EXPECT_EQ(share.probe().error().code(), "connect");
  EXPECT_EQ(share.probe().error().code(), "checksum");
  // What the program sends: the test file's name and its content, 344 characters of base64.
  auto sent = target.exchanges();
  ASSERT_EQ(sent.size(), 3u);
  const auto& request = sent[0][0];
  EXPECT_EQ(request["op"], "probe");
  EXPECT_TRUE(request["path"].get<std::string>().starts_with(".kw-test-"));
  EXPECT_EQ(request["path"].get<std::string>().size(), 9u + 32u);
  EXPECT_EQ(request["content"].get<std::string>().size(), 344u);
  EXPECT_NE(sent[0][0]["path"], sent[1][0]["path"]);
}

}  // namespace
}  // namespace kw_storage_test
