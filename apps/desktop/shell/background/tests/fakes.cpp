/*
 * Records what the background agent asks of its host and system, so that a test can read it or
 * wait for it while runs go on in other threads. Calls append to plain vectors and counters under
 * a mutex, and the host's calls other than automatic() then wake wait(), which checks its
 * condition under the same mutex. Catalog builds a data folder with one target and its tasks, and
 * Agent joins both recorders, a runner and a fixed password into a Runtime on such a folder.
 */
#include "apps/desktop/shell/background/tests/fakes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "apps/desktop/shell/background/linux.hpp"
#include "apps/desktop/shell/background/settings.hpp"
#include "tests/support/peer.hpp"

namespace background_test {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void FakeHost::emit(std::string_view event, const kw_base::json::Value&) {
  {
    std::lock_guard lock(mutex);
    events.emplace_back(event);
  }
  cv.notify_all();
}

void FakeHost::status(const background::Settings&, std::string_view key, std::string_view suffix) {
  {
    std::lock_guard lock(mutex);
    status_lines.push_back(std::string(key) + std::string(suffix));
  }
  cv.notify_all();
}

void FakeHost::refresh(const std::vector<kw_backup::Task>&, const background::Settings&, bool) {
  {
    std::lock_guard lock(mutex);
    ++refreshes;
  }
  cv.notify_all();
}

// Wakes nobody, unlike the other host calls: a wait() on `released` alone would notice the entry
// only at the next event, status, refresh or exit.
bool FakeHost::automatic(kw_backup::Workspace&, std::string_view task) {
  std::lock_guard lock(mutex);
  released.emplace_back(task);
  return storage_warning;
}

void FakeHost::exit(int status) {
  {
    std::lock_guard lock(mutex);
    exits.push_back(status);
  }
  cv.notify_all();
}

// `ready` must read the fields directly: count() and statuses() lock the same non-recursive mutex
// and would deadlock. There is no time limit, so a condition that never comes true hangs the test.
void FakeHost::wait(const std::function<bool()>& ready) {
  std::unique_lock lock(mutex);
  cv.wait(lock, ready);
}

std::size_t FakeHost::count(const std::string& event) {
  std::lock_guard lock(mutex);
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

std::vector<std::string> FakeHost::statuses() {
  std::lock_guard lock(mutex);
  return status_lines;
}

bool FakeSystem::batteries(std::vector<background::Battery>& out) {
  // Having no battery counts as a successful reading with an empty list, not as a failure. With a
  // root set, the real reader runs on the test's own folder.
  if (power_root.empty()) {
    out.clear();
    return true;
  }
  return background::read_batteries(power_root, out);
}

namespace {
// Ties the count to the object's lifetime: `awake` falls again when the agent drops it, while
// `awakened` only grows. It keeps a reference, so the FakeSystem must outlive it.
class Held : public background::Awake {
 public:
  explicit Held(FakeSystem& s) : s_(s) {
    std::lock_guard lock(s_.mutex);
    ++s_.awake;
    ++s_.awakened;
  }
  ~Held() override {
    std::lock_guard lock(s_.mutex);
    --s_.awake;
  }

 private:
  FakeSystem& s_;
};
}  // namespace

std::unique_ptr<background::Awake> FakeSystem::keep_awake(std::string_view, std::string_view) {
  return std::make_unique<Held>(*this);
}

bool FakeSystem::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex);
  notes.push_back(std::string(title) + "|" + std::string(body));
  return true;
}

Catalog::Catalog(const std::string& tag)
    : base(kw_test_support::scratch(tag)), data(base / "data"), source(base / "src") {
  // The source folder and the workspace come first because the target row is keyed by the
  // workspace's own id, which tasks then name as their target.
  fs::create_directories(source);
  auto ws = open();
  target = *ws.id();
  // A target where nothing listens: these runs are scripted and never reach it.
  if (!ws.db().run("INSERT INTO targets VALUES (?1, 'nas', 'sftp://127.0.0.1/backup', 9, 'u|SHA256:x', 1, NULL)",
                   target)) {
    ADD_FAILURE() << "target row";
  }
}

kw_backup::Workspace Catalog::open() {
  auto ws = kw_backup::Workspace::open(data);
  // Throws rather than recording a test failure, since there is no workspace to return.
  if (!ws) throw std::runtime_error(std::string(ws.error().code()));
  return std::move(*ws);
}

std::string Catalog::task(const std::string& name, std::optional<std::int64_t> next_at) {
  namespace sch = kw_backup::schedule;
  auto ws = open();
  fs::create_directories(source / name);
  auto id = ws.create_with_retention(name, source / name, target, sch::Schedule{sch::Interval{1, sch::Unit::Hours}},
                                     kw_engine::retention::Retention{kw_engine::retention::OnDelete::keep(), kw_engine::retention::OnChange::All});
  if (!id) throw std::runtime_error(std::string(id.error().code()));
  // Creation takes no time for the next run, so it is overwritten in the row afterwards.
  if (!ws.db().run("UPDATE tasks SET next_at = ?2 WHERE id = ?1", *id, next_at)) ADD_FAILURE() << "next_at";
  return *id;
}

Agent::Agent(const fs::path& data, background::Settings s, background::Runner runner) {
  rt = std::make_shared<background::Runtime>(
      data, std::move(s),
      background::Services{.host = host,
                           .system = system,
                           .credentials = [](std::string_view) -> kw_backup::Result<std::string> { return "pw"; },
                           .runner = std::move(runner),
                           .clock = {},
                           .steady = {}});
}

}  // namespace background_test
