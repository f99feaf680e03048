// Run control's own rules: the claim of a scheduled slot, issue lists shared between runs, a failure while
// versions are being removed, a connection test that forbids removals at run time, and what a fresh process
// reads back from the target.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include "backup/run.hpp"
#include "backup/workspace.hpp"
#include "engine/scan/stamps.hpp"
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
using kw_storage_test::Peer;
using kw_storage_test::Row;

namespace {

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

const Row& webdav() {
  const auto& all = kw_storage_test::rows();
  return *std::find_if(all.begin(), all.end(), [](const Row& r) { return r.peer == Peer::Webdav; });
}

const ret::Retention kKeepAll{ret::OnDelete::keep(), ret::OnChange::All};
const ret::Retention kRemoves{ret::OnDelete::next_backup(ret::DeleteScope::CurrentAndHistory), ret::OnChange::LastTen};

struct RunControl : ::testing::Test {
  fs::path base = kw_test_support::scratch("runctl");
  fs::path src = base / "src";
  std::optional<Workspace> ws;

  void SetUp() override {
    auto opened = Workspace::open(base / "data");
    ASSERT_TRUE(opened);
    ws.emplace(std::move(*opened));
    write(src / "a.txt", "alpha");
    write(src / "deep/b.bin", kw_storage_test::pattern(100000));
  }

  std::string add_target(const kw_backup::Endpoint& e, bool cleanup = true) {
    const std::string id = *ws->id();
    EXPECT_TRUE(ws->db().run("INSERT INTO targets VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL)", id, e.name, e.unc,
                             static_cast<int>(e.port), e.username, cleanup ? 1 : 0));
    return id;
  }
  std::string add_task(const std::string& target, const ret::Retention& retention,
                       const sch::Schedule& schedule = sch::Manual{}) {
    auto id = ws->create_with_retention("Docs", src, target, schedule, retention);
    EXPECT_TRUE(id) << id.error().code();
    return id.value_or("");
  }
  kw_backup::Result<Progress> run(const std::string& task, const Trigger& trigger, const std::string& password,
                                  const kw_backup::ProgressHook& hook = {}) {
    return ws->run_controlled(
        task, trigger, [&](std::string_view) -> kw_backup::Result<std::string> { return password; }, hook);
  }
  std::int64_t value(const std::string& sql, const std::string& arg) {
    auto q = ws->db().prepare(sql);
    q->bind(1, arg);
    return q->step().value_or(false) && !q->is_null(0) ? q->i64(0) : -1;
  }
};

// The slot of a scheduled run is claimed exactly once, in the transaction that inserts its run row; a slot that
// is not the task's next time, or lies ahead, writes nothing. (These runs get no password, so each one that
// starts ends with "credential": the claim is what is looked at.)
TEST_F(RunControl, AScheduledRunClaimsItsSlotOrWritesNothing) {
  kw_backup::Endpoint e{"nowhere", "sftp://127.0.0.1/x", 22, "u|SHA256:x"};
  const auto task = add_task(add_target(e), kKeepAll, sch::Interval{1, sch::Unit::Hours});
  const std::int64_t due = now() - 60;
  struct Case {
    const char* what;
    std::int64_t next_at, asked;
    std::string outcome;
  } cases[] = {
      {"the due slot", due, due, "credential"},
      {"a slot already taken", due + 3600, due, "invalid"},
      {"a slot ahead (clock set back)", now() + 600, now() + 600, "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ws->db().run("UPDATE tasks SET next_at = ?2 WHERE id = ?1", task, c.next_at));
    const auto runs = value("SELECT count(*) FROM runs WHERE task = ?1", task);
    auto r = ws->run_controlled(task, Trigger{Trigger::Scheduled{c.asked}},
                                [](std::string_view) -> kw_backup::Result<std::string> {
                                  return kw_backup::fail(Error::Kind::Credential);
                                },
                                {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.outcome);
    const auto next_at = value("SELECT next_at FROM tasks WHERE id = ?1", task);
    if (c.outcome == "invalid") {
      EXPECT_EQ(value("SELECT count(*) FROM runs WHERE task = ?1", task), runs) << "no run row";
      EXPECT_EQ(next_at, c.next_at) << "the slot stays";
    } else {
      EXPECT_EQ(value("SELECT scheduled_at FROM runs WHERE task = ?1 ORDER BY id DESC LIMIT 1", task), c.asked);
      EXPECT_GT(next_at, now()) << "moved to the first aligned slot after the start";
      EXPECT_EQ((next_at - due) % 3600, 0);
      // The same slot once more: it was taken.
      auto again = ws->run_controlled(task, Trigger{Trigger::Scheduled{c.asked}}, {}, {});
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().code(), "invalid");
    }
  }
}

// Consecutive runs with the same skipped entries share the list stored by the first of them.
TEST(SaveIssues, RunsWithTheSameIssuesShareOneList) {
  const fs::path dir = kw_test_support::scratch("issues");
  auto db = kw_base::sqlite::Connection::open(dir / "index.sqlite");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE skipped(path TEXT PRIMARY KEY, code TEXT NOT NULL) WITHOUT ROWID;"
                       "CREATE TABLE run_issues(run INTEGER, path TEXT, code TEXT, PRIMARY KEY(run, path))"
                       " WITHOUT ROWID;"));
  struct Case {
    const char* what;
    const char* skipped;  // the scan's table before the run's issues are saved
    std::int64_t run, report;
    std::uint64_t count;
    bool denied;
    std::int64_t stored;  // rows of run_issues afterwards
  } cases[] = {
      {"nothing skipped", "", 1, 1, 0, false, 0},
      {"three issues", "('a','sourceDenied'),('b','readFailed'),('c','sourceLink')", 2, 2, 3, true, 3},
      {"the same three", "('a','sourceDenied'),('b','readFailed'),('c','sourceLink')", 3, 2, 3, true, 3},
      {"one code changed", "('a','sourceDenied'),('b','sourceMissing'),('c','sourceLink')", 4, 4, 3, true, 6},
      {"one more", "('a','sourceDenied'),('b','sourceMissing'),('c','sourceLink'),('d','changed')", 5, 5, 4, true,
       10},
      {"one fewer, none denied", "('b','sourceMissing'),('c','sourceLink'),('d','changed')", 6, 6, 3, false, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(db->exec("DELETE FROM skipped"));
    if (*c.skipped) {
      ASSERT_TRUE(db->exec(std::string("INSERT INTO skipped VALUES ") + c.skipped));
    }
    auto r = kw_backup::save_issues(*db, c.run);
    ASSERT_TRUE(r) << r.error().code();
    EXPECT_EQ(r->report, c.report);
    EXPECT_EQ(r->skipped, c.count);
    EXPECT_EQ(r->denied, c.denied);
    EXPECT_EQ(db->scalar("SELECT count(*) FROM run_issues")->value_or(-1), c.stored);
  }
}

struct RunControlOnWebdav : RunControl {
  kw_storage_test::Target target{webdav()};
};

// A failure while versions are being removed leaves the run marked as having cleanup pending; any other
// failure does not.
TEST_F(RunControlOnWebdav, AFailureWhileRemovingMarksCleanupPending) {
  const auto task = add_task(add_target(target.endpoint()), kRemoves);
  ASSERT_TRUE(run(task, {}, target.password()));
  fs::remove(src / "deep/b.bin");
  std::optional<std::int64_t> failed;
  for (int i = 0; i < 3 && !failed; ++i) {
    auto r = run(task, {}, target.password(), [](const Progress& p) -> kw_backup::Result<void> {
      if (p.phase == Phase::Cleaning) return kw_backup::fail(Error::Kind::Cancelled);
      return {};
    });
    if (!r) {
      EXPECT_EQ(r.error().code(), "cancelled");
      failed = value("SELECT max(id) FROM runs WHERE task = ?1", task);
    }
  }
  ASSERT_TRUE(failed) << "no run reached the removal";
  auto q = ws->db().prepare("SELECT id, cleanup_pending FROM runs WHERE task = ?1");
  q->bind(1, task);
  while (q->step().value_or(false)) EXPECT_EQ(q->i64(1), q->i64(0) == *failed ? 1 : 0) << "run " << q->i64(0);
}

// A target that was registered as permitting removals, but whose server now deletes unconditionally, is found
// out by the connection test of the run: "unsupported" before anything is uploaded.
TEST_F(RunControlOnWebdav, AConnectionTestThatForbidsRemovalsStopsTheRun) {
  kw_storage_test::Front front(target, "unconditional-delete");
  auto e = target.endpoint();
  e.port = front.port();
  e.unc = target.address_on(front.port());
  const auto task = add_task(add_target(e), kRemoves);
  auto r = run(task, {}, target.password());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "unsupported");
  EXPECT_EQ(value("SELECT files FROM runs WHERE task = ?1", task), 0);
  EXPECT_FALSE(fs::exists(target.local("data"))) << "nothing was written into the target";
}

