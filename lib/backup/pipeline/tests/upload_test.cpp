// Whole runs against the real peers: the layout of a first run, batches, and how publishing treats a local file
// that changes under it or a target that does not hold what the index says.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "harness.hpp"
#include "storage/direct/http/http.hpp"

namespace {

using kw_backup::Phase;
using kw_backup::Progress;
using kw_test_pipeline::Harness;
using kw_test_pipeline::Peer;
using kw_test_pipeline::read_file;
namespace fs = std::filesystem;

// The n-th report (from 1) in phase `phase` runs `act`.
kw_backup::pipeline::Hook at(Phase phase, int n, std::function<void(const Progress&)> act) {
  auto seen = std::make_shared<int>(0);
  return [=](const Progress& p) -> kw_backup::Result<void> {
    if (p.phase == phase && ++*seen == n) act(p);
    return {};
  };
}

std::string skip_code(Harness& h, const std::string& path) {
  auto q = h.db.query("SELECT code FROM skipped WHERE path = ?1", path);
  return q && q->step().value_or(false) ? q->text(0) : "";
}

std::string big(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7919) % 61);
  return s;
}

TEST(Layout, FirstRunCreatesTheFoldersInOrderBeforeAnythingElse) {
  Harness h(Peer::Server, "layout");
  h.write("a.txt", "a");
  ASSERT_EQ(h.run().code(), "ok");
  auto log = kw_test_pipeline::server_log(h.target.device);
  std::vector<std::string> dirs;
  for (const auto& exchange : log) {
    for (const auto& request : exchange) {
      if (request.value("op", "") == "directory")
        dirs.push_back(request.value("path", ""));
      else
        goto done;  // the first request that is not a folder ends the layout
    }
  }
done:
  const std::string hidden = ".kelpwick/" + h.task.id;
  const auto parent = h.task.destination.substr(0, h.task.destination.rfind('/'));
  EXPECT_EQ(dirs, (std::vector<std::string>{"data", parent, h.task.destination, ".kelpwick", hidden,
                                            hidden + "/manifests", hidden + "/temporary", hidden + "/versions"}));
}

TEST(Layout, LostDestinationFailsBeforeTheIndexChanges) {
  Harness h(Peer::Sftp, "lost");
  h.write("a.txt", "a");
  ASSERT_EQ(h.run().code(), "ok");
  fs::remove_all(h.target.local / h.task.destination);
  h.write("b.txt", "b");
  auto second = h.run();
  EXPECT_NE(second.code(), "ok");
  EXPECT_EQ(h.count("SELECT count(*) FROM pending"), 0);
  EXPECT_EQ(h.count("SELECT count(*) FROM versions"), 1);
  EXPECT_FALSE(fs::exists(h.target.local / h.task.destination));
}

TEST(Batches, HundredThirtyOperationsRunAsSixtyFourSixtyFourTwo) {
  Harness h(Peer::Sftp, "batches");
  for (int i = 0; i < 130; ++i) h.write(fmt::format("f{:03}", i), std::to_string(i));
  auto out = h.run();
  ASSERT_EQ(out.code(), "ok");
  std::vector<std::uint64_t> batches;
  for (const auto& p : out.reports) {
    if (p.phase == Phase::Manifest && p.manifest_batch > 0) batches.push_back(p.manifest_batch);
  }
  EXPECT_EQ(batches, (std::vector<std::uint64_t>{64, 64, 2}));
  EXPECT_EQ(out.result->done, 130u);
  EXPECT_EQ(out.result->total, 130u);
  EXPECT_EQ(out.result->manifested, 130u);
  EXPECT_EQ(out.result->files, 130u);
  EXPECT_EQ(h.files_in(h.hidden() / "manifests").size(), 3u);
  EXPECT_EQ(h.count("SELECT count(*) FROM versions"), 130);
  EXPECT_EQ(h.count("SELECT count(*) FROM entries WHERE dirty = 1"), 0);
  EXPECT_TRUE(h.files_in(h.hidden() / "temporary").empty());
}

