// execute and the read commands through the dispatcher, on a real catalog and real task indexes.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <fmt/format.h>

#include "apps/desktop/shell/app/fake_desktop.hpp"
#include "apps/desktop/shell/background/job.hpp"
#include "apps/desktop/shell/dispatch/dispatch.hpp"
#include "apps/desktop/shell/dispatch/tests/answer.hpp"
#include "apps/desktop/shell/execute/execute.hpp"
#include "apps/desktop/shell/execute/reads.hpp"
#include "lib/backup/pipeline/tests/fixture.hpp"

namespace kw_shell {
namespace {

namespace fs = std::filesystem;
using dispatch::Outcome;

// Fixture that gives each test a new temporary data folder, a fake desktop and a dispatcher with
// the read commands plus one command that throws. app_ is declared before dispatcher_, which is
// built on it, so the dispatcher is destroyed first.
class Execute : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kw-execute-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so tmpl holds the real folder name only
    // after this call and is copied to dir_ then.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    app_.set_data_folder(dir_);
    dispatch::Table t;
    reads::register_commands(t);
    // The body throws a C++ exception instead of returning an Error, so a test can reach execute's
    // handling of a fault through an ordinary command name.
    t.add("throws", dispatch::Mode::Execute, [](dispatch::Context& c) -> Outcome {
      return execute(c.app, [](kw_backup::Workspace&) -> kw_backup::Result<void> { throw std::runtime_error("x"); });
    });
    dispatcher_.emplace(app_, std::move(t));
  }
  void TearDown() override {
    // With an error code, a failed removal is ignored instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Sends one command and blocks until its answer is recorded, so the tests read as plain
  // sequential calls. A success comes back as JSON text, a refusal as the word rejected and the
  // quoted code, such as rejected "busy".
  std::string call(std::string name, std::string args = "{}") {
    auto answer = std::make_shared<dispatch::testing::Recorded>();
    dispatcher_->dispatch({std::move(name), Json::parse(args), answer, {}});
    return answer->wait();
  }
  // Opens the workspace on the test folder and moves its catalog connection out, so that a test
  // can insert rows directly before it calls a command on the same folder.
  kw_base::sqlite::Connection catalog() {
    auto ws = kw_backup::Workspace::open(dir_);
    EXPECT_TRUE(ws);
    return std::move(ws->db());
  }
  unsigned active() {
    auto a = app_.state<background::Activity>();
    std::lock_guard l(a->mutex);
    return a->active;
  }

  fs::path dir_;
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  App app_{desktop_, {"kelpwick"}};
  std::optional<dispatch::Dispatcher> dispatcher_;
};

TEST_F(Execute, EmptyCatalogOverviewIsExactlyThreeEmptyLists) {
  EXPECT_EQ(call("overview"), R"({"tasks":[],"targets":[],"runs":[]})");
}

TEST_F(Execute, StorageModeIsPerTaskAndADamagedIndexIsOnlyThatTasksUnknown) {
  auto db = catalog();
  const std::string target = "fedcba9876543210fedcba9876543210";
  ASSERT_TRUE(db.run("INSERT INTO targets VALUES (?1, 'NAS', '//nas/share', 445, 'me', 1700000000, NULL)", target));
  struct Case {
    std::string id;
    int version;           // index version; 0: no index file, -1: a damaged one
    std::optional<int> automatic;  // the smart policy row
    std::string mode;
  };
  // Each id is 31 zeros and one digit, 32 characters in all. The ids ascend and are inserted in
  // this order, because the loop at the end compares task i of the answer with case i.
  const std::vector<Case> cases = {
      {std::string(31, '0') + "1", 3, {}, "off"},
      {std::string(31, '0') + "2", 6, {}, "off"},
      {std::string(31, '0') + "3", 6, 1, "automatic"},
      {std::string(31, '0') + "4", 5, 0, "manual"},
      {std::string(31, '0') + "5", -1, {}, "unknown"},
      {std::string(31, '0') + "6", 0, {}, "unknown"},
  };
  // Holds the index fixtures beyond the loop pass that creates them, until the overview has been
  // read.
  std::vector<std::unique_ptr<kw_test_index::Index>> keep;
  for (const auto& c : cases) {
    ASSERT_TRUE(db.run("INSERT INTO tasks(id, name, source, target) VALUES (?1, 'T', '/home/me/docs', ?2)", c.id, target));
    const auto file = dir_ / (c.id + ".sqlite");
    // 4096 bytes of x do not begin with the SQLite header, so the file exists but is no database.
    // The version 0 case creates no file, and both have to come out as unknown.
    if (c.version == -1) std::ofstream(file) << std::string(4096, 'x');
    if (c.version > 0) {
      auto t = kw_test_index::task();
      t.id = c.id;
      t.target = target;
      keep.push_back(std::make_unique<kw_test_index::Index>(c.version, file, t));
      // A readable index without a policy row means off. With a row, the automatic column decides:
      // 1 gives automatic and 0 gives manual.
      if (c.automatic) {
        ASSERT_TRUE(keep.back()->db.run(
            "INSERT INTO smart_policy(singleton, days, automatic, protection, free_gb) VALUES (1, 30, ?1, 0, 0)",
            *c.automatic));
      }
    }
  }
  auto answer = Json::parse(call("overview"));
  ASSERT_EQ(answer["tasks"].size(), cases.size()) << answer.dump();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& t = answer["tasks"][i];
    EXPECT_EQ(t["id"], cases[i].id);
    EXPECT_EQ(t["storage_mode"], cases[i].mode) << cases[i].id;
    // The task's own keys come first, in the record's order, then the mode.
    EXPECT_EQ(t.begin().key(), "id");
    EXPECT_EQ((--t.end()).key(), "storage_mode");
  }
  EXPECT_EQ(answer["targets"].size(), 1u);
}

