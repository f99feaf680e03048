// Runs cut off at the points that matter, and the run after them: nothing is uploaded twice that the target
// already holds, nothing is recorded that the target does not hold, and no stage is left behind.
#include "backup/pipeline/resume.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backup/pipeline/layout.hpp"
#include "backup/pipeline/pending.hpp"
#include "harness.hpp"

namespace {

using kw_backup::Phase;
using kw_backup::Progress;
using kw_test_pipeline::Harness;
using kw_test_pipeline::Peer;
using kw_test_pipeline::read_file;
namespace fs = std::filesystem;
namespace pipeline = kw_backup::pipeline;

// Cancels the run at the first report that `when` accepts.
pipeline::Hook cancel_when(std::function<bool(const Progress&)> when) {
  return [=](const Progress& p) -> kw_backup::Result<void> {
    if (when(p)) return kw_backup::fail(kw_backup::Error::Kind::Cancelled);
    return {};
  };
}

bool uploaded(const kw_test_pipeline::Outcome& out) {
  for (const auto& p : out.reports) {
    if (p.phase == Phase::Verify || p.phase == Phase::Published) return true;
  }
  return false;
}

std::string state_of(Harness& h, const std::string& path) {
  auto q = h.db.query("SELECT state FROM pending WHERE path = ?1", path);
  return q && q->step().value_or(false) ? q->text(0) : "";
}

std::int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

struct Cut {
  const char* name;
  Peer peer;
  std::function<bool(const Progress&)> when;
  const char* state;  // what the cut leaves in `pending`
  bool upload_again;  // whether the next run uploads the file again
};

TEST(Resume, RunAfterACutFinishesWhatTheTargetHolds) {
  const std::vector<Cut> cuts = {
      {"before the manifest", Peer::Sftp,
       [](const Progress& p) { return p.phase == Phase::Manifest && p.manifest_batch > 0; }, "published", false},
      {"between the manifest and the index", Peer::Webdav,
       [](const Progress& p) { return p.phase == Phase::Manifest && p.manifest_batch == 0; }, "published", false},
      {"after the move, before published", Peer::Smb, [](const Progress& p) { return p.phase == Phase::Published; },
       "intent", false},
      {"after the move on a store that copies", Peer::Webdav,
       [](const Progress& p) { return p.phase == Phase::Published; }, "intent", false},
      // A refusal while the row is "staging" discards the stage at once on SMB and direct servers.
      {"staged on SMB", Peer::Smb, [](const Progress& p) { return p.phase == Phase::Verify; }, "queued", true},
      {"staged on SFTP", Peer::Sftp, [](const Progress& p) { return p.phase == Phase::Verify; }, "queued", true},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.name);
    Harness h(c.peer, "cut");
    h.write("keep.txt", "first");
    ASSERT_EQ(h.run().code(), "ok");
    h.write("keep.txt", "second version");
    ASSERT_EQ(h.run(cancel_when(c.when)).code(), "cancelled");
    EXPECT_EQ(state_of(h, "keep.txt"), c.state);
    const auto manifests = h.files_in(h.hidden() / "manifests");
    const auto stamps = [&] {
      std::vector<std::int64_t> out;
      for (const auto& m : manifests) out.push_back(mtime_ns(m));
      return out;
    }();

    auto next = h.run();
    ASSERT_EQ(next.code(), "ok");
    EXPECT_EQ(uploaded(next), c.upload_again);
    EXPECT_EQ(read_file(h.current("keep.txt")), "second version");
    EXPECT_EQ(read_file(h.history("keep.txt", 1)), "first");
    EXPECT_EQ(h.count("SELECT number FROM latest WHERE path = 'keep.txt'"), 2);
    EXPECT_EQ(h.count("SELECT count(*) FROM pending"), 0);
    EXPECT_TRUE(h.files_in(h.hidden() / "temporary").empty());
    // One manifest per recorded batch; one stored before the cut is found, not written again.
    EXPECT_EQ(h.files_in(h.hidden() / "manifests").size(), 2u);
    if (manifests.size() == 2) {
      for (std::size_t i = 0; i < manifests.size(); ++i) EXPECT_EQ(mtime_ns(manifests[i]), stamps[i]);
    }
  }
}

