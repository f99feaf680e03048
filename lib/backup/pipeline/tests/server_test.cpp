// The device server's side of a run: small files staged in two batched requests, permission bits stored, and a
// file that changes before its batched read skipped without leaving its stage behind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "harness.hpp"

namespace {

using kw_backup::Phase;
using kw_backup::Progress;
using kw_test_pipeline::Harness;
using kw_test_pipeline::Peer;
using kw_test_pipeline::read_file;
namespace fs = std::filesystem;

// Per exchange after `from`: how many requests of each op it held.
std::vector<std::map<std::string, int>> exchanges(const std::string& device, std::size_t from = 0) {
  auto log = kw_test_pipeline::server_log(device);
  std::vector<std::map<std::string, int>> out;
  for (std::size_t i = from; i < log.size(); ++i) {
    std::map<std::string, int> ops;
    for (const auto& r : log[i]) ops[r.value("op", "")] += 1;
    out.push_back(ops);
  }
  return out;
}

TEST(Server, SmallFilesGoInTwoBatchedRequestsAndModesAreStored) {
  Harness h(Peer::Server, "small");
  for (int i = 0; i < 5; ++i) h.write(fmt::format("s{}", i), std::string(100 + i, 'a'), 0640);
  h.write("large", std::string(70000, 'b'));
  ASSERT_EQ(h.run().code(), "ok");

  auto ex = exchanges(h.target.device);
  auto digests = std::find_if(ex.begin(), ex.end(), [](auto& m) { return m.count("digest") && m.at("digest") == 5; });
  ASSERT_NE(digests, ex.end());
  ASSERT_NE(digests + 1, ex.end());
  EXPECT_EQ((digests + 1)->at("stage"), 5);
  int permissions = 0;
  for (const auto& m : ex) permissions += m.count("permissions") ? m.at("permissions") : 0;
  EXPECT_EQ(permissions, 6);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(read_file(h.current(fmt::format("s{}", i))), std::string(100 + i, 'a'));
  EXPECT_EQ(fs::status(h.current("s0")).permissions(), static_cast<fs::perms>(0640));
  EXPECT_EQ(h.count("SELECT count(*) FROM versions"), 6);
}

// A run cut off after the batch staged both files keeps their stages (the sources are unchanged at the next
// scan); one file then changes before the next batch reads it: it is skipped and its kept stage removed.
TEST(Server, SmallFileChangedBeforeItsBatchIsSkippedWithoutLeavingItsStage) {
  Harness h(Peer::Server, "smallchg");
  h.write("a", "aaa");
  h.write("b", "bbb");
  auto upload_report = [](int n, std::function<kw_backup::Result<void>()> act) {
    auto seen = std::make_shared<int>(0);
    return [=](const Progress& p) -> kw_backup::Result<void> {
      if (p.phase == Phase::Upload && ++*seen == n) return act();
      return {};
    };
  };
  auto cut = h.run(
      upload_report(2, [] { return kw_backup::Result<void>(kw_backup::fail(kw_backup::Error::Kind::Cancelled)); }));
  ASSERT_EQ(cut.code(), "cancelled");
  EXPECT_EQ(h.count("SELECT count(*) FROM pending WHERE state = 'staging'"), 2);
  EXPECT_EQ(h.files_in(h.hidden() / "temporary").size(), 2u);

  auto out = h.run(upload_report(1, [&] {
    h.write("a", "changed!");
    return kw_backup::Result<void>{};
  }));
  ASSERT_EQ(out.code(), "ok");
  EXPECT_EQ(h.count("SELECT count(*) FROM skipped WHERE path = 'a' AND code = 'changed'"), 1);
  EXPECT_EQ(read_file(h.current("b")), "bbb");
  EXPECT_FALSE(fs::exists(h.current("a")));
  EXPECT_TRUE(h.files_in(h.hidden() / "temporary").empty());

  ASSERT_EQ(h.run().code(), "ok");
  EXPECT_EQ(read_file(h.current("a")), "changed!");
}

}  // namespace