// Bytes the WebDAV peer sent in answers to GET requests whose path holds `marker`.
std::uint64_t bytes_read_back(const std::string& marker) {
  std::ifstream log(kw_test_support::peer_value("webdav", "LOG"));
  const std::regex line(R"re("GET ([^ ]*) [^"]*" \d+ (\d+|-))re");
  std::uint64_t total = 0;
  std::smatch m;
  for (std::string l; std::getline(log, l);)
    if (std::regex_search(l, m, line) && m[1].str().find(marker) != std::string::npos && m[2] != "-")
      total += std::stoull(m[2]);
  return total;
}

// Each run in a process of its own, as after every start of the application: the second run over an unchanged
// tree reads nothing back from the target; a run whose full verification is due reads every stored copy.
TEST_F(RunControlOnWebdav, AFreshProcessReadsNothingBackUntilTheWeeklyVerification) {
  const auto task = add_task(add_target(target.endpoint()), kKeepAll);
  auto once = [&]() -> std::string {
    ::setenv("KW_TARGET_PASSWORD", target.password().c_str(), 1);
    const std::string cmd = std::string(KW_RUN_ONCE) + " '" + (base / "data").string() + "' " + task;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(p ? ::pclose(p) : -1, 0) << out;
    return out;
  };
  // The tree was written a moment ago: a scan records a file's stamp only once its last change is older than the
  // stamps' margin, as it is for any tree left alone for a few seconds.
  std::this_thread::sleep_for(kw_engine::scan::kStampMargin + std::chrono::seconds(1));
  EXPECT_EQ(once(), "checked=0 files=2\n");
  const auto uploads = bytes_read_back(task);  // the uploads' own verifications
  EXPECT_EQ(once(), "checked=0 files=0\n");
  EXPECT_EQ(bytes_read_back(task), uploads) << "nothing read back";

  auto index = kw_base::sqlite::Connection::open(ws->index(task));
  ASSERT_TRUE(index);
  ASSERT_TRUE(index->exec("UPDATE journal SET full_at = unixepoch() - 7 * 86400"));
  EXPECT_EQ(once(), "checked=2 files=0\n");
  EXPECT_GE(bytes_read_back(task) - uploads, 100000u + 5u) << "every stored copy read back";
}

}  // namespace
