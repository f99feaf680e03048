// Confirming deleted files on the source before anything of theirs is removed.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "backup/cleanup/cleanup.hpp"
#include "backup/pipeline/tests/fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace cleanup = kw_backup::cleanup;
using kw_test_index::Index;

class Source : public ::testing::Test {
 protected:
  Source() : index(3) {
    task.source = fs::canonical(index.dir / "source");
    identity = kw_test_index::text(index.db, "SELECT identity FROM source");
  }
  void write(const std::string& relative, const std::string& content = "x") {
    fs::create_directories((task.source / relative).parent_path());
    std::ofstream(task.source / relative) << content;
  }
  std::string check(const std::string& path, bool absent) {
    auto r = cleanup::check_source(task, identity, path, absent);
    return r ? "ok" : std::string(r.error().code());
  }
  // A missing file as a scan leaves it: in the index with a stored version, not on the disk.
  void missing(const std::string& path) {
    kw_test_index::entry(index.db, path, "old", 0644, 0);
    kw_test_index::version(index.db, path, 1, "old");
  }

  kw_backup::Task task = kw_test_index::task();
  Index index;
  std::string identity;
};

TEST_F(Source, ConfirmsAbsenceAndPresenceOnlyWhereTheSourceLooksAsRecorded) {
  write("dir/present.txt");
  write("file");
  fs::create_directory(task.source / "real");
  fs::create_directory_symlink(task.source / "real", task.source / "link");
  write("real/inside.txt");
  ASSERT_EQ(::mkfifo((task.source / "fifo").c_str(), 0644), 0);

  struct Case {
    const char* path;
    bool absent;
    const char* code;
  } cases[] = {
      {"dir/gone.txt", true, "ok"},
      {"nowhere/deep/gone.txt", true, "ok"},
      {"dir/present.txt", false, "ok"},
      {"dir/present.txt", true, "changed"},      // came back
      {"dir/gone.txt", false, "sourceMissing"},  // a kept file vanished
      {"dir", false, "changed"},                 // a folder where a file was
      {"file/below", true, "changed"},           // a file where a folder was
      {"link/inside.txt", true, "changed"},      // a link on the way: what lies behind it is not the source
      {"link/gone.txt", true, "changed"},
      {"fifo", false, "changed"},
      {"a//b", true, "path"},
      {"", true, "path"},
      {"bad:name", true, "path"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.path, c.absent), c.code) << c.path << (c.absent ? " absent" : " present");
}

TEST_F(Source, AReplacedSourceFolderConfirmsNothing) {
  const fs::path moved = index.dir / "moved";
  fs::rename(task.source, moved);
  fs::create_directory(task.source);
  EXPECT_EQ(check("gone.txt", true), "changed");
  // Reached through a link, even the same folder is not the recorded path.
  fs::remove(task.source);
  fs::create_directory_symlink(moved, task.source);
  EXPECT_EQ(check("gone.txt", true), "changed");
}

// Run as root, a folder's permissions stop nothing; the check runs in a child that dropped to nobody.
TEST_F(Source, AFolderThatCannotBeListedHidesNothingItMayHold) {
  write("locked/kept.txt");
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  fs::permissions(index.dir, fs::perms::all);
  fs::permissions(task.source, fs::perms::all);
  fs::permissions(task.source / "locked", fs::perms::owner_all | fs::perms::others_exec);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    const bool ok = check("locked/gone.txt", true) == "sourceDenied" && check("locked/kept.txt", false) == "sourceDenied";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a file in an unlistable folder was confirmed";
}

TEST_F(Source, ObservingStampsEveryConfirmedMissingFileOrNone) {
  missing("a.txt");
  missing("b/c.txt");
  ASSERT_TRUE(cleanup::observe_missing(index.db, task, identity, 1234));
  EXPECT_EQ(kw_test_index::text(index.db, "SELECT group_concat(path || '=' || missing_since) FROM entries"),
            "a.txt=1234,b/c.txt=1234");
  // A stamp, once made, stays; a file reported missing that is back stops the whole step.
  missing("d.txt");
  missing("e.txt");
  write("e.txt");
  auto r = cleanup::observe_missing(index.db, task, identity, 5678);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "changed");
  EXPECT_EQ(kw_test_index::count(index.db, "SELECT count(*) FROM entries WHERE missing_since = 5678"), 0);
  EXPECT_FALSE(index.db.in_transaction());
}

TEST_F(Source, AFailedRecheckForgetsTheStampAndForcesAFullScan) {
  missing("a.txt");
  ASSERT_TRUE(index.db.run("UPDATE entries SET missing_since = 1"));
  ASSERT_TRUE(index.db.run("INSERT INTO journal VALUES (x'00', 1, 1)"));
  ASSERT_TRUE(cleanup::recheck(index.db, task, identity, "a.txt", true));
  EXPECT_EQ(kw_test_index::count(index.db, "SELECT count(*) FROM journal"), 1);
  write("a.txt");
  auto r = cleanup::recheck(index.db, task, identity, "a.txt", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "changed");
  EXPECT_EQ(kw_test_index::text(index.db, "SELECT missing_since FROM entries"), "");
  EXPECT_EQ(kw_test_index::count(index.db, "SELECT count(*) FROM journal"), 0);
}

TEST_F(Source, AMountThatMovedFailsTheRecheck) {
  fs::create_directory(task.source / "mnt");
  ASSERT_TRUE(index.db.run("INSERT INTO mounts VALUES ('mnt', '1:1')"));
  auto r = cleanup::recheck(index.db, task, identity, "gone.txt", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "changed");
}

}  // namespace
