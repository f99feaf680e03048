// What only Apache's WebDAV shows: weak ETags that stay weak and files served without any ETag.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>

#include "lib/storage/direct/http/tests/peer_support.hpp"

namespace kw_http_test {
namespace {

TEST(WebDav, AnEtagStillWeakAfterTheWaitIsNotTrustedButNeededByNoDigest) {
  auto peer = Peer::of("webdav");
  const auto folder = peer.fresh_folder();
  auto http = peer.open(folder);
  auto f = file_with("fresh");
  ASSERT_EQ(code(http.put("w", f, std::nullopt)), "ok");
  // Apache calls an ETag weak while the file's time is less than a second before the request: a time an hour
  // ahead keeps it weak for every request of this test.
  const auto on_disk = peer.env.at("ROOT") + "/" + folder + "/w";
  struct timeval later[2];
  ::gettimeofday(&later[0], nullptr);
  later[0].tv_sec += 3600;
  later[1] = later[0];
  ASSERT_EQ(::utimes(on_disk.c_str(), later), 0);

  auto waits = h::weak_etag_waits();
  auto start = std::chrono::steady_clock::now();
  std::string delivered;
  auto got = http.fetch("w", [&](std::span<const std::uint8_t> b) -> std::expected<void, std::error_code> {
    delivered.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), "unsupported");
  EXPECT_EQ(h::weak_etag_waits() - waits, 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, h::kWeakETagWait);
  // The first answer was held back; at most the refused second one reached the caller, never both.
  EXPECT_LE(delivered.size(), std::string("fresh").size());

  // A read for the content alone (a digest) takes the first answer as it comes: no wait, and the bytes once.
  waits = h::weak_etag_waits();
  std::string content;
  auto read = http.read("w", [&](std::span<const std::uint8_t> b) -> std::expected<void, std::error_code> {
    content.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  });
  ASSERT_TRUE(read.has_value()) << read.error().code();
  EXPECT_TRUE(*read);
  EXPECT_EQ(content, "fresh");
  EXPECT_EQ(h::weak_etag_waits(), waits);
  auto absent = http.read("never-written", [](std::span<const std::uint8_t>) -> std::expected<void, std::error_code> {
    return {};
  });
  ASSERT_TRUE(absent.has_value()) << absent.error().code();
  EXPECT_FALSE(*absent);
}

// A file this client has just written is asked for once it can be named exactly: one GET, after the rest of
// the second, and never the weak answer with the full wait on top.
TEST(WebDav, OurOwnFreshWriteIsReadOnceItHasSettled) {
  auto peer = Peer::of("webdav");
  const auto folder = peer.fresh_folder();
  auto http = peer.open(folder);
  auto f = file_with("fresh");
  const auto waits = h::weak_etag_waits();
  const auto settled = h::settling_waited();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(code(http.put("w", f, std::nullopt)), "ok");
  auto got = fetch(http, "w");
  ASSERT_TRUE(got.has_value()) << got.error().code();
  EXPECT_EQ(got->content, "fresh");
  EXPECT_EQ(h::weak_etag_waits(), waits);
  EXPECT_GT(h::settling_waited(), settled);
  EXPECT_GE(std::chrono::steady_clock::now() - start, h::kSettleAfterWrite);
  EXPECT_LT(std::chrono::steady_clock::now() - start, h::kSettleAfterWrite + h::kWeakETagWait);
  // Read once, it is settled: the next read asks at once.
  const auto again = h::settling_waited();
  ASSERT_TRUE(fetch(http, "w").has_value());
  EXPECT_EQ(h::settling_waited(), again);
}

// The peer runs with listings off, as most servers do: a folder refuses HEAD, and is still found by its
// resource type.
TEST(WebDav, FoldersAreFoundWithListingsOff) {
  auto peer = Peer::of("webdav");
  const auto folder = peer.fresh_folder();
  auto http = peer.open(folder);
  ASSERT_EQ(code(http.directory("kept", true)), "ok");
  auto head = http.request("HEAD", "kept/");
  ASSERT_TRUE(head);
  auto answer = http.client().send(*head);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(code(http.directory("kept", false)), "ok");
  EXPECT_EQ(code(http.directory("kept", true)), "ok");
}

TEST(WebDav, LargeFilesArriveOnceAndWholeOnEveryPath) {
  auto peer = Peer::of("webdav");
  const auto folder = peer.fresh_folder();
  auto http = peer.open(folder);
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31) ^ (i >> 12));
  auto f = file_with(content);
  ASSERT_EQ(code(http.put("big", f, std::nullopt)), "ok");
  // Right after the write, by a client that did not make it (and so does not wait for it to settle): a weak
  // first answer, then the second GET.
  auto other = peer.open(folder);
  auto fresh = fetch(other, "big");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().code();
  EXPECT_TRUE(fresh->content == content) << fresh->content.size();
  // An old file: the first answer is accepted and its body handed over as it arrives.
  const auto on_disk = peer.env.at("ROOT") + "/" + folder + "/big";
  struct timeval earlier[2];
  ::gettimeofday(&earlier[0], nullptr);
  earlier[0].tv_sec -= 3600;
  earlier[1] = earlier[0];
  ASSERT_EQ(::utimes(on_disk.c_str(), earlier), 0);
  auto waits = h::weak_etag_waits();
  auto old = fetch(http, "big");
  ASSERT_TRUE(old.has_value()) << old.error().code();
  EXPECT_EQ(h::weak_etag_waits(), waits);
  EXPECT_TRUE(old->content == content) << old->content.size();
  EXPECT_NE(old->etag, fresh->etag);
}

TEST(WebDav, ARedirectIsAnsweredNotFollowed) {
  auto peer = Peer::of("webdav");
  auto http = peer.open(peer.fresh_folder());
  ASSERT_EQ(code(http.create_folder("sub")), "ok");
  // Apache redirects a folder's URL without its slash (301); nothing is followed.
  auto got = fetch(http, "sub");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), "transfer");
  auto direct = http.client().send(http.request("GET", "sub").value());
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->status, 301);
}

TEST(WebDav, AFileWithoutEtagCannotBeRead) {
  auto peer = Peer::of("webdav");
  // The peer serves its folder "noetag" without ETags.
  auto http = peer.open("noetag");
  const std::string name = "n" + *kw_base::random::hex(6);
  auto f = file_with("no tag");
  ASSERT_EQ(code(http.put(name, f, std::nullopt)), "ok");
  auto got = fetch(http, name);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), "unsupported");
}

}  // namespace
}  // namespace kw_http_test
