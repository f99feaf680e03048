// Direct's operations over the file backends against the real sshd and ProFTPD: the same contract on each.
#include <gtest/gtest.h>

#include "base/blake3.hpp"
#include "base/encoding.hpp"
#include "storage/direct/direct.hpp"
#include "storage/direct/files/tests/fixture.hpp"

namespace kw_storage::direct {
namespace {

using files::testing::Kind;
namespace t = files::testing;

class DirectFiles : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    auto o = t::open_fresh(GetParam(), "direct");
    local_ = o.where.local;
    direct_.emplace(std::move(o.files));
  }
  // A local file with `content`, as an upload source.
  LocalFile source(const std::string& content) {
    auto f = LocalFile::temporary();
    EXPECT_TRUE(f);
    EXPECT_TRUE(f->write_all(kw_base::encoding::bytes_of(content)));
    return std::move(*f);
  }
  void upload(const std::string& path, const std::string& content) {
    auto f = source(content);
    auto r = direct_->put(path, f);
    ASSERT_TRUE(r) << path << ": " << r.error().code();
  }
  static Digest digest_of(const std::string& s) { return kw_base::blake3::hash(s); }

  std::filesystem::path local_;
  std::optional<Direct> direct_;
};

TEST_P(DirectFiles, PutFetchInspectRoundTrip) {
  // Larger than the SFTP write window, and not a multiple of any buffer size.
  std::string content(3 * 1024 * 1024 + 12'345, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  upload("round.bin", content);
  EXPECT_EQ(t::read_text(local_ / "round.bin"), content);

  auto target = LocalFile::temporary();
  ASSERT_TRUE(target);
  auto tag = direct_->fetch("round.bin", *target);
  ASSERT_TRUE(tag) << tag.error().code();
  ASSERT_TRUE(*tag);
  EXPECT_EQ(**tag, "");
  std::string back(content.size() + 1, '\0');
  auto n = target->read_full(std::span(reinterpret_cast<std::uint8_t*>(back.data()), back.size()));
  ASSERT_TRUE(n);
  back.resize(*n);
  EXPECT_EQ(back, content) << "fetch leaves the local file rewound to its start";

  auto seen = direct_->inspect("round.bin");
  ASSERT_TRUE(seen && *seen);
  EXPECT_TRUE(kw_base::blake3::equal((*seen)->first, digest_of(content)));
  EXPECT_EQ((*seen)->second, "");
}

TEST_P(DirectFiles, InspectReadsToTheEndAroundBufferSizes) {
  for (std::size_t size : {0, 1, 4095, 4096, 4097, 65535, 65536, 65537, 300'000}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 % 253);
    const std::string name = "sized-" + std::to_string(size);
    upload(name, content);
    auto seen = direct_->inspect(name);
    ASSERT_TRUE(seen && *seen) << size;
    EXPECT_TRUE(kw_base::blake3::equal((*seen)->first, digest_of(content))) << size;
  }
}

TEST_P(DirectFiles, MissingPathsAreAbsent) {
  auto target = LocalFile::temporary();
  ASSERT_TRUE(target);
  ASSERT_TRUE(target->write_all(kw_base::encoding::bytes_of("left")));
  auto tag = direct_->fetch("none.bin", *target);
  ASSERT_TRUE(tag) << tag.error().code();
  EXPECT_FALSE(*tag);
  std::uint8_t b[8];
  EXPECT_EQ(target->read(b).value_or(99), 4u) << "rewound even when absent, nothing written";
  auto d = direct_->digest("none.bin");
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);
}

TEST_P(DirectFiles, PutNeverReplaces) {
  upload("taken", "first");
  auto f = source("second");
  auto r = direct_->put("taken", f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), GetParam() == Kind::Sftp ? "transfer" : "conflict");
  EXPECT_EQ(t::read_text(local_ / "taken"), "first");
}

