// The organizer's commands through the dispatcher, on real folders, a real catalog and the real Trash of a
// temporary XDG_DATA_HOME; the folder picker is the scripted desktop of the shell's tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <future>

#include "apps/desktop/shell/app/fake_desktop.hpp"
#include "apps/desktop/shell/organizer/commands.hpp"
#include "apps/desktop/shell/organizer/tests/support.hpp"
#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
using kw_shell::Json;
using namespace organizer_test;

namespace {

const fs::path& home_root = kw_test_support::home_for_all_tests("organizer-commands-home", [](const fs::path& home) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no file manager: reveal falls back to xdg-open
  ::unsetenv("DISPLAY");
  fs::create_directories(home / "bin");
  std::ofstream(home / "bin/xdg-open")
      << "#!/bin/sh\nprintf '%s\\n' \"$@\" >>\"" << (home / "opened").native() << "\"\n";
  fs::permissions(home / "bin/xdg-open", fs::perms::owner_all);
  ::setenv("PATH", ((home / "bin").native() + ":" + ::getenv("PATH")).c_str(), 1);
});

// Every message, and a hook the scan thread runs on each.
struct Recorded : kw_shell::dispatch::Channel {
  std::mutex m;
  std::vector<Json> messages;
  std::function<void(const Json&)> hook;
  void send(const Json& message) override {
    {
      std::lock_guard l(m);
      messages.push_back(message);
    }
    if (hook) hook(message);
  }
  std::string all() {
    std::lock_guard l(m);
    std::string s;
    for (const Json& j : messages) s += (s.empty() ? "" : ",") + kw_base::json::dump(j);
    return s;
  }
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(kw_test_support::scratch("organizer-commands"));
    tree_ = base_ / "tree";
    fs::create_directories(base_ / "data");
    app_.set_data_folder(base_ / "data");
    kw_shell::dispatch::Table table;
    organizer::register_commands(table);
    dispatcher_.emplace(app_, std::move(table));
  }
  std::string call(const std::string& name, Json args = Json::object(),
                   std::shared_ptr<kw_shell::dispatch::Channel> channel = nullptr) {
    return organizer_test::call(*dispatcher_, name, std::move(args), std::move(channel));
  }
  std::string choose(std::vector<fs::path> folders) {
    desktop_->answer_folders(std::move(folders));
    return call("choose_folders");
  }
  std::string scan(std::vector<std::string> folders, std::shared_ptr<Recorded> channel = std::make_shared<Recorded>()) {
    return call("scan_duplicates",
                Json{{"folders", folders}, {"recursive", true}, {"category", "all"}, {"minimum", 0u}}, channel);
  }
  std::string review(std::uint64_t generation, std::vector<std::uint64_t> ids) {
    return call("review_duplicates", Json{{"generation", generation}, {"ids", ids}});
  }
  std::string trash(std::uint64_t ticket, std::shared_ptr<Recorded> channel = std::make_shared<Recorded>()) {
    return call("trash_duplicates", Json{{"ticket", ticket}}, channel);
  }
  // Three copies of one content and two of another under the tree, chosen.
  void three_and_two() {
    put(tree_ / "a", bytes(20000, 1));
    put(tree_ / "b", bytes(20000, 1));
    put(tree_ / "c", bytes(20000, 1));
    put(tree_ / "x", bytes(9000, 2));
    put(tree_ / "y", bytes(9000, 2));
    ASSERT_EQ(choose({tree_}), "[\"" + tree_.native() + "\"]");
  }
  organizer::Session& session() { return *organizer::of(app_)->session().value(); }

  fs::path base_, tree_;
  std::shared_ptr<kw_shell::FakeDesktop> desktop_ = std::make_shared<kw_shell::FakeDesktop>();
  kw_shell::App app_{desktop_, {"kelpwick"}};
  std::optional<kw_shell::dispatch::Dispatcher> dispatcher_;
};

