/*
 * Joins the modules to the application by forwarding each start-up stage to them. start() calls
 * manage() first, then register_commands() and install_event_handler(), runs setup() from the
 * event loop and calls quit() once that loop ends. State travels through App, keyed by type, so a
 * command finds what manage() registered.
 */
#include "apps/desktop/shell/app/modules.hpp"

#include <algorithm>

#include "apps/desktop/shell/app/state.hpp"
#include "apps/desktop/shell/background/commands.hpp"
#include "apps/desktop/shell/background/setup.hpp"
#include "apps/desktop/shell/background/window.hpp"
#include "apps/desktop/shell/commands/commands.hpp"
#include "apps/desktop/shell/execute/reads.hpp"
#include "apps/desktop/shell/organizer/commands.hpp"
#include "apps/desktop/shell/smart/commands.hpp"
#include "apps/desktop/shell/smart/provider.hpp"
#include "apps/desktop/shell/smart/setup.hpp"

namespace kw_shell::modules {

void manage(App& app) {
  app.manage(std::make_shared<ChosenSource>());
  app.manage(std::make_shared<InspectionCancelled>());
  organizer::of(app);  // registers the organizer's slot
}

void register_commands(dispatch::Table& table) {
  reads::register_commands(table);
  table.add("cancel_inspection", dispatch::Mode::Inline, [](dispatch::Context& c) -> dispatch::Outcome {
    // Only raises the shared flag; nothing here waits for an inspection to stop, and the answer is
    // null either way.
    if (auto flag = c.app.state<InspectionCancelled>()) flag->value.store(true, std::memory_order_seq_cst);
    return Json(nullptr);
  });
  kw_shell::commands::register_commands(table);
  background::register_commands(table);
  organizer::register_commands(table);
  smart::register_commands(table);
}

void install_event_handler(App& app) {
  app.set_event_handler([](App& a, RunEvent& e) { background::event(a, e); });
}

std::expected<void, std::string> setup(App& app, const std::filesystem::path& data_folder) {
  smart::setup(app, data_folder);
  return background::setup(app, data_folder);
}

void quit(App& app) { smart::close_host(app); }

void second_launch(App& app, const std::vector<std::string>& args) {
  // The flag counts at any position; without this check a login start would reach
  // background::open() in the instance already running.
  if (std::find(args.begin(), args.end(), "--login") != args.end()) return;  // a start by the login item
  background::open(app, "");
}

}  // namespace kw_shell::modules