// The cut-off run published a file; before the next run it became a folder. The name checks of the next run
// ran before the resume made the file a version, so the clash shows only afterwards: skipped, not a failure.
// A batch's prepared operations enter "intent" together, before the first of them moves, and move together: a
// cut at the first report after the moves leaves all of them in "intent" with their files in place and no stage
// left. The next run verifies and records them without sending anything again, and ends with each stored once.
TEST(Resume, CutAmongTheMovesOfABatchLeavesTheRestInIntent) {
  for (Peer peer : {Peer::Sftp, Peer::Smb}) {
    SCOPED_TRACE(kw_test_pipeline::name_of(peer));
    Harness h(peer, "moves");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) h.write(name, name);
    ASSERT_EQ(h.run(cancel_when([](const Progress& p) { return p.phase == Phase::Published; })).code(), "cancelled");
    EXPECT_EQ(h.count("SELECT count(*) FROM pending WHERE state = 'intent'"), 3);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_EQ(read_file(h.current(name)), name);
    EXPECT_TRUE(h.files_in(h.hidden() / "temporary").empty());

    auto next = h.run();
    ASSERT_EQ(next.code(), "ok");
    EXPECT_FALSE(uploaded(next));
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_EQ(read_file(h.current(name)), name);
    EXPECT_EQ(h.count("SELECT count(*) FROM versions"), 3);
    EXPECT_EQ(h.count("SELECT count(*) FROM pending"), 0);
    EXPECT_TRUE(h.files_in(h.hidden() / "temporary").empty());
  }
}

// Large files move one at a time, each followed by its report: a stop asked for during a batch of them waits for
// one move, not the whole batch. The rest stay in "intent" with their stages, and the next run stores each once.
TEST(Resume, AStopAmongLargeFilesWaitsForOneMove) {
  for (Peer peer : {Peer::Sftp, Peer::Smb}) {
    SCOPED_TRACE(kw_test_pipeline::name_of(peer));
    Harness h(peer, "large-moves");
    const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin"};
    for (const auto& name : names) h.write(name, std::string(std::size_t{3} << 20, name[0]));
    ASSERT_EQ(h.run(cancel_when([](const Progress& p) { return p.phase == Phase::Published; })).code(), "cancelled");
    EXPECT_EQ(h.count("SELECT count(*) FROM pending WHERE state = 'intent'"), 3);
    int moved = 0;
    for (const auto& name : names) moved += fs::exists(h.current(name)) ? 1 : 0;
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(h.files_in(h.hidden() / "temporary").size(), 2u);

    ASSERT_EQ(h.run().code(), "ok");
    for (const auto& name : names) EXPECT_EQ(read_file(h.current(name)), std::string(std::size_t{3} << 20, name[0]));
    EXPECT_EQ(h.count("SELECT count(*) FROM versions"), 3);
    EXPECT_EQ(h.count("SELECT count(*) FROM pending"), 0);
    EXPECT_TRUE(h.files_in(h.hidden() / "temporary").empty());
  }
}

TEST(Resume, TypeChangeOfAnOperationFinishedByTheResumeIsSkipped) {
  Harness h(Peer::Sftp, "retype");
  h.write("x", "a file");
  h.write("y", "y");
  auto cut = h.run(cancel_when([](const Progress& p) { return p.phase == Phase::Manifest && p.manifest_batch > 0; }));
  ASSERT_EQ(cut.code(), "cancelled");
  fs::remove(h.source / "x");
  h.write("x/inside", "now a folder");
  auto next = h.run();
  ASSERT_EQ(next.code(), "ok");
  EXPECT_EQ(h.count("SELECT count(*) FROM skipped WHERE path = 'x' AND code = 'typeConflict'"), 1);
  EXPECT_EQ(h.count("SELECT count(*) FROM latest WHERE path = 'x' AND digest IS NOT NULL"), 1);
  EXPECT_EQ(read_file(h.current("x")), "a file");
  EXPECT_EQ(h.count("SELECT count(*) FROM pending"), 0);
}

TEST(Resume, DeviceServerKeepsAStageWhoseSourceIsUnchanged) {
  Harness h(Peer::Server, "srvstage");
  const std::string content(200000, 'z');
  h.write("big.bin", content);
  ASSERT_EQ(h.run(cancel_when([](const Progress& p) { return p.phase == Phase::Verify; })).code(), "cancelled");
  EXPECT_EQ(state_of(h, "big.bin"), "staging");
  const auto before = kw_test_pipeline::server_log(h.target.device).size();

  ASSERT_EQ(h.run().code(), "ok");
  auto log = kw_test_pipeline::server_log(h.target.device);
  int stages = 0, discards = 0;
  for (std::size_t i = before; i < log.size(); ++i) {
    for (const auto& r : log[i]) {
      // The manifest's own stage ("<digest>.json") does not count.
      if (r.value("path", "").ends_with(".json")) continue;
      if (r.value("op", "") == "stage") ++stages;
      if (r.value("op", "") == "discard") ++discards;
    }
  }
  EXPECT_EQ(stages, 0);
  EXPECT_EQ(discards, 0);
  EXPECT_EQ(read_file(h.current("big.bin")), content);
}