TEST_F(Commands, ChosenFoldersOnlyAndTheOldReportStays) {
  fs::create_directories(tree_ / "sub");
  fs::create_symlink(tree_, base_ / "link");
  put(base_ / "file", "x");
  EXPECT_EQ(choose({}), "[]");  // the picker was cancelled
  EXPECT_EQ(choose({tree_, base_ / "link"}), "error \"source\"");
  EXPECT_EQ(choose({base_ / "file"}), "error \"source\"");
  EXPECT_EQ(choose({tree_ / "sub/..", tree_}), "[\"" + tree_.native() + "\",\"" + tree_.native() + "\"]");
  EXPECT_EQ(session().chosen.size(), 1u);  // picked twice, remembered once
  put(tree_ / "a", "same");
  put(tree_ / "b", "same");
  ASSERT_EQ(scan({tree_.native()}).substr(0, 13), "[1,{\"count\":2");
  // Typed in by hand, or no longer canonical: refused before anything changes.
  EXPECT_EQ(scan({(tree_ / "sub").native()}), "error \"source\"");
  EXPECT_EQ(scan({tree_.native() + "/sub/.."}), "error \"source\"");
  EXPECT_EQ(session().generation, 1u);
  EXPECT_EQ(review(1, {1}), "1");
  EXPECT_EQ(scan({}), "error \"invalid\"");
  EXPECT_EQ(trash(1), "error \"previewChanged\"");  // the failed scan still voided the review
  EXPECT_EQ(review(1, {2}), "2");                   // the old report is still the one reviewed
}

TEST_F(Commands, ReviewsAndTickets) {
  three_and_two();
  ASSERT_EQ(scan({tree_.native()}).substr(0, 3), "[1,");
  EXPECT_EQ(review(0, {2}), "error \"previewChanged\"");
  EXPECT_EQ(review(1, {1, 2, 3}), "error \"invalid\"");  // every copy of a group
  EXPECT_EQ(review(1, {9}), "error \"invalid\"");
  EXPECT_EQ(review(1, {2}), "1");
  EXPECT_EQ(review(1, {2, 5}), "2");  // replaces the first
  EXPECT_EQ(trash(1), "error \"previewChanged\"");
  EXPECT_EQ(trash(2), "error \"previewChanged\"");  // the failed request used the review up
  EXPECT_EQ(review(1, {2}), "3");
  ASSERT_EQ(scan({tree_.native()}).substr(0, 3), "[2,");
  EXPECT_EQ(trash(3), "error \"previewChanged\"");  // a new scan voids every earlier ticket
  EXPECT_EQ(call("control_scan", Json{{"action", "stop"}}), "error \"invalid\"");
  EXPECT_EQ(call("control_scan", Json{{"action", "cancel"}}), "null");  // harmless without a scan
  EXPECT_EQ(scan({tree_.native()}).substr(0, 3), "[3,");  // the next scan resets the word
}

TEST_F(Commands, AHeldSessionAnswersBusy) {
  three_and_two();
  ASSERT_EQ(scan({tree_.native()}).substr(0, 3), "[1,");
  {
    auto held = organizer::of(app_)->session();  // as a running scan or removal holds it
    ASSERT_TRUE(held);
    EXPECT_EQ(scan({tree_.native()}), "error \"busy\"");
    EXPECT_EQ(review(1, {2}), "error \"busy\"");
    EXPECT_EQ(call("reveal_duplicate", Json{{"generation", 1u}, {"id", 1u}}), "error \"busy\"");
    EXPECT_EQ(trash(1), "error \"busy\"");
    EXPECT_EQ(choose({base_}), "error \"busy\"");  // the picker was shown; its choice is dropped
    EXPECT_EQ(call("control_scan", Json{{"action", "pause"}}), "null");
  }
  EXPECT_EQ(session().chosen.count(base_), 0u);
  EXPECT_EQ(review(1, {2}), "1");
}

