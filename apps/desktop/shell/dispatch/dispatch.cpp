#include "apps/desktop/shell/dispatch/dispatch.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace kw_shell::dispatch {

namespace {

// A failure is one bare JSON string. The code or text was written by this program, but a text naming the
// page's own key may carry anything: never let the rejection itself fail to serialise.
std::string as_json_string(const std::string& text) { return kw_base::json::dump(Json(text)); }

void settle(Answer& answer, std::string_view command, const Outcome& outcome) {
  if (!outcome) {
    answer.reject(as_json_string(outcome.error()));
    return;
  }
  std::string text;
  try {
    // Strict: a result holding text that is not UTF-8 (a file-system path) is refused, never altered.
    text = outcome->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    answer.reject(as_json_string(unserializable(command, e.what())));
    return;
  }
  answer.resolve(std::move(text));
}

void run(App& app, const Command& command, const Call& call) {
  Args args(call.command, call.args, call.channels);
  Context context{app, args};
  Outcome outcome;
  try {
    outcome = command.handler(context);
  } catch (...) {
    // An unexpected fault ends only this call; the process lives on.
    outcome = fail("interrupted");
  }
  settle(*call.answer, call.command, outcome);
}

}  // namespace

std::string not_found(std::string_view command) { return fmt::format("command {} not found", command); }

std::string unserializable(std::string_view command, std::string_view reason) {
  return fmt::format("failed to serialize the answer of command {}: {}", command, reason);
}

void Table::add(std::string name, Mode mode, Handler handler) {
  if (!commands_.emplace(name, Command{mode, std::move(handler)}).second)
    throw std::logic_error("command registered twice: " + name);
}

const Command* Table::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

bool Dispatcher::dispatch(Call call) {
  const Command* command = table_.find(call.command);
  if (!command) {
    call.answer->reject(as_json_string(not_found(call.command)));
    return false;
  }
  if (command->mode == Mode::Inline) {
    run(app_, *command, call);
    return true;
  }
  // The worker keeps its own copy of the handler: the dispatcher may go before the application's pool does.
  app_.spawn_blocking([&app = app_, command = *command, call = std::move(call)] { run(app, command, call); });
  return true;
}

}  // namespace kw_shell::dispatch
