// What only the S3-style store shows: multipart uploads and their abort, bucket lists, regions in the user field
// and paged listings. The conditional front logs every request it passes, so tests see what was sent.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/blake3.hpp"
#include "lib/storage/direct/http/tests/peer_support.hpp"

namespace kw_http_test {
namespace {

constexpr std::uint64_t kThreshold = h::kMultipartThreshold;

// The requests on objects below `folder` ("bucket/prefix") that the front passed since this was made, as
// "METHOD query-names status". Other tests run at the same time on other folders.
struct RequestLog {
  std::string file;
  std::string folder;
  std::streamoff from = 0;

  // Opening at the end makes tellg return the current size, so what was logged earlier is skipped.
  // Construct it after the set-up requests and right before those under test.
  RequestLog(std::string path, std::string folder_) : file(std::move(path)), folder(std::move(folder_)) {
    std::ifstream in(file, std::ios::ate);
    from = in.tellg();
  }
  // Each call reads again from the same offset, so a later call also returns what an earlier one
  // did.
  std::vector<std::string> since() const {
    std::ifstream in(file);
    in.seekg(from);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line);
      const auto path = j["path"].get<std::string>();
      const auto slash = folder.find('/');
      // A listing asks for the bucket itself and names the folder only in its prefix. For the
      // folder "b/t1" the path is "/b" and the prefix starts with "t1/".
      const bool listing_here = j.contains("prefix") && path == "/" + folder.substr(0, slash) &&
                                j["prefix"].get<std::string>().starts_with(folder.substr(slash + 1) + "/");
      // The slash after the folder keeps a neighbour such as "b/t12" from matching "b/t1".
      if (!path.starts_with("/" + folder + "/") && !listing_here) continue;
      std::string entry = j["method"].get<std::string>();
      for (const auto& q : j["query"]) {
        auto name = q.get<std::string>();
        // Signing parameters are on every presigned request. Without them an entry shows just the
        // kind of request, as in "PUT partNumber uploadId 200".
        if (!name.starts_with("X-Amz-")) entry += " " + name;
      }
      entry += " " + std::to_string(j["status"].get<int>());
      out.push_back(entry);
    }
    return out;
  }
};

// The content is the same on every run. Within the 1 MiB block no two 4 KiB pages are equal,
// because i / 4096 shifts the byte sequence by one from page to page; the block itself then
// repeats.
LocalFile patterned(std::uint64_t size) {
  auto f = LocalFile::temporary();
  EXPECT_TRUE(f.has_value());
  std::vector<std::uint8_t> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>((i * 131 + i / 4096) & 0xff);
  for (std::uint64_t done = 0; done < size;) {
    // The last round writes only the remainder: 16 MiB + 1 bytes take sixteen full blocks and one
    // byte.
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    EXPECT_TRUE(f->write_all(std::span(block.data(), n)).has_value());
    done += n;
  }
  EXPECT_TRUE(f->rewind().has_value());
  return std::move(*f);
}

// Rewinds first, since an upload may have left the position anywhere, and again afterwards so the
// file can be used once more.
kw_base::blake3::Digest digest_of(LocalFile& f) {
  kw_base::blake3::Hasher hasher;
  std::vector<std::uint8_t> buf(1 << 16);
  EXPECT_TRUE(f.rewind().has_value());
  while (true) {
    auto n = f.read(buf);
    if (!n || *n == 0) break;
    hasher.update(std::span(buf.data(), *n));
  }
  EXPECT_TRUE(f.rewind().has_value());
  return hasher.finalize();
}

