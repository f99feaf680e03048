// The agent's set-up inside the application (a desktop without a display): the settings file or its defaults,
// the owner record, the silent login start, and control_backup through the dispatcher.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "apps/desktop/shell/app/fake_desktop.hpp"
#include "apps/desktop/shell/background/agent.hpp"
#include "apps/desktop/shell/background/commands.hpp"
#include "apps/desktop/shell/background/job.hpp"
#include "apps/desktop/shell/background/tests/fakes.hpp"
#include "apps/desktop/shell/dispatch/tests/answer.hpp"
#include "apps/desktop/texts/texts.hpp"
#include "tests/support/peer.hpp"

using background_test::slurp;

namespace fs = std::filesystem;
using kw_shell::App;
using kw_shell::FakeDesktop;

namespace {

// Only the system is replaced by a fake; the other extensions stay as a default Extensions leaves
// them.
background::Extensions machine() {
  background::Extensions e;
  e.system = std::make_shared<background_test::FakeSystem>();
  return e;
}

// Runs setup on a fresh folder. The settings are written before the call because setup reads them,
// and the outcome is kept instead of asserted since some cases expect a refusal. desktop is
// declared before app because app is constructed from it.
struct Started {
  Started(std::optional<std::string> file, std::vector<std::string> args = {"kelpwick"})
      : dir(kw_test_support::scratch("setup")), app(desktop, std::move(args)) {
    // No value means no file at all, an empty string means an existing file of zero bytes; setup
    // accepts the first and refuses the second.
    if (file) std::ofstream(dir / "background.json", std::ios::binary) << *file;
    // An owner record with another pid, so that finding this process's pid later shows that setup
    // overwrote it.
    std::ofstream(dir / "scheduler-owner") << "1";
    app.set_data_folder(dir);
    outcome = background::setup(app, dir, machine());
  }
  fs::path dir;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  App app;
  std::expected<void, std::string> outcome;
};

}  // namespace

TEST(Setup, SettingsFileOrItsDefaults) {
  struct Case {
    std::optional<std::string> file;
    bool starts;
    std::uint64_t language;
  };
  const Case cases[] = {
      {std::nullopt, true, 0},
      {R"({"language":2,"unknown":1})", true, 2},
      {"", false, 0},
      {"{", false, 0},
      {R"({"keepAwake":"yes"})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    Started s(c.file);
    EXPECT_EQ(s.outcome.has_value(), c.starts);
    if (!c.starts) continue;
    EXPECT_EQ(background::settings(s.app).language, c.language);
    EXPECT_TRUE(s.desktop->window_visible());
    EXPECT_EQ(s.desktop->window_title(), kw_texts::label(c.language, "productName"));
    EXPECT_EQ(slurp(s.dir / "scheduler-owner"), std::to_string(::getpid()));
    EXPECT_EQ(fs::exists(s.dir / "background.json"), c.file.has_value());  // nothing written before a change
  }
  // A folder where the file should be is a read error, not a missing file.
  const fs::path dir = kw_test_support::scratch("setup-folder");
  fs::create_directories(dir / "background.json");
  App app(std::make_shared<FakeDesktop>(), {"kelpwick"});
  EXPECT_FALSE(background::setup(app, dir, machine()));
}

TEST(Setup, SilentLoginStartCreatesNoWindow) {
  struct Case {
    bool silent;
    bool login;
    bool window;
  };
  // The window is left out only when both hold: the silent setting and the --login argument.
  // Either one alone still opens it.
  for (const Case c : {Case{true, true, false}, Case{false, true, true}, Case{true, false, true}}) {
    Started s(std::string(R"({"silent":)") + (c.silent ? "true" : "false") + "}",
              c.login ? std::vector<std::string>{"kelpwick", "--login"} : std::vector<std::string>{"kelpwick"});
    ASSERT_TRUE(s.outcome);
    EXPECT_EQ(s.desktop->has_window(), c.window) << c.silent << c.login;
  }
}

TEST(Setup, RuntimeSharesTheJobRecordAndControlBackupIsACommand) {
  Started s(std::nullopt);
  ASSERT_TRUE(s.outcome);
  auto& rt = background::runtime(s.app);
  {
    // A started job shows up in the active count of the runtime's record. The lock is declared
    // after the job and so is released before the job is destroyed.
    auto job = background::Job::start(s.app);
    ASSERT_TRUE(job);
    std::lock_guard lock(rt.activity->mutex);
    EXPECT_EQ(rt.activity->active, 1u);
    // Gives run 5 an entry for the command to change. It starts as Resume so that the Pause found
    // later can only come from the command.
    rt.activity->controls[5] = background::Action::Resume;
  }
  kw_shell::dispatch::Table table;
  background::register_commands(table);
  kw_shell::dispatch::Dispatcher dispatcher(s.app, std::move(table));
  auto call = [&](const char* args) {
    auto answer = std::make_shared<kw_shell::dispatch::testing::Recorded>();
    dispatcher.dispatch({"control_backup", kw_base::json::Value::parse(args), answer, {}});
    return answer->now();
  };
  // Run 5 has an entry and is answered with null; run 6 has none and is refused as invalid; "stop"
  // is not an action the command takes.
  EXPECT_EQ(call(R"({"run":5,"action":"pause"})"), "null");
  EXPECT_EQ(call(R"({"run":6,"action":"pause"})"), "rejected \"invalid\"");
  EXPECT_NE(call(R"({"run":5,"action":"stop"})").find("rejected"), std::string::npos);
  {
    // The refused "stop" came after the pause and must not have changed the entry.
    std::lock_guard lock(rt.activity->mutex);
    EXPECT_EQ(rt.activity->controls[5], background::Action::Pause);
  }
  background::changed(s.app);
  auto events = s.desktop->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "schedule-changed");
}
