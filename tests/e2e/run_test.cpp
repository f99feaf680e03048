// Whole backup runs through run control against every kind of target, each its real peer: a first run, a run
// after changes, runs after deletions under a retention that removes versions (where the target permits it), a
// cancelled run and a run whose task is locked.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "backup/workspace.hpp"
#include "tests/storage/targets.hpp"
#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
namespace ret = kw_engine::retention;
namespace sch = kw_backup::schedule;
using kw_backup::Error;
using kw_backup::Phase;
using kw_backup::Progress;
using kw_backup::Trigger;
using kw_backup::Workspace;
using kw_storage_test::Row;

namespace {

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    files[fs::relative(e.path(), root).string()] = ss.str();
  }
  return files;
}

class EndToEnd : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    target_.emplace(GetParam());
    base_ = kw_test_support::scratch("e2e");
    auto ws = Workspace::open(base_ / "data");
    ASSERT_TRUE(ws);
    ws_.emplace(std::move(*ws));
    const auto e = target_->endpoint();
    target_id_ = *ws_->id();
    ASSERT_TRUE(ws_->db().run("INSERT INTO targets VALUES (?1, ?2, ?3, ?4, ?5, 1, NULL)", target_id_, e.name, e.unc,
                              static_cast<int>(e.port), e.username));
    if (!GetParam().removals) {
      ASSERT_TRUE(ws_->db().run("INSERT INTO protected_targets VALUES (?1)", target_id_));
    }
    src_ = base_ / "src";
    write(src_ / "a.txt", "alpha");
    write(src_ / "empty", "");
    write(src_ / "deep/er/b.bin", kw_storage_test::pattern(200000));
    write(src_ / "deep/c.txt", "gamma");
  }

  // Runs the task by hand, recording every reported phase; a hook error can be injected at one phase.
  kw_backup::Result<Progress> run(const Trigger& trigger = {}, std::optional<Phase> cancel_at = std::nullopt) {
    phases_.clear();
    return ws_->run_controlled(
        task_, trigger, [&](std::string_view) -> kw_backup::Result<std::string> { return target_->password(); },
        [&](const Progress& p) -> kw_backup::Result<void> {
          if (phases_.empty() || phases_.back() != p.phase) phases_.push_back(p.phase);
          if (cancel_at && p.phase == *cancel_at) return kw_backup::fail(Error::Kind::Cancelled);
          return {};
        });
  }

  // What the target holds below the task's destination, compared with the source.
  void expect_target_matches_source() {
    auto t = ws_->task(task_);
    ASSERT_TRUE(t);
    for (const auto& [rel, content] : tree(src_)) {
      auto stored = target_->get(t->destination + "/" + rel);
      ASSERT_TRUE(stored.has_value()) << rel;
      EXPECT_EQ(stored->size(), content.size()) << rel;
      EXPECT_TRUE(*stored == content) << rel;
    }
  }

  std::string run_error(std::int64_t run) {
    auto q = ws_->db().prepare("SELECT ifnull(error, 'ok') FROM runs WHERE id = ?1");
    q->bind(1, run);
    return *q->step() ? q->text(0) : "none";
  }

  std::optional<kw_storage_test::Target> target_;
  fs::path base_, src_;
  std::optional<Workspace> ws_;
  std::string target_id_, task_;
  std::vector<Phase> phases_;
};

