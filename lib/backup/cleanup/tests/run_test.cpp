// The cleanup step of a run against real targets: batches and their manifests, the review rule, deferral,
// files found again, content that differs on the target, and targets that permit no removal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support.hpp"
#include "tests/support/peer.hpp"

namespace kw_test_cleanup {
namespace {

namespace fs = std::filesystem;
using kw_backup::Phase;
using rt::DeleteScope;
using rt::OnChange;
using rt::OnDelete;

const auto kDeleteNow = policy(OnDelete::next_backup(DeleteScope::CurrentOnly), OnChange::All);

class OnTarget : public ::testing::TestWithParam<Peer> {
 protected:
  OnTarget() : h(GetParam(), "cl") {}
  Harness h;
};

std::string peer_name(const ::testing::TestParamInfo<Peer>& info) { return kw_test_pipeline::name_of(info.param); }

// Deleted files removed in batches of 64, each with its manifest; the entries are left to be uploaded again
// should the files come back. 130 on SMB: a review first (at least 100 deleted files), then with the confirmed
// token batches of 64, 64 and 2. Fewer on WebDAV, where every upload waits out Apache's weak ETag.
struct Batches {
  Peer peer;
  int files;
  std::vector<std::size_t> manifests;
};

void PrintTo(const Batches& b, std::ostream* os) { *os << kw_test_pipeline::name_of(b.peer) << " " << b.files; }

class InBatches : public ::testing::TestWithParam<Batches> {
 protected:
  InBatches() : h(GetParam().peer, "cl") {}
  Harness h;
};

TEST_P(InBatches, RemovesInBatchesOfSixtyFourEachWithItsManifest) {
  const int files = GetParam().files;
  h.task.retention = kDeleteNow;
  write_files(h, "gone", files);
  h.write("kept.txt", "kept");
  backup(h);
  fs::remove_all(h.source / "gone");
  backup(h);

  std::optional<std::string> token;
  if (files >= 100) {
    auto refused = clean(h);
    EXPECT_EQ(refused.code(), "review");
    EXPECT_EQ(h.count("SELECT review_required FROM binding"), 1);
    EXPECT_TRUE(fs::exists(h.current("gone/000")));
    EXPECT_EQ(h.count("SELECT count(*) FROM entries WHERE missing_since IS NOT NULL"), files) << "confirmed, stamped";
    token = preview_token(h);
  }
  const auto n = static_cast<std::uint64_t>(files);
  auto done = clean(h, token);
  ASSERT_EQ(done.code(), "ok");
  EXPECT_EQ(done.progress.phase, Phase::Cleaning);
  EXPECT_EQ(done.progress.done, n);
  EXPECT_EQ(done.progress.total, n);
  EXPECT_EQ(done.progress.cleaned, n);
  EXPECT_EQ(done.progress.cleaned_bytes, n * std::string("gone/000 v1").size());
  ASSERT_FALSE(done.reports.empty());
  EXPECT_EQ(done.reports.front().done, 0u);
  EXPECT_EQ(done.reports.back().done, n);
  EXPECT_EQ(h.count("SELECT review_required FROM binding"), 0);
  EXPECT_EQ(h.count("SELECT count(*) FROM removals"), 0);
  EXPECT_EQ(h.count("SELECT count(*) FROM versions WHERE removed_at IS NOT NULL"), files);
  EXPECT_EQ(h.count("SELECT count(*) FROM entries WHERE path LIKE 'gone/%' AND dirty = 1"), files);
  EXPECT_FALSE(fs::exists(h.current("gone/000")));
  EXPECT_TRUE(h.files_in(h.current("gone")).empty());
  EXPECT_TRUE(fs::exists(h.current("kept.txt")));

  const Removed manifests = removal_manifests(h);
  EXPECT_EQ(manifests.batches, GetParam().manifests);
  EXPECT_EQ(manifests.listed.size(), n);
  EXPECT_EQ(std::ranges::adjacent_find(manifests.listed), manifests.listed.end());

  // A deleted file that comes back is uploaded again, as a new version.
  h.write("gone/000", "gone/000 v1");
  backup(h);
  EXPECT_EQ(kw_test_pipeline::read_file(h.current("gone/000")), "gone/000 v1");
  EXPECT_EQ(h.count("SELECT count(*) FROM latest WHERE path = 'gone/000' AND number = 2"), 1);
}

INSTANTIATE_TEST_SUITE_P(Peers, InBatches,
                         ::testing::Values(Batches{Peer::Smb, 130, {2, 64, 64}}, Batches{Peer::Webdav, 66, {2, 64}}),
                         [](const auto& info) { return kw_test_pipeline::name_of(info.param.peer); });

// What the target holds must be what the index says, or nothing is deleted: an altered history version, an
// altered current copy in front of its history.
TEST_P(OnTarget, ContentThatDiffersOnTheTargetIsNeverDeleted) {
  h.task.retention = policy(OnDelete::keep(), OnChange::LatestOnly);
  h.write("a.txt", "first");
  backup(h);
  h.write("a.txt", "second!");
  backup(h);
  const fs::path history = h.history("a.txt", 1);
  ASSERT_TRUE(fs::exists(history));

  h.target.put(fs::relative(history, h.target.local).string(), "tampered");
  auto r = clean(h);
  EXPECT_EQ(r.code(), "conflict");
  EXPECT_EQ(kw_test_pipeline::read_file(history), "tampered");
  EXPECT_EQ(h.count("SELECT count(*) FROM removals"), 0) << "announced although the proof failed";

  h.target.put(fs::relative(history, h.target.local).string(), "first");
  h.target.put(fs::relative(h.current("a.txt"), h.target.local).string(), "altered");
  r = clean(h);
  EXPECT_EQ(r.code(), "conflict");
  EXPECT_TRUE(fs::exists(history));
  EXPECT_EQ(h.count("SELECT count(*) FROM versions WHERE removed_at IS NOT NULL"), 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, OnTarget, ::testing::Values(Peer::Smb, Peer::Webdav), peer_name);

class OnSmb : public ::testing::Test {
 protected:
  OnSmb() : h(Peer::Smb, "cl") {}
  Harness h;
};

// The rule counts deleted files, not versions: 50 deleted files with 100 versions go without a review, 100
// deleted files need one; once refused, even one needs the token, while history of present files does not.
TEST_F(OnSmb, TheReviewRuleCountsDeletedFiles) {
  h.task.retention = policy(OnDelete::next_backup(DeleteScope::CurrentAndHistory), OnChange::All);
  write_files(h, "a", 50, "v1");
  backup(h);
  write_files(h, "a", 50, "v2");
  backup(h);
  fs::remove_all(h.source / "a");
  backup(h);
  auto r = clean(h);
  ASSERT_EQ(r.code(), "ok");
  EXPECT_EQ(r.progress.cleaned, 100u);

  write_files(h, "b", 100);
  backup(h);
  fs::remove_all(h.source / "b");
  backup(h);
  EXPECT_EQ(clean(h).code(), "review");
  EXPECT_EQ(h.count("SELECT review_required FROM binding"), 1);
  EXPECT_EQ(h.count("SELECT count(*) FROM versions WHERE path LIKE 'b/%' AND removed_at IS NOT NULL"), 0);

  write_files(h, "b", 99);  // back, as they were, all but b/099
  backup(h);
  EXPECT_EQ(clean(h).code(), "review") << "one deleted file after a refusal";
  EXPECT_EQ(clean(h, kWrongToken).code(), "review");
  EXPECT_EQ(h.count("SELECT review_required FROM binding"), 1);
  r = clean(h, preview_token(h));
  ASSERT_EQ(r.code(), "ok");
  EXPECT_EQ(r.progress.cleaned, 1u);
  EXPECT_EQ(h.count("SELECT review_required FROM binding"), 0);

  // Only history of present files: no review, and a pending one is cleared.
  ASSERT_TRUE(h.db.run("UPDATE binding SET review_required = 1"));
  h.task.retention = policy(OnDelete::keep(), OnChange::LatestOnly);
  h.write("b/000", "changed");
  backup(h);
  r = clean(h);
  ASSERT_EQ(r.code(), "ok");
  EXPECT_EQ(r.progress.cleaned, 1u);
  EXPECT_EQ(h.count("SELECT review_required FROM binding"), 0);
  // A token must match even where no review is needed.
  EXPECT_EQ(clean(h, kWrongToken).code(), "review");
}

// An unreadable part of the source means a file the scan did not find may still be there: nothing is removed.
// A symbolic link skipped by the scan hides nothing.
TEST_F(OnSmb, UnreadablePartsOfTheSourceDeferCleanupLinksDoNot) {
  h.task.retention = kDeleteNow;
  h.write("x.txt", "x");
  h.write("y.txt", "y");
  backup(h);
  fs::remove(h.source / "x.txt");
  fs::create_symlink("/", h.source / "link");
  backup(h);
  ASSERT_EQ(h.count("SELECT count(*) FROM skipped WHERE code = 'sourceLink'"), 1);
  auto r = clean(h);
  ASSERT_EQ(r.code(), "ok");
  EXPECT_FALSE(r.progress.deferred);
  EXPECT_EQ(r.progress.cleaned, 1u);
  EXPECT_FALSE(fs::exists(h.current("x.txt")));

  fs::remove(h.source / "y.txt");
  backup(h);
  // As a scan that could not open a folder leaves the index (run as root, the scan can open every folder).
  ASSERT_TRUE(h.db.run("INSERT INTO skipped VALUES ('locked', 'sourceDenied')"));
  ASSERT_TRUE(h.db.run("INSERT INTO entries(path, digest, size, seen, missing_since) VALUES ('locked/z', zeroblob(32), 1, 2, 5)"));
  r = clean(h);
  ASSERT_EQ(r.code(), "ok");
  EXPECT_TRUE(r.progress.deferred);
  EXPECT_EQ(r.progress.cleaned, 0u);
  EXPECT_TRUE(fs::exists(h.current("y.txt")));
  EXPECT_EQ(h.count("SELECT count(*) FROM entries WHERE missing_since IS NOT NULL AND path IN ('y.txt', 'locked/z')"), 0)
      << "a deferred cleanup confirms nothing, and a skipped subtree loses its stamps";
}

// A file reported missing that exists again is never removed, however late it comes back: when the deletion is
// confirmed, before the removals start, or right before its own removal. What was already removed is resolved
// by the next run.
TEST_F(OnSmb, AFileFoundAgainIsNeverRemoved) {
  h.task.retention = kDeleteNow;
  write_files(h, "p", 3);
  backup(h);
  fs::remove_all(h.source / "p");
  backup(h);

  write_files(h, "p", 1);  // p/000 is back before cleanup
  EXPECT_EQ(clean(h).code(), "changed");
  EXPECT_EQ(h.count("SELECT count(*) FROM entries WHERE missing_since IS NOT NULL"), 0);
  fs::remove_all(h.source / "p");

  auto restore = [&](const std::string& path) {
    return [this, path](const kw_backup::Progress& p) -> kw_backup::Result<void> {
      if (p.phase == Phase::Cleaning && !fs::exists(h.source / path)) h.write(path, path + " v1");
      return {};
    };
  };
  // The first report of the removals comes before any of them, with `done` 0.
  auto early = restore("p/001");
  auto r = clean(h, {}, [&](const kw_backup::Progress& p) { return p.done == 0 ? early(p) : kw_backup::Result<void>{}; });
  EXPECT_EQ(r.code(), "changed");
  EXPECT_EQ(r.progress.cleaned, 0u);
  EXPECT_EQ(h.count("SELECT count(*) FROM removals"), 0);
  EXPECT_EQ(h.count("SELECT count(*) FROM journal"), 0) << "the next scan must be full";
  EXPECT_TRUE(fs::exists(h.current("p/000")));
  fs::remove(h.source / "p/001");

  auto late = restore("p/002");
  r = clean(h, {}, [&](const kw_backup::Progress& p) { return p.done == 2 ? late(p) : kw_backup::Result<void>{}; });
  EXPECT_EQ(r.code(), "changed");
  EXPECT_TRUE(fs::exists(h.current("p/002")));
  EXPECT_FALSE(fs::exists(h.current("p/000")));
  EXPECT_EQ(h.count("SELECT count(*) FROM removals"), 2) << "announced and done, not yet committed";

  backup(h);
  EXPECT_EQ(h.count("SELECT count(*) FROM removals"), 0);
  EXPECT_EQ(h.count("SELECT count(*) FROM versions WHERE removed_at IS NOT NULL AND path IN ('p/000', 'p/001')"), 2);
  EXPECT_EQ(h.count("SELECT count(*) FROM latest WHERE path = 'p/002'"), 1);
  EXPECT_TRUE(fs::exists(h.current("p/002")));
  EXPECT_EQ(removal_manifests(h).listed,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"p/000", 1}, {"p/001", 1}}));
}