TEST(Publish, ChangedContentArchivesThePreviousCopyUnderItsOwnNumber) {
  for (Peer peer : {Peer::Sftp, Peer::Smb, Peer::Webdav}) {
    SCOPED_TRACE(kw_test_pipeline::name_of(peer));
    Harness h(peer, "history");
    const std::string path = "docs/" + std::string(180, 'n') + " odd #%&' name \u00e9.txt";
    h.write(path, "one");
    ASSERT_EQ(h.run().code(), "ok");
    h.write(path, "two!");
    ASSERT_EQ(h.run().code(), "ok");
    h.write(path, "three");
    ASSERT_EQ(h.run().code(), "ok");
    EXPECT_EQ(read_file(h.current(path)), "three");
    EXPECT_EQ(read_file(h.history(path, 1)), "one");
    EXPECT_EQ(read_file(h.history(path, 2)), "two!");
    EXPECT_EQ(h.count("SELECT count(*) FROM versions WHERE archived = 1"), 2);
    EXPECT_EQ(h.db.scalar("SELECT number FROM latest WHERE path = ?1", path).value_or(std::nullopt), 3);
    EXPECT_EQ(h.files_in(h.hidden() / "manifests").size(), 3u);
    EXPECT_TRUE(h.files_in(h.hidden() / "temporary").empty());
  }
}

