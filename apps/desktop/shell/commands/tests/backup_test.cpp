// The backup command against the real SMB server: what its trigger does, and when it refuses to start.
#include <gtest/gtest.h>

#include <fstream>

#include "apps/desktop/shell/background/agent.hpp"
#include "apps/desktop/shell/commands/tests/harness.hpp"
#include "backup/tests/targets_fixture.hpp"

namespace {

using kw_commands_test::Json;
using kw_commands_test::text_of;
using namespace kw_targets_test;

const Json kKeep = Json::parse(R"({"on_delete":{"when":"keep"},"on_change":"all"})");
const Json kTen = Json::parse(R"({"on_delete":{"when":"keep"},"on_change":"lastTen"})");

class Backup : public kw_commands_test::Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", peer_value("commands-keyring", "DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
    Place p = place("smb", "backup");
    const Json endpoint{{"name", "NAS"}, {"unc", p.endpoint.unc}, {"port", p.endpoint.port},
                        {"username", p.endpoint.username}};
    target_ = text_of(call("add_target", {{"endpoint", endpoint}, {"password", p.password}, {"channel", channel()}}));
    ASSERT_EQ(target_.size(), 32u) << target_;
  }
  // A task on a fresh source folder holding one file.
  std::string task(const std::string& name, const Json& retention) {
    const fs::path source = data_.parent_path() / name;
    fs::create_directories(source);
    std::ofstream(source / "a.txt") << "first";
    pick(source);
    auto id = text_of(call("add_task", {{"name", name}, {"source", source.string()}, {"target", target_},
                                        {"schedule", {{"frequency", "manual"}}}, {"retention", retention}}));
    EXPECT_EQ(id.size(), 32u) << id;
    sources_[id] = source;
    return id;
  }
  // Runs a backup; the answer, and the channel's messages in `messages`.
  std::string backup(const std::string& id, const Json& full, const Json& approval,
                     std::vector<Json>* messages = nullptr) {
    Json args{{"id", id}, {"channel", channel()}};
    if (!full.is_discarded()) args["full"] = full;
    if (!approval.is_discarded()) args["approval"] = approval;
    auto c = start("backup", args);
    auto answer = c->wait();
    if (messages) {
      for (const auto& m : c->messages()) messages->push_back(Json::parse(m));
    }
    return answer;
  }
  std::int64_t runs() {
    auto ws = workspace();
    return ws.db().scalar("SELECT count(*) FROM runs").value_or(std::nullopt).value_or(-1);
  }

  std::string target_;
  std::map<std::string, fs::path> sources_;
};

const Json kLeftOut = Json(Json::value_t::discarded);

// An approval makes an approved run whatever `full` says: the scan is not forced to a full walk, and an empty
// approval matches no preview, so a run whose cleanup previews deletions ends in review.
TEST_F(Backup, AnApprovalIsAnApprovedRunWhateverFullSays) {
  const std::string keep = task("Keep", kKeep);
  std::vector<Json> messages;
  auto first = Json::parse(backup(keep, false, kLeftOut, &messages));
  ASSERT_TRUE(first.is_object()) << first.dump();
  EXPECT_EQ(first["incremental"], false) << "nothing to replay yet";
  EXPECT_FALSE(first.contains("paused")) << "the final record is the run's progress";
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["paused"], false);
  EXPECT_EQ(messages.back()["run_id"], first["run_id"]);

  struct Case {
    Json full;
    Json approval;
    bool incremental;
  };
  for (const Case& c : {Case{true, "any token", true}, Case{true, nullptr, false}, Case{false, nullptr, true}}) {
    SCOPED_TRACE(c.full.dump() + " " + c.approval.dump());
    std::ofstream(sources_[keep] / "a.txt", std::ios::app) << "+";
    auto got = Json::parse(backup(keep, c.full, c.approval));
    ASSERT_TRUE(got.is_object()) << got.dump();
    EXPECT_EQ(got["incremental"], c.incremental);
    EXPECT_EQ(got["files"], 1);
  }

  const std::string ten = task("Ten", kTen);
  EXPECT_EQ(backup(ten, true, ""), "rejected \"review\"");
  auto ws = workspace();
  EXPECT_EQ(ws.task(ten)->error, "review");
  // Without `full` nothing runs: the argument is required.
  const auto before = runs();
  auto refused = backup(ten, kLeftOut, nullptr);
  ASSERT_TRUE(refused.starts_with("rejected ")) << refused;
  EXPECT_NE(text_of(refused.substr(9)).find("full"), std::string::npos) << refused;
  EXPECT_EQ(runs(), before);
}

// One run of a task at a time, and none once the application is finishing; neither writes a run row.
TEST_F(Backup, BusyForASecondRunOfTheTaskAndWhileFinishing) {
  const std::string id = task("Busy", kKeep);
  {
    auto ws = workspace();
    auto held = kw_backup::lock(ws.lock_path(id));  // as a run of this task holds it
    ASSERT_TRUE(held);
    EXPECT_EQ(backup(id, false, nullptr), "rejected \"busy\"");
    EXPECT_EQ(runs(), 0);
  }
  background::finish(background::runtime(app_));
  EXPECT_EQ(backup(id, false, nullptr), "rejected \"busy\"");
  EXPECT_EQ(runs(), 0);
}

}  // namespace
