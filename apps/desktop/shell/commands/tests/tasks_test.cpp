// The source and task commands through the dispatcher, on a real catalog and real task indexes.
#include <fstream>

#include "apps/desktop/shell/app/state.hpp"
#include "apps/desktop/shell/commands/sources.hpp"
#include "apps/desktop/shell/commands/tests/harness.hpp"

namespace kw_commands_test {
namespace {

namespace cmd = kw_shell::commands;

const Json kKeep = Json::parse(R"({"on_delete":{"when":"keep"},"on_change":"all"})");
const Json kTen = Json::parse(R"({"on_delete":{"when":"keep"},"on_change":"lastTen"})");
const Json kManual = Json::parse(R"({"frequency":"manual"})");
const Json kDaily = Json::parse(R"({"frequency":"daily","time":"02:00"})");
const std::string kTarget(32, '1');

class Tasks : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    auto ws = workspace();
    ASSERT_TRUE(ws.db().run("INSERT INTO targets VALUES (?1, 'NAS', '//nas/share', 445, 'me', 1, NULL)", kTarget));
    source_ = data_.parent_path() / "Docs";
    fs::create_directories(source_);
  }
  Json task_args(const std::string& source, const std::string& name = "Docs") {
    return {{"name", name}, {"source", source}, {"target", kTarget}, {"schedule", kManual}, {"retention", kKeep}};
  }
  // A task on the picked folder `source_`: its id.
  std::string add_task() {
    EXPECT_EQ(pick(source_), Json(source_.string()).dump());
    auto got = call("add_task", task_args(source_.string()));
    EXPECT_EQ(text_of(got).size(), 32u) << got;
    return text_of(got);
  }
  std::vector<std::string> live() {
    std::vector<std::string> ids;
    auto ws = workspace();
    auto tasks = ws.tasks();
    EXPECT_TRUE(tasks);
    for (const auto& t : tasks.value_or(std::vector<kw_backup::Task>{})) ids.push_back(t.id);
    return ids;
  }
  fs::path source_;
};

// Only the folder picked last makes a task or a relocation, compared by path equality; a cancelled or failed
// pick leaves nothing to use.
TEST_F(Tasks, ThePickedFolderGatesAddTaskAndRelocate) {
  const std::string docs = source_.string();
  const Json relocation{{"id", std::string(32, 'a')}, {"source", docs}};
  EXPECT_EQ(call("add_task", task_args(docs)), "rejected \"source\"") << "nothing picked yet";
  EXPECT_EQ(call("relocate", relocation), "rejected \"wrongFolder\"");

  EXPECT_EQ(pick(source_), Json(docs).dump());
  struct Case {
    std::string sent;
    bool accepted;
  };
  const std::string parent = source_.parent_path().string();
  for (const Case& c : {Case{docs + "/", true}, Case{parent + "//Docs", true}, Case{parent + "/./Docs", true},
                        Case{parent + "/DOCS", false}, Case{parent + "/x/../Docs", false}}) {
    SCOPED_TRACE(c.sent);
    const auto before = changes();
    auto got = call("add_task", task_args(c.sent));
    if (c.accepted) {
      EXPECT_EQ(text_of(got).size(), 32u) << got;
    } else {
      EXPECT_EQ(got, "rejected \"source\"");
    }
    EXPECT_EQ(changes(), before + (c.accepted ? 1 : 0)) << "only a change is announced";
  }
  // The folder stays picked after use; a refused add (blank name) changes nothing and announces nothing.
  const auto before = changes();
  EXPECT_EQ(call("add_task", task_args(docs, "  ")), "rejected \"invalid\"");
  EXPECT_EQ(changes(), before);

  // A picker that hands back no local path leaves the slot alone.
  EXPECT_EQ(pick(fs::path("relative/folder")), "rejected \"source\"");
  EXPECT_EQ(text_of(call("add_task", task_args(docs))).size(), 32u);

  EXPECT_EQ(pick(std::nullopt), "null") << "cancelled";
  EXPECT_EQ(call("add_task", task_args(docs)), "rejected \"source\"");
  EXPECT_EQ(call("relocate", relocation), "rejected \"wrongFolder\"");
}

