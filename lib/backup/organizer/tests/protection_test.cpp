// Protections in real task indexes made by the workspace, at the index versions a user may have.
#include <gtest/gtest.h>

#include <fstream>

#include "backup/organizer/protection.hpp"
#include "backup/pipeline/tables.hpp"
#include "lib/backup/pipeline/tests/fixture.hpp"
#include "protocol/names.hpp"
#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
namespace sql = kw_base::sqlite;
namespace ret = kw_engine::retention;
using kw_backup::Result;
using kw_backup::Workspace;

namespace {

template <class T>
std::string code(const Result<T>& r) {
  return r ? "ok" : std::string(r.error().code());
}

class Protections : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = kw_test_support::scratch("protect");
    auto ws = Workspace::open(base_ / "data");
    ASSERT_TRUE(ws);
    ws_.emplace(std::move(*ws));
    ASSERT_TRUE(ws_->db().run("INSERT INTO targets VALUES (?1, 'NAS', '//nas/share', 445, 'me', 1, NULL)", target_));
  }
  // A task on `source` whose index is at `version` (3 to 6) and stores `versions` (path, number) rows.
  std::string task(const fs::path& source, int version) {
    fs::create_directories(source);
    auto id = ws_->create_with_retention("T", source, target_, kw_backup::schedule::Manual{},
                                         ret::Retention{ret::OnDelete::keep(), ret::OnChange::All});
    EXPECT_TRUE(id) << code(id);
    auto db = index(*id);
    EXPECT_TRUE(kw_backup::pipeline::check_binding(db, *ws_->task(*id)));
    if (version > 3) kw_test_index::raise(db, version);
    return *id;
  }
  sql::Connection index(const std::string& id) { return std::move(*sql::Connection::open(ws_->index(id))); }
  void versions(const std::string& id, const std::string& path, std::initializer_list<int> numbers) {
    auto db = index(id);
    for (int n : numbers) kw_test_index::version(db, path, n, "v" + std::to_string(n));
    ASSERT_TRUE(db.run("INSERT OR IGNORE INTO names VALUES (?1, ?2)", kw_protocol::fold(path), path));
  }
  // The `organized` rows of a task as "path=through,...", or "-" when the table is missing.
  std::string organized(const std::string& id) {
    auto db = index(id);
    if (kw_test_index::count(db, "SELECT count(*) FROM sqlite_master WHERE name = 'organized'") == 0) return "-";
    return kw_test_index::text(
        db, "SELECT group_concat(path || '=' || through, ',') FROM (SELECT * FROM organized ORDER BY path)");
  }
  std::int64_t user_version(const std::string& id) { return *index(id).user_version(); }
  Result<void> move(const fs::path& path, bool succeeds, bool leaves) {
    return ws_->with_protection(
        path,
        [&]() -> Result<void> {
          if (!succeeds) return kw_backup::fail(std::make_error_code(std::errc::io_error));
          if (leaves) fs::remove(path);
          return {};
        },
        [&] { return fs::exists(path); });
  }
  fs::path file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  }

  fs::path base_;
  std::optional<Workspace> ws_;
  std::string target_ = std::string(32, '1');
};

// One row per case: the earlier `through`, the index's versions of the path (numbers; negative = removed), and
// the `through` a recorded protection leaves.
TEST_F(Protections, RecordKeepsTheHighestProtectedVersion) {
  struct Case {
    std::optional<int> before;
    std::vector<int> stored;
    std::string after;
  } cases[] = {
      {9, {5, 6, 7}, "a.txt=9"},      // a higher earlier protection stays
      {9, {10, 11, 12}, "a.txt=12"},  // rises to the newest
      {std::nullopt, {1, 2, -3}, "a.txt=2"},  // a removed version is not protected
      {std::nullopt, {}, ""},         // never backed up: no row
      {4, {}, "a.txt=4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    fs::path source = kw_test_support::scratch("protect-case") / "src";
    std::string id = task(source, 4);
    {
      auto db = index(id);
      for (int n : c.stored) {
        kw_test_index::version(db, "a.txt", std::abs(n), "x");
        if (n < 0) {
          ASSERT_TRUE(db.run("UPDATE versions SET removed_at = 1 WHERE number = ?1", -n));
        }
      }
      if (c.before) {
        ASSERT_TRUE(db.run("INSERT INTO organized VALUES ('a.txt', ?1)", *c.before));
      }
    }
    auto list = ws_->protections(file(source / "a.txt"));
    ASSERT_TRUE(list) << code(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].previous, c.before ? std::optional<std::int64_t>(*c.before) : std::nullopt);
    ASSERT_TRUE((*list)[0].record());
    EXPECT_EQ(organized(id), c.after);
    ASSERT_TRUE((*list)[0].undo());
    EXPECT_EQ(organized(id), c.before ? "a.txt=" + std::to_string(*c.before) : "");
    list->clear();
    ASSERT_TRUE(ws_->db().run("UPDATE tasks SET removed = 1 WHERE id = ?1", id));
  }
}