TEST_P(EndToEnd, RunsChangesDeletionsCancelAndBusy) {
  const bool removes = GetParam().removals;
  const ret::Retention retention = removes
      ? ret::Retention{ret::OnDelete::next_backup(ret::DeleteScope::CurrentAndHistory), ret::OnChange::LastTen}
      : ret::Retention{ret::OnDelete::keep(), ret::OnChange::All};
  auto id = ws_->create_with_retention("Docs", src_, target_id_, sch::Manual{}, retention);
  ASSERT_TRUE(id) << id.error().code();
  task_ = *id;

  // First run: everything up, phases in order, "finalizing" once.
  auto first = run();
  ASSERT_TRUE(first) << first.error().code();
  EXPECT_EQ(first->files, 4u);
  ASSERT_GE(phases_.size(), 5u);
  EXPECT_EQ(phases_.front(), Phase::Scan);
  EXPECT_EQ(phases_[1], Phase::Preflight);
  EXPECT_EQ(phases_[2], Phase::CheckConnection);
  EXPECT_EQ(phases_[3], Phase::Checking);
  EXPECT_EQ(std::count(phases_.begin(), phases_.end(), Phase::Finalizing), 1);
  EXPECT_EQ(run_error(first->run_id), "ok");
  expect_target_matches_source();

  // A change and an addition: two uploads, and the old copy kept as a numbered version.
  write(src_ / "a.txt", "alpha, changed");
  write(src_ / "new.txt", "new");
  auto second = run();
  ASSERT_TRUE(second) << second.error().code();
  EXPECT_EQ(second->files, 2u);
  expect_target_matches_source();
  auto versions = ws_->versions(task_, "a.txt", 0);
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->size(), 2u);

  // Deletions: removed from the target by the retention where removals are permitted, kept elsewhere.
  fs::remove(src_ / "deep/c.txt");
  auto t = ws_->task(task_);
  const std::string gone = t->destination + "/deep/c.txt";
  for (int i = 0; i < 2; ++i) {
    auto r = run();
    ASSERT_TRUE(r) << r.error().code();
  }
  EXPECT_EQ(target_->get(gone).has_value(), !removes);
  expect_target_matches_source();

  // A cancelled run is finished with "cancelled"; a run whose task is locked writes no row at all.
  write(src_ / "late.txt", "late");
  auto cancelled = run({}, Phase::Checking);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code(), "cancelled");
  EXPECT_EQ(ws_->db().scalar("SELECT count(*) FROM runs WHERE error = 'cancelled'")->value_or(0), 1);
  const auto rows = ws_->db().scalar("SELECT count(*) FROM runs")->value_or(0);
  {
    auto held = kw_backup::lock(ws_->lock_path(task_));
    ASSERT_TRUE(held);
    auto busy = run();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code(), "busy");
  }
  EXPECT_EQ(ws_->db().scalar("SELECT count(*) FROM runs")->value_or(0), rows);
  auto last = run();
  ASSERT_TRUE(last) << last.error().code();
  expect_target_matches_source();
  EXPECT_EQ(ws_->db().scalar("SELECT count(*) FROM runs WHERE finished IS NULL")->value_or(-1), 0);
}

// A stored copy altered behind the program's back stops only its own file: the run succeeds, its issues name
// the file with "conflict", the other changes are stored, and the altered copy stays as the target has it.
TEST_P(EndToEnd, AlteredStoredCopyIsNamedInTheRunsIssuesAndTheRunGoesOn) {
  auto id = ws_->create_with_retention("Docs", src_, target_id_, sch::Manual{},
                                       ret::Retention{ret::OnDelete::keep(), ret::OnChange::All});
  ASSERT_TRUE(id) << id.error().code();
  task_ = *id;
  ASSERT_TRUE(run());
  auto t = ws_->task(task_);
  ASSERT_TRUE(t);
  target_->put(t->destination + "/a.txt", "altered on the target");
  write(src_ / "a.txt", "alpha, changed");
  write(src_ / "deep/c.txt", "gamma, changed");
  auto r = run();
  ASSERT_TRUE(r) << r.error().code();
  EXPECT_EQ(run_error(r->run_id), "ok");
  auto issues = ws_->issues(r->run_id, 0);
  ASSERT_TRUE(issues);
  ASSERT_EQ(issues->size(), 1u);
  EXPECT_EQ((*issues)[0].path, "a.txt");
  EXPECT_EQ((*issues)[0].code, "conflict");
  EXPECT_EQ(target_->get(t->destination + "/a.txt"), "altered on the target");
  EXPECT_EQ(target_->get(t->destination + "/deep/c.txt"), "gamma, changed");
}

INSTANTIATE_TEST_SUITE_P(Targets, EndToEnd, ::testing::ValuesIn(kw_storage_test::rows()),
                         [](const auto& info) { return kw_storage_test::row_name(info.param); });

}  // namespace
