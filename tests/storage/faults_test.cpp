// Faults no real peer produces on its own: a connection that drops in the middle of a stage, a target that
// accepted an upload but holds other bytes. No data is lost, the failure has its code, and a retry succeeds.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/smb2/client.hpp"
#include "storage/smb/transfer.hpp"
#include "tests/storage/proxy.hpp"
#include "tests/storage/targets.hpp"

namespace kw_storage_test {
namespace {

using kw_storage::Share;

class Faults : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { target = std::make_unique<Target>(GetParam()); }
  const Row& row() const { return GetParam(); }

  // The retry of a run: the leftover stage is discarded, then staging and publishing start over.
  void retry(const std::string& stage, const std::string& content, const kw_storage::Digest& previous) {
    auto again = target->share();
    ASSERT_EQ(code(again.discard_stage(stage)), "ok");
    ASSERT_EQ(code(again.stage(stage, bytes(content), digest_of(content))), "ok");
    ASSERT_EQ(code(again.publish(stage, target->current(), digest_of(content), previous)), "ok");
    EXPECT_EQ(target->get(target->current()), content);
  }

  std::unique_ptr<Target> target;
};

TEST_P(Faults, ConnectionDroppedInTheMiddleOfAStage) {
  const std::string v1 = "the current copy", v2 = pattern(1'500'000, 9);
  {
    auto share = target->share();
    target->layout(share);
    ASSERT_EQ(code(share.stage(target->stage("first"), bytes(v1), digest_of(v1))), "ok");
    ASSERT_EQ(code(share.publish(target->stage("first"), target->current(), digest_of(v1), std::nullopt)), "ok");
  }
  Proxy proxy(target->port());
  auto share = target->share(proxy.port());
  // FTP sends its data on connections of their own: the control connection drops at the stage's first command.
  const bool ftp = row().peer == Peer::Ftp || row().peer == Peer::Ftps;
  proxy.cut_after(ftp ? 0 : 300'000);
  auto r = share.stage(target->stage(), bytes(v2), digest_of(v2));
  EXPECT_EQ(proxy.cuts(), 1);
  EXPECT_EQ(code(r), "transfer");
  share.close();  // whatever is left of the connection goes; closing never fails
  EXPECT_EQ(target->get(target->current()), v1);
  retry(target->stage(), v2, digest_of(v1));
}

TEST_P(Faults, ATargetThatHoldsOtherBytesThanItAccepted) {
  const std::string v1 = "the current copy", v2 = pattern(100'000, 10);
  auto share = target->share();
  target->layout(share);
  ASSERT_EQ(code(share.stage(target->stage("first"), bytes(v1), digest_of(v1))), "ok");
  ASSERT_EQ(code(share.publish(target->stage("first"), target->current(), digest_of(v1), std::nullopt)), "ok");
  ASSERT_EQ(code(share.stage(target->stage(), bytes(v2), digest_of(v2))), "ok");
  std::string stored = v2;
  stored[stored.size() / 2] ^= 0x20;
  target->put(target->stage(), stored);
  EXPECT_EQ(code(share.publish(target->stage(), target->current(), digest_of(v2), digest_of(v1))), row().other_bytes);
  EXPECT_EQ(target->get(target->current()), v1);
  retry(target->stage(), v2, digest_of(v1));
}

INSTANTIATE_TEST_SUITE_P(Backends, Faults, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return row_name(info.param); });

const Row& row_of(Peer p) {
  return *std::find_if(rows().begin(), rows().end(), [&](const Row& r) { return r.peer == p; });
}

// A staging file left by an interrupted upload to a device server: continued when its bytes are the source's
// first bytes, discarded (and the attempt failed) when they are not.
TEST(DeviceStage, ResumesAMatchingPrefixAndRestartsOtherwise) {
  Target target(row_of(Peer::Device));
  const std::string content = pattern(6 * 1024 * 1024 + 17, 11);
  const auto d = digest_of(content);
  const std::string path = target.stage();
  auto stage_offsets = [&] {
    std::vector<std::uint64_t> offsets;
    for (const auto& exchange : target.exchanges())
      for (const auto& r : exchange)
        if (r["op"] == "stage") offsets.push_back(r["offset"].get<std::uint64_t>());
    return offsets;
  };
  auto share = target.share();
  // The first 4 MiB are there already.
  target.put(path, content.substr(0, 4 * 1024 * 1024));
  ASSERT_EQ(code(share.stage(path, bytes(content), d)), "ok");
  EXPECT_EQ(stage_offsets(), (std::vector<std::uint64_t>{4 * 1024 * 1024}));
  EXPECT_EQ(target.get(path), content);
  // All of it is there: nothing more to send.
  ASSERT_EQ(code(share.stage(path, bytes(content), d)), "ok");
  EXPECT_EQ(stage_offsets().size(), 1u);
  // Someone else's bytes: discarded, and the attempt fails; the next one starts from nothing, 4 MiB at a time.
  std::string other = content.substr(0, 1000);
  other[10] ^= 1;
  target.put(path, other);
  EXPECT_EQ(code(share.stage(path, bytes(content), d)), "checksum");
  EXPECT_FALSE(target.get(path));
  ASSERT_EQ(code(share.stage(path, bytes(content), d)), "ok");
  EXPECT_EQ(stage_offsets(), (std::vector<std::uint64_t>{4 * 1024 * 1024, 0, 4 * 1024 * 1024}));
  EXPECT_EQ(target.get(path), content);
  // A stage receipt with another offset than the bytes sent: "checksum".
  target.faults({nlohmann::json::object(), {{"body", R"([{"result":"offset","next":1}])"}}});
  EXPECT_EQ(code(share.stage(target.stage("x"), bytes(content), d)), "checksum");
}

// On SMB the file is proven through the handle that then deletes it: a file cut short while it is read back
// (after the server announced its size) fails with "checksum" and is not deleted.
TEST(SmbRemoval, AFileTruncatedWhileItIsProvenIsKept) {
  Target target(row_of(Peer::Smb));
  auto share = target.share();
  target.layout(share);
  const std::string content = pattern(500'000, 12);
  const auto version = target.version(1);
  target.put(version, content);
  bool armed = true;
  share.smb()->connection->connection.test_hooks().on_receive = [&](std::vector<std::uint8_t>& m) {
    // The first CREATE answer (command 5) is the open for the proof: truncate the file right behind it.
    if (armed && m.size() > 14 && m[12] == 5 && m[13] == 0) {
      armed = false;
      std::filesystem::resize_file(target.local(version), 1000);
    }
  };
  int announced = 0;
  auto r = kw_backup::cleanup::remove_version(share, version, digest_of(content), [&]() -> kw_backup::Result<void> {
    ++announced;
    return {};
  });
  EXPECT_EQ(code(r), "checksum");
  EXPECT_EQ(announced, 0);
  EXPECT_TRUE(target.get(version));
}

// Closing an SMB share whose server has gone returns normally.
TEST(SmbClose, TheServerIsGone) {
  Target target(row_of(Peer::Smb));
  auto proxy = std::make_unique<Proxy>(target.port());
  auto share = target.share(proxy->port());
  proxy.reset();
  share.close();
  EXPECT_FALSE(share.digest("a"));
}

}  // namespace
}  // namespace kw_storage_test
