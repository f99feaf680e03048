// The inotify watcher against the real kernel: replays of nested changes, and every way a replay is refused.
#include "platform/journal/watcher.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "tests/support/fault_env.hpp"
#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
using kw_platform::journal::Options;
using kw_platform::journal::VolumeId;
using kw_platform::journal::Watcher;

namespace {

void write(const fs::path& p, std::string_view text = "x") {
  std::ofstream(p, std::ios::binary) << text;
}

// A source tree and a barrier folder beside it, both on the build tree's (local) file system.
struct Fixture : ::testing::Test {
  fs::path base = fs::canonical(kw_test_support::scratch("journal"));
  fs::path root = base / "src";
  fs::path side = base / "side";

  void SetUp() override {
    fs::create_directories(root / "a" / "b" / "c");
    fs::create_directories(side);
    write(root / "a" / "b" / "c" / "f");
    write(root / "a" / "b" / "g");
  }

  // Every event of a change made so far has been taken in once the barrier came through.
  void settle(Watcher& w) {
    ASSERT_TRUE(w.barrier(side));
    fs::remove(side / "ready");
  }
  // After an overflow a barrier's own event may have been lost too; a later one comes through.
  void settle_after_overflow(Watcher& w) {
    bool through = false;
    for (int attempt = 0; attempt < 5 && !through; ++attempt) {
      through = w.barrier(side);
      fs::remove(side / "ready");
    }
    ASSERT_TRUE(through);
  }

  std::optional<std::set<std::string>> replay(Watcher& w, std::uint64_t since, std::uint64_t* last = nullptr) {
    std::set<std::string> out;
    std::uint64_t l = since;
    if (!w.replay(root, since, l, [&](std::string_view p) { return out.emplace(p).second || true; }))
      return std::nullopt;
    if (last) *last = l;
    return out;
  }
};

TEST_F(Fixture, ReplaysCreateModifyDeleteAndRenameInNestedFolders) {
  Watcher w;
  VolumeId vol{};
  std::uint64_t pos = w.checkpoint(root, vol);
  ASSERT_GT(pos, 0u);
  EXPECT_EQ(vol, w.volume());

  fs::create_directories(root / "a" / "new" / "deep");
  write(root / "a" / "new" / "deep" / "x");
  write(root / "a" / "b" / "c" / "f", "changed");
  fs::remove(root / "a" / "b" / "g");
  fs::rename(root / "a" / "b", root / "a" / "b2");
  settle(w);
  // After the rename the moved folders are watched under their new names.
  write(root / "a" / "b2" / "c" / "y");
  settle(w);

  std::uint64_t last = 0;
  auto set = replay(w, pos, &last);
  ASSERT_TRUE(set);
  for (const char* p : {"a/new", "a/b/c/f", "a/b/g", "a/b", "a/b2", "a/b2/c/y"}) EXPECT_TRUE(set->contains(p)) << p;
  EXPECT_FALSE(set->contains("a/b/c/y"));
  EXPECT_GT(last, pos);

  // A later position sees only later changes; a checkpoint of a watched root answers at once.
  VolumeId again{};
  std::uint64_t pos2 = w.checkpoint(root, again);
  EXPECT_EQ(again, vol);
  EXPECT_GE(pos2, last);
  write(root / "a" / "new" / "deep" / "z");
  settle(w);
  auto later = replay(w, pos2);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, std::set<std::string>{"a/new/deep/z"});
}

TEST_F(Fixture, QueueOverflowInvalidatesUntilTheTreeIsWatchedAgain) {
  kw_test_support::FaultEnv env;
  Watcher w(Options{.env = &env});
  VolumeId vol{};
  std::uint64_t pos = w.checkpoint(root, vol);
  ASSERT_GT(pos, 0u);
  std::size_t queue = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
  ASSERT_LT(queue, 1u << 20) << "queue limit too large to overflow in a test";
  {
    auto hold = env.hold_reads();
    // Each new file gives a create and a close-after-write event.
    for (std::size_t i = 0; i < queue / 2 + 64; ++i) write(root / ("f" + std::to_string(i)));
  }
  settle_after_overflow(w);
  EXPECT_FALSE(replay(w, pos));

  std::uint64_t pos2 = w.checkpoint(root, vol);
  ASSERT_GT(pos2, pos);
  EXPECT_FALSE(replay(w, pos)) << "a position from before the overflow stays unusable";
  write(root / "a" / "after");
  settle(w);
  auto set = replay(w, pos2);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, std::set<std::string>{"a/after"});
}

