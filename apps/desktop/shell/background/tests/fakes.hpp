#pragma once
// A desktop and a machine that record what the agent asks of them, for tests without a display or a bus; and a
// workspace with tasks on a target that is never contacted (the runs are scripted).
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/shell/background/host.hpp"
#include "apps/desktop/shell/background/runtime.hpp"
#include "backup/workspace.hpp"

namespace background_test {

// A whole file's bytes; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);

class FakeHost : public background::Host {
 public:
  void emit(std::string_view event, const kw_base::json::Value&) override;
  void status(const background::Settings&, std::string_view key, std::string_view suffix) override;
  void refresh(const std::vector<kw_backup::Task>&, const background::Settings&, bool waiting) override;
  bool automatic(kw_backup::Workspace&, std::string_view task) override;
  void exit(int status) override;

  // Blocks until `ready` holds; it is called under the recorder's lock.
  void wait(const std::function<bool()>& ready);
  std::size_t count(const std::string& event);
  std::vector<std::string> statuses();  // key followed by suffix

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<std::string> status_lines;
  std::size_t refreshes = 0;
  std::vector<int> exits;
  std::vector<std::string> released;  // tasks handed to smart release
  bool storage_warning = false;
};

class FakeSystem : public background::System {
 public:
  bool batteries(std::vector<background::Battery>& out) override;
  std::unique_ptr<background::Awake> keep_awake(std::string_view reason, std::string_view application) override;
  bool notify(std::string_view title, std::string_view body) override;

  std::filesystem::path power_root;  // empty: no battery at all
  std::mutex mutex;
  std::vector<std::string> notes;  // "title|body"
  int awake = 0;                   // assertions held now
  int awakened = 0;                // assertions ever made
};

// A data folder with a catalog, one target and tasks on a scratch source folder.
struct Catalog {
  explicit Catalog(const std::string& tag);
  // A task with an hourly schedule whose next run is at `next_at`.
  std::string task(const std::string& name, std::optional<std::int64_t> next_at);
  kw_backup::Workspace open();

  std::filesystem::path base, data, source;
  std::string target;
};

struct Agent {
  explicit Agent(const std::filesystem::path& data, background::Settings s = {}, background::Runner runner = {});
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  std::shared_ptr<background::Runtime> rt;
};

}  // namespace background_test
