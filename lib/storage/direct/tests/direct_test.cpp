// Direct's operations over the file backends against the real sshd and ProFTPD: the same contract on each.
#include <gtest/gtest.h>

#include "base/blake3.hpp"
#include "base/encoding.hpp"
#include "storage/direct/direct.hpp"
#include "storage/direct/share_backend.hpp"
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

// The batch forms answer a leading part of their items; the caller asks again for the rest.
template <class T, class Item, class Call>
std::vector<Result<T>> whole_batch(std::span<const Item> items, Call call) {
  std::vector<Result<T>> out;
  while (out.size() < items.size()) {
    auto part = call(items.subspan(out.size()));
    EXPECT_FALSE(part.empty());
    if (part.empty()) break;
    for (auto& r : part) out.push_back(std::move(r));
  }
  return out;
}

std::string code_of(const Result<void>& r) { return r ? "ok" : std::string(r.error().code()); }

// The batch forms of a share's backend: each item's outcome is what its single call's would be, whatever the
// others' (SFTP keeps the whole batch in flight; FTP and FTPS call item by item).
TEST_P(DirectFiles, BatchFormsSettleEachFileOnItsOwn) {
  DirectBackend backend(std::make_unique<Direct>(std::move(*direct_)));
  direct_.reset();
  auto put = [&](const std::string& path, const std::string& text) { t::write_text(local_ / path, text); };
  const std::string large(200'000, 'L');

  // Stages: a fresh one, an empty one, one replacing a stage an interrupted attempt left, one larger than a
  // transfer chunk, and one whose bytes are not the digest given.
  put("left", "left by an interrupted attempt");
  const std::vector<std::pair<std::string, std::string>> contents = {
      {"fresh", "fresh content"}, {"empty", ""}, {"left", "replacement"}, {"large", large}, {"wrong", "actual"}};
  std::vector<LocalFile> files;
  std::vector<Source> sources;
  files.reserve(contents.size());
  sources.reserve(contents.size());
  std::vector<StageUpload> uploads;
  for (const auto& [path, text] : contents) {
    files.push_back(source(text));
    ASSERT_TRUE(files.back().rewind());
    sources.push_back(Source::file(files.back(), text.size() + 1));
    uploads.push_back({path, sources.back(), digest_of(path == "wrong" ? "expected" : text)});
  }
  auto staged = whole_batch<void>(std::span<const StageUpload>(uploads), [&](std::span<const StageUpload> part) {
    return backend.stage_many(part, {});
  });
  std::vector<std::string> codes;
  for (const auto& r : staged) codes.push_back(code_of(r));
  EXPECT_EQ(codes, (std::vector<std::string>{"ok", "ok", "ok", "ok", "checksum"}));
  for (std::size_t i = 0; i + 1 < contents.size(); ++i) {
    EXPECT_EQ(t::read_text(local_ / contents[i].first), contents[i].second) << contents[i].first;
  }

  // Digests: missing, empty, small, large, a folder and a link.
  std::filesystem::create_directory(local_ / "dir");
  std::filesystem::create_symlink("fresh", local_ / "link");
  std::vector<std::string> looked = {"missing", "empty", "fresh", "large"};
  // What the FTP servers give for these is their own (and is tested with their client).
  if (GetParam() == Kind::Sftp) looked.insert(looked.end(), {"dir", "link"});
  auto digests = whole_batch<std::optional<Digest>>(std::span<const std::string>(looked),
                                                    [&](std::span<const std::string> part) {
                                                      return backend.digest_many(part);
                                                    });
  ASSERT_EQ(digests.size(), looked.size());
  EXPECT_TRUE(digests[0] && !*digests[0]);
  for (std::size_t i : {1, 2, 3}) {
    ASSERT_TRUE(digests[i] && *digests[i]) << looked[i];
    EXPECT_TRUE(kw_base::blake3::equal(**digests[i], digest_of(contents[i == 1 ? 1 : i == 2 ? 0 : 3].second)));
  }
  for (std::size_t i = 4; i < looked.size(); ++i) {
    ASSERT_FALSE(digests[i]) << looked[i];
    EXPECT_EQ(digests[i].error().code(), "conflict") << looked[i];
  }

  // Moves: first time, a replacement of the expected previous copy, a destination that exists where none was
  // expected, a stage that is not the digest given, a missing stage. The refused ones leave both files as they
  // were; the others are moved whatever came before them.
  put("taken", "already there");
  put("current", "old");
  const std::vector<Move> moves = {
      {"fresh", "one", digest_of("fresh content"), std::nullopt},
      {"left", "taken", digest_of("replacement"), std::nullopt},
      {"empty", "current", digest_of(""), digest_of("old")},
      {"large", "other", digest_of("not the large content"), std::nullopt},
      {"absent", "nowhere", digest_of("x"), std::nullopt},
  };
  auto moved = whole_batch<void>(std::span<const Move>(moves), [&](std::span<const Move> part) {
    return backend.publish_many(part, {});
  });
  codes.clear();
  for (const auto& r : moved) codes.push_back(code_of(r));
  EXPECT_EQ(codes, (std::vector<std::string>{"ok", "conflict", "ok", "checksum", "conflict"}));
  EXPECT_EQ(t::read_text(local_ / "one"), "fresh content");
  EXPECT_EQ(t::read_text(local_ / "taken"), "already there");
  EXPECT_EQ(t::read_text(local_ / "left"), "replacement");
  EXPECT_EQ(t::read_text(local_ / "current"), "");
  EXPECT_EQ(t::read_text(local_ / "large"), large);
  EXPECT_FALSE(std::filesystem::exists(local_ / "other"));
  for (const char* gone : {"fresh", "empty"}) EXPECT_FALSE(std::filesystem::exists(local_ / gone)) << gone;
}

INSTANTIATE_TEST_SUITE_P(Servers, DirectFiles, ::testing::Values(Kind::Sftp, Kind::Ftp, Kind::Ftps),
                         [](const auto& info) { return t::name_of(info.param); });

}  // namespace
}  // namespace kw_storage::direct
