#include "apps/desktop/shell/app/modules.hpp"

#include <algorithm>
#include <type_traits>

#include "apps/desktop/shell/app/config.hpp"
#include "apps/desktop/shell/app/state.hpp"
#include "apps/desktop/shell/execute/reads.hpp"

#if __has_include("apps/desktop/shell/commands/commands.hpp")
#include "apps/desktop/shell/commands/commands.hpp"
#define KW_WITH_COMMANDS 1
#endif
#if __has_include("apps/desktop/shell/background/commands.hpp")
#include "apps/desktop/shell/background/commands.hpp"
#define KW_WITH_AGENT_COMMANDS 1
#endif
#if __has_include("apps/desktop/shell/background/setup.hpp")
#include "apps/desktop/shell/background/setup.hpp"
#define KW_WITH_AGENT 1
#endif
#if __has_include("apps/desktop/shell/organizer/commands.hpp")
#include "apps/desktop/shell/organizer/commands.hpp"
#define KW_WITH_ORGANIZER 1
#endif
#if __has_include("apps/desktop/shell/smart/commands.hpp")
#include "apps/desktop/shell/smart/commands.hpp"
#define KW_WITH_SMART_COMMANDS 1
#endif
#if __has_include("apps/desktop/shell/smart/setup.hpp")
#include "apps/desktop/shell/smart/setup.hpp"
#define KW_WITH_SMART 1
#endif

namespace kw_shell::modules {

namespace {

[[maybe_unused]] std::string describe(const std::string& e) { return e; }

template <class E>
[[maybe_unused]] std::string describe(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) return std::string(std::string_view(e));
  else if constexpr (requires { e.message(); }) return std::string(e.message());
  else if constexpr (requires { e.message; }) return std::string(e.message);
  else if constexpr (requires { e.code(); }) return std::string(e.code());
  else return "the background agent could not start";
}

// Until the agent takes the window over, the shell shows it itself.
[[maybe_unused]] void show_or_create(App& app) {
  auto& d = app.desktop();
  if (d.has_window()) d.show_window();
  else d.create_window(config::kProductName, true);
}

}  // namespace

void manage(App& app) {
  app.manage(std::make_shared<ChosenSource>());
  app.manage(std::make_shared<InspectionCancelled>());
#ifdef KW_WITH_ORGANIZER
  organizer::of(app);  // registers the organizer's slot
#endif
}

void register_commands(dispatch::Table& table) {
  reads::register_commands(table);
  table.add("cancel_inspection", dispatch::Mode::Inline, [](dispatch::Context& c) -> dispatch::Outcome {
    if (auto flag = c.app.state<InspectionCancelled>()) flag->value.store(true, std::memory_order_seq_cst);
    return Json(nullptr);
  });
#ifdef KW_WITH_COMMANDS
  kw_shell::commands::register_commands(table);
#endif
#ifdef KW_WITH_AGENT_COMMANDS
  background::register_commands(table);
#endif
#ifdef KW_WITH_ORGANIZER
  organizer::register_commands(table);
#endif
#ifdef KW_WITH_SMART_COMMANDS
  smart::register_commands(table);
#endif
}

void install_event_handler([[maybe_unused]] App& app) {
#ifdef KW_WITH_AGENT
  app.set_event_handler([](App& a, RunEvent& e) { background::event(a, e); });
#endif
}

std::expected<void, std::string> setup(App& app, const std::filesystem::path& data_folder) {
#ifdef KW_WITH_SMART
  smart::setup(app, data_folder);
#endif
#ifdef KW_WITH_AGENT
  auto agent = background::setup(app, data_folder);
  if (!agent) return std::unexpected(describe(agent.error()));
#else
  (void)data_folder;
  show_or_create(app);
#endif
  return {};
}

void second_launch(App& app, const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--login") != args.end()) return;  // a start by the login item
#ifdef KW_WITH_AGENT
  background::open(app, "");
#else
  app.desktop().post([&app] { show_or_create(app); });
#endif
}

}  // namespace kw_shell::modules