// A failure that escaped while the slot's lock was held: nothing trusts the slot again.
TEST_F(Tasks, ABrokenSlotAnswersSourceForEveryUse) {
  auto slot = app_.state<kw_shell::ChosenSource>();
  ASSERT_TRUE(slot);
  EXPECT_EQ(pick(source_), Json(source_.string()).dump());
  auto broke = cmd::with_slot(*slot, [](std::optional<fs::path>& folder) -> int {
    folder = "/half";
    throw std::bad_alloc();
  });
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error(), "source");
  EXPECT_TRUE(slot->broken);

  EXPECT_EQ(pick(source_), "rejected \"source\"");
  EXPECT_EQ(call("add_task", task_args(source_.string())), "rejected \"source\"");
  EXPECT_EQ(call("relocate", {{"id", std::string(32, 'a')}, {"source", source_.string()}}), "rejected \"source\"");
  EXPECT_EQ(call("source_permissions", {{"id", nullptr}}), "rejected \"source\"");
  EXPECT_EQ(slot->folder, fs::path("/half")) << "left as it is";
}

TEST_F(Tasks, UpdateTaskChangesWhatIsGivenAndRemovesWithoutAName) {
  const std::string id = add_task();
  const auto after_add = changes();

  // A schedule alone needs no confirmation; a retention equal to the stored one does not look at it.
  EXPECT_EQ(call("update_task", {{"id", id}, {"name", "Docs"}, {"schedule", kDaily}}), "null");
  EXPECT_EQ(call("update_task", {{"id", id}, {"name", "Docs"}, {"retention", kKeep}, {"confirmation", "x"}}), "null");
  EXPECT_EQ(workspace().task(id)->schedule, kw_backup::schedule::read(kDaily).value());

  // A new retention needs the token of its current preview.
  auto preview = Json::parse(call("preview_retention", {{"id", id}, {"retention", kTen}}));
  ASSERT_TRUE(preview.contains("token")) << preview.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : preview.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "versions", "bytes", "missing", "examples", "token"}));
  for (const Json& stale : {Json(nullptr), Json(std::string(64, '0'))}) {
    EXPECT_EQ(call("update_task", {{"id", id}, {"name", "Docs"}, {"retention", kTen}, {"confirmation", stale}}),
              "rejected \"previewChanged\"");
  }
  EXPECT_EQ(workspace().task(id)->retention, kw_engine::retention::read(kKeep).value()) << "nothing changed";
  EXPECT_EQ(changes(), after_add + 2) << "failures announce nothing";
  EXPECT_EQ(call("update_task", {{"id", id}, {"name", "Docs"}, {"retention", kTen}, {"confirmation", preview["token"]}}),
            "null");
  EXPECT_EQ(workspace().task(id)->retention, kw_engine::retention::read(kTen).value());

  // What the page sends to remove a task: every optional value null.
  EXPECT_EQ(call("update_task", {{"id", id}, {"name", nullptr}, {"schedule", nullptr}, {"retention", nullptr},
                                 {"confirmation", nullptr}}),
            "null");
  EXPECT_TRUE(live().empty());
  EXPECT_EQ(changes(), after_add + 4);
  EXPECT_EQ(call("update_task", {{"id", id}, {"name", "Docs"}}), "rejected \"invalid\"") << "removed";
  EXPECT_EQ(call("preview_retention", {{"id", id}, {"retention", kTen}}), "rejected \"invalid\"");
}

