// Relocation changes the index and the catalog in one transaction while runs keep the index in write-ahead-log
// mode. A child process relocates and is killed at its Nth change to any database file (write, truncate, sync,
// delete), for every N until it finishes; after each kill both databases, once reopened, must agree: either both
// name the old folder and the journal positions are kept, or both name the new folder and the positions are gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "backup/workspace.hpp"
#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
using kw_backup::Workspace;

namespace {

// ---- a VFS over the default one that kills the process at the Nth change

long countdown = -1;  // changes left before the kill; negative: never
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs shim_vfs;

void tick() {
  if (countdown < 0) return;
  if (countdown-- == 0) ::raise(SIGKILL);
}

struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;  // the default VFS's file, allocated right behind this one
};
sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

int x_close(sqlite3_file* f) { return real_of(f)->pMethods ? real_of(f)->pMethods->xClose(real_of(f)) : SQLITE_OK; }
int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real_of(f)->pMethods->xRead(real_of(f), b, n, o); }
int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  tick();
  return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 n) {
  tick();
  return real_of(f)->pMethods->xTruncate(real_of(f), n);
}
int x_sync(sqlite3_file* f, int flags) {
  tick();
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int x_size(sqlite3_file* f, sqlite3_int64* n) { return real_of(f)->pMethods->xFileSize(real_of(f), n); }
int x_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int x_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int x_check(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int x_control(sqlite3_file* f, int op, void* a) { return real_of(f)->pMethods->xFileControl(real_of(f), op, a); }
int x_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_caps(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int x_shm_map(sqlite3_file* f, int i, int n, int w, void volatile** p) {
  return real_of(f)->pMethods->xShmMap(real_of(f), i, n, w, p);
}
int x_shm_lock(sqlite3_file* f, int o, int n, int fl) { return real_of(f)->pMethods->xShmLock(real_of(f), o, n, fl); }
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int d) { return real_of(f)->pMethods->xShmUnmap(real_of(f), d); }
int x_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real_of(f)->pMethods->xFetch(real_of(f), o, n, p); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), o, p); }

const sqlite3_io_methods shim_methods = {3,        x_close,   x_read,         x_write,    x_truncate, x_sync,
                                         x_size,   x_lock,    x_unlock,       x_check,    x_control,  x_sector,
                                         x_caps,   x_shm_map, x_shm_lock,     x_shm_barrier, x_shm_unmap, x_fetch,
                                         x_unfetch};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  auto* shim = reinterpret_cast<ShimFile*>(f);
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  shim->real->pMethods = nullptr;
  int rc = real_vfs->xOpen(real_vfs, name, shim->real, flags, out);
  shim->base.pMethods = shim->real->pMethods ? &shim_methods : nullptr;
  return rc;
}
int x_delete(sqlite3_vfs*, const char* name, int sync) {
  tick();
  return real_vfs->xDelete(real_vfs, name, sync);
}
int x_access(sqlite3_vfs*, const char* n, int fl, int* out) { return real_vfs->xAccess(real_vfs, n, fl, out); }
int x_full(sqlite3_vfs*, const char* n, int len, char* out) { return real_vfs->xFullPathname(real_vfs, n, len, out); }

void install_shim() {
  real_vfs = sqlite3_vfs_find(nullptr);
  shim_vfs = *real_vfs;  // dlopen, randomness, sleep and time as the default VFS does them
  shim_vfs.zName = "kill-at-change";
  shim_vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + real_vfs->szOsFile;
  shim_vfs.xOpen = x_open;
  shim_vfs.xDelete = x_delete;
  shim_vfs.xAccess = x_access;
  shim_vfs.xFullPathname = x_full;
  shim_vfs.pNext = nullptr;
  sqlite3_vfs_register(&shim_vfs, 1);
}

// ---- the task and its moved folder

struct Scene {
  fs::path base, data, moved;
  std::string task;
};

Scene make_scene(int round) {
  Scene s;
  s.base = kw_test_support::scratch("reloc-" + std::to_string(round));
  s.data = s.base / "data";
  fs::create_directories(s.base / "src" / "sub");
  std::ofstream(s.base / "src" / "sub" / "a") << "a";
  auto ws = Workspace::open(s.data);
  EXPECT_TRUE(ws);
  EXPECT_TRUE(ws->db().run("INSERT INTO targets VALUES (?1, 'NAS', '//nas/share', 445, 'me', 1, NULL)",
                           std::string(32, '1')));
  auto id = ws->create_with_retention("Docs", s.base / "src", std::string(32, '1'), kw_backup::schedule::Manual{},
                                      {kw_engine::retention::OnDelete::keep(), kw_engine::retention::OnChange::All});
  EXPECT_TRUE(id);
  s.task = *id;
  // The index as runs leave it: in the write-ahead log, with a change-journal position.
  auto index = kw_base::sqlite::Connection::open(ws->index(s.task));
  EXPECT_TRUE(index->set_journal(kw_base::sqlite::Journal::Wal).value_or(false));
  EXPECT_TRUE(index->exec("INSERT INTO journal VALUES (zeroblob(16), 1, 1)"));
  s.moved = s.base / "moved";
  fs::rename(s.base / "src", s.moved);
  return s;
}

// Relocates in a child killed at its Nth change; true when the child finished on its own.
bool relocate_killed_at(const Scene& s, long n) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto ws = Workspace::open(s.data);
    if (!ws) ::_exit(3);
    countdown = n;
    auto r = ws->relocate(s.task, s.moved);
    countdown = -1;
    ::_exit(r ? 0 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return false;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status << " at change " << n;
  return true;
}

}  // namespace

TEST(RelocationCrash, BothDatabasesAgreeAfterAKillAtEveryChange) {
  install_shim();
  long n = 0;
  for (;; ++n) {
    ASSERT_LT(n, 400) << "relocation never finished";
    Scene s = make_scene(static_cast<int>(n));
    const bool finished = relocate_killed_at(s, n);

    auto ws = Workspace::open(s.data);  // reading the catalog rolls back its hot journal
    ASSERT_TRUE(ws);
    const bool moved = ws->task(s.task)->source == fs::canonical(s.moved);
    {
      auto index = kw_base::sqlite::Connection::open(ws->index(s.task), kw_base::sqlite::Open::ReadWrite);
      ASSERT_TRUE(index);
      auto root = index->query("SELECT root FROM source");
      ASSERT_TRUE(root && root->step().value_or(false));
      EXPECT_EQ(root->text(0), (moved ? fs::canonical(s.moved) : fs::canonical(s.base) / "src").string())
          << "index and catalog disagree after a kill at change " << n;
      EXPECT_EQ(index->scalar("SELECT count(*) FROM journal")->value_or(-1), moved ? 0 : 1) << "change " << n;
    }
    // An interrupted relocation is simply done again.
    if (!moved) {
      EXPECT_TRUE(ws->relocate(s.task, s.moved)) << "change " << n;
    }
    fs::remove_all(s.base);
    if (finished) {
      EXPECT_TRUE(moved);
      break;
    }
  }
  EXPECT_GT(n, 10);  // the kills did reach inside the transaction
}

TEST(RelocationCrash, TheIndexReturnsToTheLog) {
  Scene s = make_scene(1000);
  auto ws = Workspace::open(s.data);
  ASSERT_TRUE(ws->relocate(s.task, s.moved));
  auto index = kw_base::sqlite::Connection::open(ws->index(s.task));
  auto mode = index->query("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value_or(false));
  EXPECT_EQ(mode->text(0), "wal");
  fs::remove_all(s.base);
}