TEST(Resume, StagingRowWhoseSourceChangedIsReset) {
  Harness h(Peer::Server, "srvreset");
  h.write("big.bin", std::string(200000, 'y'));
  ASSERT_EQ(h.run(cancel_when([](const Progress& p) { return p.phase == Phase::Verify; })).code(), "cancelled");
  h.write("big.bin", std::string(150000, 'x'));
  ASSERT_EQ(h.run().code(), "ok");
  EXPECT_EQ(read_file(h.current("big.bin")), std::string(150000, 'x'));
  EXPECT_TRUE(h.files_in(h.hidden() / "temporary").empty());
}

// The resume queued a staging row again keeping its stage; that run was cut off before the upload, and the file
// changed: the rebuilt queue drops the row, and its stage goes with it.
TEST(Resume, KeptStageOfADroppedOperationIsRemoved) {
  Harness h(Peer::Server, "srvdrop");
  h.write("big.bin", std::string(200000, 'k'));
  ASSERT_EQ(h.run(cancel_when([](const Progress& p) { return p.phase == Phase::Verify; })).code(), "cancelled");
  ASSERT_EQ(h.run(cancel_when([](const Progress& p) { return p.phase == Phase::Upload; })).code(), "cancelled");
  EXPECT_EQ(state_of(h, "big.bin"), "queued");
  EXPECT_EQ(h.files_in(h.hidden() / "temporary").size(), 1u);
  h.write("big.bin", std::string(100000, 'j'));
  ASSERT_EQ(h.run().code(), "ok");
  EXPECT_EQ(read_file(h.current("big.bin")), std::string(100000, 'j'));
  EXPECT_TRUE(h.files_in(h.hidden() / "temporary").empty());
}

// verify_current and reset_stage on their own, against what a run left.
TEST(Resume, VerifyCurrentAndResetStage) {
  Harness h(Peer::Sftp, "verify");
  h.write("dir/a.txt", "one");
  ASSERT_EQ(h.run().code(), "ok");
  h.write("dir/a.txt", "two");
  ASSERT_EQ(h.run().code(), "ok");
  auto share = h.target.open();
  ASSERT_TRUE(share);

  pipeline::Entry folder;
  folder.operation = "00000000000000000000000000000001";
  folder.path = "dir";
  folder.current = h.task.destination + "/dir";
  fs::remove_all(h.current("dir"));
  ASSERT_TRUE(pipeline::verify_current(*share, folder));
  EXPECT_TRUE(fs::is_directory(h.current("dir")));

  pipeline::Entry file;
  file.operation = "00000000000000000000000000000002";
  file.path = "dir/a.txt";
  file.number = 2;
  file.digest = kw_base::blake3::hash(std::string_view("two"));
  file.previous = kw_base::blake3::hash(std::string_view("one"));
  file.current = h.task.destination + "/dir/a.txt";
  file.history = pipeline::history_path(h.task.id, file.path, 1);
  // The folder was removed with the file in it: gone is a conflict, as is other content.
  EXPECT_EQ(pipeline::verify_current(*share, file).error().code(), "conflict");
  h.target.put(h.task.destination + "/dir/a.txt", "two");
  EXPECT_TRUE(pipeline::verify_current(*share, file));
  h.target.put(h.task.destination + "/dir/a.txt", "owt");
  EXPECT_EQ(pipeline::verify_current(*share, file).error().code(), "conflict");
  h.target.put(h.task.destination + "/dir/a.txt", "two");
  fs::remove(h.history("dir/a.txt", 1));
  EXPECT_EQ(pipeline::verify_current(*share, file).error().code(), "conflict");

  // Nothing staged: only the row goes back to the queue.
  ASSERT_TRUE(h.db.run("INSERT INTO pending(path, operation, state, timestamp) VALUES ('x', 'op1', 'intent', 5)"));
  ASSERT_TRUE(pipeline::reset_stage(h.db, *share, h.task, "op1"));
  EXPECT_EQ(state_of(h, "x"), "queued");
  EXPECT_EQ(h.count("SELECT timestamp IS NULL FROM pending WHERE path = 'x'"), 1);
}

}  // namespace
