#pragma once
// The commands as the page calls them: through the dispatcher of an application with a fake desktop, on a
// data folder of the test's own, each call answered once and waited for.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/shell/app/fake_desktop.hpp"
#include "apps/desktop/shell/background/agent.hpp"
#include "apps/desktop/shell/app/modules.hpp"
#include "apps/desktop/shell/dispatch/dispatch.hpp"
#include "apps/desktop/shell/dispatch/tests/answer.hpp"
#include "backup/workspace.hpp"
#include "tests/support/peer.hpp"

namespace kw_commands_test {

namespace fs = std::filesystem;
using kw_shell::Json;

// The page's side of one call: its answer, and the messages of its channel (channel id 1).
class Call : public kw_shell::dispatch::testing::Recorded, public kw_shell::dispatch::Channel {
 public:
  void send(const Json& message) override {
    std::lock_guard l(m_);
    messages_.push_back(message.dump());
  }
  std::vector<std::string> messages() {
    std::lock_guard l(m_);
    return messages_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> messages_;
};

// A machine without batteries that keeps every notification to itself.
class Machine : public background::System {
 public:
  bool batteries(std::vector<background::Battery>&) override { return true; }
  std::unique_ptr<background::Awake> keep_awake(std::string_view, std::string_view) override {
    return std::make_unique<background::Awake>();
  }
  bool notify(std::string_view, std::string_view) override { return true; }
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = kw_test_support::scratch(::testing::UnitTest::GetInstance()->current_test_info()->name()) / "data";
    fs::create_directories(data_);
    app_.set_data_folder(data_);
    kw_shell::modules::manage(app_);
    // The agent as start-up sets it up: runs, announcements and the job guard go through it.
    background::Extensions machine;
    machine.system = std::make_shared<Machine>();
    ASSERT_TRUE(background::setup(app_, data_, std::move(machine)));
    // The application's own table: every module's commands, each name once.
    kw_shell::dispatch::Table t;
    kw_shell::modules::register_commands(t);
    dispatcher_.emplace(app_, std::move(t));
  }

  // Calls `name` with the arguments; `{"__kwChannel": 1}` in them is this call's channel.
  std::shared_ptr<Call> start(const std::string& name, const Json& args) {
    auto call = std::make_shared<Call>();
    kw_shell::dispatch::ChannelOpener channels = [call](std::uint64_t id) -> std::shared_ptr<kw_shell::dispatch::Channel> {
      return id == 1 ? call : nullptr;
    };
    dispatcher_->dispatch({name, args, call, channels});
    return call;
  }
  std::string call(const std::string& name, const Json& args = Json::object()) { return start(name, args)->wait(); }
  static Json channel() { return Json{{"__kwChannel", 1}}; }

  kw_backup::Workspace workspace() {
    auto ws = kw_backup::Workspace::open(data_);
    EXPECT_TRUE(ws);
    return std::move(*ws);
  }
  // Picks `folder` in the (fake) folder picker.
  std::string pick(const std::optional<fs::path>& folder) {
    desktop_->answer_folders(folder ? std::vector<fs::path>{*folder} : std::vector<fs::path>{});
    return call("choose_source");
  }
  std::size_t changes() {
    std::size_t n = 0;
    for (const auto& e : desktop_->events()) n += e.name == "schedule-changed";
    return n;
  }

  fs::path data_;
  std::shared_ptr<kw_shell::FakeDesktop> desktop_ = std::make_shared<kw_shell::FakeDesktop>();
  kw_shell::App app_{desktop_, {"kelpwick"}};
  std::optional<kw_shell::dispatch::Dispatcher> dispatcher_;
};

// An answer that is a JSON string: the string.
inline std::string text_of(const std::string& answer) {
  auto j = Json::parse(answer, nullptr, false);
  return j.is_string() ? j.get<std::string>() : answer;
}

}  // namespace kw_commands_test