// SFTP and FTP cannot delete conditionally: a removing policy there never gets as far as announcing a removal.
TEST(NoRemovals, SftpAndFtpNeverReachADelete) {
  Harness h(Peer::Sftp, "cl");
  h.task.retention = policy(OnDelete::keep(), OnChange::LatestOnly);
  h.write("a.txt", "first");
  backup(h);
  h.write("a.txt", "second");
  backup(h);
  auto r = clean(h);
  EXPECT_EQ(r.code(), "unsupported");
  EXPECT_TRUE(fs::exists(h.history("a.txt", 1)));
  EXPECT_EQ(h.count("SELECT count(*) FROM removals"), 0);

  // The same target tree served over FTP.
  const auto ftp = kw_test_support::peer("ftp");
  const std::string folder = fs::path(h.target.folder).filename().string();
  const fs::path there = fs::path(ftp.at("FTP_ROOT")) / folder;
  fs::copy(h.target.local, there, fs::copy_options::recursive);
  ASSERT_EQ(std::system(("chown -R nobody:nogroup '" + there.string() + "'").c_str()), 0);
  auto share = kw_storage::Share::remote("ftp://127.0.0.1/" + folder,
                                         static_cast<std::uint16_t>(std::stoi(ftp.at("FTP_PORT"))), ftp.at("FTP_USER"),
                                         ftp.at("FTP_PASSWORD"));
  ASSERT_TRUE(share) << share.error().code();
  auto db = kw_base::sqlite::Connection::open(h.index, kw_base::sqlite::Open::ReadWrite);
  ASSERT_TRUE(db);
  kw_backup::Progress progress;
  auto f = kw_backup::cleanup::apply(std::nullopt, *db, h.task, *share, progress, {});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().code(), "unsupported");
  EXPECT_EQ(h.count("SELECT count(*) FROM removals"), 0);
  EXPECT_TRUE(fs::exists(there / fs::relative(h.history("a.txt", 1), h.target.local)));
  share->close();
}

}  // namespace
}  // namespace kw_test_cleanup