TEST(Session, AFailureEscapingWhileHeldBreaksItForGood) {
  organizer::Organizer org;
  ASSERT_TRUE(org.session());
  try {
    auto held = org.session();
    (*held)->generation = 7;  // half changed when the failure escapes
    throw std::runtime_error("escaped");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(code(org.session()), "busy");
}

TEST_F(Commands, ARunningScanPausesResumesAndCancels) {
  // Sparse files read as zeros at memory speed, long enough that a scan outlives its first progress interval
  // many times over, without taking disk space.
  fs::create_directories(tree_);
  for (const char* n : {"big1", "big2", "big3"}) {
    std::ofstream(tree_ / n).close();
    fs::resize_file(tree_ / n, std::uintmax_t(1) << 30);
  }
  ASSERT_EQ(choose({tree_}).substr(0, 2), "[\"");
  ASSERT_EQ(scan({tree_.native()}).substr(0, 3), "[1,");

  auto channel = std::make_shared<Recorded>();
  std::promise<void> paused;
  std::atomic<int> seen{0};
  channel->hook = [&](const Json&) {
    if (seen++ == 0) {
      EXPECT_EQ(call("control_scan", Json{{"action", "pause"}}), "null");
      paused.set_value();
    }
  };
  std::future<std::string> second = std::async(std::launch::async, [&] { return scan({tree_.native()}, channel); });
  auto pause_seen = paused.get_future();
  ASSERT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_EQ(pause_seen.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the scan ended before its first progress message: " << second.get();
  EXPECT_EQ(scan({tree_.native()}), "error \"busy\"");  // the paused scan holds the session
  EXPECT_EQ(call("control_scan", Json{{"action", "resume"}}), "null");
  EXPECT_EQ(second.get().substr(0, 3), "[2,");  // resumed and finished

  auto cancelling = std::make_shared<Recorded>();
  std::atomic<int> n{0};
  cancelling->hook = [&](const Json&) {
    if (n++ == 0) call("control_scan", Json{{"action", "cancel"}});
  };
  EXPECT_EQ(scan({tree_.native()}, cancelling), "error \"cancelled\"");
  EXPECT_EQ(session().generation, 2u);  // the previous report stays
  EXPECT_EQ(review(2, {2}), "1");
  EXPECT_NE(cancelling->all().find("\"verifying\""), std::string::npos);
}

TEST_F(Commands, RevealChecksTheCopyFirst) {
  three_and_two();
  ASSERT_EQ(scan({tree_.native()}).substr(0, 3), "[1,");
  EXPECT_EQ(call("reveal_duplicate", Json{{"generation", 1u}, {"id", 1u}}), "null");
  std::ifstream in(home_root / "opened");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, tree_.native());  // the folder holding the copy
  EXPECT_EQ(call("reveal_duplicate", Json{{"generation", 0u}, {"id", 1u}}), "error \"previewChanged\"");
  EXPECT_EQ(call("reveal_duplicate", Json{{"generation", 1u}, {"id", 77u}}), "error \"source\"");
  fs::remove(tree_ / "b");
  EXPECT_EQ(call("reveal_duplicate", Json{{"generation", 1u}, {"id", 2u}}), "error \"source\"");
}

TEST_F(Commands, TrashMovesTheReviewedCopiesAndTrimsTheReport) {
  three_and_two();
  ASSERT_EQ(scan({tree_.native()}).substr(0, 3), "[1,");
  ASSERT_EQ(review(1, {2, 3, 5}), "1");
  auto channel = std::make_shared<Recorded>();
  fs::remove(tree_ / "x");  // the kept copy of the second group is gone: its selected copy stays
  EXPECT_EQ(trash(1, channel), R"({"moved":[2,3],"failed":[[5,"changed"]]})");
  EXPECT_EQ(channel->all(), "1,2,3");
  EXPECT_FALSE(fs::exists(tree_ / "b"));
  EXPECT_FALSE(fs::exists(tree_ / "c"));
  EXPECT_TRUE(fs::exists(tree_ / "y"));
  EXPECT_TRUE(fs::exists(home_root / "share/Trash/files/b"));
  EXPECT_TRUE(fs::exists(home_root / "share/Trash/info/c.trashinfo"));
  const auto& report = *session().report;
  EXPECT_EQ(report.count, 3u);
  EXPECT_EQ(groups(report, tree_), "x,y");  // the failed copy stays in the report
  EXPECT_EQ(trash(1), "error \"previewChanged\"");  // a ticket is used once
}

TEST_F(Commands, ATrashRefusalOrAnEditedCopyFailsOnlyThatCopy) {
  three_and_two();
  ASSERT_EQ(scan({tree_.native()}).substr(0, 3), "[1,");
  put(tree_ / "b", bytes(20000, 9));  // edited after the scan
  ASSERT_EQ(review(1, {1, 2, 5}), "1");
  // The Trash cannot be made: the move fails and nothing is deleted.
  fs::create_directories(home_root / "share");
  fs::path trash_dir = home_root / "share/Trash", saved = home_root / "share/Trash.saved";
  if (fs::exists(trash_dir)) fs::rename(trash_dir, saved);
  put(trash_dir, "a file");
  std::string receipt = trash(1);
  fs::remove(trash_dir);
  if (fs::exists(saved)) fs::rename(saved, trash_dir);
  EXPECT_EQ(receipt, R"({"moved":[],"failed":[[1,"source"],[2,"changed"],[5,"source"]]})");
  for (const char* n : {"a", "b", "c", "x", "y"}) EXPECT_TRUE(fs::exists(tree_ / n)) << n;
  EXPECT_EQ(session().report->count, 5u);
}

}  // namespace