// Hashes the body as it arrives, without keeping it. A missing object is no error for fetch, so it
// yields the digest of no bytes, and only comparing digests reveals it.
Result<kw_base::blake3::Digest> stored_digest(h::Http& http, std::string_view path) {
  kw_base::blake3::Hasher hasher;
  auto r = http.fetch(path, [&](std::span<const std::uint8_t> b) -> std::expected<void, std::error_code> {
    hasher.update(b);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return hasher.finalize();
}

// At the threshold one PUT is enough. One byte more takes four requests: the start, a part of 16
// MiB, a part of one byte, and the completion.
TEST(S3, MultipartStartsOneByteAboveSixteenMebibytes) {
  auto peer = Peer::of("s3");
  const auto folder = peer.fresh_folder();
  auto http = peer.open(folder);
  struct Case {
    std::uint64_t size;
    std::vector<std::string> requests;
  } cases[] = {
      {kThreshold, {"PUT 200"}},
      {kThreshold + 1, {"POST uploads 200", "PUT partNumber uploadId 200", "PUT partNumber uploadId 200",
                        "POST uploadId 200"}},
  };
  for (const auto& c : cases) {
    auto source = patterned(c.size);
    const std::string name = "big-" + std::to_string(c.size);
    RequestLog log(peer.env.at("LOG"), folder);
    ASSERT_EQ(code(http.put(name, source, std::nullopt)), "ok") << c.size;
    // The log is read before stored_digest, whose own GET would otherwise appear in it.
    EXPECT_EQ(log.since(), c.requests) << c.size;
    auto stored = stored_digest(http, name);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(kw_base::blake3::equal(*stored, digest_of(source))) << c.size;
  }
}

TEST(S3, AFailedMultipartUploadIsAbortedAndChangesNothing) {
  auto peer = Peer::of("s3");
  const auto folder = peer.fresh_folder();
  auto http = peer.open(folder);
  auto small = file_with("the original");
  ASSERT_EQ(code(http.put("k", small, std::nullopt)), "ok");
  auto big = patterned(kThreshold + 1);
  RequestLog log(peer.env.at("LOG"), folder);
  // Without an ETag the completion carries If-None-Match: * and the existing object refuses it.
  EXPECT_EQ(code(http.put("k", big, std::nullopt)), "conflict");
  // Start, two parts, the refused completion and the abort make five, so index 3 is the
  // completion. Reading the log before the next fetch keeps that GET out of the count.
  auto sent = log.since();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3], "POST uploadId 412");
  // The abort is sent once and its answer ignored (this fake has no abort and answers 405).
  EXPECT_TRUE(sent[4].starts_with("DELETE uploadId ")) << sent[4];
  EXPECT_EQ(fetch(http, "k")->content, "the original");

  // With the current ETag the same upload replaces it.
  auto seen = fetch(http, "k");
  ASSERT_EQ(code(http.put("k", big, seen->etag)), "ok");
  EXPECT_TRUE(kw_base::blake3::equal(stored_digest(http, "k").value(), digest_of(big)));
}

TEST(S3, FolderMarkerCreatedTwiceIsAConflict) {
  auto peer = Peer::of("s3");
  auto http = peer.open(peer.fresh_folder());
  EXPECT_EQ(code(http.create_folder("marker")), "ok");
  EXPECT_EQ(code(http.create_folder("marker")), "conflict");
}

// The region enters both the credential scope and the key derivation, so put and fetch work only
// if the two agree.
TEST(S3, RegionOfTheUserFieldSignsTheRequests) {
  auto peer = Peer::of("s3");
  const auto folder = peer.fresh_folder();
  auto http = peer.open(folder, peer.user() + "|eu-central-1");
  EXPECT_EQ(http.s3()->region, "eu-central-1");
  auto f = file_with("regional");
  ASSERT_EQ(code(http.put("r", f, std::nullopt)), "ok");
  EXPECT_EQ(fetch(http, "r")->content, "regional");
}

TEST(S3, BucketsOfTheAccount) {
  auto peer = Peer::of("s3");
  // open() normally sets the CA, but buckets() is called without an Http from it, so the test has
  // to do this itself.
  peer.trust();
  auto names = h::buckets(peer.env.at("URL"), peer.user(), peer.secret());
  ASSERT_TRUE(names.has_value()) << names.error().code();
  // Only the answer is sorted, so the peer's BUCKET must sort before its BUCKET2.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{peer.env.at("BUCKET"), peer.env.at("BUCKET2")}));
  // Here a wrong secret is reported as "connect", whereas a fetch reports it as "transfer".
  auto refused = h::buckets(peer.env.at("URL"), peer.user(), "wrong");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "connect");
}

TEST(S3, FolderListingFollowsContinuationTokens) {
  auto peer = Peer::of("s3");
  const auto folder = peer.fresh_folder();
  auto http = peer.open(folder);
  // The fake's pages hold 1,000 files (folders do not count): 1,001 files push the folders, which sort after them,
  // onto the second page. Four writers share the one client.
  constexpr int kFiles = 1001, kWriters = 4;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Writer 0 takes 0, 4, … 1000 and the others start at 1, 2 and 3, so no name is written
      // twice; a second put without an ETag would be a conflict. The zero-padded names f0000 to
      // f1000 all sort before zz1.
      for (int i = w; i < kFiles; i += kWriters) {
        auto empty = LocalFile::temporary();
        // Failures are counted and checked after the join, because an ASSERT inside a thread would
        // leave only its lambda.
        if (!empty || !http.put(fmt::format("f{:04}", i), *empty, std::nullopt)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_EQ(code(http.create_folder("zz1")), "ok");
  ASSERT_EQ(code(http.create_folder("zz2")), "ok");
  // Made after the uploads, so the log holds nothing but the listing.
  RequestLog log(peer.env.at("LOG"), folder);
  auto names = http.folders();
  ASSERT_TRUE(names.has_value()) << names.error().code();
  // Compared unsorted, so the order of the pages has to be kept. Stopping after the first page
  // would give no folders at all.
  EXPECT_EQ(*names, (std::vector<std::string>{"zz1", "zz2"}));
  EXPECT_EQ(log.since(), (std::vector<std::string>{"GET delimiter list-type prefix 200",
                                                   "GET continuation-token delimiter list-type prefix 200"}));
}

}  // namespace
}  // namespace kw_http_test