TEST_F(Tasks, ArgumentsThatDoNotDecodeRunNothing) {
  struct Case {
    const char* command;
    Json args;
  };
  const Case cases[] = {
      {"add_task", {{"name", "A"}, {"source", "/x"}, {"target", kTarget}, {"schedule", kManual}}},
      {"add_task", {{"name", "A"}, {"source", "/x"}, {"target", kTarget}, {"schedule", kManual}, {"retention", nullptr}}},
      {"update_task", {{"name", "A"}}},
      {"update_task", {{"id", "x"}, {"schedule", {{"frequency", "sometimes"}}}}},
      {"relocate", {{"id", "x"}}},
      {"inspect_source", {{"id", 5}}},
      {"source_permissions", {{"id", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto got = call(c.command, c.args);
    ASSERT_TRUE(got.starts_with("rejected ")) << got;
    EXPECT_GT(text_of(got.substr(9)).size(), 20u) << "the shell's own text, not a code: " << got;
  }
  EXPECT_EQ(changes(), 0u);
}

TEST_F(Tasks, InspectionForgetsAnEarlierCancelAndReportsTheFirstProblem) {
  const std::string id = add_task();
  std::ofstream(source_ / "a.txt") << "a";
  // A cancel sent before the inspection starts is forgotten by it.
  EXPECT_EQ(call("cancel_inspection"), "null");
  EXPECT_EQ(call("inspect_source", {{"id", id}}), "null");
  fs::remove_all(source_);
  EXPECT_EQ(call("inspect_source", {{"id", id}}), Json({{"code", "sourceMissing"}, {"path", source_.string()}}).dump());
  EXPECT_EQ(call("inspect_source", {{"id", std::string(32, 'f')}}), "rejected \"invalid\"");
}

// Which folder the file manager is asked to show, and what each failure answers. No file manager owns its name on
// the session bus here, so the folder goes to xdg-open: a recording stand-in first on PATH.
TEST_F(Tasks, SourcePermissionsShowsTheSourceOrItsNearestParent) {
  const std::string id = add_task();
  const fs::path bin = data_.parent_path() / "bin", record = data_.parent_path() / "opened";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << record.string()
                                  << "'\n[ -e '" << (bin / "fail").string() << "' ] && exit 3\nexit 0\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (bin / "no-bus").string()).c_str(), 1);
  auto opened = [&] {
    std::vector<std::string> lines;
    std::ifstream in(record);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    fs::remove(record);
    return lines;
  };
  // Shown selected in its folder: xdg-open opens that folder.
  const std::string parent = source_.parent_path().string();
  EXPECT_EQ(call("source_permissions", {{"id", id}}), "null");
  EXPECT_EQ(call("source_permissions", {{"id", nullptr}}), "null") << "the picked folder";
  EXPECT_EQ(call("source_permissions"), "null") << "the same";
  EXPECT_EQ(opened(), (std::vector<std::string>{parent, parent, parent}));

  fs::remove_all(source_);
  EXPECT_EQ(call("source_permissions", {{"id", id}}), "null");
  EXPECT_EQ(opened(), std::vector<std::string>{source_.parent_path().parent_path().string()})
      << "gone: its nearest existing parent, shown in its own folder";

  std::ofstream(bin / "fail") << "";
  EXPECT_EQ(call("source_permissions", {{"id", id}}), "rejected \"settingsFailed\"");
  fs::remove(bin / "fail");
  opened();
  EXPECT_EQ(call("source_permissions", {{"id", std::string(32, 'f')}}), "rejected \"invalid\"");
  ASSERT_EQ(call("update_task", {{"id", id}}), "null");
  EXPECT_EQ(call("source_permissions", {{"id", id}}), "rejected \"invalid\"") << "removed";
  EXPECT_EQ(pick(std::nullopt), "null");
  EXPECT_EQ(call("source_permissions"), "rejected \"source\"") << "nothing picked";
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(cmd::source_permissions(std::nullopt, id, *app_.state<kw_shell::ChosenSource>()).error(), "database");
}

}  // namespace
}  // namespace kw_commands_test