// Staging straight from a feed (SFTP): a stage left by an earlier attempt is replaced, and bytes that are not
// the expected content are refused after they were sent.
TEST_P(DirectFiles, StageFromAFeedReplacesALeftStageAndProvesTheBytesSent) {
  if (!direct_->stages_from_feed()) {
    EXPECT_NE(GetParam(), Kind::Sftp);
    return;
  }
  const std::string content(200'000, 's');
  auto feed_of = [](const std::string& text) {
    return [text, at = std::size_t{0}](std::span<std::uint8_t> out) mutable -> std::expected<std::size_t, std::error_code> {
      const std::size_t n = std::min(out.size(), text.size() - at);
      std::copy_n(text.data() + at, n, out.data());
      at += n;
      return n;
    };
  };
  upload("stage", "left by an interrupted attempt");
  ASSERT_TRUE(direct_->stage_from("stage", feed_of(content), digest_of(content)));
  EXPECT_EQ(t::read_text(local_ / "stage"), content);

  ASSERT_TRUE(direct_->delete_("stage", ""));
  auto wrong = direct_->stage_from("stage", feed_of(content + "x"), digest_of(content));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), "checksum");
}

TEST_P(DirectFiles, DeleteProvesTheFileIsGoneAndDiscardToleratesAbsence) {
  upload("doomed", "x");
  ASSERT_TRUE(direct_->delete_("doomed", ""));
  EXPECT_FALSE(std::filesystem::exists(local_ / "doomed"));
  auto again = direct_->delete_("doomed", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "transfer");
  EXPECT_TRUE(direct_->discard("doomed"));
  upload("stage", "y");
  EXPECT_TRUE(direct_->discard("stage"));
  EXPECT_FALSE(std::filesystem::exists(local_ / "stage"));
}

TEST_P(DirectFiles, PublishFirstTimeAndReplacement) {
  upload("s1", "version one");
  ASSERT_TRUE(direct_->publish("s1", "file", digest_of("version one"), std::nullopt));
  EXPECT_EQ(t::read_text(local_ / "file"), "version one");
  EXPECT_FALSE(std::filesystem::exists(local_ / "s1"));

  upload("s2", "version two");
  auto r = direct_->publish("s2", "file", digest_of("version two"), digest_of("version one"));
  ASSERT_TRUE(r) << r.error().code();
  EXPECT_EQ(t::read_text(local_ / "file"), "version two");
  EXPECT_FALSE(std::filesystem::exists(local_ / "s2"));
}

TEST_P(DirectFiles, PublishRefusesWhatItDidNotExpect) {
  upload("dest", "current");
  upload("stage", "new content");
  struct Case {
    const char* what;
    std::string expected;
    std::optional<Digest> previous;
    const char* code;
  } cases[] = {
      {"destination exists, none expected", "new content", std::nullopt, "conflict"},
      {"stale previous digest", "new content", digest_of("what it was last week"), "conflict"},
      {"stage altered", "other content", digest_of("current"), "checksum"},
  };
  for (const auto& c : cases) {
    auto r = direct_->publish("stage", "dest", digest_of(c.expected), c.previous);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what;
    EXPECT_EQ(t::read_text(local_ / "dest"), "current") << c.what;
    EXPECT_EQ(t::read_text(local_ / "stage"), "new content") << c.what << ": the stage stays for the caller";
  }
  auto missing = direct_->publish("no-stage", "fresh", digest_of("x"), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "conflict");
  auto previous_but_absent = direct_->publish("stage", "fresh", digest_of("new content"), digest_of("x"));
  ASSERT_FALSE(previous_but_absent);
  EXPECT_EQ(previous_but_absent.error().code(), "conflict");
}

INSTANTIATE_TEST_SUITE_P(Servers, DirectFiles, ::testing::Values(Kind::Sftp, Kind::Ftp, Kind::Ftps),
                         [](const auto& info) { return t::name_of(info.param); });

}  // namespace
}  // namespace kw_storage::direct
