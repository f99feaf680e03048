// Binding an index to its source folder: what is refused, what is migrated, and the identity text.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "engine/scan/scan.hpp"
#include "engine/scan/tests/support.hpp"

using namespace kw_engine::scan;
using namespace scan_test;

namespace {

std::string code_of(const fs::path& root, const fs::path& index) {
  auto b = bind_source(root, index);
  return b ? std::string("ok") : std::string(b.error().code());
}

TEST(Bind, RefusesRootsThatAreNotPlainFolders) {
  auto s = make_source("bind");
  write_file(s.base / "file", "x");
  fs::create_directory_symlink(s.root, s.base / "link");
  EXPECT_EQ(code_of(s.base / "link", s.index), "unsupportedRoot");
  EXPECT_EQ(code_of(s.base / "file", s.index), "unsupportedRoot");
  EXPECT_EQ(code_of(s.base / "missing", s.index), "sourceMissing");
  // The root itself is acceptable here, so the refusal comes from the empty index path.
  EXPECT_EQ(code_of(s.root, ""), "database");
}

TEST(Bind, RefusesAnIndexInsideItsSource) {
  auto s = make_source("bind");
  fs::create_directories(s.root / "sub");
  fs::create_directory_symlink(s.root / "sub", s.base / "into");  // a folder outside that resolves inside
  // The link lies outside the source and only its target is inside, so comparing the path as
  // written would miss it. The next line creates the target so that the link does not dangle.
  fs::create_symlink(s.root / "sub" / "x.sqlite", s.data / "link.sqlite");
  write_file(s.root / "sub" / "x.sqlite", "");
  EXPECT_EQ(code_of(s.root, s.root / "task.sqlite"), "indexInSource");
  EXPECT_EQ(code_of(s.root, s.root / "sub" / "task.sqlite"), "indexInSource");
  EXPECT_EQ(code_of(s.root, s.base / "into" / "task.sqlite"), "indexInSource");
  EXPECT_EQ(code_of(s.root, s.data / "link.sqlite"), "indexInSource");
  // A folder beside the source whose name merely begins with the source's name is outside it.
  fs::create_directories(s.base / "src2");
  EXPECT_EQ(code_of(s.root, s.base / "src2" / "task.sqlite"), "ok");
}

TEST(Bind, BindsOnceAndRefusesAnotherFolder) {
  auto s = make_source("bind");
  auto first = bind_source(s.root, s.index);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->root, s.root);
  EXPECT_EQ(first->identity, identity(*metadata(s.root)));
  // The trailing "." spells the same folder differently. Binding again must succeed and leave the
  // single source row, which the count below checks.
  ASSERT_TRUE(bind_source(s.root / "." , s.index));
  EXPECT_EQ(*first->db.scalar("SELECT count(*) FROM source"), 1);
  // A second task on the same source has its own index.
  EXPECT_EQ(code_of(s.root, s.data / "second.sqlite"), "ok");

  fs::create_directories(s.base / "other");
  EXPECT_EQ(code_of(s.base / "other", s.index), "changed");
  // The same path holding another folder is not the source that was bound.
  fs::rename(s.root, s.base / "old");
  // The old folder still exists under its new name, so its inode number cannot be given to this
  // one and the two identities must differ.
  fs::create_directory(s.root);
  EXPECT_EQ(code_of(s.root, s.index), "changed");
}

// Builds each older table layout by hand, binds, and checks that the missing columns appear, that
// the entry row survives, and that the journal row stays only if nothing had to be added.
TEST(Bind, MigratesOldTablesAndForgetsTheJournalOnlyWhenColumnsAreAdded) {
  struct Case {
    const char* name;
    const char* entries;
    bool journal_kept;
  };
  // Each layout has more columns than the one before. The last already holds all six columns
  // checked in the loop, so it alone expects its journal row to stay.
  const Case cases[] = {
      {"no dirty", "path TEXT PRIMARY KEY, digest BLOB, size INTEGER NOT NULL, seen INTEGER NOT NULL", false},
      {"no modified",
       "path TEXT PRIMARY KEY, digest BLOB, size INTEGER NOT NULL, seen INTEGER NOT NULL, mode INTEGER, "
       "dirty INTEGER NOT NULL DEFAULT 1",
       false},
      {"no activity",
       "path TEXT PRIMARY KEY, digest BLOB, size INTEGER NOT NULL, seen INTEGER NOT NULL, mode INTEGER, "
       "dirty INTEGER NOT NULL DEFAULT 1, modified INTEGER",
       false},
      {"current",
       "path TEXT PRIMARY KEY, digest BLOB, size INTEGER NOT NULL, seen INTEGER NOT NULL, mode INTEGER, "
       "dirty INTEGER NOT NULL DEFAULT 1, modified INTEGER, created INTEGER, accessed INTEGER, observed INTEGER",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make_source("migrate");
    {
      // The enclosing block closes this connection before bind_source opens the same file.
      auto db = kw_base::sqlite::Connection::open(s.index);
      ASSERT_TRUE(db);
      // The inserted entry names only the four columns common to all the layouts, so one script
      // fits every case.
      ASSERT_TRUE(db->exec(std::string("CREATE TABLE entries(") + c.entries + ") WITHOUT ROWID;"
                           "CREATE TABLE journal(volume BLOB PRIMARY KEY, checkpoint INTEGER NOT NULL,"
                           " full_at INTEGER NOT NULL);"
                           "INSERT INTO journal VALUES (x'00', 5, 0);"
                           "INSERT INTO entries(path, digest, size, seen) VALUES ('a', NULL, 0, 1);"));
    }
    auto b = bind_source(s.root, s.index);
    ASSERT_TRUE(b) << b.error().code();
    // A count of 1 shows that the column is there, whether it came with the layout or was added by
    // the migration.
    for (const char* col : {"mode", "dirty", "modified", "created", "accessed", "observed"})
      EXPECT_EQ(*b->db.scalar("SELECT count(*) FROM pragma_table_info('entries') WHERE name = ?1", col), 1) << col;
    EXPECT_EQ(*b->db.scalar("SELECT count(*) FROM journal"), c.journal_kept ? 1 : 0);
    EXPECT_EQ(*b->db.scalar("SELECT count(*) FROM entries"), 1);
  }
}

TEST(Bind, AVolumeRootIsAPlainSource) {
  ASSERT_TRUE(private_mounts()) << "needs root or user namespaces to mount";
  auto s = make_source("volume");
  // The mount covers the source folder, so its path now names the root of another file system. The
  // file is written and the expected identity is read after this, both from the mounted volume.
  ASSERT_EQ(::mount("kwtest", s.root.c_str(), "tmpfs", 0, nullptr), 0);
  write_file(s.root / "f", "x");
  auto b = bind_source(s.root, s.index);
  ASSERT_TRUE(b) << b.error().code();
  EXPECT_EQ(b->identity, identity(*metadata(s.root)));
}

TEST(Identity, DeviceAndInodeInFullUnsignedDecimal) {
  Metadata md;
  // The value is 2^63 + 5, just beyond a signed 64-bit integer. The inode below is 2^64 - 1, which
  // would print as -1 if it passed through a signed type.
  md.dev = 0x8000000000000005ULL;  // sign bit set: written whole, never negative or truncated
  md.ino = 18446744073709551615ULL;
  EXPECT_EQ(identity(md), "9223372036854775813:18446744073709551615");
  md.dev = 2049;
  md.ino = 7;
  EXPECT_EQ(root_identity(md), "2049:7");
}

}  // namespace
