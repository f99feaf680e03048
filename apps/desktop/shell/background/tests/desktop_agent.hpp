/*
 * Runs the real set-up against a fake desktop and a fake machine, so a test can look at the
 * outcome through the status lines, the emitted events and the set-up result. The scheduler thread
 * is live once set-up succeeds, so what it records may still grow while a test reads it.
 */
#pragma once
// The agent set up inside an application on the recording desktop (no display): the menu-bar status lines it
// writes are kept, the machine is the fake one.
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/desktop/shell/app/fake_desktop.hpp"
#include "apps/desktop/shell/background/agent.hpp"
#include "apps/desktop/shell/background/setup.hpp"
#include "apps/desktop/shell/background/tests/fakes.hpp"
#include "apps/desktop/shell/background/window.hpp"
#include "tests/support/peer.hpp"

namespace background_test {

struct DesktopAgent {
  explicit DesktopAgent(const std::string& tag, std::optional<std::string> file = std::nullopt,
                        std::vector<std::string> args = {"kelpwick"})
      : dir(kw_test_support::scratch(tag)), app(desktop, std::move(args)) {
    // Must be written before set-up, which reads it once. Without a text there is no file, and the
    // agent starts on the defaults.
    if (file) std::ofstream(dir / "background.json", std::ios::binary) << *file;
    app.set_data_folder(dir);
    background::Extensions e;
    e.system = std::make_shared<FakeSystem>();
    // The callback owns a share of the record: the member `lines` is destroyed before `app`, whose
    // scheduler thread may still report a status until it is joined.
    e.status = [lines = lines](const background::Settings&, std::string_view key, std::string_view suffix) {
      std::lock_guard lock(lines->mutex);
      lines->keys.push_back(std::string(key) + std::string(suffix));
    };
    // The result is kept, not checked, so a test can also examine a start that fails.
    started = background::setup(app, dir, std::move(e));
    app.set_event_handler([](kw_shell::App& a, kw_shell::RunEvent& ev) { background::event(a, ev); });
  }
  background::Runtime& rt() { return background::runtime(app); }
  std::vector<std::string> statuses() {
    std::lock_guard lock(lines->mutex);
    return lines->keys;
  }
  std::vector<std::string> events() {
    std::vector<std::string> names;
    for (auto& e : desktop->events()) names.push_back(e.name);
    return names;
  }

  struct Lines {
    std::mutex mutex;
    std::vector<std::string> keys;
  };
  std::filesystem::path dir;
  // Declared before `app`, whose constructor takes it; members are initialised in the order of
  // declaration.
  std::shared_ptr<kw_shell::FakeDesktop> desktop = std::make_shared<kw_shell::FakeDesktop>();
  kw_shell::App app;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::expected<void, std::string> started;
};

}  // namespace background_test