TEST_F(Fixture, WatchFailureGivesNoPositionOrAnInvalidReplay) {
  {
    Watcher w(Options{.max_watches = 3});  // the tree has four folders
    VolumeId vol{};
    EXPECT_EQ(w.checkpoint(root, vol), 0u);
  }
  Watcher w(Options{.max_watches = 4});
  VolumeId vol{};
  std::uint64_t pos = w.checkpoint(root, vol);
  ASSERT_GT(pos, 0u);
  fs::create_directory(root / "a" / "fifth");  // cannot be watched: changes inside it would go unseen
  settle(w);
  EXPECT_FALSE(replay(w, pos));
}

TEST_F(Fixture, ANewWatcherHasAnotherVolumeAndKnowsNoEarlierPosition) {
  VolumeId first{};
  std::uint64_t pos = 0;
  {
    Watcher w;
    pos = w.checkpoint(root, first);
    ASSERT_GT(pos, 0u);
  }
  Watcher w;
  EXPECT_NE(w.volume(), first);
  EXPECT_FALSE(replay(w, pos));
  VolumeId second{};
  EXPECT_GT(w.checkpoint(root, second), 0u);
  EXPECT_EQ(second, w.volume());
}

TEST_F(Fixture, ChangesToTheRootItselfInvalidate) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> act;
  };
  const Case cases[] = {
      {"moved", [](const fs::path& r) { fs::rename(r, r.string() + "-moved"); }},
      {"deleted", [](const fs::path& r) { fs::remove_all(r); }},
      {"chmod", [](const fs::path& r) { fs::permissions(r, fs::perms::owner_all); }},
      {"replaced", [](const fs::path& r) { fs::rename(r, r.string() + "-old"); fs::create_directory(r); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Watcher w;
    VolumeId vol{};
    std::uint64_t pos = w.checkpoint(root, vol);
    ASSERT_GT(pos, 0u);
    c.act(root);
    settle(w);
    EXPECT_FALSE(replay(w, pos));
    fs::remove_all(root);
    fs::remove_all(root.string() + "-moved");
    fs::remove_all(root.string() + "-old");
  }
}

TEST_F(Fixture, ForgottenHistoryRefusesOldPositionsOnly) {
  Watcher w(Options{.max_history = 8});
  VolumeId vol{};
  std::uint64_t pos = w.checkpoint(root, vol);
  ASSERT_GT(pos, 0u);
  for (int i = 0; i < 20; ++i) write(root / ("h" + std::to_string(i)));
  settle(w);
  EXPECT_FALSE(replay(w, pos));
  std::uint64_t recent = w.checkpoint(root, vol);
  write(root / "late");
  settle(w);
  auto set = replay(w, recent);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, std::set<std::string>{"late"});
}

TEST_F(Fixture, BarrierNeedsAnExistingFolder) {
  Watcher w;
  EXPECT_FALSE(w.barrier(base / "nowhere", std::chrono::milliseconds(100)));
  EXPECT_TRUE(w.barrier(side));
  // The sentinel exists now: it cannot be created a second time, so no barrier is claimed.
  EXPECT_FALSE(w.barrier(side, std::chrono::milliseconds(100)));
}

// Mount tests run in a private mount namespace of this test's own process, so nothing outlives it.
bool private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TEST_F(Fixture, MountsInsideTheTreeAndVolumeRoots) {
  ASSERT_TRUE(private_mounts()) << "needs root or user namespaces to mount";
  Watcher w;
  VolumeId vol{};
  std::uint64_t pos = w.checkpoint(root, vol);
  ASSERT_GT(pos, 0u);
  ASSERT_EQ(::mount("kwtest", (root / "a" / "b").c_str(), "tmpfs", 0, nullptr), 0);
  EXPECT_FALSE(replay(w, pos)) << "a mount appeared inside the tree";

  // A volume's root folder gets no position.
  EXPECT_EQ(w.checkpoint(root / "a" / "b", vol), 0u);
  EXPECT_EQ(w.checkpoint("/", vol), 0u);

  // Watched afresh with the mount in place, its later unmount invalidates again.
  std::uint64_t pos2 = w.checkpoint(root, vol);
  ASSERT_GT(pos2, 0u);
  ASSERT_EQ(::umount((root / "a" / "b").c_str()), 0);
  settle(w);
  EXPECT_FALSE(replay(w, pos2));
}

TEST(Journal, LocalFileSystems) {
  EXPECT_TRUE(kw_platform::journal::is_local(fs::temp_directory_path()));
  EXPECT_FALSE(kw_platform::journal::is_local("/no/such/folder"));
}

}  // namespace
