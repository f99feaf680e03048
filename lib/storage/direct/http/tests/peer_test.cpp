// Http against the real servers: Apache WebDAV and the S3 fake behind its conditional front. These are the cases
// both kinds share; the build compiles them once per peer (KW_HTTP_PEER).
#include <gtest/gtest.h>

#include <algorithm>

#include "base/blake3.hpp"
#include "base/encoding.hpp"
#include "lib/storage/direct/http/tests/peer_support.hpp"
#include "storage/direct/direct.hpp"

namespace kw_http_test {
namespace {

class BothStores : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { peer = Peer::of(GetParam()); ASSERT_FALSE(peer.env.empty()); }
  Peer peer;
};

TEST_P(BothStores, PutCreatesAndFetchReadsBackWithAStrongEtag) {
  auto http = peer.open(peer.fresh_folder());
  auto waits = h::weak_etag_waits();
  auto source = file_with("hello store");
  ASSERT_EQ(code(http.put("f.txt", source, std::nullopt)), "ok");
  auto got = fetch(http, "f.txt");
  ASSERT_TRUE(got.has_value()) << got.error().code();
  EXPECT_EQ(got->content, "hello store");
  ASSERT_TRUE(got->etag.has_value());
  EXPECT_TRUE(got->etag->starts_with('"') && got->etag->ends_with('"')) << *got->etag;
  // Apache's ETag is weak right after the write: one wait at most (none once a loaded machine took a second to
  // get here), and none ever on S3.
  EXPECT_LE(h::weak_etag_waits() - waits, peer.kind == "webdav" ? 1u : 0u);

  auto missing = fetch(http, "nothing-here");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->etag.has_value());
  EXPECT_TRUE(missing->content.empty());
}

TEST_P(BothStores, WritesAndDeletesHonourTheVersionSeen) {
  auto http = peer.open(peer.fresh_folder());
  auto v1 = file_with("version one");
  ASSERT_EQ(code(http.put("f", v1, std::nullopt)), "ok");
  // Onto an existing file without an ETag: If-None-Match: * refuses.
  auto other = file_with("intruder");
  EXPECT_EQ(code(http.put("f", other, std::nullopt)), "conflict");
  auto seen = fetch(http, "f");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->content, "version one");
  const auto etag1 = seen->etag.value();

  auto v2 = file_with("version two, longer");
  ASSERT_EQ(code(http.put("f", v2, etag1)), "ok");
  auto stale = file_with("late writer");
  EXPECT_EQ(code(http.put("f", stale, etag1)), "conflict");
  EXPECT_EQ(code(http.delete_("f", etag1)), "conflict");
  auto still = fetch(http, "f");
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->content, "version two, longer");

  EXPECT_EQ(code(http.delete_("f", still->etag.value())), "ok");
  EXPECT_FALSE(fetch(http, "f")->etag.has_value());
}

TEST_P(BothStores, WriteConditionCheckOfTheConnectionTest) {
  auto http = peer.open(peer.fresh_folder());
  auto f = file_with("test content");
  ASSERT_EQ(code(http.put(".kw-test", f, std::nullopt)), "ok");
  const std::string zeros = "\"" + std::string(32, '0') + "\"";
  EXPECT_EQ(code(http.check_write_conflict(".kw-test", "test content", std::nullopt)), "ok");
  EXPECT_EQ(code(http.check_write_conflict(".kw-test", "test content", zeros)), "ok");
  EXPECT_EQ(code(http.delete_(".kw-test", zeros)), "conflict");
  // A write the server accepts is no proof: "unsupported".
  EXPECT_EQ(code(http.check_write_conflict("new-file", "x", std::nullopt)), "unsupported");
}

TEST_P(BothStores, FoldersAreCheckedCreatedAndListed) {
  const auto folder = peer.fresh_folder();
  auto http = peer.open(folder);
  EXPECT_EQ(code(http.directory("a", false)), "conflict");
  EXPECT_EQ(code(http.directory("a", true)), "ok");
  EXPECT_EQ(code(http.directory("a", false)), "ok");
  ASSERT_EQ(code(http.create_folder("b c")), "ok");
  // A second creation: WebDAV answers 405 ("transfer"), the S3 folder marker's If-None-Match 412 ("conflict").
  EXPECT_EQ(code(http.create_folder("b c")), peer.kind == "s3" ? "conflict" : "transfer");
  auto file = file_with("x");
  ASSERT_EQ(code(http.put("plain", file, std::nullopt)), "ok");
  // A file where a folder is asked for is a conflict; on WebDAV asking to create the folder does not change that
  // (an S3 folder is only its marker object, which does not collide with the file's key).
  EXPECT_EQ(code(http.directory("plain", false)), "conflict");
  if (peer.kind == "webdav") {
    EXPECT_EQ(code(http.directory("plain", true)), "conflict");
  }
  auto deeper = file_with("y");
  ASSERT_EQ(code(http.put("a/inner", deeper, std::nullopt)), "ok");
  auto names = http.folders();
  ASSERT_TRUE(names.has_value()) << names.error().code();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b c"}));
}

