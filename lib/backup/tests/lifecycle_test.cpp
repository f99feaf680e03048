/*
 * Drives tasks through creation, reconfiguration, removal and relocation in a real Workspace, and
 * checks the path test that finds storage folders. The fixture opens a workspace in a scratch
 * folder and writes three targets straight into the catalog: a plain one, a protected one and one
 * with a stored error. The tests then call the workspace and compare short result codes, reading
 * the catalog or the task's index directly where the public calls don't show the effect.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "backup/workspace.hpp"
#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
namespace sch = kw_backup::schedule;
namespace ret = kw_engine::retention;
using kw_backup::Workspace;

namespace {

const ret::Retention kKeep{ret::OnDelete::keep(), ret::OnChange::All};
const ret::Retention kTen{ret::OnDelete::keep(), ret::OnChange::LastTen};

// Folds success and failure into one string, so a single EXPECT_EQ covers both and prints the
// actual code on a mismatch.
template <class T>
std::string code(const kw_backup::Result<T>& r) {
  return r ? "ok" : std::string(r.error().code());
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = kw_test_support::scratch("life");
    auto ws = Workspace::open(base_ / "data");
    ASSERT_TRUE(ws);
    // The optional lets the fixture exist before the workspace is opened; db() and ws()
    // dereference it and need SetUp to have got this far.
    ws_.emplace(std::move(*ws));
    ASSERT_TRUE(db().run("INSERT INTO targets VALUES (?1, 'NAS', '//nas/share', 445, 'me', 1, NULL)", open_));
    ASSERT_TRUE(db().run("INSERT INTO targets VALUES (?1, 'NAS', '//nas/share', 445, 'me', 1, NULL)", guarded_));
    ASSERT_TRUE(db().run("INSERT INTO protected_targets VALUES (?1)", guarded_));
    // The last column holds the target's error; a non-null value makes task creation answer
    // "invalid".
    ASSERT_TRUE(db().run("INSERT INTO targets VALUES (?1, 'NAS', '//nas/share', 445, 'me', 1, 'connect')", failing_));
    fs::create_directories(base_ / "src");
  }
  kw_base::sqlite::Connection& db() { return ws_->db(); }
  Workspace& ws() { return *ws_; }
  std::optional<std::int64_t> next_at(const std::string& id) {
    // The star unwraps the query result, leaving an optional that is empty when next_at is NULL.
    return *db().scalar("SELECT next_at FROM tasks WHERE id = ?1", id);
  }

  fs::path base_;
  std::optional<Workspace> ws_;
  std::string open_ = std::string(32, '1'), guarded_ = std::string(32, '2'), failing_ = std::string(32, '3');
};

}  // namespace

TEST_F(Lifecycle, CreationRefusals) {
  EXPECT_EQ(code(ws().create_with_retention("  ", base_ / "src", open_, sch::Manual{}, kKeep)), "invalid");
  EXPECT_EQ(code(ws().create_with_retention("A", base_ / "src", failing_, sch::Manual{}, kKeep)), "invalid");
  // No target row has this id, which is refused with the same code as a failing target.
  EXPECT_EQ(code(ws().create_with_retention("A", base_ / "src", std::string(32, '9'), sch::Manual{}, kKeep)), "invalid");
  // A protected target refuses the last-ten rule but accepts keeping all versions, as the next
  // line shows.
  EXPECT_EQ(code(ws().create_with_retention("A", base_ / "src", guarded_, sch::Manual{}, kTen)), "unsupported");
  EXPECT_EQ(code(ws().create_with_retention("A", base_ / "src", guarded_, sch::Manual{}, kKeep)), "ok");
  EXPECT_EQ(code(ws().create_with_retention("A", base_ / "src", open_, sch::Interval{0, sch::Unit::Hours}, kKeep)),
            "invalid");
  // The source must not lie in a storage folder of the workspace's own data directory, even
  // several levels down.
  fs::create_directories(base_ / "data" / "Storage-x" / "in");
  EXPECT_EQ(code(ws().create_with_retention("A", base_ / "data" / "Storage-x" / "in", open_, sch::Manual{}, kKeep)),
            "storageOverlap");
  EXPECT_EQ(code(ws().create_with_retention("A", base_ / "nope", open_, sch::Manual{}, kKeep)), "sourceMissing");
}

TEST_F(Lifecycle, CreatedThroughALinkStoresTheOneResolvedFolder) {
  fs::create_symlink(base_ / "src", base_ / "link");
  auto id = ws().create_with_retention(" Docs ", base_ / "src", open_, sch::Daily{"02:00"}, kKeep);
  ASSERT_TRUE(id) << code(id);
  auto t = ws().task(*id);
  ASSERT_TRUE(t);
  // Outer spaces are trimmed before storing, which is also why a name of blanks counts as empty.
  EXPECT_EQ(t->name, "Docs");
  EXPECT_EQ(t->source, fs::canonical(base_ / "src"));
  EXPECT_TRUE(t->next_at.has_value());
  EXPECT_TRUE(fs::exists(ws().index(*id)));
}

TEST_F(Lifecycle, ChangesKeepOrRecomputeTheDueTimeAndRemovalHidesTheTask) {
  auto id = ws().create_with_retention("Docs", base_ / "src", open_, sch::Daily{"02:00"}, kKeep);
  ASSERT_TRUE(id);
  // 42 is a marker far in the past that no freshly computed due time can equal, so it tells a kept
  // value from a recomputed one.
  ASSERT_TRUE(db().run("UPDATE tasks SET next_at = 42 WHERE id = ?1", *id));
  ASSERT_EQ(code(ws().configure_with_retention(*id, "Renamed", std::nullopt, std::nullopt, std::nullopt)), "ok");
  EXPECT_EQ(next_at(*id), 42);
  EXPECT_EQ(ws().task(*id)->name, "Renamed");
  // Passing a schedule recomputes next_at, whereas the nullopt above left it alone.
  ASSERT_EQ(code(ws().configure_with_retention(*id, "Renamed", sch::Daily{"03:00"}, std::nullopt, std::nullopt)), "ok");
  EXPECT_NE(next_at(*id), 42);
  EXPECT_EQ(code(ws().configure_with_retention(*id, " ", std::nullopt, std::nullopt, std::nullopt)), "invalid");
  {
    // Configuring takes the same per-task lock, so it reports "busy" while held is alive. The
    // block's end releases it for the calls that follow.
    auto held = kw_backup::lock(ws().lock_path(*id));
    ASSERT_TRUE(held);
    EXPECT_EQ(code(ws().configure_with_retention(*id, "x", std::nullopt, std::nullopt, std::nullopt)), "busy");
  }
  // A new retention needs the token of its own preview.
  EXPECT_EQ(code(ws().configure_with_retention(*id, "x", std::nullopt, kTen, std::nullopt)), "previewChanged");
  EXPECT_EQ(code(ws().configure_with_retention(*id, "x", std::nullopt, kTen, std::string(64, '0'))), "previewChanged");
  // The token must come from a preview of the same task and retention that are then configured.
  auto preview = ws().preview(*id, kTen);
  ASSERT_TRUE(preview) << code(preview);
  EXPECT_EQ(code(ws().configure_with_retention(*id, "x", std::nullopt, kTen, preview->token)), "ok");

  // A nullopt name means removal. The row stays with its last name, is flagged as removed and
  // loses its due time, so lookups answer "invalid" while the history can still refer to it.
  ASSERT_EQ(code(ws().configure_with_retention(*id, std::nullopt, std::nullopt, std::nullopt, std::nullopt)), "ok");
  EXPECT_FALSE(next_at(*id).has_value());
  EXPECT_EQ(code(ws().task(*id)), "invalid");
  EXPECT_EQ(db().scalar("SELECT name = 'x' AND removed = 1 FROM tasks WHERE id = ?1", *id)->value_or(0), 1);
}

TEST_F(Lifecycle, RelocationAcceptsOnlyTheMovedFolder) {
  auto id = ws().create_with_retention("Docs", base_ / "src", open_, sch::Manual{}, kKeep);
  ASSERT_TRUE(id);
  fs::create_directories(base_ / "other");
  EXPECT_EQ(code(ws().relocate(*id, base_ / "other")), "wrongFolder");  // the old folder still exists
  // A rename within one file system keeps the folder's identity, by which the moved folder is told
  // apart from "other".
  fs::rename(base_ / "src", base_ / "moved");
  EXPECT_EQ(code(ws().relocate(*id, base_ / "other")), "wrongFolder");  // another folder (identity)
  { std::ofstream(base_ / "file") << "x"; }
  EXPECT_EQ(code(ws().relocate(*id, base_ / "file")), "wrongFolder");
  auto index = kw_base::sqlite::Connection::open(ws().index(*id));
  // A change-journal position belongs to the old location; relocation must clear it, which the
  // final count through this same connection confirms.
  ASSERT_TRUE(index->exec("INSERT INTO journal VALUES (zeroblob(16), 1, 1)"));
  ASSERT_EQ(code(ws().relocate(*id, base_ / "moved")), "ok");
  EXPECT_EQ(ws().task(*id)->source, fs::canonical(base_ / "moved"));
  EXPECT_EQ(index->scalar("SELECT count(*) FROM journal")->value_or(-1), 0);
}

TEST(StorageRoot, OnlyStorageFoldersOfTheWorkspace) {
  const fs::path root = "/data/ws";
  EXPECT_TRUE(Workspace::storage_root(root, "/data/ws/storage-a/x"));
  // The prefix matches in any letter case, and nothing has to follow the hyphen.
  EXPECT_TRUE(Workspace::storage_root(root, "/data/ws/STORAGE-"));
  EXPECT_FALSE(Workspace::storage_root(root, "/data/ws/storage"));
  EXPECT_FALSE(Workspace::storage_root(root, "/data/ws"));
  // Shares the leading characters "/data/ws" but is a sibling folder, so a plain string prefix
  // comparison would wrongly accept it.
  EXPECT_FALSE(Workspace::storage_root(root, "/data/wsx/storage-a"));
  EXPECT_FALSE(Workspace::storage_root(root, "/data/other/storage-a"));
}
