// The storage conformance suite: every kind of target runs the same operations against its real peer and must
// give the same answers; where the kinds differ, the row of targets.cpp says so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/storage/proxy.hpp"
#include "tests/storage/targets.hpp"

namespace kw_storage_test {
namespace {

using kw_storage::Digest;
using kw_storage::LocalFile;
using kw_storage::Share;
using kw_storage::Source;

class Conformance : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { target = std::make_unique<Target>(GetParam()); }
  const Row& row() const { return GetParam(); }

  // Stages and publishes `content` at `path` as a first version.
  void publish(Share& share, const std::string& path, const std::string& content) {
    const auto s = target->stage("p-" + std::to_string(++serial_));
    ASSERT_EQ(code(share.stage(s, bytes(content), digest_of(content))), "ok");
    ASSERT_EQ(code(share.publish(s, path, digest_of(content), std::nullopt)), "ok");
  }

  std::unique_ptr<Target> target;

 private:
  int serial_ = 0;
};

TEST_P(Conformance, FoldersAndDigests) {
  auto share = target->share();
  target->layout(share);
  const auto sub = target->current("sub");
  EXPECT_EQ(code(share.dir(sub, true)), "ok");
  EXPECT_EQ(code(share.dir(sub, false)), "ok");
  EXPECT_EQ(code(share.dir(sub, true)), "ok");  // an existing folder is fine with create set too

  // Nothing stored is an answer, not a failure.
  auto none = share.digest(target->current("none"));
  ASSERT_TRUE(none) << none.error().code();
  EXPECT_FALSE(*none);

  publish(share, target->current(), "hello");
  auto d = share.digest(target->current());
  ASSERT_TRUE(d && *d);
  EXPECT_EQ(**d, digest_of("hello"));

  // A file where a folder is required is a conflict, and asking to create the folder never replaces the file.
  EXPECT_EQ(code(share.dir(target->current(), false)), "conflict");
  (void)share.dir(target->current(), true);
  EXPECT_EQ(target->get(target->current()).value_or("<gone>"), "hello");
}

TEST_P(Conformance, InvalidPathsSendNothing) {
  Proxy proxy(target->port());
  auto share = target->share(proxy.port());
  const auto sent = proxy.sent();
  const Digest d = digest_of("x");
  const std::string stage = target->stage(), current = target->current();
  auto w = LocalFile::temporary();
  ASSERT_TRUE(w);
  bool announced = false;
  auto step = [&]() -> kw_backup::Result<void> {
    announced = true;
    return {};
  };
  for (const std::string bad : {"", "/a", "a/", "a//b", "a/./b", "a/../b", "a.", "a ", "a:b", "a\\b", "a*b", "a\x01"}) {
    SCOPED_TRACE("path '" + bad + "'");
    EXPECT_EQ(code(share.dir(bad, true)), "invalid");
    EXPECT_EQ(share.digest(bad).error().code(), "invalid");
    EXPECT_EQ(code(share.verify_download(bad, 1, d)), "invalid");
    EXPECT_EQ(code(share.download(bad, *w, 1, d)), "invalid");
    EXPECT_EQ(code(share.discard_stage(bad)), "invalid");
    EXPECT_EQ(code(share.stage(bad, bytes("x"), d)), "invalid");
    EXPECT_EQ(code(share.publish(bad, current, d, std::nullopt)), "invalid");
    EXPECT_EQ(code(share.publish(stage, bad, d, std::nullopt)), "invalid");
    EXPECT_EQ(code(share.archive(bad, stage + ".old", target->version(), d)), "invalid");
    EXPECT_EQ(code(share.archive(current, stage + ".old", bad, d)), "invalid");
    EXPECT_EQ(code(share.permissions(bad, d, 0644)), "invalid");
    EXPECT_EQ(code(kw_backup::cleanup::remove_version(share, bad, d, step)), "invalid");
  }
  // Paths outside the places an operation may touch.
  const std::string manifest = ".kelpwick/" + std::string(32, 'a') + "/manifests/1";
  EXPECT_EQ(code(share.discard_stage(current)), "invalid");
  EXPECT_EQ(code(share.stage(current, bytes("x"), d)), "invalid");
  EXPECT_EQ(code(share.publish(current, target->current("b"), d, std::nullopt)), "invalid");
  for (const auto& outside : {stage, manifest}) {
    EXPECT_EQ(code(share.verify_download(outside, 1, d)), "invalid") << outside;
    EXPECT_EQ(code(share.download(outside, *w, 1, d)), "invalid") << outside;
    EXPECT_EQ(code(kw_backup::cleanup::remove_version(share, outside, d, step)), "invalid") << outside;
  }
  EXPECT_FALSE(announced);
  if (!row().probes) {
    EXPECT_EQ(share.probe().error().code(), "invalid");
  }
  // Only the device server records permissions; the others succeed without a word to the target.
  if (!row().keeps_permissions) {
    EXPECT_EQ(code(share.permissions(current, d, 0644)), "ok");
  }
  EXPECT_EQ(proxy.sent(), sent) << "bytes went to the target";
}

TEST_P(Conformance, StagePublishArchiveAndPermissions) {
  auto share = target->share();
  target->layout(share);
  const std::string v1 = pattern(200'000, 1), v2 = pattern(150'001, 2);
  const auto d1 = digest_of(v1), d2 = digest_of(v2);
  const auto s1 = target->stage("one"), s2 = target->stage("two"), current = target->current();

  ASSERT_EQ(code(share.stage(s1, bytes(v1), d1)), "ok");
  ASSERT_EQ(code(share.publish(s1, current, d1, std::nullopt)), "ok");
  EXPECT_EQ(target->get(current), v1);
  EXPECT_FALSE(share.digest(s1).value());  // the stage became the current copy

  ASSERT_EQ(code(share.stage(s2, bytes(v2), d2)), "ok");
  // A companion an interrupted archive left behind is replaced.
  target->put(s2 + ".old", "left by a cut");
  ASSERT_EQ(code(share.archive(current, s2 + ".old", target->version(1), d1)), "ok");
  EXPECT_EQ(target->get(target->version(1)), v1);
  EXPECT_EQ(target->get(current), v1);  // archiving keeps the current copy in place
  // Already archived with that digest: nothing to do.
  EXPECT_EQ(code(share.archive(current, s2 + ".old", target->version(1), d1)), "ok");

  ASSERT_EQ(code(share.publish(s2, current, d2, d1)), "ok");
  EXPECT_EQ(target->get(current), v2);
  EXPECT_EQ(code(share.verify_download(current, v2.size(), d2)), "ok");
  EXPECT_EQ(code(share.verify_download(target->version(1), v1.size(), d1)), "ok");

  ASSERT_EQ(code(share.permissions(current, d2, 0640)), "ok");
  if (row().keeps_permissions) {
    struct stat st{};
    ASSERT_EQ(::stat(target->local(current).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(code(share.permissions(current, d1, 0600)), "conflict");  // not the stored content
  }
}

TEST_P(Conformance, EmptyFile) {
  auto share = target->share();
  target->layout(share);
  const auto d0 = digest_of("");
  ASSERT_EQ(code(share.stage(target->stage(), {}, d0)), "ok");
  ASSERT_EQ(code(share.publish(target->stage(), target->current(), d0, std::nullopt)), "ok");
  EXPECT_EQ(target->get(target->current()), "");
  EXPECT_EQ(code(share.verify_download(target->current(), 0, d0)), "ok");
  auto w = LocalFile::temporary();
  ASSERT_TRUE(w);
  EXPECT_EQ(code(share.download(target->current(), *w, 0, d0)), "ok");
  EXPECT_EQ(w->size().value(), 0u);
  if (row().peer == Peer::Device) {
    // One stage request with empty content at offset 0; one read of length 1 at offset 0 to verify.
    int stages = 0, reads = 0;
    for (const auto& exchange : target->exchanges()) {
      for (const auto& r : exchange) {
        if (r["op"] == "stage") {
          ++stages;
          EXPECT_EQ(r["offset"], 0);
          EXPECT_EQ(r["content"], "");
        }
        if (r["op"] == "read") {
          ++reads;
          EXPECT_EQ(r["offset"], 0);
          EXPECT_EQ(r["length"], 1);
        }
      }
    }
    EXPECT_EQ(stages, 1);
    EXPECT_EQ(reads, 2);  // verify_download and download
  }
}

TEST_P(Conformance, ASourceThatGrewFailsWithChecksum) {
  auto share = target->share();
  target->layout(share);
  const std::string recorded = pattern(70'000, 4);
  auto f = LocalFile::temporary();
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all(bytes(recorded + "!")));  // one byte more than the scan saw
  ASSERT_TRUE(f->rewind());
  auto r = share.stage_with_progress(target->stage(), Source::file(*f, recorded.size() + 1), digest_of(recorded), {});
  EXPECT_EQ(code(r), "checksum");
  // The same file at its recorded size stages fine (under a fresh name: what the failed attempt left is the
  // pipeline's to discard).
  ASSERT_TRUE(f->truncate(recorded.size()));
  ASSERT_TRUE(f->rewind());
  r = share.stage_with_progress(target->stage("again"), Source::file(*f, recorded.size() + 1), digest_of(recorded),
                                {});
  EXPECT_EQ(code(r), "ok");
}

TEST_P(Conformance, PublishNeverReplacesWhatItDidNotExpect) {
  auto share = target->share();
  target->layout(share);
  const std::string v1 = "first version", v2 = "second version, longer", v3 = "changed behind our back";
  const auto d1 = digest_of(v1), d2 = digest_of(v2);
  const auto current = target->current();
  publish(share, current, v1);
  const auto s = target->stage();
  ASSERT_EQ(code(share.stage(s, bytes(v2), d2)), "ok");

  // No previous digest: the destination must not exist.
  EXPECT_EQ(code(share.publish(s, current, d2, std::nullopt)), "conflict");
  EXPECT_EQ(target->get(current), v1);
  // A previous digest whose destination is gone.
  EXPECT_EQ(code(share.publish(s, target->current("gone"), d2, d1)), "conflict");
  EXPECT_FALSE(target->get(target->current("gone")));
  // The stored copy changed behind our back before publishing.
  target->put(current, v3);
  EXPECT_EQ(code(share.publish(s, current, d2, d1)), "conflict");
  EXPECT_EQ(target->get(current), v3);
  // The staged content is not what the caller says it uploaded.
  EXPECT_EQ(code(share.publish(s, target->current("new"), digest_of("other"), std::nullopt)), row().other_bytes);
  EXPECT_FALSE(target->get(target->current("new")));
  // And with the right expectations it goes through.
  target->put(current, v1);
  EXPECT_EQ(code(share.publish(s, current, d2, d1)), "ok");
  EXPECT_EQ(target->get(current), v2);
}

// The batch forms answer a leading part of their items; the caller asks again for the rest.
template <class T, class Item, class Call>
std::vector<kw_storage::Result<T>> whole_batch(const std::vector<Item>& items, Call call) {
  std::vector<kw_storage::Result<T>> out;
  while (out.size() < items.size()) {
    auto part = call(std::span<const Item>(items).subspan(out.size()));
    EXPECT_FALSE(part.empty());
    if (part.empty()) break;
    for (auto& r : part) out.push_back(std::move(r));
  }
  return out;
}

// The batch forms, however a kind answers them (many files in flight, or one by one): each item comes to what its
// single call would, the items after a failure go on, and a path the rules refuse fails alone, with nothing sent.
TEST_P(Conformance, BatchFormsSettleEachItemAsItsSingleCall) {
  auto share = target->share();
  target->layout(share);
  const std::string first = "the first", second = "the second", third = "the third";
  std::vector<Source> sources;
  for (const auto* text : {&first, &second, &third, &third, &third, &third}) {
    sources.push_back(Source::bytes(bytes(*text)));
  }
  const std::string a = target->stage("a"), b = target->stage("b"), c = target->stage("c"), d = target->stage("d"),
                    e = target->stage("e");
  const std::string outside = target->current("outside.txt");
  const std::vector<kw_storage::StageUpload> uploads = {
      {a, sources[0], digest_of(first)}, {b, sources[1], digest_of("not the second")},
      {outside, sources[2], digest_of(third)}, {c, sources[3], digest_of(third)},
      {d, sources[4], digest_of(third)}, {e, sources[5], digest_of(third)}};
  auto staged = whole_batch<void>(uploads, [&](auto part) { return share.stage_many(part, {}); });
  std::vector<std::string> codes;
  for (const auto& r : staged) codes.push_back(code(r));
  EXPECT_EQ(codes, (std::vector<std::string>{"ok", "checksum", "invalid", "ok", "ok", "ok"}));
  EXPECT_FALSE(target->get(outside));

  const std::vector<std::string> looked = {a, target->stage("none"), c};
  auto digests = whole_batch<std::optional<Digest>>(looked, [&](auto part) { return share.digest_many(part); });
  ASSERT_EQ(digests.size(), 3u);
  ASSERT_TRUE(digests[0] && digests[2] && digests[1]);
  EXPECT_EQ(*digests[0], digest_of(first));
  EXPECT_FALSE(*digests[1]);
  EXPECT_EQ(*digests[2], digest_of(third));

  // Moves (each from its own stage to its own destination, as a batch's are): the first one, onto a file that is
  // there, from a missing stage, from a stage that is not the digest given, from a path outside the staging
  // folder; then one that goes through after all of those.
  const std::string taken = target->current("taken.txt"), none = target->stage("none");
  target->put(taken, "already there");
  std::vector<std::string> to;
  for (const char* name : {"one.txt", "two.txt", "three.txt", "four.txt", "five.txt"}) {
    to.push_back(target->current(name));
  }
  const std::vector<kw_storage::Move> moves = {
      {a, to[0], digest_of(first), std::nullopt},        {c, taken, digest_of(third), std::nullopt},
      {none, to[1], digest_of(first), std::nullopt},     {d, to[2], digest_of("other"), std::nullopt},
      {outside, to[3], digest_of(third), std::nullopt},  {e, to[4], digest_of(third), std::nullopt},
  };
  auto moved = whole_batch<void>(moves, [&](auto part) { return share.publish_many(part, {}); });
  codes.clear();
  for (const auto& r : moved) codes.push_back(code(r));
  EXPECT_EQ(codes, (std::vector<std::string>{"ok", "conflict", "conflict", row().other_bytes, "invalid", "ok"}));
  EXPECT_EQ(target->get(target->current("one.txt")), first);
  EXPECT_EQ(target->get(taken), "already there");
  EXPECT_EQ(target->get(target->current("five.txt")), third);
  for (const char* none : {"two.txt", "three.txt", "four.txt"}) EXPECT_FALSE(target->get(target->current(none)));
}

TEST_P(Conformance, ArchiveRefusesAnUnexpectedTarget) {
  auto share = target->share();
  target->layout(share);
  const std::string v1 = "version one";
  const auto d1 = digest_of(v1);
  const auto current = target->current(), companion = target->stage() + ".old";
  publish(share, current, v1);

  // The history path holds something else already.
  target->put(target->version(1), "someone else's");
  EXPECT_EQ(code(share.archive(current, companion, target->version(1), d1)), "conflict");
  EXPECT_EQ(target->get(target->version(1)), "someone else's");
  // The current copy is missing.
  EXPECT_EQ(code(share.archive(target->current("none"), companion, target->version(2), d1)), "conflict");
  EXPECT_FALSE(target->get(target->version(2)));
  // The current copy is not the version the index knows.
  target->put(current, "altered on the target");
  (void)share.discard_stage(companion);
  EXPECT_EQ(code(share.archive(current, companion, target->version(3), d1)), "conflict");
  EXPECT_FALSE(target->get(target->version(3)));
}

TEST_P(Conformance, ProgressNeverReachesTheTotal) {
  auto share = target->share();
  target->layout(share);
  struct Call {
    std::string phase;
    std::uint64_t done, total;
  };
  std::vector<Call> calls;
  auto progress = [&](std::string_view phase, std::uint64_t done, std::uint64_t total) {
    calls.push_back({std::string(phase), done, total});
    return true;
  };
  // Exactly four blocks: the last full block is the end and is not reported.
  const std::string content = pattern(4 * 65536, 5);
  const auto d = digest_of(content);
  ASSERT_EQ(code(share.stage_with_progress(target->stage(), Source::bytes(bytes(content)), d, progress)), "ok");
  auto uploads = calls;
  calls.clear();
  ASSERT_EQ(code(share.publish_with_progress(target->stage(), target->current(), d, std::nullopt, progress)), "ok");
  auto verifies = calls;
  calls.clear();
  ASSERT_TRUE(share.digest_with_progress(target->current(), progress));
  auto digests = calls;
  if (!row().reports_progress) {
    EXPECT_TRUE(uploads.empty() && verifies.empty() && digests.empty());
    return;
  }
  for (auto* list : {&uploads, &verifies, &digests}) {
    ASSERT_EQ(list->size(), 3u);
    for (std::size_t i = 0; i < list->size(); ++i) {
      EXPECT_EQ((*list)[i].done, (i + 1) * 65536);
      EXPECT_EQ((*list)[i].total, content.size());
    }
  }
  EXPECT_EQ(uploads[0].phase, "upload");
  EXPECT_EQ(verifies[0].phase, "verify");
  EXPECT_EQ(digests[0].phase, "verify");

  // A refusal of the callback ends the upload as cancelled.
  auto stop = [](std::string_view, std::uint64_t, std::uint64_t) { return false; };
  auto r = share.stage_with_progress(target->stage("stop"), Source::bytes(bytes(content)), d, stop);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kw_storage::TransferError::Kind::Cancelled));
  EXPECT_EQ(kw_backup::Error(r.error()).code(), "cancelled");
}

TEST_P(Conformance, RemovalProvesTheContentFirst) {
  auto share = target->share();
  target->layout(share);
  const std::string v1 = "a stored version", v2 = "its replacement, longer";
  const auto d1 = digest_of(v1);
  const auto version = target->version(1), current = target->current();
  target->put(version, v1);
  int announced = 0;
  bool present_when_announced = false;
  auto step = [&]() -> kw_backup::Result<void> {
    ++announced;
    present_when_announced = target->get(version).has_value();
    return {};
  };

  if (!row().removes) {
    EXPECT_EQ(code(kw_backup::cleanup::remove_version(share, version, d1, step)), "unsupported");
    EXPECT_EQ(announced, 0);
    EXPECT_EQ(target->get(version), v1);
    return;
  }
  // Altered on the target: not deleted. Only the device server proves after the announcement (it proves on
  // its side, in the same request as the deletion).
  target->put(version, "a stored versioN");
  EXPECT_EQ(code(kw_backup::cleanup::remove_version(share, version, d1, step)), "conflict");
  EXPECT_EQ(announced, row().server_proves ? 1 : 0);
  EXPECT_TRUE(target->get(version));
  target->put(version, v1);
  announced = 0;

  // The caller's failure is returned unchanged and nothing is deleted.
  auto refuse = []() -> kw_backup::Result<void> { return kw_backup::fail(kw_backup::Error::Kind::Busy); };
  EXPECT_EQ(code(kw_backup::cleanup::remove_version(share, version, d1, refuse)), "busy");
  EXPECT_EQ(target->get(version), v1);

  EXPECT_EQ(code(kw_backup::cleanup::remove_version(share, version, d1, step)), "ok");
  EXPECT_EQ(announced, 1);
  EXPECT_TRUE(present_when_announced);
  EXPECT_FALSE(target->get(version));
  EXPECT_EQ(code(kw_backup::cleanup::remove_version(share, version, d1, step)),
            row().server_proves ? "ok" : "conflict");  // gone

  if (row().peer == Peer::Smb) return;  // SMB keeps the file open from the proof to the deletion
  // Replaced between the proof and the deletion: the conditional delete refuses, the replacement survives.
  publish(share, current, v1);
  auto replace = [&]() -> kw_backup::Result<void> {
    target->put(current, v2);
    return {};
  };
  EXPECT_EQ(code(kw_backup::cleanup::remove_version(share, current, d1, replace)), "conflict");
  EXPECT_EQ(target->get(current), v2);
}

TEST_P(Conformance, Download) {
  auto share = target->share();
  target->layout(share);
  const std::string content = pattern(300'000, 6), big = pattern(2'000'000, 7);
  const auto d = digest_of(content);
  const auto current = target->current();
  target->put(current, content);
  target->put(target->current("big"), big);
  target->put(target->current("empty"), "");
  target->put(target->version(1), content);
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t size;
    Digest digest;
    std::string prefill;
    const char* code;
  };
  const Case cases[] = {
      {"ok", current, content.size(), d, "", "ok"},
      {"a numbered version", target->version(1), content.size(), d, "", "ok"},
      {"missing", target->current("none"), content.size(), d, "", "conflict"},
      {"shorter than expected", current, content.size() + 5, d, "", "checksum"},
      {"longer than expected", current, content.size() - 5, d, "", "checksum"},
      {"far longer than expected", target->current("big"), 1000, digest_of(big.substr(0, 1000)), "", "checksum"},
      {"another digest", current, content.size(), digest_of("other"), "", "checksum"},
      {"writer not empty", current, content.size(), d, "x", "invalid"},
      {"staging path", target->stage(), content.size(), d, "", "invalid"},
      {"empty file", target->current("empty"), 0, digest_of(""), "", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = LocalFile::temporary();
    ASSERT_TRUE(w);
    if (!c.prefill.empty()) {
      ASSERT_TRUE(w->write_all(bytes(c.prefill)));
    }
    EXPECT_EQ(code(share.download(c.path, *w, c.size, c.digest)), c.code);
    // A target never writes more than the expected size into the local file.
    if (c.prefill.empty()) {
      EXPECT_LE(w->size().value(), c.size);
    }
    if (std::string_view(c.code) == "ok") {
      // Rewound to its start: the caller reads the content from there.
      std::string got(c.size, '\0');
      auto n = w->read_full({reinterpret_cast<std::uint8_t*>(got.data()), got.size()});
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, c.size);
      EXPECT_TRUE(got == content || c.size == 0);
    }
  }
}

TEST_P(Conformance, VerifyDownload) {
  auto share = target->share();
  target->layout(share);
  const std::string content = pattern(5 * 1024 * 1024 + 3, 8);  // more than one 4 MiB read on a device server
  target->put(target->current(), content);
  EXPECT_EQ(code(share.verify_download(target->current(), content.size(), digest_of(content))), "ok");
  EXPECT_EQ(code(share.verify_download(target->current(), content.size(), digest_of("x"))), "checksum");
  EXPECT_EQ(code(share.verify_download(target->current("none"), 1, digest_of("x"))), row().verify_missing);
}

TEST_P(Conformance, DiscardStage) {
  auto share = target->share();
  target->layout(share);
  EXPECT_EQ(code(share.discard_stage(target->stage("never"))), "ok");
  ASSERT_EQ(code(share.stage(target->stage(), bytes("x"), digest_of("x"))), "ok");
  EXPECT_TRUE(target->get(target->stage()));
  EXPECT_EQ(code(share.discard_stage(target->stage())), "ok");
  EXPECT_FALSE(target->get(target->stage()));
}

// Browsing a URL target's folders (SMB servers are browsed by the SMB backend), and the address forms that
// reach the same folder.
class Addressed : public Conformance {};

TEST_P(Addressed, BrowseListsFoldersAndCreatesOne) {
  const auto e = target->endpoint();
  auto browse = [&](std::optional<std::string> name) {
    return Share::browse(e.unc, e.port, e.username, target->password(), name);
  };
  EXPECT_EQ(browse("a/b").error().code(), "invalid");
  EXPECT_EQ(browse("a.").error().code(), "invalid");
  if (row().peer == Peer::Device) {
    EXPECT_EQ(browse("new").error().code(), "invalid");
    auto names = browse(std::nullopt);
    ASSERT_TRUE(names) << names.error().code();
    EXPECT_EQ(*names, std::vector<std::string>{"kw-test-store"});
    return;
  }
  auto made = browse("new one");
  ASSERT_TRUE(made) << made.error().code();
  EXPECT_NE(std::find(made->begin(), made->end(), "new one"), made->end());
  auto share = target->share();
  EXPECT_EQ(code(share.dir("new one", false)), "ok");
  if (row().peer == Peer::S3) {
    // Without a bucket the address cannot be opened; browsing it offers the account's buckets.
    const std::string account = "s3://127.0.0.1:" + std::to_string(e.port);
    EXPECT_EQ(Share::remote(account, e.port, e.username, target->password()).error().code(), "invalid");
    auto buckets = Share::browse(account, e.port, e.username, target->password(), std::nullopt);
    ASSERT_TRUE(buckets) << buckets.error().code();
    EXPECT_NE(std::find(buckets->begin(), buckets->end(), "kelpwick"), buckets->end());
    EXPECT_NE(std::find(buckets->begin(), buckets->end(), "second"), buckets->end());
    EXPECT_EQ(Share::browse(account, e.port, e.username, target->password(), "x").error().code(), "invalid");
  }
}

// The URL targets with a folder (a device server has none).
class Foldered : public Conformance {};

TEST_P(Foldered, SlashesAroundTheFolderAreNotPartOfIt) {
  auto e = target->endpoint();
  const auto at = e.unc.find('/', e.unc.find("://") + 3);
  ASSERT_NE(at, std::string::npos);
  const std::string decorated = e.unc.substr(0, at) + "/" + e.unc.substr(at) + "/";
  target->put(target->current(), "seen");
  auto share = Share::remote(decorated, e.port, e.username, target->password());
  ASSERT_TRUE(share) << decorated << ": " << share.error().code();
  auto d = share->digest(target->current());
  ASSERT_TRUE(d && *d) << decorated;
  EXPECT_EQ(**d, digest_of("seen"));
}

INSTANTIATE_TEST_SUITE_P(Backends, Addressed,
                         ::testing::ValuesIn(rows_where([](const Row& r) { return r.peer != Peer::Smb; })),
                         [](const auto& info) { return row_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Backends, Foldered, ::testing::ValuesIn(rows_where([](const Row& r) {
                           return r.peer != Peer::Smb && r.peer != Peer::Device;
                         })),
                         [](const auto& info) { return row_name(info.param); });

INSTANTIATE_TEST_SUITE_P(Backends, Conformance, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return row_name(info.param); });

}  // namespace
}  // namespace kw_storage_test