TEST_P(BothStores, ListingBodyIsBoundedAndMustBeUtf8) {
  auto http = peer.open(peer.fresh_folder());
  struct Case {
    std::string name, content, outcome;
  } cases[] = {
      {"exact", std::string(h::kListingLimit, 'a'), "ok"},
      {"over", std::string(h::kListingLimit + 1, 'a'), "transfer"},
      {"latin1", "caf\xe9", "transfer"},
      {"utf8", "caf\xc3\xa9", "ok"},
  };
  for (const auto& c : cases) {
    auto f = file_with(c.content);
    ASSERT_EQ(code(http.put(c.name, f, std::nullopt)), "ok");
    auto body = h::listing(http.client(), http.request("GET", c.name).value());
    EXPECT_EQ(body ? "ok" : std::string(body.error().code()), c.outcome) << c.name;
    if (body) {
      EXPECT_EQ(*body, c.content);
    }
  }
}

TEST_P(BothStores, WrongSecretIsRefused) {
  const auto folder = peer.fresh_folder();
  auto wrong = peer.open(folder, {}, "not-the-secret");
  auto f = file_with("x");
  EXPECT_EQ(code(wrong.put("x", f, std::nullopt)), "connect");
  // A read maps no status to "connect": its refusal is a failed transfer.
  auto got = fetch(wrong, "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), "transfer");
}

TEST_P(BothStores, WithoutTheTestCaNothingVerifies) {
  const auto folder = peer.fresh_folder();
  ::unsetenv("KW_CA_CERT");
  auto made = h::Http::make(peer.kind, peer.env.at("URL") + "/" + folder, folder, peer.user(), peer.secret());
  ASSERT_TRUE(made.has_value());
  auto got = fetch(*made, "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), "transfer");
}

// Through `Direct`, as the pipeline uses it: publishing a stage never overwrites a destination that is not what
// the caller believes, and a deletion is proven by reading the path again.
TEST_P(BothStores, DirectPublishesStagesOnlyOverWhatItSaw) {
  using kw_storage::direct::Direct;
  Direct direct(peer.open(peer.fresh_folder()));
  const auto one = kw_base::blake3::hash("first"), two = kw_base::blake3::hash("second");
  auto stage = file_with("first");
  ASSERT_EQ(code(direct.put("s1", stage)), "ok");
  ASSERT_EQ(code(direct.publish("s1", "dest", one, std::nullopt)), "ok");
  EXPECT_FALSE(direct.digest("s1")->has_value());
  EXPECT_TRUE(kw_base::blake3::equal(direct.digest("dest")->value(), one));

  auto next = file_with("second");
  ASSERT_EQ(code(direct.put("s2", next)), "ok");
  // The destination exists but the caller believes it does not, or believes another content: nothing moves.
  EXPECT_EQ(code(direct.publish("s2", "dest", two, std::nullopt)), "conflict");
  EXPECT_EQ(code(direct.publish("s2", "dest", two, two)), "conflict");
  // A stage whose content is not the expected one.
  EXPECT_EQ(code(direct.publish("s2", "dest", one, one)), "checksum");
  EXPECT_TRUE(kw_base::blake3::equal(direct.digest("dest")->value(), one));
  ASSERT_EQ(code(direct.publish("s2", "dest", two, one)), "ok");
  EXPECT_TRUE(kw_base::blake3::equal(direct.digest("dest")->value(), two));

  EXPECT_EQ(code(direct.discard("never-there")), "ok");
  ASSERT_EQ(code(direct.discard("dest")), "ok");
  EXPECT_FALSE(direct.inspect("dest")->has_value());
}

INSTANTIATE_TEST_SUITE_P(Peers, BothStores, ::testing::Values(KW_HTTP_PEER),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kw_http_test
