// A cleanup killed (SIGKILL) between announcing a removal and deleting its file, and between deleting files
// and committing their batch: the next run resolves the announcements, removes nothing twice and loses nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "backup/cleanup/cleanup.hpp"
#include "support.hpp"
#include "tests/support/fault_env.hpp"

namespace kw_test_cleanup {
namespace {

namespace fs = std::filesystem;
namespace sql = kw_base::sqlite;
using kw_test_support::FaultEnv;

class Crash : public ::testing::TestWithParam<Peer> {
 protected:
  Crash() : h(GetParam(), "crash") {}

  // Runs the cleanup in a child that kills itself at its first look at the source once the current copy of
  // `gone` is deleted while that of `kept` is still there: the recheck of the removal after `gone`, right before
  // that removal's deletion. True when it died there.
  bool killed_between(const std::string& gone, const std::string& kept) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      FaultEnv env([&](FaultEnv::Call call, std::string_view) -> std::optional<std::error_code> {
        if (call == FaultEnv::Call::Stat && !fs::exists(h.current(gone)) && fs::exists(h.current(kept)))
          ::kill(::getpid(), SIGKILL);
        return std::nullopt;
      });
      auto db = sql::Connection::open(h.index, sql::Open::ReadWrite);
      auto share = h.target.open();
      if (!db || !share) ::_exit(2);
      kw_backup::Progress progress;
      (void)kw_backup::cleanup::apply(std::nullopt, *db, h.task, *share, progress, {}, env);
      ::_exit(3);  // went through: the point was never reached
    }
    int status = 0;
    for (int i = 0; i < 1200; ++i) {  // at most two minutes
      if (::waitpid(child, &status, WNOHANG) == child) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      ::usleep(100'000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return false;
  }

  Harness h;
};

std::string peer_name(const ::testing::TestParamInfo<Peer>& info) { return kw_test_pipeline::name_of(info.param); }

TEST_P(Crash, TheNextRunResolvesEveryInterruptedRemovalExactlyOnce) {
  h.task.retention = policy(rt::OnDelete::next_backup(rt::DeleteScope::CurrentOnly), rt::OnChange::All);
  write_files(h, "k", 10);
  backup(h);
  fs::remove_all(h.source / "k");
  backup(h);

  // Killed before the third deletion: the whole batch announced, two files gone, the third still there.
  ASSERT_TRUE(killed_between("k/001", "k/002"));
  EXPECT_EQ(h.count("SELECT count(*) FROM removals"), 10);
  EXPECT_FALSE(fs::exists(h.current("k/001")));
  EXPECT_TRUE(fs::exists(h.current("k/002")));
  EXPECT_EQ(h.count("SELECT count(*) FROM versions WHERE removed_at IS NOT NULL"), 0);
  {
    auto db = sql::Connection::open(h.index, sql::Open::ReadWrite);
    ASSERT_TRUE(db);
    auto share = h.target.open();
    ASSERT_TRUE(share);
    kw_backup::Progress progress;
    ASSERT_TRUE(kw_backup::cleanup::reconcile(*db, h.task, *share, progress, {}));
    EXPECT_EQ(progress.cleaned, 2u);
    share->close();
  }
  EXPECT_EQ(h.count("SELECT count(*) FROM removals"), 0);
  EXPECT_EQ(h.count("SELECT count(*) FROM versions WHERE removed_at IS NOT NULL AND path IN ('k/000', 'k/001')"), 2);
  EXPECT_EQ(h.count("SELECT count(*) FROM versions WHERE removed_at IS NULL AND path = 'k/002'"), 1) << "kept";

  // Killed after the second deletion of the next run, before its batch was committed: the run after it
  // resolves both in the pipeline, then its cleanup removes the rest.
  ASSERT_TRUE(killed_between("k/003", "k/004"));
  EXPECT_EQ(h.count("SELECT count(*) FROM removals"), 8);
  EXPECT_FALSE(fs::exists(h.current("k/003")));
  EXPECT_TRUE(fs::exists(h.current("k/004")));
  backup(h);
  EXPECT_EQ(h.count("SELECT count(*) FROM removals"), 0);
  EXPECT_EQ(h.count("SELECT count(*) FROM versions WHERE removed_at IS NOT NULL"), 4);
  auto rest = clean(h);
  ASSERT_EQ(rest.code(), "ok");
  EXPECT_EQ(rest.progress.cleaned, 6u);

  EXPECT_EQ(h.count("SELECT count(*) FROM versions WHERE removed_at IS NOT NULL"), 10);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(fs::exists(h.current("k/00" + std::to_string(i)))) << i;
  const Removed manifests = removal_manifests(h);
  EXPECT_EQ(manifests.batches, (std::vector<std::size_t>{2, 2, 6}));
  std::vector<std::pair<std::string, std::uint64_t>> all;
  for (int i = 0; i < 10; ++i) all.emplace_back("k/00" + std::to_string(i), 1);
  EXPECT_EQ(manifests.listed, all) << "every removal recorded once";
}

INSTANTIATE_TEST_SUITE_P(Peers, Crash, ::testing::Values(Peer::Smb, Peer::Webdav), peer_name);

}  // namespace
}  // namespace kw_test_cleanup