TEST_F(Execute, HistoryPagesDoNotOverlap) {
  auto db = catalog();
  for (int i = 0; i < 120; ++i)
    ASSERT_TRUE(db.run("INSERT INTO runs(task, name, started, finished) VALUES ('t', 'n', ?1, ?1)", 1700000000 + i));
  std::set<std::int64_t> seen;
  // With 120 runs and pages of at most 50, the offsets 0, 50, 100 and 120 give 50, 50, 20 and 0
  // rows. An offset at the end is an empty page, not an error.
  for (auto [offset, size] : std::vector<std::pair<int, int>>{{0, 50}, {50, 50}, {100, 20}, {120, 0}}) {
    auto page = Json::parse(call("history", fmt::format(R"({{"offset":{}}})", offset)));
    ASSERT_EQ(page.size(), std::size_t(size)) << offset;
    // insert reports false in second for an id already seen, so a run that appears on two pages
    // fails here.
    for (const auto& r : page) EXPECT_TRUE(seen.insert(r["run_id"].get<std::int64_t>()).second);
  }
  EXPECT_EQ(seen.size(), 120u);
  // The catalog of this test has no tasks, so this id names none.
  EXPECT_EQ(call("versions", R"({"id":"00000000000000000000000000000009","filter":"","offset":0})"), "rejected \"invalid\"");
  EXPECT_EQ(call("issues", R"({"run":1,"offset":0})"), "rejected \"database\"");  // the run stored no issue list
}

// The held guard stands for work still running when the application begins to finish: new commands
// are refused, no exit happens yet, and the end of that guard brings the exit with status 0.
TEST_F(Execute, BusyWhileFinishingAndTheLastGuardExits) {
  auto held = background::Job::start(app_);
  ASSERT_TRUE(held);
  {
    // The inner scope drops the lock before the commands below are dispatched.
    auto a = app_.state<background::Activity>();
    std::lock_guard l(a->mutex);
    a->finishing = true;
  }
  EXPECT_EQ(call("overview"), "rejected \"busy\"");
  EXPECT_EQ(call("history", R"({"offset":0})"), "rejected \"busy\"");
  EXPECT_FALSE(desktop_->exit_status());
  held = std::unexpected(kw_backup::Error(kw_backup::Error::Kind::Busy));  // the held guard ends
  EXPECT_EQ(desktop_->exit_status(), 0);
}

TEST_F(Execute, AFaultIsInterruptedAndReleasesEverything) {
  EXPECT_EQ(call("throws"), "rejected \"interrupted\"");
  // The guard count must be back at 0 after the exception. The overview that follows shows that
  // the workspace can be opened again as well.
  EXPECT_EQ(active(), 0u);
  EXPECT_EQ(call("overview"), R"({"tasks":[],"targets":[],"runs":[]})");
}

TEST(ExecuteFolder, NoDataFolderIsDatabase) {
  App app(std::make_shared<FakeDesktop>(), {});
  auto outcome = execute(app, [](kw_backup::Workspace&) -> kw_backup::Result<void> { return {}; });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "database");
  EXPECT_EQ(app.state<background::Activity>(), nullptr);  // no guard was taken
}

}  // namespace
}  // namespace kw_shell