TEST_F(Protections, EveryTaskHoldingThePathUnderItsStoredName) {
  std::string outer = task(base_ / "home", 3), inner = task(base_ / "home/Docs", 5), other = task(base_ / "else", 6);
  versions(outer, "Docs/Report.TXT", {1, 2});
  versions(inner, "report.txt", {7});
  fs::path copy = file(base_ / "home/Docs/report.txt");
  ASSERT_EQ(code(move(copy, true, true)), "ok");
  // The outer task stores the path in another letter case: the protection is written under its stored form.
  EXPECT_EQ(organized(outer), "Docs/Report.TXT=2");
  EXPECT_EQ(organized(inner), "report.txt=7");
  EXPECT_EQ(organized(other), "");
  EXPECT_EQ(user_version(outer), 4);  // raised by the first protection
  EXPECT_EQ(user_version(inner), 5);  // a later version is kept
  // Outside every source: moved without any protection.
  EXPECT_EQ(code(ws_->protections(file(base_ / "loose/a.txt"))), "ok");
  EXPECT_TRUE(ws_->protections(base_ / "loose/a.txt")->empty());
}

TEST_F(Protections, AFailedMoveOfAFileStillInPlaceRestoresEveryRow) {
  std::string a = task(base_ / "a", 4), b = task(base_ / "a/sub", 4);
  versions(a, "sub/f.txt", {3});
  versions(b, "f.txt", {5, 6});
  ASSERT_TRUE(index(a).run("INSERT INTO organized VALUES ('sub/f.txt', 1)"));
  fs::path f = file(base_ / "a/sub/f.txt");
  EXPECT_EQ(code(move(f, false, false)), "source");
  EXPECT_EQ(organized(a), "sub/f.txt=1");  // restored to its previous value
  EXPECT_EQ(organized(b), "");            // deleted: there was none
  // A file that left its place keeps its protections even when the action failed afterwards.
  EXPECT_EQ(code(ws_->with_protection(
                f, [&]() -> Result<void> { fs::remove(f); return kw_backup::fail(kw_backup::Error::Kind::Changed); },
                [&] { return fs::exists(f); })),
            "changed");
  EXPECT_EQ(organized(a), "sub/f.txt=3");
  EXPECT_EQ(organized(b), "f.txt=6");
}

TEST_F(Protections, BusyTasksAndPathsInFlightWriteNothing) {
  std::string id = task(base_ / "src", 3);
  versions(id, "a.txt", {1});
  fs::path f = file(base_ / "src/a.txt");
  {
    auto held = kw_backup::lock(ws_->lock_path(id));  // a run of the task
    ASSERT_TRUE(held);
    EXPECT_EQ(code(move(f, true, true)), "busy");
  }
  EXPECT_TRUE(fs::exists(f));
  EXPECT_EQ(organized(id), "-");  // not even the table was made
  ASSERT_TRUE(index(id).run("INSERT INTO pending(path, operation) VALUES ('a.txt', 'op')"));
  EXPECT_EQ(code(move(f, true, true)), "busy");
  ASSERT_TRUE(index(id).run("DELETE FROM pending"));
  ASSERT_TRUE(index(id).run("INSERT INTO removals VALUES ('a.txt', 1, 1)"));
  EXPECT_EQ(code(move(f, true, true)), "busy");
  EXPECT_TRUE(fs::exists(f));
  EXPECT_EQ(organized(id), "-");
}

}  // namespace