TEST(Publish, ModeOnlyChangeKeepsTheNumberAndUploadsNothing) {
  Harness h(Peer::Sftp, "mode");
  h.write("a.txt", "a", 0644);
  ASSERT_EQ(h.run().code(), "ok");
  struct stat before {};
  ::stat(h.current("a.txt").c_str(), &before);
  fs::permissions(h.source / "a.txt", static_cast<fs::perms>(0600));
  auto out = h.run();
  ASSERT_EQ(out.code(), "ok");
  struct stat after {};
  ::stat(h.current("a.txt").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(h.count("SELECT count(*) FROM versions"), 1);
  EXPECT_EQ(h.count("SELECT mode FROM versions WHERE path = 'a.txt' AND number = 1"), 0600);
  EXPECT_EQ(out.result->files, 0u);
  EXPECT_EQ(out.result->manifested, 1u);
}

TEST(Publish, TouchedFileIsReadBackNotUploadedAndAnAlteredCopyIsSkipped) {
  Harness h(Peer::Sftp, "touch");
  h.write("a.txt", "same");
  ASSERT_EQ(h.run().code(), "ok");
  h.write("a.txt", "same");  // rewritten: new times, same content and mode
  auto out = h.run();
  ASSERT_EQ(out.code(), "ok");
  EXPECT_EQ(out.result->checked_files, 1u);
  EXPECT_EQ(out.result->total, 0u);
  EXPECT_EQ(h.count("SELECT count(*) FROM versions"), 1);

  // Only this file is left out, named with its code, and the altered copy stays as it is.
  h.target.put(h.task.destination + "/a.txt", "tampered");
  h.write("a.txt", "same");
  EXPECT_EQ(h.run().code(), "ok");
  EXPECT_EQ(skip_code(h, "a.txt"), "conflict");
  EXPECT_EQ(read_file(h.current("a.txt")), "tampered");
  EXPECT_EQ(h.count("SELECT count(*) FROM entries WHERE path = 'a.txt' AND dirty = 1"), 1);
}

// What publishing makes of a local file that changes around its upload, and of a target that is not as the index
// expects. `hook` sees every report of the single file's run.
struct Case {
  const char* name;
  Peer peer;
  std::size_t size;
  std::function<kw_backup::pipeline::Hook(Harness&)> hook;
  const char* run;   // the run's code
  const char* skip;  // the file's skip code ("" for none)
};

// The n-th report (from 1) in `phase` runs `act`.
std::function<kw_backup::pipeline::Hook(Harness&)> on(Phase phase, int n, std::function<void(Harness&)> act) {
  return [=](Harness& h) { return at(phase, n, [&h, act](const Progress&) { act(h); }); };
}

// The first report of upload progress inside the file (its first block sent) runs `act`.
std::function<kw_backup::pipeline::Hook(Harness&)> during_upload(std::function<void(Harness&)> act) {
  return [=](Harness& h) -> kw_backup::pipeline::Hook {
    auto done = std::make_shared<bool>(false);
    return [=, &h](const Progress& p) -> kw_backup::Result<void> {
      if (p.phase == Phase::Upload && p.file_bytes > 0 && !*done) {
        *done = true;
        act(h);
      }
      return {};
    };
  };
}

void same_size_edit_keeping_mtime(Harness& h) {
  const fs::path p = h.source / "f.bin";
  struct stat st {};
  ::stat(p.c_str(), &st);
  std::string content = read_file(p);
  content[content.size() / 2] ^= 0x55;
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

void overwrite(const fs::path& p, const std::string& content) {
  std::fstream(p, std::ios::in | std::ios::out | std::ios::binary) << content;
}

// Block two of the upload goes out damaged, then the file is put back as it was before the upload ends.
kw_backup::pipeline::Hook damage_block_two(Harness& h) {
  const fs::path f = h.source / "f.bin";
  return [f, original = std::string()](const Progress& p) mutable -> kw_backup::Result<void> {
    if (p.phase != Phase::Upload) return {};
    if (p.file_bytes == 65536) {
      original = read_file(f);
      std::string damaged = original;
      for (std::size_t i = 65536; i < 2 * 65536; ++i) damaged[i] ^= 1;
      overwrite(f, damaged);
    } else if (p.file_bytes == 2 * 65536) {
      overwrite(f, original);
    }
    return {};
  };
}

TEST(Publish, LocalChangesAndTargetSurprises) {
  const std::vector<Case> cases = {
      {"replaced during the upload by the same content", Peer::Smb, 300000,
       during_upload([](Harness& h) {
         // Same bytes, size and mode under a new identity.
         h.write("other", read_file(h.source / "f.bin"));
         fs::rename(h.source / "other", h.source / "f.bin");
       }),
       "ok", "changed"},
      {"same-size edit with its mtime restored", Peer::Sftp, 1000, on(Phase::Upload, 1, same_size_edit_keeping_mtime),
       "ok", "changed"},
      {"grows during the upload", Peer::Smb, 300000,
       during_upload([](Harness& h) { std::ofstream(h.source / "f.bin", std::ios::app) << "more"; }), "ok", "changed"},
      {"upload that does not verify while the file holds its content", Peer::Smb, 300000, damage_block_two, "checksum",
       ""},
      {"hand-placed file at a new destination", Peer::Sftp, 1000,
       on(Phase::Upload, 1, [](Harness& h) { h.target.put(h.task.destination + "/f.bin", "placed by hand"); }),
       "ok", "conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.peer, "publish");
    h.write("f.bin", big(c.size, 'a'));
    auto out = h.run(c.hook(h));
    EXPECT_EQ(out.code(), c.run);
    EXPECT_EQ(skip_code(h, "f.bin"), c.skip);
    EXPECT_EQ(h.count("SELECT count(*) FROM versions WHERE path = 'f.bin'"), 0);
    EXPECT_EQ(h.count("SELECT count(*) FROM pending WHERE state != 'queued'"), 0);
    EXPECT_TRUE(h.files_in(h.hidden() / "temporary").empty());
    if (std::string(c.skip) == "conflict") {
      EXPECT_EQ(read_file(h.current("f.bin")), "placed by hand");
    }
  }
}

TEST(Publish, FileChangingMidBatchIsSkippedAndTheBatchGoesOn) {
  Harness h(Peer::Sftp, "midbatch");
  for (auto name : {"a", "b", "c"}) h.write(name, name);
  auto out = h.run(at(Phase::Upload, 2, [&](const Progress&) { h.write("b", "bigger now"); }));
  ASSERT_EQ(out.code(), "ok");
  EXPECT_EQ(skip_code(h, "b"), "changed");
  EXPECT_EQ(read_file(h.current("a")), "a");
  EXPECT_EQ(read_file(h.current("c")), "c");
  EXPECT_FALSE(fs::exists(h.current("b")));
  EXPECT_EQ(out.result->done, 3u);
  EXPECT_EQ(h.count("SELECT count(*) FROM pending"), 0);
}

// The folder goes when its own publish begins (on SMB the batch's small files are staged before that, and their
// stages go with the folder).
TEST(Publish, VanishedFolderDropsEverythingBelowIt) {
  for (Peer peer : {Peer::Sftp, Peer::Smb}) {
    SCOPED_TRACE(kw_test_pipeline::name_of(peer));
    Harness h(peer, "vanish");
    h.write("d/1", "1");
    h.write("d/2", "2");
    h.write("e", "e");
    auto out = h.run(at(Phase::Upload, 1, [&](const Progress&) { fs::remove_all(h.source / "d"); }));
    ASSERT_EQ(out.code(), "ok");
    EXPECT_EQ(skip_code(h, "d"), "sourceMissing");
    // The files below it go with it: no upload, no skip of their own.
    EXPECT_EQ(h.count("SELECT count(*) FROM skipped WHERE path != 'd'"), 0);
    EXPECT_EQ(h.count("SELECT count(*) FROM versions"), 1);
    EXPECT_EQ(read_file(h.current("e")), "e");
    EXPECT_EQ(out.result->done, 4u);
    EXPECT_EQ(h.count("SELECT count(*) FROM pending"), 0);
    EXPECT_TRUE(h.files_in(h.hidden() / "temporary").empty());
  }
}

// WebDAV names a fresh write exactly only after a second, so a batch is staged whole before its first publish:
// the publishes then wait once between them, not once each, and every one of them still checks its local file.
// A file changed after its stage was written and before its publish is skipped and its stage discarded.
TEST(Publish, WhereWritesSettleTheBatchIsStagedBeforeItsFirstPublish) {
  Harness h(Peer::Webdav, "ahead");
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
  for (const auto& n : names) h.write(n, n + " content");
  const auto waits = kw_storage::direct::http::weak_etag_waits();
  auto out = h.run(at(Phase::Upload, 4, [&](const Progress&) { h.write("b", "bigger than it was"); }));
  ASSERT_EQ(out.code(), "ok");
  // One wait for the batch's stages, one for its manifest's.
  EXPECT_LE(kw_storage::direct::http::weak_etag_waits() - waits, 2u);
  std::vector<Phase> phases;
  for (const auto& r : out.reports) {
    if (r.phase == Phase::Upload || r.phase == Phase::Verify) phases.push_back(r.phase);
  }
  const auto first_verify = std::find(phases.begin(), phases.end(), Phase::Verify);
  EXPECT_EQ(std::count(phases.begin(), first_verify, Phase::Upload), static_cast<long>(names.size()));
  EXPECT_EQ(std::count(first_verify, phases.end(), Phase::Upload), 0);

  EXPECT_EQ(skip_code(h, "b"), "changed");
  EXPECT_FALSE(fs::exists(h.current("b")));
  for (const auto& n : names) {
    if (n != "b") {
      EXPECT_EQ(read_file(h.current(n)), n + " content");
    }
  }
  EXPECT_EQ(out.result->done, names.size());
  EXPECT_EQ(h.count("SELECT count(*) FROM pending"), 0);
  EXPECT_TRUE(h.files_in(h.hidden() / "temporary").empty());
}

}  // namespace
